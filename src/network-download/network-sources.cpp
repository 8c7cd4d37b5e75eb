/*
 * Finds a network's file by asking the host for an installed copy first and, failing that, looking
 * for a fetched copy in the configuration folder. The second step goes through the table of hub
 * sources, so a network without a row there can only come from the installation. The file keeps no
 * changing state: each lookup asks the host and the disk afresh.
 */
#include "network-download/network-sources.h"

#include <filesystem>
#include <system_error>

#include <obs-module.h>

#include "consts.h"
#include "host-text.h"

namespace {

constexpr uint64_t MIB = 1024 * 1024;

// BRIA's RMBG-1.4, 8-bit quantised ONNX export, as published by BRIA. Its length and SHA-256
// are those the hub publishes for the file (see HubSource).
constexpr HubSource HUB_SOURCES[] = {
    {MODEL_RMBG, "RMBG", "briaai/RMBG-1.4", "onnx/model_quantized.onnx", "main", 0, "", 64 * MIB,
     "bria-rmbg-1.4 (non-commercial use)",
     "https://bria.ai/bria-huggingface-model-license-agreement/"},
};

std::string fileName(const char *modelFile) {
  const std::string file(modelFile);
  const size_t slash = file.rfind('/');
  return slash == std::string::npos ? file : file.substr(slash + 1);
}

} // namespace

const HubSource *find_hub_source(const std::string &modelFile) {
  for (const HubSource &source : HUB_SOURCES)
    if (modelFile == source.modelFile)
      return &source;
  return nullptr;
}

const HubSource *hub_sources_begin() {
  return std::begin(HUB_SOURCES);
}

const HubSource *hub_sources_end() {
  return std::end(HUB_SOURCES);
}

std::string downloaded_networks_folder() {
  const HostText folder(obs_module_config_path("models"));
  return folder.text ? folder.text : "";
}

std::string downloaded_network_path(const HubSource &source) {
  const std::string folder = downloaded_networks_folder();
  return folder.empty() ? "" : folder + "/" + fileName(source.modelFile);
}

std::string find_network_file(const char *modelFile) {
  // Must come first: the std::string that find_hub_source takes cannot be built from a null
  // pointer.
  if (!modelFile || !*modelFile)
    return "";
  {
    const HostText installed(obs_find_module_file(obs_current_module(), modelFile));
    if (installed.text)
      return installed.text;
  }
  const HubSource *source = find_hub_source(modelFile);
  if (!source)
    return "";
  const std::string fetched = downloaded_network_path(*source);
  std::error_code error;
  // With the error_code overload, a failed check yields false instead of throwing, so an
  // unreadable folder counts as no file.
  return !fetched.empty() && std::filesystem::exists(fetched, error) ? fetched : "";
}
