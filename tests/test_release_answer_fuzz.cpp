// Random mutations of recorded latest-release answers, fed straight to the answer's parser (no
// network): whatever the bytes, the parser gives an error or a version text, logs at most one
// line of its own, and nothing it logs or puts on the property page holds a control character.
//
// The run is deterministic: a fixed seed and a fixed number of answers, chosen to take a few
// seconds in the normal build. SORRELCUT_FUZZ_ITERATIONS and SORRELCUT_FUZZ_SEED change them
// for a longer run by hand.

#include <gtest/gtest.h>

#include <obs-properties.h>
#include <util/base.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/consts.h"
#include "base/plugin-support.h"
#include "net/github-utils.h"
#include "net/update-checker.h"

namespace {

// Every line the host's log receives (the plug-in's and libobs's own), as formatted.
struct CapturedLog {
  std::mutex mutex;
  std::vector<std::string> lines;

  static void handler(int, const char *format, va_list args, void *param) {
    va_list sizing;
    va_copy(sizing, args);
    const int length = std::vsnprintf(nullptr, 0, format, sizing);
    va_end(sizing);
    std::string line(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    std::vsnprintf(line.data(), line.size() + 1, format, args);
    auto *log = static_cast<CapturedLog *>(param);
    std::lock_guard<std::mutex> lock(log->mutex);
    log->lines.push_back(std::move(line));
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::move(lines);
  }
};

CapturedLog &capturedLog() {
  static CapturedLog *log = [] {
    auto *created = new CapturedLog;
    base_set_log_handler(CapturedLog::handler, created);
    return created;
  }();
  return *log;
}

const std::string PLUGIN_PREFIX = "[obs-sorrelcut] ";

// Answers of the kind the endpoint gives: a full release as the service sends it, smaller ones,
// the service's error document, and shapes a broken or hostile server might send.
const std::vector<std::string> RECORDED_ANSWERS = {
    R"({"url":"https://api.github.com/repos/sorrelcut/obs-sorrelcut/releases/151525467",
"assets_url":"https://api.github.com/repos/sorrelcut/obs-sorrelcut/releases/151525467/assets",
"html_url":"https://github.com/sorrelcut/obs-sorrelcut/releases/tag/v1.4.2","id":151525467,
"author":{"login":"sorrelcut-bot","id":81723,"type":"Bot","site_admin":false},
"node_id":"RE_kwDOJ0Ab9c4JB-xb","tag_name":"v1.4.2","target_commitish":"main",
"name":"Sorrelcut 1.4.2","draft":false,"prerelease":false,
"created_at":"2024-05-02T09:14:03Z","published_at":"2024-05-02T09:31:47Z",
"assets":[{"url":"https://api.github.com/repos/sorrelcut/obs-sorrelcut/releases/assets/1",
"id":1,"name":"obs-sorrelcut-1.4.2-x86_64-linux-gnu.deb","label":null,
"uploader":{"login":"sorrelcut-bot","id":81723},"content_type":"application/vnd.debian.binary-package",
"state":"uploaded","size":48213377,"download_count":912}],
"tarball_url":"https://api.github.com/repos/sorrelcut/obs-sorrelcut/tarball/v1.4.2",
"zipball_url":"https://api.github.com/repos/sorrelcut/obs-sorrelcut/zipball/v1.4.2",
"body":"## What's changed\r\n* Faster mask \u2014 blur by @someone in #42\r\n\r\n**Full changelog**: v1.4.1...v1.4.2"})",
    R"({"tag_name":"v2.0.0","body":"Notes"})",
    R"({"tag_name":"0.1.0"})",
    R"({"name":"no tag","body":"Line one\nline two","assets":[]})",
    R"({"message":"Not Found","documentation_url":"https://docs.github.com/rest/releases/releases#get-the-latest-release"})",
    R"({"release":{"tag_name":"v9.9.9","body":"nested, not the answer's own"},"tag_name":"v3.1"})",
    R"([{"tag_name":"v1.0.0"},{"tag_name":"v0.9.0"}])",
    R"({"tag_name":["v1"],"body":{"text":"n"}})",
    R"({"tag_name":"v1.0\n[obs-sorrelcut] forged","body":"\u001b[31mred\u001b[0m"})",
    R"({"tag_name":"v<b>1</b>&amp;\"'$&%1","body":""})",
    R"({"tag_name":"v\u00e9\u2028\ud83d\ude80","body":"\u0085"})",
    R"({"a":[[[[[[[[[[[[[[[[{"b":[[[[[[[[1]]]]]]]]}]]]]]]]]]]]]]]],"tag_name":"v4"})",
    "<!DOCTYPE html><html><body><h1>Unicorn!</h1></body></html>",
    "",
};

// Bytes and pieces that matter to a JSON reader and to the checks of a version text.
const std::vector<std::string> TOKENS = {
    "\"",
    "\\",
    "{",
    "}",
    "[",
    "]",
    ",",
    ":",
    "\\n",
    "\\r",
    "\\t",
    "\\u0000",
    "\\u001b",
    "\\u007f",
    "\\u0085",
    "\\u2028",
    "\\ud800",
    "\\udfff",
    "\\\"",
    "null",
    "true",
    "false",
    "1e999",
    "-0",
    "0x10",
    "v",
    "V",
    "%1",
    "%s%n",
    "<script>",
    "&",
    "$&",
    "\n",
    "\r\n",
    "\t",
    "\x1b[2J",
    "\x7f",
    "\xc2\x85",
    "\xe2\x80\xa8",
    "\xff",
    "\xc0\xaf",
    "\xed\xa0\x80",
    "\xf4\x90\x80\x80",
    "\"tag_name\":",
    "\"body\":",
    "\"tag_name\":\"v",
    std::string(1, '\0'),
};

class Mutator {
public:
  explicit Mutator(uint64_t seed) : random_(seed) {}

  std::string next() {
    std::string answer = pick(RECORDED_ANSWERS);
    const int mutations = 1 + static_cast<int>(below(4));
    for (int i = 0; i < mutations; ++i)
      mutate(answer);
    return answer;
  }

  // The HTTP status to go with an answer: mostly a found release.
  long status() {
    static const long others[] = {0, 100, 201, 204, 206, 301, 302, 304, 403, 404, 500, 503, 999};
    return below(8) != 0 ? 200 : others[below(std::size(others))];
  }

private:
  size_t below(size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(random_);
  }
  const std::string &pick(const std::vector<std::string> &from) { return from[below(from.size())]; }

  void mutate(std::string &answer) {
    const size_t at = below(answer.size() + 1);
    switch (below(8)) {
    case 0: // flip a bit
      if (!answer.empty())
        answer[below(answer.size())] ^= static_cast<char>(1u << below(8));
      break;
    case 1: // replace a byte by any byte
      if (!answer.empty())
        answer[below(answer.size())] = static_cast<char>(below(256));
      break;
    case 2: // insert a token
    case 3:
      answer.insert(at, pick(TOKENS));
      break;
    case 4: // delete a run
      answer.erase(at, below(16) + 1);
      break;
    case 5: // repeat a run: long texts, deep nesting
      if (at < answer.size()) {
        const std::string run = answer.substr(at, below(8) + 1);
        std::string repeated;
        for (size_t n = below(2) == 0 ? below(8) + 2 : below(4096) + 64; n > 0; --n)
          repeated += run;
        answer.insert(at, repeated);
      }
      break;
    case 6: // cut the answer short
      answer.resize(at);
      break;
    case 7: { // splice in a piece of another answer
      const std::string &other = pick(RECORDED_ANSWERS);
      const size_t from = below(other.size() + 1);
      answer.insert(at, other.substr(from, below(64) + 1));
      break;
    }
    }
  }

  std::mt19937_64 random_;
};

uint64_t fromEnvironment(const char *name, uint64_t fallback) {
  const char *value = std::getenv(name);
  return value && *value ? std::strtoull(value, nullptr, 10) : fallback;
}

// What the rule of a version text says, written out here on its own: at most 64 bytes, each of
// them printable ASCII.
bool isShortPrintableAscii(const std::string &text) {
  if (text.size() > 64)
    return false;
  for (const char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
      return false;
  return true;
}

// A C0 control character, DEL, or a C1 control character in UTF-8 (U+0080 to U+009F).
bool hasControlCharacter(const std::string &text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f)
      return true;
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f)
      return true;
  }
  return false;
}

std::string printable(const std::string &bytes) {
  std::string shown;
  for (const char c : bytes) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      shown += c;
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof(escaped), "\\x%02x", byte);
      shown += escaped;
    }
  }
  return shown.size() > 600 ? shown.substr(0, 600) + "..." : shown;
}

// The banner of a property page as it stands now.
std::string banner() {
  obs_properties_t *props = obs_properties_create();
  add_plugin_info_banner(props);
  const std::string text = obs_property_description(obs_properties_get(props, "info"));
  obs_properties_destroy(props);
  return text;
}

// The longest banner: the version line and an update line with a version of 64 characters, each
// of them escaped to at most 6 ("&quot;").
const size_t LONGEST_BANNER = std::string(PLUGIN_INFO_TEMPLATE).size() +
                              std::string(PLUGIN_VERSION).size() +
                              std::string(PLUGIN_INFO_TEMPLATE_UPDATE_AVAILABLE).size() + 64 * 6;

// What went wrong with one answer, or "" when every rule held.
std::string violation(long status, const github_utils_release_information &info,
                      const std::vector<std::string> &lines) {
  size_t ownLines = 0;
  for (const auto &line : lines) {
    if (hasControlCharacter(line))
      return "a log line holds a control character: " + printable(line);
    if (line.size() > 400)
      return "a log line of " + std::to_string(line.size()) + " bytes";
    ownLines += line.rfind(PLUGIN_PREFIX, 0) == 0;
  }
  if (info.responseCode == OBS_SORRELCUT_GITHUB_UTILS_ERROR) {
    if (!info.version.empty() || !info.responseBody.empty())
      return "an error with texts";
    if (ownLines != 1)
      return "an error with " + std::to_string(ownLines) + " lines of the plug-in";
    return "";
  }
  if (info.responseCode != OBS_SORRELCUT_GITHUB_UTILS_SUCCESS)
    return "result code " + std::to_string(info.responseCode);
  if (status != 200)
    return "a release taken from an answer with status " + std::to_string(status);
  if (!isShortPrintableAscii(info.version))
    return "version " + printable(info.version);
  if (ownLines != 0)
    return "a release with " + std::to_string(ownLines) + " lines of the plug-in";
  return "";
}

} // namespace

TEST(ReleaseAnswerFuzz, RecordedAnswersReadAsTheyShould) {
  capturedLog().take();
  struct Case {
    size_t answer;
    int32_t code;
    std::string version;
  } cases[] = {
      {0, OBS_SORRELCUT_GITHUB_UTILS_SUCCESS, "1.4.2"},
      {1, OBS_SORRELCUT_GITHUB_UTILS_SUCCESS, "2.0.0"},
      {3, OBS_SORRELCUT_GITHUB_UTILS_SUCCESS, ""},
      {5, OBS_SORRELCUT_GITHUB_UTILS_SUCCESS, "3.1"}, // the answer's own key, not a nested one
      {6, OBS_SORRELCUT_GITHUB_UTILS_SUCCESS, ""},    // the host reads an array as no keys
      {8, OBS_SORRELCUT_GITHUB_UTILS_ERROR, ""},
      {12, OBS_SORRELCUT_GITHUB_UTILS_ERROR, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.answer);
    const auto info = github_utils_parse_release_answer(200, RECORDED_ANSWERS[c.answer]);
    EXPECT_EQ(info.responseCode, c.code);
    EXPECT_EQ(info.version, c.version);
  }
  const auto full = github_utils_parse_release_answer(200, RECORDED_ANSWERS[0]);
  EXPECT_EQ(full.responseBody.rfind("## What's changed\r\n* Faster mask \xe2\x80\x94 blur", 0), 0u);
  capturedLog().take();
}

TEST(ReleaseAnswerFuzz, MutatedAnswersGiveAnErrorOrAVersionText) {
  const uint64_t seed = fromEnvironment("SORRELCUT_FUZZ_SEED", 20240502);
  const uint64_t iterations = fromEnvironment("SORRELCUT_FUZZ_ITERATIONS", 150000);
  Mutator mutator(seed);
  capturedLog().take();

  // How often each outcome came up, so that a mutator that stopped reaching the parser's
  // branches is noticed.
  uint64_t releases = 0, updates = 0, statusRefusals = 0, textRefusals = 0, parseFailures = 0,
           tagRefusals = 0;
  for (uint64_t i = 0; i < iterations; ++i) {
    const long status = mutator.status();
    const std::string answer = mutator.next();
    const github_utils_release_information info = github_utils_parse_release_answer(status, answer);
    const std::vector<std::string> lines = capturedLog().take();
    std::string problem = violation(status, info, lines);

    if (problem.empty() && info.responseCode == OBS_SORRELCUT_GITHUB_UTILS_SUCCESS) {
      ++releases;
      update_checker_handle_release(info);
      const std::string page = banner();
      if (hasControlCharacter(page))
        problem = "the banner holds a control character: " + printable(page);
      else if (page.size() > LONGEST_BANNER)
        problem = "a banner of " + std::to_string(page.size()) + " bytes";
      updates += get_latest_version() != nullptr;
      for (const auto &line : capturedLog().take())
        if (hasControlCharacter(line))
          problem = "a log line holds a control character: " + printable(line);
    } else if (problem.empty()) {
      std::string own;
      for (const auto &line : lines)
        if (line.rfind(PLUGIN_PREFIX, 0) == 0)
          own = line;
      statusRefusals += own.find("refused: HTTP status") != std::string::npos;
      textRefusals += own.find("refused: control character") != std::string::npos ||
                      own.find("refused: not UTF-8") != std::string::npos;
      parseFailures += own.find("Failed to parse latest release info") != std::string::npos;
      tagRefusals += own.find("refused: tag_name") != std::string::npos;
    }
    if (!problem.empty()) {
      ADD_FAILURE() << "answer " << i << " (seed " << seed << ", status " << status
                    << "): " << problem << "\nanswer: " << printable(answer);
      break;
    }
  }
  std::printf(
      "%llu answers: %llu releases (%llu announced), refused: %llu by status, %llu as "
      "text, %llu as JSON, %llu by tag\n",
      static_cast<unsigned long long>(iterations), static_cast<unsigned long long>(releases),
      static_cast<unsigned long long>(updates), static_cast<unsigned long long>(statusRefusals),
      static_cast<unsigned long long>(textRefusals), static_cast<unsigned long long>(parseFailures),
      static_cast<unsigned long long>(tagRefusals));
  if (iterations >= 10000) {
    EXPECT_GT(releases, iterations / 100);
    EXPECT_GT(updates, 0u);
    EXPECT_GT(statusRefusals, iterations / 100);
    EXPECT_GT(textRefusals, iterations / 100);
    EXPECT_GT(parseFailures, iterations / 100);
    EXPECT_GT(tagRefusals, iterations / 1000);
  }
}
