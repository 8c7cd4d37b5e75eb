#pragma once

// The segmentation filter's settings as a plain value: the keys they are stored under, their
// defaults and ranges, reading them from the host's settings object, and the property page that
// edits them. The filter keeps one value (owned by the graphics thread, where libobs runs its
// update, tick and render), tells what an update changed by comparing the old value with the
// new, and hands its worker a copy of what the mask's computation reads with each frame.

#include <cstdint>

#include <obs-module.h>

#include "segmentation/mask-pipeline.h"
#include "inference/network-slot.h"

// What the computation of one mask reads: the clean-up and the two ways of computing fewer
// masks. A copy travels with every frame handed to the worker.
struct MaskStepSettings {
  MaskSettings cleanUp;
  bool enableImageSimilarity = true;
  float imageSimilarityThreshold = 35.0f; // PSNR in dB above which a frame is skipped
  int32_t maskEveryXFrames = 1;
  bool operator==(const MaskStepSettings &other) const;
  bool operator!=(const MaskStepSettings &other) const { return !(*this == other); }
};

struct BackgroundSettings {
  MaskStepSettings mask;
  // The compositing's
  int64_t blurBackground = 0; // Kawase passes; 0 = no blur
  bool enableFocalBlur = false;
  float blurFocusPoint = 0.1f; // 0..1
  float blurFocusDepth = 0.1f; // 0..0.3 on the property page
  // The network, and whether it runs beside the video (true) or inside the tick
  NetworkSlot::Request network;
  bool asyncInference = true;
  bool operator==(const BackgroundSettings &other) const;
  bool operator!=(const BackgroundSettings &other) const { return !(*this == other); }
};

// The settings stored in `settings`, every number within the range its page offers.
BackgroundSettings background_settings_read(obs_data_t *settings);

// Registers the defaults of every key.
void background_settings_defaults(obs_data_t *settings);

// Writes the network into the settings of a filter that stores none: the default network for a
// new filter, the earlier releases' default for settings stored by them. Called by create
// before the first update.
void background_settings_store_network(obs_data_t *settings);

// The property page; `filter` is the filter's own source (null for the type's defaults).
obs_properties_t *background_settings_properties(obs_source_t *filter);
