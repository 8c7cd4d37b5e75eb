#pragma once

// The segmentation filter: runs a person-segmentation network over the frames of the source it
// filters, cleans the mask and composites: the background made transparent, blurred, or
// focal-blurred.
//
// Threads: see FilterData.h. The worker runs the step (the similarity test, the every-n-th
// count, the network, the clean-up) in both modes: beside the video the render hands it each new
// frame, in the tick the tick hands it the newest frame and waits. The settings fields below are
// atomics because the worker reads them while an update on the graphics thread writes them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <obs-module.h>

#include <opencv2/core.hpp>

#include "FilterData.h"
#include "background-blur.h"
#include "mask-pipeline.h"
#include "models/Model.h"
#include "reused-texture.h"

struct sorrelcut_filter : public filter_data {
  std::atomic<bool> enableThreshold{true}; // binary mask with clean-up, else soft mask
  std::atomic<float> threshold{0.5f};      // 0..1 of full scale
  std::atomic<float> contourFilter{0.05f}; // smallest kept region, fraction of the mask's pixels
  std::atomic<float> smoothContour{0.5f};  // 0..1
  std::atomic<float> feather{0.0f};        // 0..1
  std::atomic<bool> refineEdges{true};     // guided upsampling of the mask to the frame

  // The mask the render composites with: 8-bit, one channel, 255 = background. Written by the
  // computation (the tick, or the worker), read by the render, both under outputLock.
  cv::Mat backgroundMask;
  // Also under outputLock, with backgroundMask: the host frame the mask's picture was staged in
  // (frameCount), and a count of the masks published, by which the render sees a new one.
  uint64_t maskFrameIndex = 0;
  uint64_t maskVersion = 0;
  // The render's: the mask on the card (released by destroy in the graphics context); and the
  // age in host frames of the mask the last render composited with (the picture's frame less
  // the mask's), -1 before the first.
  ReusedTexture maskTexture;
  std::atomic<int64_t> lastMaskAge{-1};
  // The computation's own state, the worker's alone (both modes run the step there): the
  // previous computation before clean-up (for the temporal blend) and the frame of the last
  // published mask once it settled (reference of the similarity skip, a copy of its own).
  cv::Mat lastBackgroundMask;
  cv::Mat lastImageBGRA;
  // Set by update, taken by the tick, which drops the matrices above itself (they are its
  // own): maskOutdated when the mask settings or the network changed, so the next frame is
  // computed afresh, not skipped as similar and not blended with a mask of other settings;
  // similarityReferenceOutdated when the similarity skip is switched on again, since ticks
  // without it computed masks of frames that were not made its reference.
  std::atomic<bool> maskOutdated{false};
  // Whether the tick has said that there is no network since the last update (which clears it).
  std::atomic<bool> missingModelReported{false};
  // Set while the filter has no working network (the last network it was given is not one of
  // the list, or its session failed): the render then passes the source through. Written by
  // the rebuild (the update's, on the graphics thread or the worker), read by tick and render.
  std::atomic<bool> noNetwork{false};
  // Counts the restarts of the mask (deactivate, the filter switched off by the user): a frame
  // handed over before the latest one publishes nothing. Raised on the graphics thread.
  std::atomic<uint64_t> maskEpoch{0};
  // Graphics thread: whether the last tick found the filter switched off by the user.
  bool switchedOff = false;
  // Masks computed and published since create (written under outputLock by the computation).
  std::atomic<uint64_t> masksPublished{0};
  std::atomic<bool> similarityReferenceOutdated{false};
  // The computation's: the frame-sized matrices of the clean-up, reused from mask to mask.
  MaskBuffers maskBuffers;

  std::atomic<float> temporalSmoothFactor{0.0f};      // weight of the new mask, 0..1
  std::atomic<float> imageSimilarityThreshold{35.0f}; // PSNR in dB above which a frame is skipped
  std::atomic<bool> enableImageSimilarity{true};
  std::atomic<int32_t> maskEveryXFrames{1};
  std::atomic<int32_t> maskEveryXFramesCount{0}; // advanced by the tick, reset by every update
  std::atomic<int64_t> blurBackground{0};        // Kawase passes; 0 = no blur
  std::atomic<bool> enableFocalBlur{false};
  std::atomic<float> blurFocusPoint{0.1f}; // 0..1
  std::atomic<float> blurFocusDepth{0.1f}; // 0..0.3 on the property page

  // Loaded by update with the graphics context entered, used by the render, which runs with the
  // context entered too, so the context keeps the two apart. Null when the file did not load.
  gs_effect_t *effect;           // compositing, "effects/mask_alpha_filter.effect"
  gs_effect_t *kawaseBlurEffect; // background blur, "effects/kawase_blur.effect"
  // The blur's render targets, the render's own (released by destroy in the graphics context).
  BackgroundBlur backgroundBlur;
};

// The adapter for a file of the segmentation model list; null for any other file.
std::unique_ptr<Model> createSegmentationModel(const std::string &modelSelection);

// The record's clean-up settings as one consistent snapshot for a tick.
MaskSettings maskSettings(const sorrelcut_filter *tf);

// Host callbacks, in the order the host calls them.
extern "C" {
const char *background_filter_getname(void *unused);
void background_filter_defaults(obs_data_t *settings);
obs_properties_t *background_filter_properties(void *data);
void *background_filter_create(obs_data_t *settings, obs_source_t *source);
void background_filter_update(void *data, obs_data_t *settings);
void background_filter_activate(void *data);
void background_filter_deactivate(void *data);
void background_filter_video_tick(void *data, float seconds);
void background_filter_video_render(void *data, gs_effect_t *effect);
void background_filter_destroy(void *data);

extern struct obs_source_info sorrelcut_filter_info;
}
