#pragma once

// The plug-in's latest published release, asked of the release-hosting service's REST
// interface once per module load (on the host's loading thread).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

enum : int32_t {
  OBS_SORRELCUT_GITHUB_UTILS_SUCCESS = 0,
  // The answer was refused: not a found release (HTTP status other than 200), not UTF-8 text
  // free of control characters, not JSON the host could read, or a tag that is not a version
  // text.
  OBS_SORRELCUT_GITHUB_UTILS_ERROR = -1,
};

// The longest tag taken as a release's version.
inline constexpr std::size_t GITHUB_UTILS_MAX_VERSION_LENGTH = 64;

struct github_utils_release_information {
  int32_t responseCode;
  // The release notes ("body" of the answer), empty on error or when absent. Text from the
  // network as it came, control characters included: not for the log or a page.
  std::string responseBody;
  // "tag_name" of the answer without one leading lower-case "v"; empty on error or when absent.
  // Always a version text (github_utils_is_version_text).
  std::string version;
};

using github_utils_release_callback = std::function<void(github_utils_release_information)>;

// Queries the latest release of the plug-in's own repository and calls `callback` once,
// before returning, unless the transfer itself failed (then it is not called at all).
void github_utils_get_release_information(github_utils_release_callback callback);

// The same query against `url`, which must answer in the shape of the service's endpoint.
void github_utils_get_release_information_from(const char *url,
                                               github_utils_release_callback callback);

// Reads one answer of the endpoint (its HTTP status and body). A refused answer gives
// OBS_SORRELCUT_GITHUB_UTILS_ERROR with empty texts and logs one line with the reason, in which
// text from the answer appears only escaped and shortened.
github_utils_release_information github_utils_parse_release_answer(long httpStatus,
                                                                   const std::string &body);

// True when `text` is at most GITHUB_UTILS_MAX_VERSION_LENGTH printable ASCII characters
// (space to tilde; the empty text too): safe in a log line and, escaped as HTML, on a page.
bool github_utils_is_version_text(const std::string &text);
