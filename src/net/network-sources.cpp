/*
 * Turns a network's name into candidate paths, checks them in order, and remembers what filters
 * reported about the files they tried. The lookup and the page's status walk the same candidate
 * list by the same test, so both settle on the first regular file. A refusal is stored by path
 * with the file's identity and counts only while that identity matches; a lack is stored by filter
 * until its network is installed or the filter forgets it. One mutex guards both maps, and the
 * functions using them lock it themselves, so they must not be called with it held.
 */
#include "net/network-sources.h"

#include <sys/stat.h>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include <obs-module.h>

#include "base/consts.h"
#include "base/host-text.h"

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
  // Without a slash the whole text is the name: "models/x.onnx" gives "x.onnx", and "x.onnx" stays
  // as it is.
  return slash == std::string::npos ? file : file.substr(slash + 1);
}

// The file name of "models/<name>" when it is a plain name (no folder, not "." or ".."), else
// empty: only such a name is looked up in the user's folder.
std::string plainModelName(const char *modelFile) {
  const std::string file(modelFile);
  constexpr const char PREFIX[] = "models/";
  // The length leaves out the terminating zero, so seven characters are compared; a shorter text
  // simply differs, which keeps the substr below in range.
  if (file.compare(0, sizeof(PREFIX) - 1, PREFIX) != 0)
    return "";
  const std::string name = file.substr(sizeof(PREFIX) - 1);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return "";
  return name;
}

// The places of `modelFile`, in the order they are looked up: the data folder's copy (when the
// host finds anything there), then the user's folder.
std::vector<std::string> candidatePaths(const char *modelFile) {
  std::vector<std::string> paths;
  if (!modelFile || !*modelFile)
    return paths;
  {
    const HostText installed(obs_find_module_file(obs_current_module(), modelFile));
    if (installed.text)
      paths.emplace_back(installed.text);
  }
  const std::string name = plainModelName(modelFile);
  const std::string folder = downloaded_networks_folder();
  // Without a plain name or a configuration folder, the data folder's copy is the only possible
  // candidate.
  if (!name.empty() && !folder.empty())
    paths.push_back(folder + "/" + name);
  return paths;
}

const char *kindOf(mode_t mode) {
  if (S_ISDIR(mode))
    return "a folder";
  if (S_ISFIFO(mode))
    return "a named pipe";
  if (S_ISSOCK(mode))
    return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode))
    return "a device";
  return "not a regular file";
}

// What tells one file at a path from another that replaced it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec modified = {};
  bool operator==(const FileIdentity &other) const {
    // Size and time can coincide for two different files, so device and inode are compared too;
    // the nanoseconds tell apart writes within one second.
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
  }
};

FileIdentity identityOf(const struct stat &status) {
  return {status.st_dev, status.st_ino, status.st_size, status.st_mtim};
}

struct Refusal {
  FileIdentity file;
  std::string reason;
};

struct Records {
  // Guards the two maps; filesGeneration is atomic and is used without it.
  std::mutex mutex;
  std::map<std::string, Refusal> refused;      // by path
  std::map<const void *, std::string> lacking; // filter -> model file
  std::atomic<uint64_t> filesGeneration{0};
};

Records &records() {
  static Records instance;
  return instance;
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
  // The text is copied into the returned string before `folder` is destroyed.
  return folder.text ? folder.text : "";
}

std::string downloaded_network_path(const HubSource &source) {
  const std::string folder = downloaded_networks_folder();
  return folder.empty() ? "" : folder + "/" + fileName(source.modelFile);
}

std::string find_network_file(const char *modelFile) {
  for (const std::string &path : candidatePaths(modelFile)) {
    struct stat status = {};
    // stat follows links, so a link to a regular file counts, while a dangling one fails and is
    // passed over.
    if (::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode))
      return path;
  }
  return "";
}

NetworkFileStatus network_file_status(const char *modelFile) {
  NetworkFileStatus result;
  for (const std::string &path : candidatePaths(modelFile)) {
    struct stat status = {};
    if (::stat(path.c_str(), &status) != 0)
      continue;
    if (!S_ISREG(status.st_mode)) {
      // The first thing in the way is the one the page names.
      if (result.state == NetworkFileStatus::State::Missing) {
        result.state = NetworkFileStatus::State::NotAFile;
        result.path = path;
        result.reason = kindOf(status.st_mode);
      }
      // The search goes on: a folder in the first place does not hide a regular file in the
      // second.
      continue;
    }
    // The file a filter opens (find_network_file): the first regular one.
    result.path = path;
    // An earlier candidate may have left its NotAFile reason here.
    result.reason.clear();
    result.state = NetworkFileStatus::State::Installed;
    Records &r = records();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto found = r.refused.find(path);
    // Once another file stands at the path, the old entry no longer matches and the state stays
    // Installed, even though the entry is still in the map.
    if (found != r.refused.end() && found->second.file == identityOf(status)) {
      result.state = NetworkFileStatus::State::Unusable;
      result.reason = found->second.reason;
    }
    return result;
  }
  return result;
}

bool note_network_file_refused(const std::string &path, const std::string &reason) {
  struct stat status = {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
    return false;
  Records &r = records();
  std::lock_guard<std::mutex> lock(r.mutex);
  Refusal &refusal = r.refused[path];
  // Must be worked out before the assignment below, since `refusal` refers to the stored entry.
  // The same file refused again for the same reason is no news; a changed file or a different
  // reason is.
  const bool news = !(refusal.file == identityOf(status)) || refusal.reason != reason;
  refusal = {identityOf(status), reason};
  return news;
}

void note_network_file_opened(const std::string &path) {
  Records &r = records();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.refused.erase(path);
}

void note_network_file_lacking(const void *filter, const std::string &modelFile) {
  Records &r = records();
  std::lock_guard<std::mutex> lock(r.mutex);
  // One entry per filter: a later network replaces the one noted before.
  r.lacking[filter] = modelFile;
}

void forget_network_file_lacking(const void *filter) {
  Records &r = records();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.lacking.erase(filter);
}

bool take_network_file_arrival(const void *filter, const std::string &modelFile) {
  {
    // This block ends before the status is asked for, because network_file_status and
    // forget_network_file_lacking lock the same mutex, which is not recursive.
    Records &r = records();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto found = r.lacking.find(filter);
    if (found == r.lacking.end() || found->second != modelFile)
      return false;
  }
  // A file that is missing or still refused leaves the entry in place, so a later call can still
  // report the arrival.
  if (network_file_status(modelFile.c_str()).state != NetworkFileStatus::State::Installed)
    return false;
  forget_network_file_lacking(filter);
  return true;
}

uint64_t network_files_generation() {
  return records().filesGeneration;
}

void network_files_changed() {
  ++records().filesGeneration;
}
