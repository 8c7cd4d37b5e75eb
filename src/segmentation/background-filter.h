#pragma once

// The segmentation filter: runs a person-segmentation network over the frames of the source it
// filters, cleans the mask and composites: the background made transparent, blurred, or
// focal-blurred.
//
// Threads: see FilterData.h. The record's settings are the graphics thread's (libobs runs the
// update, the tick and the render there); the worker runs the step (the similarity test, the
// every-n-th count, the network, the clean-up: mask-computation.h) in both modes, on jobs that
// carry a copy of the settings it reads: beside the video the render hands it each new frame,
// in the tick the tick hands it the newest frame and waits.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <obs-module.h>
#include <util/platform.h>

#include <opencv2/core.hpp>

#include "inference/FilterData.h"
#include "host/effects.h"
#include "segmentation/background-blur.h"
#include "segmentation/background-settings.h"
#include "segmentation/keep-up.h"
#include "inference/inference-worker.h"
#include "segmentation/mask-computation.h"
#include "segmentation/mask-refinement.h"
#include "inference/models/Model.h"
#include "host/reused-texture.h"

struct sorrelcut_filter : public filter_data {
  // The settings of the last update (graphics thread).
  BackgroundSettings settings;
  // Graphics thread: updates so far, and whether the tick has said that there is no network
  // since the last update (which clears it).
  uint64_t updates = 0;
  bool missingModelReported = false;
  // Whether create gave the filter the default network because its settings named none; read
  // by load, which comes only for a filter of a saved collection. Both run on the host's thread
  // that creates and loads sources, before any other callback could read it.
  bool networkGivenByCreate = false;

  // The instance's inference thread; made by create, reset by destroy before the fields its
  // step uses go.
  std::unique_ptr<InferenceWorker<MaskJob>> worker;
  // The worker's: the mask's computation from frame to frame.
  MaskComputation computation;

  // The mask the render composites with: 8-bit, one channel, 255 = background. Written by the
  // step on the worker, read by the render, both under outputLock.
  cv::Mat backgroundMask;
  // Also under outputLock, with backgroundMask: the host frame the mask's picture was staged in
  // (frameCount), and a count of the masks published, by which the render sees a new one.
  uint64_t maskFrameIndex = 0;
  uint64_t maskVersion = 0;
  // Set while the filter has no working network (the last network it was given is not one of
  // the list, or its session failed): the render then draws the picture as all background.
  // Written by the rebuild (the update's, on the graphics thread or the worker), read by tick
  // and render.
  std::atomic<bool> noNetwork{false};
  // Under outputLock, with backgroundMask: for a mask whose edges the compositing refines
  // (refinedOnTheCard), the refinement's coefficients and steps; backgroundMask then holds the
  // mask at its own size, before the refinement (drawn stretched only should the refinement
  // fail). Its coefficients are empty otherwise, and backgroundMask is the finished mask.
  CardRefinement maskRefinement;

  // The render's: the mask and the refinement's coefficients on the card, the refined mask's
  // targets at the frame's size (all released by destroy in the graphics context).
  ReusedTexture maskTexture;
  ReusedTexture coefficientTexture;
  MaskRefinement refinedMask;
  // The render's: how many host frames the masks it composited with were behind the picture,
  // once per host frame drawn with a mask; logged when the filter goes.
  struct MaskAges {
    uint64_t frames = 0;
    uint64_t sum = 0;
    uint64_t overTwo = 0; // frames whose mask was more than 2 frames behind
    int64_t most = 0;
    uint64_t lastFrame = ~uint64_t{0};
  } maskAges;

  // For a filter whose network choice is MODEL_KEEPS_UP: the choice among keepUpLadder() by the
  // run times measured here, under keepUpLock (the worker measures and steps down, the property
  // page reads it). measuresRuns says whether the network in use was built for that choice;
  // written by the rebuilds (on the worker, or on the graphics thread with the worker idle),
  // read by the worker.
  std::mutex keepUpLock;
  KeepUpChoice keepUp{keepUpLadder().size()};
  bool measuresRuns = false;
  NetworkSlot::Request keepUpRequest; // the request it was built for (device, threads)
  // The clock the runs are measured by, in nanoseconds: the host's, or a test's. Set before the
  // first frame; the worker calls it before and after each frame's network runs.
  std::function<uint64_t()> runClock = os_gettime_ns;

  // Loaded once by create with the graphics context entered, with their parameters' handles;
  // the render's. A null effect: its file did not load.
  CompositingEffect compositing;
  KawaseBlurEffect kawaseBlur;
  // The blur's render targets, the render's own (released by destroy in the graphics context).
  BackgroundBlur backgroundBlur;
};

// The adapter for a file of the segmentation model list; null for any other file.
std::unique_ptr<Model> createSegmentationModel(const std::string &modelSelection);

// Sets the compositing effect's mask for a render of a frame of width x height and returns
// the mask's texture (null when it cannot be made): the published mask, all background before
// the first one, refined from its coefficients by the effect itself, or first drawn at the
// frame's size from `frameCopy` (the frame, colours divided by alpha; null when the render made
// none) when `atFrameSize` is asked (the blur needs it) or the mask is feathered. Graphics
// thread, in the filter's render (or, in tests, between two).
gs_texture_t *bindCompositingMask(sorrelcut_filter *tf, const CompositingEffect &effect,
                                  gs_texture_t *frameCopy, uint32_t width, uint32_t height,
                                  bool atFrameSize);

// The filter as the host registers it: every callback of the host's lifecycle
// (filter/filter-lifecycle.h).
extern "C" {
extern struct obs_source_info sorrelcut_filter_info;
}
