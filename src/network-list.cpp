/*
 * Fills the parts of a filter's property page that choose a network and the device it runs on.
 * Whether a network's file can be found decides its place and label in the list, and whether the
 * row about a missing file shows. No result is kept between calls: the files are looked up afresh
 * when the page is built and when the choice changes.
 */
#include "network-list.h"

#include <vector>

#include <obs-module.h>

#include "consts.h"
#include "network-download/network-sources.h"
#include "ort-utils/ort-session-utils.h"
#include "text-utils.h"

namespace {

constexpr const char *PROP_MODEL_MISSING = "model_missing";

void show_model_missing(obs_properties_t *props, const char *modelFile) {
  obs_property_t *row = obs_properties_get(props, PROP_MODEL_MISSING);
  // With no choice there is no file to name, so a null or empty value hides the row just as an
  // installed file does.
  if (!modelFile || !*modelFile || network_file_installed(modelFile)) {
    obs_property_set_visible(row, false);
    return;
  }
  // "models/x.onnx" names the file "x.onnx" in the folder "<data folder>/models".
  const std::string file(modelFile);
  const size_t slash = file.rfind('/');
  const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
  const char *dataPath = obs_get_module_data_path(obs_current_module());
  std::string folder = dataPath ? dataPath : "";
  // Without a data path the separator is left out, giving "models" rather than "/models".
  if (slash != std::string::npos)
    folder += (folder.empty() ? "" : "/") + file.substr(0, slash);

  std::string text = obs_module_text("ModelFileMissing");
  text = replace_placeholder(text, "%1", name);
  text = replace_placeholder(text, "%2", folder);
  obs_property_set_description(row, text.c_str());
  obs_property_set_visible(row, true);
}

bool model_select_modified(obs_properties_t *props, obs_property_t *, obs_data_t *settings) {
  show_model_missing(props, obs_data_get_string(settings, SETTING_MODEL));
  // True makes the host refresh the page, without which the row's new text and visibility would
  // not show.
  return true;
}

} // namespace

bool network_file_installed(const char *modelFile) {
  // The data folder's copy, or one fetched from the model hub (network-sources.h).
  return !find_network_file(modelFile).empty();
}

void add_network_items(obs_property_t *models, const NetworkChoice *networks, size_t count) {
  // Missing networks wait here so that they follow the installed ones, both groups in the caller's
  // order: with only B of A, B, C installed, the list reads B, A, C.
  std::vector<const NetworkChoice *> missing;
  for (size_t i = 0; i < count; ++i) {
    if (network_file_installed(networks[i].file))
      obs_property_list_add_string(models, obs_module_text(networks[i].labelKey), networks[i].file);
    else
      missing.push_back(&networks[i]);
  }
  for (const NetworkChoice *network : missing) {
    const std::string label = replace_placeholder(obs_module_text("NetworkNotInstalled"), "%1",
                                                  obs_module_text(network->labelKey));
    // Only the label differs; the value stays the file, so a stored choice still matches its
    // entry.
    obs_property_list_add_string(models, label.c_str(), network->file);
  }
}

void add_model_missing_row(obs_properties_t *props, obs_property_t *models, obs_source_t *filter) {
  obs_property_set_modified_callback(models, model_select_modified);
  // Must exist before show_model_missing runs, which looks it up by name.
  obs_property_t *missing = obs_properties_add_text(props, PROP_MODEL_MISSING, "", OBS_TEXT_INFO);
  obs_property_set_visible(missing, false);
  // The instance's settings, not the record: the record's copy belongs to update.
  if (filter) {
    obs_data_t *settings = obs_source_get_settings(filter);
    show_model_missing(props, obs_data_get_string(settings, SETTING_MODEL));
    // Released only after the check, because the model string belongs to these settings.
    obs_data_release(settings);
  }
}

void add_device_list(obs_properties_t *props) {
  obs_property_t *devices =
      obs_properties_add_list(props, "useGPU", obs_module_text("InferenceDevice"),
                              OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
  obs_property_list_add_string(devices, obs_module_text("CPU"), USEGPU_CPU);
  if (deviceAvailable(USEGPU_TENSORRT))
    obs_property_list_add_string(devices, obs_module_text("GPUTensorRT"), USEGPU_TENSORRT);
}
