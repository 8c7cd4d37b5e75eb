#include "net/update-checker.h"

#include <string>

#include "base/consts.h"
#include "host/obs-config-utils.h"
#include "base/text-utils.h"
#include "base/plugin-support.h"

namespace {

constexpr const char *CHECK_FOR_UPDATES_FLAG = "check_for_updates";
constexpr const char *VERSION_PLACEHOLDER = "%1";

// Written only during module load (check_update), read by properties callbacks afterwards.
std::string latestVersionForUpdate;

} // namespace

void check_update() {
  bool shouldCheck = false;
  if (getFlagFromConfig(CHECK_FOR_UPDATES_FLAG, &shouldCheck, true) !=
      OBS_SORRELCUT_CONFIG_SUCCESS) {
    // First run (or an unreadable file): check, and leave a file the user can edit.
    shouldCheck = true;
    setFlagInConfig(CHECK_FOR_UPDATES_FLAG, true);
  }
  if (!shouldCheck)
    return;
  github_utils_get_release_information(update_checker_handle_release);
}

void update_checker_handle_release(github_utils_release_information info) {
  // The query hands over only version texts; a version from anywhere else is held to the same
  // rule before it reaches the log or a page.
  if (info.responseCode != OBS_SORRELCUT_GITHUB_UTILS_SUCCESS ||
      !github_utils_is_version_text(info.version)) {
    obs_log(LOG_INFO, "failed to get latest release information");
    return;
  }
  obs_log(LOG_INFO, "Latest release is %s", info.version.c_str());
  // Any difference counts as an update; versions are not ordered.
  if (info.version != PLUGIN_VERSION)
    latestVersionForUpdate = std::move(info.version);
  else
    latestVersionForUpdate.clear();
}

// Logs the version only when there is one: every page build asks, and an empty line per page
// tells nobody anything.
const char *get_latest_version() {
  if (latestVersionForUpdate.empty())
    return nullptr;
  obs_log(LOG_INFO, "get_latest_version: %s", latestVersionForUpdate.c_str());
  return latestVersionForUpdate.c_str();
}

void add_plugin_info_banner(obs_properties_t *props) {
  std::string banner =
      replace_placeholder(PLUGIN_INFO_TEMPLATE, VERSION_PLACEHOLDER, PLUGIN_VERSION);
  if (const char *latest = get_latest_version()) {
    banner += replace_placeholder(PLUGIN_INFO_TEMPLATE_UPDATE_AVAILABLE, VERSION_PLACEHOLDER,
                                  escape_html(latest));
  }
  obs_properties_add_text(props, "info", banner.c_str(), OBS_TEXT_INFO);
}
