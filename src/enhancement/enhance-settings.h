#pragma once

// The low-light enhancement filter's settings as a plain value: the keys they are stored under,
// their defaults and ranges, reading them from the host's settings object, and the property page
// that edits them. The filter keeps one value (owned by the graphics thread, where libobs runs
// its update, tick and render), tells what an update changed by comparing the network's request
// with the last one, and hands its worker the one setting the step reads with each frame.

#include <obs-module.h>

#include "inference/network-slot.h"

struct EnhanceSettings {
  // The strength of the enhancement, 0 (source only) to 1 (enhanced picture only)
  float blendFactor = 1.0f;
  // Whether the network's result is applied as a gain to the full-resolution source (true) or
  // stretched over it
  bool fullResolutionDetail = true;
  // The network, and whether it runs beside the video (true) or inside the tick
  NetworkSlot::Request network;
  bool asyncInference = true;
  bool operator==(const EnhanceSettings &other) const;
  bool operator!=(const EnhanceSettings &other) const { return !(*this == other); }
};

// The settings stored in `settings`, every number within the range its page offers.
EnhanceSettings enhance_settings_read(obs_data_t *settings);

// Registers the defaults of every key.
void enhance_settings_defaults(obs_data_t *settings);

// The property page; `filter` is the filter's own source (null for the type's defaults).
obs_properties_t *enhance_settings_properties(obs_source_t *filter);
