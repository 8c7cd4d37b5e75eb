#pragma once

// Networks that the plug-in may not ship but a user may fetch for their own use from the model
// hub where their makers publish them, and where their files are looked up once fetched.
//
// A fetched file lives in the plug-in's configuration folder ("<config>/models/<file name>"),
// never in the data folder, which belongs to the installation. Only the files named in
// HUB_SOURCES are ever looked up there: the name comes from this table, never from a setting.

#include <cstdint>
#include <string>

struct HubSource {
  const char *modelFile;  // the network's value of "model_select", e.g. "models/x.onnx"
  const char *labelKey;   // locale key of the network's name in the list
  const char *repository; // on the hub, e.g. "briaai/RMBG-1.4"
  const char *path;       // of the file in the repository
  const char *revision;   // branch, tag or commit
  // Expected length in bytes and SHA-256 (64 lowercase hex digits) of the file. Where they are
  // empty (0, ""), the hub's own figures for the file at `revision` are required instead: the
  // length and SHA-256 that it publishes with every stored file (hub-download.cpp).
  uint64_t size;
  const char *sha256;
  uint64_t maxBytes; // no answer longer than this is accepted
  const char *licence;
  const char *licenceUrl;
};

// The row for the network file `modelFile` ("models/..."), or null when it has no known source.
const HubSource *find_hub_source(const std::string &modelFile);

// Every known source, in list order.
const HubSource *hub_sources_begin();
const HubSource *hub_sources_end();

// "<plug-in config folder>/models", where fetched networks are stored; empty when the host
// gives the module no configuration folder.
std::string downloaded_networks_folder();

// Full path where the fetched copy of `source` belongs (it may not exist).
std::string downloaded_network_path(const HubSource &source);

// The installed file of the network `modelFile`: the data folder's copy, else (for a file of
// HUB_SOURCES only) the fetched copy in the configuration folder. Empty when neither exists.
std::string find_network_file(const char *modelFile);
