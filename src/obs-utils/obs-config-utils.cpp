#include "obs-utils/obs-config-utils.h"

#include <filesystem>
#include <string>
#include <system_error>

#include <obs-module.h>

#include "obs-utils/host-text.h"
#include "plugin-main.h"
#include "plugin-support.h"

namespace {

constexpr const char *CONFIG_FILE_NAME = "config.ini";
constexpr const char *CONFIG_SECTION = "config";

// Opens "config.ini" in `mode`; logs and returns false when the host cannot open it.
bool open_config_file(config_t **config, config_open_type mode) {
  create_config_folder();
  HostText path(obs_module_get_config_path(obs_current_module(), CONFIG_FILE_NAME));
  // Without a path from the host there is nothing to open; that counts as a failed open.
  if (!path.text || config_open(config, path.text, mode) != CONFIG_SUCCESS) {
    obs_log(LOG_INFO, "Failed to open config file %s", path.text ? path.text : "(no path)");
    return false;
  }
  return true;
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
  return open_config_file(config, CONFIG_OPEN_EXISTING) ? OBS_SORRELCUT_CONFIG_SUCCESS
                                                        : OBS_SORRELCUT_CONFIG_FAIL;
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
  config_t *config = nullptr;
  if (!open_config_file(&config, CONFIG_OPEN_ALWAYS))
    return OBS_SORRELCUT_CONFIG_FAIL;
  config_set_bool(config, CONFIG_SECTION, name, value);
  config_save(config);
  config_close(config);
  return OBS_SORRELCUT_CONFIG_SUCCESS;
}
