#pragma once

// Networks that the plug-in may not ship but a user may fetch for their own use from the model
// hub where their makers publish them, and where network files are looked up.
//
// A network file is looked up in the data folder, which belongs to the installation (and may
// be writable only by an administrator), then in the user's own folder, the plug-in's
// configuration folder ("<config>/models/<file name>"), where a fetched file is stored and
// where a user can put any network file of the lists. Only a plain file name under "models/"
// is looked up there: a setting cannot lead the lookup out of that folder.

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

// "<plug-in config folder>/models", the user's folder of network files, where fetched networks
// are stored too; empty when the host gives the module no configuration folder.
std::string downloaded_networks_folder();

// Full path where the fetched copy of `source` belongs (it may not exist).
std::string downloaded_network_path(const HubSource &source);

// The regular file (links followed) of the network `modelFile`: the data folder's copy, else
// the one in the user's folder. Empty when neither place holds a regular file.
std::string find_network_file(const char *modelFile);

// What stands where the network `modelFile` is looked up, as its page tells it.
struct NetworkFileStatus {
  enum class State {
    Installed, // a regular file, not refused when a filter last opened it
    Missing,   // nothing in either place
    NotAFile,  // something other than a regular file in its place (a folder, a named pipe)
    Unusable,  // a regular file that the runtime refused when a filter opened it
  };
  State state = State::Missing;
  // The file (Installed, Unusable), or what stands in its place (NotAFile).
  std::string path;
  // NotAFile: what stands there ("a folder"); Unusable: why the file was refused.
  std::string reason;
};
NetworkFileStatus network_file_status(const char *modelFile);

// A filter's session refused the regular file at `path` (it could not be read as a network, or
// is not laid out as its network must be): its page says so until the file at that path
// changes or a session opens it. True when this is news (the page should be rebuilt).
bool note_network_file_refused(const std::string &path, const std::string &reason);
// A session opened the file at `path`: any refusal of it is forgotten.
void note_network_file_opened(const std::string &path);

// The filter `filter` found no usable file of the network `modelFile` (an opaque key, never
// dereferenced); forgotten when a session of that filter opens a file. Its page, when built
// again, asks the filter to open the file once it is there (take_network_file_arrival).
void note_network_file_lacking(const void *filter, const std::string &modelFile);
void forget_network_file_lacking(const void *filter);
// True once for a filter that lacked the file of `modelFile` when that file is now installed.
bool take_network_file_arrival(const void *filter, const std::string &modelFile);

// Incremented whenever a network file arrived (fetched, or found by a page where a filter had
// lacked it): a filter whose network could not be opened before tries again when it sees a new
// value.
uint64_t network_files_generation();
void network_files_changed();
