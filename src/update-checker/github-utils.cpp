#include "update-checker/github-utils.h"

#include <obs-data.h>

#include "plugin-support.h"
#include "update-checker/CurlClient/CurlClient.h"

namespace {

// /repos/{owner}/{repository}/releases/latest of the plug-in's project, set by the build.
const std::string GITHUB_LATEST_RELEASE_URL = SORRELCUT_LATEST_RELEASE_URL;

// Owns a data object of the host.
struct HostData {
  obs_data_t *data;
  explicit HostData(obs_data_t *d) : data(d) {}
  ~HostData() { obs_data_release(data); }
  HostData(const HostData &) = delete;
  HostData &operator=(const HostData &) = delete;
};

void handle_release_answer(const std::string &body, int code,
                           const github_utils_release_callback &callback) {
  if (code != 0)
    return; // the fetch has logged the failed transfer

  HostData answer(obs_data_create_from_json(body.c_str()));
  if (!answer.data) {
    obs_log(LOG_INFO, "Failed to parse latest release info");
    callback({OBS_SORRELCUT_GITHUB_UTILS_ERROR, "", ""});
    return;
  }
  // Absent keys (and values that are not texts) read as empty texts.
  std::string version = obs_data_get_string(answer.data, "tag_name");
  std::string notes = obs_data_get_string(answer.data, "body");

  if (!version.empty() && version[0] == 'v')
    version.erase(0, 1);
  callback({OBS_SORRELCUT_GITHUB_UTILS_SUCCESS, std::move(notes), std::move(version)});
}

} // namespace

void github_utils_get_release_information(github_utils_release_callback callback) {
  github_utils_get_release_information_from(GITHUB_LATEST_RELEASE_URL.c_str(), std::move(callback));
}

void github_utils_get_release_information_from(const char *url,
                                               github_utils_release_callback callback) {
  fetchStringFromUrl(url, [&callback](std::string body, int code) {
    handle_release_answer(body, code, callback);
  });
}
