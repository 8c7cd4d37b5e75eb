#include "host/obs-config-utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <obs-module.h>

#include "base/host-text.h"
#include "base/plugin-support.h"

namespace {

constexpr const char *CONFIG_FILE_NAME = "config.ini";
constexpr const char *CONFIG_SECTION = "config";
// The file holds a few flags; anything larger is not ours and is not read.
constexpr size_t CONFIG_FILE_MAX_BYTES = 1024 * 1024;

// Owns a file descriptor.
struct FileDescriptor {
  int fd;
  explicit FileDescriptor(int f) : fd(f) {}
  ~FileDescriptor() {
    if (fd >= 0)
      ::close(fd);
  }
  FileDescriptor(const FileDescriptor &) = delete;
  FileDescriptor &operator=(const FileDescriptor &) = delete;
};

// What stands at the configuration file's path.
struct ConfigFileText {
  enum Outcome { Read, Absent, NotRegular, TooLarge, Failed } outcome = Failed;
  std::string text;        // the file's bytes when Read
  std::string whatIsThere; // for NotRegular: "a directory", "a symbolic link to a named pipe"
  mode_t mode = 0;         // permission bits of the file when Read
};

const char *kind_of(mode_t mode) {
  if (S_ISDIR(mode))
    return "a directory";
  if (S_ISFIFO(mode))
    return "a named pipe";
  if (S_ISSOCK(mode))
    return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode))
    return "a device";
  return "a special file";
}

// Reads the file at `path` if, and only if, it is a regular file (directly or through symbolic
// links). The host's own reader takes whatever it is given: a directory makes it abort, a named
// pipe blocks it until some writer comes. The status query keeps devices and pipes from being
// opened at all; the open does not block (a pipe swapped in after the query opens at once) and
// the status of what was opened decides, so nothing but a regular file is ever read.
ConfigFileText read_config_file(const char *path) {
  ConfigFileText result;
  struct stat status = {};
  if (::stat(path, &status) != 0) {
    result.outcome = errno == ENOENT ? ConfigFileText::Absent : ConfigFileText::Failed;
    return result;
  }
  struct stat linkStatus = {};
  const bool throughLink = ::lstat(path, &linkStatus) == 0 && S_ISLNK(linkStatus.st_mode);
  const auto refuse = [&](mode_t mode) {
    result.outcome = ConfigFileText::NotRegular;
    result.whatIsThere = std::string(throughLink ? "a symbolic link to " : "") + kind_of(mode);
    return result;
  };
  if (!S_ISREG(status.st_mode))
    return refuse(status.st_mode);

  FileDescriptor file(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.fd < 0) {
    result.outcome = errno == ENOENT ? ConfigFileText::Absent : ConfigFileText::Failed;
    return result;
  }
  if (::fstat(file.fd, &status) != 0)
    return result;
  if (!S_ISREG(status.st_mode))
    return refuse(status.st_mode);

  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return result;
    if (n == 0)
      break;
    if (result.text.size() + static_cast<size_t>(n) > CONFIG_FILE_MAX_BYTES) {
      result.outcome = ConfigFileText::TooLarge;
      result.text.clear();
      return result;
    }
    result.text.append(buffer, static_cast<size_t>(n));
  }
  // The host's file reader skips a UTF-8 byte order mark; its text parser does not.
  if (result.text.compare(0, 3, "\xEF\xBB\xBF") == 0)
    result.text.erase(0, 3);
  result.mode = status.st_mode & 07777;
  result.outcome = ConfigFileText::Read;
  return result;
}

// Logs why the file at `path` cannot be used; `action` is "open" or "write".
void log_refused(const char *action, const char *path, const ConfigFileText &file) {
  switch (file.outcome) {
  case ConfigFileText::NotRegular:
    obs_log(LOG_INFO, "Failed to %s config file %s: %s, not a regular file", action, path,
            file.whatIsThere.c_str());
    break;
  case ConfigFileText::TooLarge:
    obs_log(LOG_INFO, "Failed to %s config file %s: larger than %zu bytes", action, path,
            CONFIG_FILE_MAX_BYTES);
    break;
  default:
    obs_log(LOG_INFO, "Failed to open config file %s", path);
  }
}

// Creates a new file beside `path` holding `text`, with permission bits `mode` (0: as a new
// file gets them); returns its path, or "" when it cannot.
std::string write_file_beside(const std::string &path, const std::string &text, mode_t mode) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string candidate =
        path + "." + std::to_string(::getpid()) + "-" + std::to_string(attempt) + ".tmp";
    FileDescriptor file(
        ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666));
    if (file.fd < 0) {
      if (errno == EEXIST)
        continue;
      return "";
    }
    size_t written = 0;
    while (written < text.size()) {
      const ssize_t n = ::write(file.fd, text.data() + written, text.size() - written);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      written += static_cast<size_t>(n);
    }
    if (written != text.size() || (mode != 0 && ::fchmod(file.fd, mode) != 0)) {
      ::unlink(candidate.c_str());
      return "";
    }
    return candidate;
  }
  return "";
}

// Asks the host for the configuration file's path; null (logged) when it has none.
bool config_file_path(HostText &path) {
  create_config_folder();
  path.text = obs_module_get_config_path(obs_current_module(), CONFIG_FILE_NAME);
  if (!path.text)
    obs_log(LOG_INFO, "Failed to open config file %s", "(no path)");
  return path.text != nullptr;
}

} // namespace

void create_config_folder() {
  char *folder = obs_module_get_config_path(obs_current_module(), "");
  if (!folder) {
    obs_log(LOG_ERROR, "Failed to get config folder path");
    return;
  }
  const std::filesystem::path path(folder);
  bfree(folder);

  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (std::filesystem::exists(status))
    return;
  if (error && error != std::errc::no_such_file_or_directory) {
    // For instance a parent folder without access rights: the open that follows fails and
    // says so; module load must go on.
    obs_log(LOG_INFO, "Cannot check config folder %s: %s", path.c_str(), error.message().c_str());
    return;
  }

  obs_log(LOG_INFO, "Config folder does not exist, creating: %s", path.c_str());
  std::filesystem::create_directories(path, error);
  if (error)
    obs_log(LOG_INFO, "Cannot create config folder %s: %s", path.c_str(), error.message().c_str());
}

int getConfig(config_t **config) {
  HostText path(nullptr);
  if (!config_file_path(path))
    return OBS_SORRELCUT_CONFIG_FAIL;
  const ConfigFileText file = read_config_file(path.text);
  if (file.outcome != ConfigFileText::Read) {
    // No file yet is the first start, not a failure: the caller writes one (setFlagInConfig
    // says so).
    if (file.outcome != ConfigFileText::Absent)
      log_refused("open", path.text, file);
    return OBS_SORRELCUT_CONFIG_FAIL;
  }
  // The host parses the bytes read here; it never opens the path itself.
  if (config_open_string(config, file.text.c_str()) != CONFIG_SUCCESS) {
    obs_log(LOG_INFO, "Failed to open config file %s", path.text);
    return OBS_SORRELCUT_CONFIG_FAIL;
  }
  return OBS_SORRELCUT_CONFIG_SUCCESS;
}

int getFlagFromConfig(const char *name, bool *returnValue, bool defaultValue) {
  config_t *config = nullptr;
  if (getConfig(&config) != OBS_SORRELCUT_CONFIG_SUCCESS) {
    *returnValue = defaultValue;
    return OBS_SORRELCUT_CONFIG_FAIL;
  }
  *returnValue = config_get_bool(config, CONFIG_SECTION, name);
  config_close(config);
  return OBS_SORRELCUT_CONFIG_SUCCESS;
}

int setFlagInConfig(const char *name, const bool value) {
  HostText path(nullptr);
  if (!config_file_path(path))
    return OBS_SORRELCUT_CONFIG_FAIL;
  const ConfigFileText file = read_config_file(path.text);
  if (file.outcome != ConfigFileText::Read && file.outcome != ConfigFileText::Absent) {
    log_refused("write", path.text, file);
    return OBS_SORRELCUT_CONFIG_FAIL;
  }
  if (file.outcome == ConfigFileText::Absent)
    obs_log(LOG_INFO, "Config file does not exist, creating: %s", path.text);

  // The host edits a copy that this unit has just created, and the copy then replaces the file
  // in one rename: the host never opens what stands at the path, and a failure half-way leaves
  // the old file whole. A file reached through symbolic links is replaced where it lies, so the
  // links stay.
  std::string target = path.text;
  if (file.outcome == ConfigFileText::Read) {
    if (char *resolved = ::realpath(path.text, nullptr)) {
      target = resolved;
      std::free(resolved);
    }
  }
  const std::string copy = write_file_beside(target, file.text, file.mode);
  config_t *config = nullptr;
  if (copy.empty() || config_open(&config, copy.c_str(), CONFIG_OPEN_EXISTING) != CONFIG_SUCCESS) {
    obs_log(LOG_INFO, "Failed to open config file %s", path.text);
    if (!copy.empty())
      ::unlink(copy.c_str());
    return OBS_SORRELCUT_CONFIG_FAIL;
  }
  config_set_bool(config, CONFIG_SECTION, name, value);
  const int saved = config_save(config);
  config_close(config);
  if (saved != CONFIG_SUCCESS || std::rename(copy.c_str(), target.c_str()) != 0) {
    obs_log(LOG_INFO, "Failed to write config file %s", path.text);
    ::unlink(copy.c_str());
    return OBS_SORRELCUT_CONFIG_FAIL;
  }
  return OBS_SORRELCUT_CONFIG_SUCCESS;
}
