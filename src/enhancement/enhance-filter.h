#pragma once

// The low-light enhancement filter: runs an enhancement network over the frames of the source it
// filters and blends the enhanced picture over the source by a user-set strength.
//
// Threads: see FilterData.h. The host's lifecycle is the skeleton's (filter-lifecycle.h); the
// worker runs the step in both modes, on jobs that carry the one setting it reads.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <obs-module.h>

#include <opencv2/core.hpp>

#include "inference/FilterData.h"
#include "host/effects.h"
#include "enhancement/enhance-settings.h"
#include "inference/inference-worker.h"
#include "inference/models/Model.h"
#include "host/reused-texture.h"

// A frame handed to the worker, with the setting its step reads.
struct EnhanceJob {
  cv::Mat frame;         // 8-bit BGRA, pixels nobody changes while the job lives
  uint64_t restarts = 0; // the filter's restarts when the job was made
  bool fullResolutionDetail = true;
};

struct enhance_filter : public filter_data {
  // The latest enhanced picture: 8-bit BGRA at the network's output size (the blend effect
  // stretches it over the source), its alpha that of the frame the network saw: the blend uses
  // the enhanced picture only where that frame was visible, and the source as it is elsewhere
  // (where the network saw its view's fill, enhance-input.h, not the picture). Empty until the
  // first inference, and again whenever no network works (its run fails) or the filter stops
  // showing a current picture (filter-lifecycle.h: a new network, deactivated, hidden, switched
  // off), so that the render draws the source as it is rather than a picture of an earlier
  // frame. Written by the worker's step (in both modes), emptied by the graphics thread too,
  // read by the render, all under outputLock.
  cv::Mat outputBGRA;
  // With "Keep full-resolution detail" on, the same result with the luma of the frame the
  // network saw (enhance-gain.h: 16-bit float RGBA, at the network's output size), which the
  // render uploads instead of outputBGRA; empty while the setting is off. Set and emptied together
  // with outputBGRA, under outputLock.
  cv::Mat outputGain;
  // With outputGain, the alpha of the frame the network saw (8-bit, one channel, at the
  // network's output size), which the gain's own alpha has no room for. Under outputLock.
  cv::Mat outputVisibility;
  // Under outputLock with the three above: a count of the results stored, by which the render
  // sees a new one.
  uint64_t outputVersion = 0;
  // The render's: the result (and with the gain its visibility) on the card, rewritten only
  // when a new one was stored (released by destroy in the graphics context).
  ReusedTexture outputTexture;
  ReusedTexture visibilityTexture;
  // Loaded once by create with the graphics context entered, with its parameters' handles; the
  // render's. A null effect: its file did not load.
  BlendEffect blend;
  // The settings of the last update (graphics thread).
  EnhanceSettings settings;

  // The instance's inference thread; made by create, reset by destroy before the fields its
  // step uses go. Each job carries the one setting the step reads.
  std::unique_ptr<InferenceWorker<EnhanceJob>> worker;

  // Whether the step has reported the current run of failures (guarded by network.mutex);
  // cleared by a successful step and by every new session, so a failure is logged once, not per
  // frame.
  bool tickFailureLogged = false;
  // Whether the render has reported that it cannot make the output texture (graphics thread).
  bool textureFailureLogged = false;
};

// The adapter for a network file of the enhancement list; null for any other file, which the
// filter refuses to open.
std::unique_ptr<Model> createEnhanceModel(const std::string &modelSelection);

// The filter as the host registers it: every callback of the host's lifecycle
// (filter/filter-lifecycle.h).
extern "C" {
extern struct obs_source_info enhance_filter_info;
}
