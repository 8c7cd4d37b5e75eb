// The segmentation filter's settings: keys, defaults, ranges, reading, and the property page.

#include "segmentation/background-settings.h"

#include <obs-module.h>

#include "base/consts.h"
#include "base/text-utils.h"
#include "net/network-download.h"
#include "filter/network-list.h"
#include "host/settings-utils.h"
#include "net/update-checker.h"

namespace {

// Settings keys (the property names of the page are the same)
constexpr const char *SETTING_ADVANCED = "advanced";
constexpr const char *SETTING_ENABLE_THRESHOLD = "enable_threshold";
constexpr const char *SETTING_THRESHOLD = "threshold";
constexpr const char *SETTING_CONTOUR_FILTER = "contour_filter";
constexpr const char *SETTING_SMOOTH_CONTOUR = "smooth_contour";
constexpr const char *SETTING_FEATHER = "feather";
constexpr const char *SETTING_REFINE_EDGES = "refine_edges";
constexpr const char *SETTING_DEVICE = "useGPU";
constexpr const char *SETTING_MASK_EVERY_X_FRAMES = "mask_every_x_frames";
constexpr const char *SETTING_BLUR_BACKGROUND = "blur_background";
constexpr const char *SETTING_ENABLE_FOCAL_BLUR = "enable_focal_blur";
constexpr const char *SETTING_TEMPORAL_SMOOTH_FACTOR = "temporal_smooth_factor";
constexpr const char *SETTING_IMAGE_SIMILARITY_THRESHOLD = "image_similarity_threshold";
constexpr const char *SETTING_ENABLE_IMAGE_SIMILARITY = "enable_image_similarity";
constexpr const char *SETTING_BLUR_FOCUS_POINT = "blur_focus_point";
constexpr const char *SETTING_BLUR_FOCUS_DEPTH = "blur_focus_depth";

// Ranges of the numbers, as the property page offers them and as stored values are read
constexpr FloatRange UNIT_RANGE{0.0, 1.0}; // threshold, clean-up, temporal smoothing, focus point
constexpr IntRange MASK_EVERY_X_FRAMES_RANGE{1, 300};
constexpr FloatRange IMAGE_SIMILARITY_RANGE{0.0, 100.0};
constexpr IntRange BLUR_BACKGROUND_RANGE{0, 20};
constexpr FloatRange BLUR_FOCUS_DEPTH_RANGE{0.0, 0.3};

// Property-only rows
constexpr const char *PROP_THRESHOLD_GROUP = "threshold_group";
constexpr const char *PROP_KEEP_UP_CHOICE = "keep_up_choice";
constexpr const char *PROP_FOCAL_BLUR_GROUP = "focal_blur_group";

// The networks offered, in list order (the installed ones first): locale key of the label and
// the model file.
constexpr NetworkChoice SEGMENTATION_NETWORKS[] = {
    {"SINet", MODEL_SINET},
    {"MediaPipe", MODEL_MEDIAPIPE},
    {"Selfie Segmentation", MODEL_SELFIE},
    {"PPHumanSeg", MODEL_PPHUMANSEG},
    {"Robust Video Matting", MODEL_RVM},
    {"TCMonoDepth", MODEL_DEPTH_TCMONODEPTH},
    {"RMBG", MODEL_RMBG},
};

float floatSetting(obs_data_t *settings, const char *key, FloatRange range) {
  return static_cast<float>(get_double_in_range(settings, key, range));
}

// The rows that "advanced" shows, and the switches (shown with "advanced") with the rows that
// also need their switch on.
constexpr const char *ADVANCED_ROWS[] = {SETTING_MODEL,
                                         SETTING_DEVICE,
                                         SETTING_MASK_EVERY_X_FRAMES,
                                         SETTING_NUM_THREADS,
                                         SETTING_TEMPORAL_SMOOTH_FACTOR,
                                         SETTING_ASYNC_INFERENCE};
struct SwitchedRow {
  const char *switchName;
  const char *row;
  bool onlyWhenBlurred; // the switch, too, shows only while the background is blurred
};
constexpr SwitchedRow SWITCHED_ROWS[] = {
    {SETTING_ENABLE_THRESHOLD, PROP_THRESHOLD_GROUP, false},
    {SETTING_ENABLE_FOCAL_BLUR, PROP_FOCAL_BLUR_GROUP, true},
    {SETTING_ENABLE_IMAGE_SIMILARITY, SETTING_IMAGE_SIMILARITY_THRESHOLD, false},
};

// Sets the visibility of every row that the four switches and the blur strength decide, from
// all of them at once: the host runs every property's modified callback when it builds the page
// (obs_properties_apply_settings), in the page's order, so a callback that decided only its own
// rows would undo what "advanced" decided before it. The focal blur reshapes the blurred
// background, so its switch and rows show only while the background is blurred. Tells whether
// any row changed.
bool apply_page_visibility(obs_properties_t *props, obs_data_t *settings) {
  bool changed = false;
  auto show = [&](const char *name, bool visible) {
    obs_property_t *row = obs_properties_get(props, name);
    changed |= obs_property_visible(row) != visible;
    obs_property_set_visible(row, visible);
  };
  const bool advanced = obs_data_get_bool(settings, SETTING_ADVANCED);
  const bool blurred = obs_data_get_int(settings, SETTING_BLUR_BACKGROUND) > 0;
  show(SETTING_BLUR_BACKGROUND, true);
  for (const char *name : ADVANCED_ROWS)
    show(name, advanced);
  show_network_download_rows(props, settings);
  // Under the network list, which "advanced" shows.
  show(PROP_KEEP_UP_CHOICE,
       advanced && std::string(obs_data_get_string(settings, SETTING_MODEL)) == MODEL_KEEPS_UP);
  for (const SwitchedRow &switched : SWITCHED_ROWS) {
    const bool shown = advanced && (blurred || !switched.onlyWhenBlurred);
    show(switched.switchName, shown);
    show(switched.row, shown && obs_data_get_bool(settings, switched.switchName));
  }
  return changed;
}

// The modified callback of the four switches: the page is refreshed.
bool page_switch_modified(obs_properties_t *props, obs_property_t *, obs_data_t *settings) {
  apply_page_visibility(props, settings);
  return true;
}

// The network list's: the missing-file row and the download rows follow the choice.
bool network_choice_modified(obs_properties_t *props, obs_property_t *, obs_data_t *settings) {
  show_model_missing_row(props, obs_data_get_string(settings, SETTING_MODEL), true);
  apply_page_visibility(props, settings);
  return true;
}

// The blur strength's: the page is refreshed only when the blur is switched on or off (the
// focal rows come or go), not on every step of a drag of the slider.
bool blur_strength_modified(obs_properties_t *props, obs_property_t *, obs_data_t *settings) {
  return apply_page_visibility(props, settings);
}

} // namespace

BackgroundSettings background_settings_read(obs_data_t *settings) {
  BackgroundSettings value;
  MaskSettings &cleanUp = value.mask.cleanUp;
  cleanUp.enableThreshold = obs_data_get_bool(settings, SETTING_ENABLE_THRESHOLD);
  // Every number within its page range: see settings-utils.h.
  cleanUp.threshold = floatSetting(settings, SETTING_THRESHOLD, UNIT_RANGE);
  cleanUp.contourFilter = floatSetting(settings, SETTING_CONTOUR_FILTER, UNIT_RANGE);
  cleanUp.smoothContour = floatSetting(settings, SETTING_SMOOTH_CONTOUR, UNIT_RANGE);
  cleanUp.feather = floatSetting(settings, SETTING_FEATHER, UNIT_RANGE);
  cleanUp.refineEdges = obs_data_get_bool(settings, SETTING_REFINE_EDGES);
  cleanUp.temporalSmoothFactor = floatSetting(settings, SETTING_TEMPORAL_SMOOTH_FACTOR, UNIT_RANGE);
  value.mask.maskEveryXFrames = static_cast<int32_t>(
      get_int_in_range(settings, SETTING_MASK_EVERY_X_FRAMES, MASK_EVERY_X_FRAMES_RANGE));
  value.mask.imageSimilarityThreshold =
      floatSetting(settings, SETTING_IMAGE_SIMILARITY_THRESHOLD, IMAGE_SIMILARITY_RANGE);
  value.mask.enableImageSimilarity = obs_data_get_bool(settings, SETTING_ENABLE_IMAGE_SIMILARITY);
  value.blurBackground = get_int_in_range(settings, SETTING_BLUR_BACKGROUND, BLUR_BACKGROUND_RANGE);
  value.enableFocalBlur = obs_data_get_bool(settings, SETTING_ENABLE_FOCAL_BLUR);
  value.blurFocusPoint = floatSetting(settings, SETTING_BLUR_FOCUS_POINT, UNIT_RANGE);
  value.blurFocusDepth = floatSetting(settings, SETTING_BLUR_FOCUS_DEPTH, BLUR_FOCUS_DEPTH_RANGE);
  value.network.model = obs_data_get_string(settings, SETTING_MODEL);
  value.network.device = obs_data_get_string(settings, SETTING_DEVICE);
  value.network.threads = read_thread_count(settings);
  value.asyncInference = read_beside_the_video(settings);
  return value;
}

void background_settings_defaults(obs_data_t *settings) {
  namespace defaults = background_defaults;
  const NetworkSlot::Request network;
  obs_data_set_default_bool(settings, SETTING_ADVANCED, false);
  obs_data_set_default_bool(settings, SETTING_ENABLE_THRESHOLD, defaults::ENABLE_THRESHOLD);
  obs_data_set_default_double(settings, SETTING_THRESHOLD, defaults::THRESHOLD);
  obs_data_set_default_double(settings, SETTING_CONTOUR_FILTER, defaults::CONTOUR_FILTER);
  obs_data_set_default_double(settings, SETTING_SMOOTH_CONTOUR, defaults::SMOOTH_CONTOUR);
  obs_data_set_default_double(settings, SETTING_FEATHER, defaults::FEATHER);
  obs_data_set_default_bool(settings, SETTING_REFINE_EDGES, defaults::REFINE_EDGES);
  obs_data_set_default_string(settings, SETTING_DEVICE, network.device.c_str());
  obs_data_set_default_string(settings, SETTING_MODEL, defaults::MODEL);
  obs_data_set_default_int(settings, SETTING_MASK_EVERY_X_FRAMES, defaults::MASK_EVERY_X_FRAMES);
  obs_data_set_default_int(settings, SETTING_BLUR_BACKGROUND, defaults::BLUR_BACKGROUND);
  obs_data_set_default_bool(settings, SETTING_ENABLE_FOCAL_BLUR, defaults::ENABLE_FOCAL_BLUR);
  obs_data_set_default_double(settings, SETTING_TEMPORAL_SMOOTH_FACTOR,
                              defaults::TEMPORAL_SMOOTH_FACTOR);
  obs_data_set_default_double(settings, SETTING_IMAGE_SIMILARITY_THRESHOLD,
                              defaults::IMAGE_SIMILARITY_THRESHOLD);
  obs_data_set_default_bool(settings, SETTING_ENABLE_IMAGE_SIMILARITY,
                            defaults::ENABLE_IMAGE_SIMILARITY);
  obs_data_set_default_double(settings, SETTING_BLUR_FOCUS_POINT, defaults::BLUR_FOCUS_POINT);
  obs_data_set_default_double(settings, SETTING_BLUR_FOCUS_DEPTH, defaults::BLUR_FOCUS_DEPTH);
  network_run_defaults(settings);
}

std::vector<SettingText> background_settings_texts(const BackgroundSettings &settings) {
  const MaskSettings &cleanUp = settings.mask.cleanUp;
  return {
      {"Model", setting_string_text(settings.network.model), true},
      {"Inference Device", setting_string_text(settings.network.device), true},
      {"Num Threads", std::to_string(settings.network.threads), true},
      {"Enable Threshold", setting_bool_text(cleanUp.enableThreshold), true},
      {"Threshold", setting_number_text(cleanUp.threshold), true},
      {"Contour Filter", setting_number_text(cleanUp.contourFilter), true},
      {"Smooth Contour", setting_number_text(cleanUp.smoothContour), true},
      {"Feather", setting_number_text(cleanUp.feather), true},
      {"Mask Every X Frames", std::to_string(settings.mask.maskEveryXFrames), true},
      {"Enable Image Similarity", setting_bool_text(settings.mask.enableImageSimilarity), true},
      {"Image Similarity Threshold", setting_number_text(settings.mask.imageSimilarityThreshold),
       true},
      {"Blur Background", std::to_string(settings.blurBackground), true},
      {"Enable Focal Blur", setting_bool_text(settings.enableFocalBlur), true},
      {"Blur Focus Point", setting_number_text(settings.blurFocusPoint), true},
      {"Blur Focus Depth", setting_number_text(settings.blurFocusDepth), true},
      {"Refine Edges", setting_bool_text(cleanUp.refineEdges), false},
      {"Temporal Smooth Factor", setting_number_text(cleanUp.temporalSmoothFactor), false},
      {"Network Beside The Video", setting_bool_text(settings.asyncInference), false},
  };
}

obs_properties_t *background_settings_properties(obs_source_t *filter,
                                                 const std::string &keepUpChoice) {
  obs_properties_t *props = obs_properties_create();

  obs_property_t *advanced =
      obs_properties_add_bool(props, SETTING_ADVANCED, obs_module_text("Advanced"));
  obs_property_set_modified_callback(advanced, page_switch_modified);

  obs_property_t *enableThreshold =
      obs_properties_add_bool(props, SETTING_ENABLE_THRESHOLD, obs_module_text("EnableThreshold"));
  obs_property_set_modified_callback(enableThreshold, page_switch_modified);

  obs_properties_t *thresholdProps = obs_properties_create();
  obs_properties_add_float_slider(thresholdProps, SETTING_THRESHOLD, obs_module_text("Threshold"),
                                  UNIT_RANGE.min, UNIT_RANGE.max, 0.025);
  // The stored value is a share of the picture (0.05 is 5 %): the label says so, since OBS 29
  // shows no long description of a number; hosts that show one give the tooltip too.
  obs_property_t *contour = obs_properties_add_float_slider(
      thresholdProps, SETTING_CONTOUR_FILTER, obs_module_text("ContourFilterPercentOfImage"),
      UNIT_RANGE.min, UNIT_RANGE.max, 0.025);
  obs_property_set_long_description(contour, obs_module_text("ContourFilterDescription"));
  obs_properties_add_float_slider(thresholdProps, SETTING_SMOOTH_CONTOUR,
                                  obs_module_text("SmoothSilhouette"), UNIT_RANGE.min,
                                  UNIT_RANGE.max, 0.05);
  // A step of the clean-up of binary masks, so among the threshold group's rows.
  obs_properties_add_bool(thresholdProps, SETTING_REFINE_EDGES, obs_module_text("RefineEdges"));
  obs_properties_add_float_slider(thresholdProps, SETTING_FEATHER,
                                  obs_module_text("FeatherBlendSilhouette"), UNIT_RANGE.min,
                                  UNIT_RANGE.max, 0.05);
  obs_properties_add_group(props, PROP_THRESHOLD_GROUP, obs_module_text("ThresholdGroup"),
                           OBS_GROUP_NORMAL, thresholdProps);

  add_device_list(props);

  obs_properties_add_int(props, SETTING_MASK_EVERY_X_FRAMES,
                         obs_module_text("CalculateMaskEveryXFrame"),
                         static_cast<int>(MASK_EVERY_X_FRAMES_RANGE.min),
                         static_cast<int>(MASK_EVERY_X_FRAMES_RANGE.max), 1);
  add_thread_slider(props);
  add_beside_the_video_switch(props);

  obs_property_t *models =
      obs_properties_add_list(props, SETTING_MODEL, obs_module_text("SegmentationModel"),
                              OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
  obs_property_list_add_string(models, obs_module_text("KeepUpNetwork"), MODEL_KEEPS_UP);
  add_network_items(models, SEGMENTATION_NETWORKS);
  // The filter opens a network file found when its page is built again (its update tries the
  // network again when network_files_generation() changed).
  add_model_missing_row(props, models, filter, true);
  obs_property_set_modified_callback(models, network_choice_modified);
  add_network_download_rows(props, filter);
  // What the network that keeps up chose, and why; shown while it is the choice.
  obs_property_t *keepUp = obs_properties_add_text(
      props, PROP_KEEP_UP_CHOICE, escape_html(keepUpChoice).c_str(), OBS_TEXT_INFO);
  obs_property_set_visible(keepUp, false);

  obs_properties_add_float_slider(props, SETTING_TEMPORAL_SMOOTH_FACTOR,
                                  obs_module_text("TemporalSmoothFactor"), UNIT_RANGE.min,
                                  UNIT_RANGE.max, 0.01);

  obs_property_t *similarity = obs_properties_add_bool(props, SETTING_ENABLE_IMAGE_SIMILARITY,
                                                       obs_module_text("EnableImageSimilarity"));
  obs_property_set_modified_callback(similarity, page_switch_modified);
  obs_properties_add_float_slider(props, SETTING_IMAGE_SIMILARITY_THRESHOLD,
                                  obs_module_text("ImageSimilarityThreshold"),
                                  IMAGE_SIMILARITY_RANGE.min, IMAGE_SIMILARITY_RANGE.max, 1.0);

  obs_property_t *blur = obs_properties_add_int_slider(
      props, SETTING_BLUR_BACKGROUND, obs_module_text("BlurBackgroundFactor0NoBlurUseColor"),
      static_cast<int>(BLUR_BACKGROUND_RANGE.min), static_cast<int>(BLUR_BACKGROUND_RANGE.max), 1);
  obs_property_set_modified_callback(blur, blur_strength_modified);

  obs_property_t *focalBlur =
      obs_properties_add_bool(props, SETTING_ENABLE_FOCAL_BLUR, obs_module_text("EnableFocalBlur"));
  obs_property_set_modified_callback(focalBlur, page_switch_modified);

  obs_properties_t *focalProps = obs_properties_create();
  obs_properties_add_float_slider(focalProps, SETTING_BLUR_FOCUS_POINT,
                                  obs_module_text("BlurFocusPoint"), UNIT_RANGE.min, UNIT_RANGE.max,
                                  0.05);
  obs_properties_add_float_slider(focalProps, SETTING_BLUR_FOCUS_DEPTH,
                                  obs_module_text("BlurFocusDepth"), BLUR_FOCUS_DEPTH_RANGE.min,
                                  BLUR_FOCUS_DEPTH_RANGE.max, 0.02);
  obs_properties_add_group(props, PROP_FOCAL_BLUR_GROUP, obs_module_text("FocalBlurGroup"),
                           OBS_GROUP_NORMAL, focalProps);

  add_plugin_info_banner(props);
  return props;
}

bool background_settings_name_network(obs_data_t *settings) {
  return settings && obs_data_has_user_value(settings, SETTING_MODEL);
}

// The host stores only the settings that differ from their defaults, so a filter whose network
// was the default would follow a change of the default: the network is stored with the filter.
void background_settings_store_network(obs_data_t *settings) {
  if (settings && !background_settings_name_network(settings))
    obs_data_set_string(settings, SETTING_MODEL, background_defaults::MODEL);
}

obs_data_t *background_settings_unstored_network() {
  obs_data_t *settings = obs_data_create();
  obs_data_set_string(settings, SETTING_MODEL, background_defaults::UNSTORED_MODEL);
  return settings;
}
