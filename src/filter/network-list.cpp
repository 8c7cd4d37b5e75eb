/*
 * Builds the network part of a filter's property page and reads back how the network is to run.
 * The network list, its hidden information row and the choice callback work together:
 * add_model_missing_row creates the row and ties the callback to the list, and both the first
 * build and each later choice go through show_model_missing_row, which asks for the file's status
 * afresh. No state is kept here between calls; the choice lives in the host's settings.
 */
#include "filter/network-list.h"

#include <initializer_list>
#include <vector>

#include <obs-module.h>

#include "base/consts.h"
#include "net/network-sources.h"
#include "inference/ort-session-utils.h"
#include "base/plugin-support.h"
#include "base/text-utils.h"

namespace {

// The row is created and later looked up by this name, so both must use the same one.
constexpr const char *PROP_MODEL_MISSING = "model_missing";

// Values replace %1, %2 and so on in the order given: {name, folder} puts the name at %1 and the
// folder at %2.
std::string fill(const char *key, std::initializer_list<std::string> values) {
  std::string text = obs_module_text(key);
  int number = 1;
  for (const std::string &value : values)
    text = replace_placeholder(text, "%" + std::to_string(number++), value);
  return text;
}

// Only the nullness of `reopens` counts; it is never dereferenced. Returning true makes the host
// redraw the page, without which the row's new text and visibility would not appear.
bool model_select_modified(void *reopens, obs_properties_t *props, obs_property_t *,
                           obs_data_t *settings) {
  show_model_missing_row(props, obs_data_get_string(settings, SETTING_MODEL), reopens != nullptr);
  return true;
}

} // namespace

// A file that is present but unusable counts as not installed too, so add_network_items lists it
// among the missing ones.
bool network_file_installed(const char *modelFile) {
  // The data folder's copy, or the one in the user's folder (network-sources.h).
  return network_file_status(modelFile).state == NetworkFileStatus::State::Installed;
}

// The row must already be on the page. The text has two parts: what is wrong with the file, then
// how to get it in place.
void show_model_missing_row(obs_properties_t *props, const char *modelFile,
                            bool pageReopensNetwork) {
  obs_property_t *row = obs_properties_get(props, PROP_MODEL_MISSING);
  // No file of its own: the network that keeps up chooses among installed ones.
  if (!modelFile || !*modelFile || std::string(modelFile) == MODEL_KEEPS_UP) {
    obs_property_set_visible(row, false);
    return;
  }
  using State = NetworkFileStatus::State;
  // State, path and reason come from this one query, so the message cannot mix two moments.
  const NetworkFileStatus file = network_file_status(modelFile);
  if (file.state == State::Installed) {
    obs_property_set_visible(row, false);
    return;
  }
  // "models/x.onnx" names the file "x.onnx"; the user's folder is the one a user can always
  // write to, and where a download puts the file (the data folder may belong to the system).
  const std::string path(modelFile);
  const size_t slash = path.rfind('/');
  const std::string name = escape_html(slash == std::string::npos ? path : path.substr(slash + 1));
  std::string folder = downloaded_networks_folder();
  // Without a user's folder the text names the plug-in's own; a null data path leaves just
  // "/models".
  if (folder.empty()) {
    const char *dataPath = obs_get_module_data_path(obs_current_module());
    folder = std::string(dataPath ? dataPath : "") + "/models";
  }
  folder = escape_html(folder);

  std::string text;
  switch (file.state) {
  case State::NotAFile:
    text = fill("ModelFileNotAFile", {name, escape_html(file.path), file.reason});
    break;
  case State::Unusable:
    text = fill("ModelFileUnusable", {name, escape_html(file.path), escape_html(file.reason)});
    break;
  // Installed returned above, so this is the case of a file that is not there.
  default:
    text = fill("ModelFileMissing", {name});
  }
  text += " ";
  // Only a network with a download source gets the text that quotes its button's label.
  if (const HubSource *source = find_hub_source(modelFile)) {
    const std::string button = fill("DownloadNetwork", {obs_module_text(source->labelKey)});
    text += file.state == State::Unusable ? fill("ModelFileDownloadAgain", {button, folder})
                                          : fill("ModelFileDownloadIt", {button, folder});
  } else {
    text += fill(pageReopensNetwork ? "ModelFilePutIt" : "ModelFilePutItChooseAgain", {folder});
  }
  obs_property_set_description(row, text.c_str());
  obs_property_set_visible(row, true);
}

// With A and C missing and B and D installed, the order A, B, C, D becomes B, D, A, C. `missing`
// points into the caller's array and is used only during this call.
void add_network_items(obs_property_t *models, const NetworkChoice *networks, size_t count) {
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
    obs_property_list_add_string(models, label.c_str(), network->file);
  }
}

void add_model_missing_row(obs_properties_t *props, obs_property_t *models, obs_source_t *filter,
                           bool pageReopensNetwork) {
  // The callback's data says only whether the page reopens the network: any non-null pointer.
  obs_property_set_modified_callback2(models, model_select_modified,
                                      pageReopensNetwork ? props : nullptr);
  obs_property_t *missing = obs_properties_add_text(props, PROP_MODEL_MISSING, "", OBS_TEXT_INFO);
  obs_property_set_visible(missing, false);
  // The instance's settings, not the record: the record's copy belongs to update.
  if (filter) {
    obs_data_t *settings = obs_source_get_settings(filter);
    // Copied into a string before the release, because the returned pointer belongs to the
    // settings object.
    const std::string chosen = obs_data_get_string(settings, SETTING_MODEL);
    obs_data_release(settings);
    // A file put in place since the filter found none is opened now.
    if (pageReopensNetwork && take_network_file_arrival(filter, chosen)) {
      obs_log(LOG_INFO, "Network file of %s found; the filter opens it", chosen.c_str());
      // Comes before the update, which tries the network again when the files' generation has
      // changed. The null settings below leave the stored values as they are.
      network_files_changed();
      obs_source_update(filter, nullptr);
    }
    show_model_missing_row(props, chosen.c_str(), pageReopensNetwork);
  }
}

// Unlike a missing network, an unavailable TensorRT is left out of the list altogether.
void add_device_list(obs_properties_t *props) {
  obs_property_t *devices =
      obs_properties_add_list(props, "useGPU", obs_module_text("InferenceDevice"),
                              OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
  obs_property_list_add_string(devices, obs_module_text("CPU"), USEGPU_CPU);
  if (deviceAvailable(USEGPU_TENSORRT))
    obs_property_list_add_string(devices, obs_module_text("GPUTensorRT"), USEGPU_TENSORRT);
}

void network_run_defaults(obs_data_t *settings) {
  obs_data_set_default_int(settings, SETTING_NUM_THREADS, DEFAULT_NUM_THREADS);
  obs_data_set_default_bool(settings, SETTING_ASYNC_INFERENCE, DEFAULT_ASYNC_INFERENCE);
}

// The range starts at 0, so no negative number reaches the unsigned cast.
uint32_t read_thread_count(obs_data_t *settings) {
  return static_cast<uint32_t>(get_int_in_range(settings, SETTING_NUM_THREADS, NUM_THREADS_RANGE));
}

bool read_beside_the_video(obs_data_t *settings) {
  return obs_data_get_bool(settings, SETTING_ASYNC_INFERENCE);
}

// Shares its range with read_thread_count, so a number picked here is read back unchanged.
void add_thread_slider(obs_properties_t *props) {
  obs_properties_add_int_slider(props, SETTING_NUM_THREADS, obs_module_text("NumThreads"),
                                static_cast<int>(NUM_THREADS_RANGE.min),
                                static_cast<int>(NUM_THREADS_RANGE.max), 1);
}

void add_beside_the_video_switch(obs_properties_t *props) {
  obs_properties_add_bool(props, SETTING_ASYNC_INFERENCE, obs_module_text("AsyncInference"));
}
