#include "net/github-utils.h"

#include <cstdint>
#include <cstdio>

#include <obs-data.h>

#include "base/text-utils.h"
#include "base/plugin-support.h"
#include "net/CurlClient.h"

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

constexpr long HTTP_OK = 200;
// Why `body` may not go to the host's JSON reader, or "" when it may. The reader logs the text
// near a syntax error as it stands (a string's text up to a bad escape, say), so the answer must
// be UTF-8 without control characters (C0, DEL, C1); only tab, line feed and carriage return
// between the JSON's tokens are allowed, where no such piece of text begins or ends. Within a
// string JSON allows none of them raw.
std::string unreadable_text(const std::string &body) {
  char reason[64] = "";
  bool inString = false;
  bool afterBackslash = false;
  size_t i = 0;
  while (i < body.size() && reason[0] == '\0') {
    const unsigned char lead = static_cast<unsigned char>(body[i]);
    if (lead < 0x80) {
      const bool spaceBetweenTokens = !inString && (lead == '\t' || lead == '\n' || lead == '\r');
      if ((lead < 0x20 && !spaceBetweenTokens) || lead == 0x7f)
        std::snprintf(reason, sizeof(reason), "control character 0x%02x at byte %zu", lead, i);
      if (afterBackslash)
        afterBackslash = false;
      else if (inString && lead == '\\')
        afterBackslash = true;
      else if (lead == '"')
        inString = !inString;
      ++i;
      continue;
    }
    afterBackslash = false;
    // Length and smallest value of the sequence a lead byte begins (overlong forms are refused).
    const size_t length = lead >= 0xc2 && lead <= 0xdf   ? 2
                          : lead >= 0xe0 && lead <= 0xef ? 3
                          : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                         : 0;
    const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    uint32_t codePoint = length == 0 ? 0 : lead & (0x7f >> length);
    bool valid = length != 0 && i + length <= body.size();
    for (size_t k = 1; valid && k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(body[i + k]);
      valid = (next & 0xc0) == 0x80;
      codePoint = (codePoint << 6) | (next & 0x3f);
    }
    valid = valid && codePoint >= smallest[length] && codePoint <= 0x10ffff &&
            (codePoint < 0xd800 || codePoint > 0xdfff);
    if (!valid)
      std::snprintf(reason, sizeof(reason), "not UTF-8 at byte %zu", i);
    else if (codePoint <= 0x9f)
      std::snprintf(reason, sizeof(reason), "control character U+%04X at byte %zu", codePoint, i);
    i += valid ? length : 1;
  }
  return reason;
}

github_utils_release_information refused() {
  return {OBS_SORRELCUT_GITHUB_UTILS_ERROR, "", ""};
}

} // namespace

bool github_utils_is_version_text(const std::string &text) {
  if (text.size() > GITHUB_UTILS_MAX_VERSION_LENGTH)
    return false;
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e)
      return false;
  }
  return true;
}

github_utils_release_information github_utils_parse_release_answer(long httpStatus,
                                                                   const std::string &body) {
  // Redirects are not followed, and an error page's body is no release, whatever it holds.
  if (httpStatus != HTTP_OK) {
    obs_log(LOG_INFO, "Latest release answer refused: HTTP status %ld", httpStatus);
    return refused();
  }
  const std::string unreadable = unreadable_text(body);
  if (!unreadable.empty()) {
    obs_log(LOG_INFO, "Latest release answer refused: %s", unreadable.c_str());
    return refused();
  }
  HostData answer(obs_data_create_from_json(body.c_str()));
  if (!answer.data) {
    obs_log(LOG_INFO, "Failed to parse latest release info");
    return refused();
  }
  // Absent keys (and values that are not texts) read as empty texts.
  std::string version = obs_data_get_string(answer.data, "tag_name");
  if (!github_utils_is_version_text(version)) {
    obs_log(LOG_INFO,
            "Latest release answer refused: tag_name is not a version of at most %zu printable "
            "ASCII characters (%zu bytes: %s)",
            GITHUB_UTILS_MAX_VERSION_LENGTH, version.size(), quoted_excerpt(version).c_str());
    return refused();
  }
  std::string notes = obs_data_get_string(answer.data, "body");

  if (!version.empty() && version[0] == 'v')
    version.erase(0, 1);
  return {OBS_SORRELCUT_GITHUB_UTILS_SUCCESS, std::move(notes), std::move(version)};
}

void github_utils_get_release_information(github_utils_release_callback callback) {
  github_utils_get_release_information_from(GITHUB_LATEST_RELEASE_URL.c_str(), std::move(callback));
}

void github_utils_get_release_information_from(const char *url,
                                               github_utils_release_callback callback) {
  fetchStringFromUrl(url, [&callback](std::string body, int code, long httpStatus) {
    if (code != 0)
      return; // the fetch has logged the failed transfer
    callback(github_utils_parse_release_answer(httpStatus, body));
  });
}
