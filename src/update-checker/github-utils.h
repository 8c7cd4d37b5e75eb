#pragma once

// The plug-in's latest published release, asked of the release-hosting service's REST
// interface once per module load (on the host's loading thread).

#include <cstdint>
#include <functional>
#include <string>

enum : int32_t {
  OBS_SORRELCUT_GITHUB_UTILS_SUCCESS = 0,
  // The answer was not JSON the host could read.
  OBS_SORRELCUT_GITHUB_UTILS_ERROR = -1,
};

struct github_utils_release_information {
  int32_t responseCode;
  // The release notes ("body" of the answer), empty on error or when absent.
  std::string responseBody;
  // "tag_name" of the answer without one leading lower-case "v"; empty on error or when absent.
  std::string version;
};

using github_utils_release_callback = std::function<void(github_utils_release_information)>;

// Queries the latest release of the plug-in's own repository and calls `callback` once,
// before returning, unless the transfer itself failed (then it is not called at all).
void github_utils_get_release_information(github_utils_release_callback callback);

// The same query against `url`, which must answer in the shape of the service's endpoint.
void github_utils_get_release_information_from(const char *url,
                                               github_utils_release_callback callback);
