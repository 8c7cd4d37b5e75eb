// The low-light enhancement filter's settings: keys, defaults, ranges, reading, and the page.

#include "enhancement/enhance-settings.h"

#include <obs-module.h>

#include "base/consts.h"
#include "filter/network-list.h"
#include "host/settings-utils.h"
#include "net/update-checker.h"

namespace {

// Settings keys (the property names of the page are the same)
constexpr const char *SETTING_BLEND = "blend";
constexpr const char *SETTING_DEVICE = "useGPU";
constexpr const char *SETTING_DETAIL = "full_resolution_detail";

// Ranges of the numbers, as the property page offers them and as stored values are read
constexpr FloatRange BLEND_RANGE{0.0, 1.0};

// The networks offered, in list order: locale key of the label and the model file.
constexpr NetworkChoice ENHANCE_NETWORKS[] = {
    {"TBEFN", MODEL_ENHANCE_TBEFN},
    {"URETINEX", MODEL_ENHANCE_URETINEX},
    {"SGLLIE", MODEL_ENHANCE_SGLLIE},
    {"ZERODCE", MODEL_ENHANCE_ZERODCE},
};

} // namespace

EnhanceSettings enhance_settings_read(obs_data_t *settings) {
  EnhanceSettings value;
  // Every number within its page range: see settings-utils.h.
  value.blendFactor = static_cast<float>(get_double_in_range(settings, SETTING_BLEND, BLEND_RANGE));
  value.fullResolutionDetail = obs_data_get_bool(settings, SETTING_DETAIL);
  value.network.model = obs_data_get_string(settings, SETTING_MODEL);
  value.network.device = obs_data_get_string(settings, SETTING_DEVICE);
  value.network.threads = read_thread_count(settings);
  value.asyncInference = read_beside_the_video(settings);
  return value;
}

void enhance_settings_defaults(obs_data_t *settings) {
  const NetworkSlot::Request network;
  obs_data_set_default_double(settings, SETTING_BLEND, enhance_defaults::BLEND);
  obs_data_set_default_string(settings, SETTING_MODEL, enhance_defaults::MODEL);
  obs_data_set_default_string(settings, SETTING_DEVICE, network.device.c_str());
  obs_data_set_default_bool(settings, SETTING_DETAIL, enhance_defaults::FULL_RESOLUTION_DETAIL);
  network_run_defaults(settings);
}

std::vector<SettingText> enhance_settings_texts(const EnhanceSettings &settings) {
  return {
      {"Model", setting_string_text(settings.network.model), true},
      {"Inference Device", setting_string_text(settings.network.device), true},
      {"Num Threads", std::to_string(settings.network.threads), true},
      {"Effect Strength", setting_number_text(settings.blendFactor), true},
      {"Full Resolution Detail", setting_bool_text(settings.fullResolutionDetail), true},
      {"Network Beside The Video", setting_bool_text(settings.asyncInference), true},
  };
}

obs_properties_t *enhance_settings_properties(obs_source_t *filter) {
  obs_properties_t *props = obs_properties_create();

  obs_properties_add_float_slider(props, SETTING_BLEND, obs_module_text("EffectStrengh"),
                                  BLEND_RANGE.min, BLEND_RANGE.max, 0.05);
  obs_properties_add_bool(props, SETTING_DETAIL, obs_module_text("FullResolutionDetail"));
  add_thread_slider(props);

  obs_property_t *models =
      obs_properties_add_list(props, SETTING_MODEL, obs_module_text("EnhancementModel"),
                              OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
  add_network_items(models, ENHANCE_NETWORKS);
  // Which networks keep a well-lit frame, and which lift every frame.
  obs_property_set_long_description(models, obs_module_text("EnhancementModelHelp"));
  add_model_missing_row(props, models, filter);

  add_device_list(props);
  add_beside_the_video_switch(props);

  add_plugin_info_banner(props);
  return props;
}
