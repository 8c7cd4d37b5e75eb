#pragma once

// The low-light enhancement filter's settings as a plain value: the keys they are stored under,
// their defaults and ranges, reading them from the host's settings object, and the property page
// that edits them. The filter keeps one value (owned by the graphics thread, where libobs runs
// its update, tick and render), tells what an update changed by comparing it with the last one,
// and hands its worker the one setting the step reads with each frame.

#include <string>
#include <vector>

#include <obs-module.h>

#include "base/consts.h"
#include "filter/network-list.h"
#include "inference/network-slot.h"

// The defaults of the filter's own settings: a new value of the settings starts with them, and
// they are the defaults registered with the host (which every stored filter reads for a key it
// lacks: the host leaves a value equal to its default out of the saved settings).
namespace enhance_defaults {
inline constexpr double BLEND = 1.0;
inline constexpr bool FULL_RESOLUTION_DETAIL = true;
inline constexpr const char *MODEL = MODEL_ENHANCE_TBEFN;
} // namespace enhance_defaults

struct EnhanceSettings {
  // The strength of the enhancement, 0 (source only) to 1 (enhanced picture only)
  float blendFactor = static_cast<float>(enhance_defaults::BLEND);
  // Whether the network's result is applied as a gain to the full-resolution source (true) or
  // stretched over it
  bool fullResolutionDetail = enhance_defaults::FULL_RESOLUTION_DETAIL;
  // The network, and whether it runs beside the video (true) or inside the tick. The request
  // lives here only: the update compares it with the last one, and a rebuild gets a copy.
  NetworkSlot::Request network{enhance_defaults::MODEL};
  bool asyncInference = DEFAULT_ASYNC_INFERENCE;
};

// The settings stored in `settings`, every number within the range its page offers.
EnhanceSettings enhance_settings_read(obs_data_t *settings);

// Registers the defaults of every key (enhance_defaults).
void enhance_settings_defaults(obs_data_t *settings);

// Each setting as the log names it, with its value as the log writes it.
std::vector<SettingText> enhance_settings_texts(const EnhanceSettings &settings);

// The property page; `filter` is the filter's own source (null for the type's defaults).
obs_properties_t *enhance_settings_properties(obs_source_t *filter);
