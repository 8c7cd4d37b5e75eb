// The update check against a real HTTP server on loopback: the bounded fetch, the parsing of
// the latest-release answer, the remembered version and the banner of the property pages, and
// the check as module load runs it (in a copy of the plug-in whose endpoint is on loopback).

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <obs-module.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/consts.h"
#include "loopback_http_server.h"
#include "obs_host.h"
#include "base/plugin-support.h"
#include "net/CurlClient.h"
#include "net/github-utils.h"
#include "net/update-checker.h"

using sorrelcut::test::Host;
using sorrelcut::test::HostOptions;
using sorrelcut::test::log;
using sorrelcut::test::LoopbackHttpServer;
using sorrelcut::test::unusedLoopbackPort;
using Reply = LoopbackHttpServer::Reply;

namespace {

// libcurl honours proxy variables; every request of these tests must go straight to loopback.
[[maybe_unused]] const bool directToLoopback = [] {
  // Runs while the program's globals are initialised, before main starts any test or transfer. The
  // last argument of 1 replaces a value already in the environment. Both spellings are set because
  // libcurl looks up the lower-case name first and falls back to the upper-case one.
  setenv("no_proxy", "127.0.0.1", 1);
  setenv("NO_PROXY", "127.0.0.1", 1);
  return true;
}();

// The path comes from the build. The module load tests compare the request line sent by the
// plug-in copy with it, so both must be built with the same value.
constexpr const char *RELEASE_PATH = SORRELCUT_TEST_RELEASE_PATH;
// These texts are looked up in the log, so they must stay identical to the lines the plug-in
// writes. A changed wording there would also let the checks that expect a count of 0 pass without
// proving anything.
constexpr const char *FETCH_FAILED = "Failed to get latest release info";
constexpr const char *PARSE_FAILED = "Failed to parse latest release info";

// Serves two kinds of test: those that call the update functions linked into this program, and
// those that open the plug-in by themselves later, after the clock is started or an object has
// been put in the place of config.ini.
HostOptions withoutPlugin() {
  HostOptions options;
  options.loadPlugin = false;
  return options;
}

// The body goes out exactly as given, with no check that it is JSON. The cases use this for
// truncated text, raw control characters and invalid UTF-8.
Reply json(const std::string &body, int status = 200) {
  return Reply::http(status, "application/json; charset=utf-8", body);
}

// Tag and notes are pasted between quotes without escaping, so a caller writes JSON escapes
// itself. In C++ source "1.0\\t1" sends a backslash and a t, which the parser turns into a tab,
// while "\t" would send the raw tab byte. These are two different refusals in the query.
Reply release(const std::string &tag, const std::string &notes = "Fixes and speed-ups.") {
  return json("{\"url\":\"x\",\"tag_name\":\"" + tag + "\",\"name\":\"Release\",\"body\":\"" +
              notes + "\",\"draft\":false}");
}

Reply html(int status = 200) {
  return Reply::http(status, "text/html",
                     "<!DOCTYPE html><html><body><h1>Unicorn!</h1></body></html>");
}

// The start values of -12345 are neither a libcurl code nor an HTTP status the tests expect, so a
// callback that did not run cannot be mistaken for a success with code 0 or a failure with status
// 0.
struct Fetched {
  int calls = 0;
  std::string body;
  int code = -12345;
  long status = -12345;
};

// The callback writes into a local variable through a reference, so it has to run before
// fetchStringFromUrl returns. Counting the calls lets each test check that the answer was
// delivered exactly once, on failure as well as on success.
Fetched fetch(const std::string &url) {
  Fetched result;
  fetchStringFromUrl(url.c_str(), [&](std::string body, int code, long status) {
    ++result.calls;
    result.body = std::move(body);
    result.code = code;
    result.status = status;
  });
  return result;
}

// As in Fetched, the start values stand for "not called". An empty version or empty notes are
// valid results of a query, so "unset" is used to tell them apart.
struct Queried {
  int calls = 0;
  github_utils_release_information info{-12345, "unset", "unset"};
};

// Unlike fetch, this may return with calls still 0: when the transfer itself fails, the release
// callback is not run and info keeps its start values.
Queried query(const std::string &url) {
  Queried result;
  github_utils_get_release_information_from(url.c_str(),
                                            [&](github_utils_release_information info) {
                                              ++result.calls;
                                              result.info = std::move(info);
                                            });
  return result;
}

// `pattern` with its single "%1" replaced by `value`.
std::string filled(const std::string &pattern, const std::string &value) {
  // The value is inserted once and the result is not searched again. With pattern "a %1 b" and
  // value "%1", at is 2 and the result is "a " + "%1" + " b", so a version that looks like a
  // placeholder stays as it is.
  const size_t at = pattern.find("%1");
  EXPECT_NE(at, std::string::npos);
  EXPECT_EQ(pattern.find("%1", at + 1), std::string::npos) << "one placeholder expected";
  return pattern.substr(0, at) + value + pattern.substr(at + 2);
}

// Built from the plug-in's own template and version, so tests can compare the whole banner for
// equality. The fixed words in it are checked separately, against literals.
std::string versionBanner() {
  return filled(PLUGIN_INFO_TEMPLATE, PLUGIN_VERSION);
}

// The version is inserted as it stands. A caller whose version holds markup has to pass the
// escaped form, for example "1.0$&amp;" for "1.0$&".
std::string updateLine(const std::string &shownVersion) {
  return filled(PLUGIN_INFO_TEMPLATE_UPDATE_AVAILABLE, shownVersion);
}

// Description of the last property of `props`, which must be the "info" text.
std::string lastInfoText(obs_properties_t *props) {
  // The list is walked forwards, as obs_property_next moves p on and leaves it null after the last
  // entry. Remembering the previous entry is what yields the last one.
  obs_property_t *last = nullptr;
  for (obs_property_t *p = obs_properties_first(props); p; obs_property_next(&p))
    last = p;
  // An empty page returns a readable text instead of passing null to the libobs calls below. The
  // caller's comparison with the banner then fails and shows this text.
  if (!last)
    return "(no property)";
  // EXPECT is used because ASSERT can only stand in a function that returns void. A property of
  // the wrong kind therefore reports a failure here and its description is still returned for the
  // caller's message.
  EXPECT_STREQ(obs_property_name(last), "info");
  EXPECT_EQ(obs_property_get_type(last), OBS_PROPERTY_TEXT);
  EXPECT_EQ(obs_property_text_type(last), OBS_TEXT_INFO);
  return obs_property_description(last);
}

// A file that cannot be opened gives an empty string rather than an error, so a test that searches
// the text for a setting fails at that search.
std::string readFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Index of the first plug-in log line equal to `text`, or -1.
int lineIndex(const std::string &text) {
  // Compares whole lines, not parts of them. Tests use the index to check order: with -1 for a
  // missing line, "later than the loaded line" cannot hold by accident once that line was found.
  const auto lines = log().pluginLines();
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i] == text)
      return static_cast<int>(i);
  return -1;
}

// A C0 control character, DEL, or a C1 control character in UTF-8 (U+0080 to U+009F).
bool hasControlCharacter(const std::string &text) {
  // Line feeds count as control characters, so the function is meant for single log lines without
  // their line end.
  for (size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed. Without the cast a byte such as 0xc2 would be negative, compare
    // below 0x20, and every UTF-8 letter would be taken for a control character.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f)
      return true;
    // U+0085 is encoded as c2 85 and is caught, while the no-break space U+00A0 is c2 a0 and
    // passes. The length test comes first so that a 0xc2 at the very end does not read past the
    // text.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f)
      return true;
  }
  return false;
}

// Members are initialised before the constructor's body runs, so the host is already up when the
// log is cleared. Each test thus starts with an empty log, without the host's start-up lines.
class HttpFetch : public ::testing::Test {
protected:
  HttpFetch() { log().clear(); }
  Host host{withoutPlugin()};
};

} // namespace

// ---------------------------------------------------------------------------------------------
// HTTP fetch

TEST_F(HttpFetch, DeliversEveryAnswerWholeWithItsStatus) {
  // The fetch does not judge the HTTP status: a 404 or 500 page arrives with code 0 and its full
  // body. Refusing such an answer is left to the release query, which is tested further down.
  struct Case {
    const char *name;
    Reply reply;
    std::string body;
    long status;
  };
  const std::string releaseBody = "{\"tag_name\":\"v1.2.3\",\"body\":\"Notes\"}";
  const std::string notFound = "{\"message\":\"Not Found\",\"status\":\"404\"}";
  const std::vector<Case> cases = {
      {"release", json(releaseBody), releaseBody, 200},
      {"404 with a JSON error", json(notFound, 404), notFound, 404},
      {"HTML page", html(500), "<!DOCTYPE html><html><body><h1>Unicorn!</h1></body></html>", 500},
      {"empty body", json(""), "", 200},
      // the redirect's own body, not the page it points at
      {"redirect",
       Reply::http(302, "text/html", "<a href=\"/elsewhere\">moved</a>",
                   "Location: /elsewhere\r\n"),
       "<a href=\"/elsewhere\">moved</a>", 302},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    log().clear();
    // A server per case keeps its request list to this case alone. For the redirect, the Location
    // header points back to this same server, so following it would show up as a second request.
    LoopbackHttpServer server(c.reply);
    const Fetched got = fetch(server.url(RELEASE_PATH));
    EXPECT_EQ(got.calls, 1);
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(server.requests().size(), 1u) << "one request, no redirect followed";
    EXPECT_EQ(log().count(FETCH_FAILED), 0);
  }
}

TEST_F(HttpFetch, SendsAGetWithThePluginsUserAgent) {
  LoopbackHttpServer server(release("v1.0.0"));
  fetch(server.url(RELEASE_PATH));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].requestLine, std::string("GET ") + RELEASE_PATH + " HTTP/1.1");
  // The literal pins what goes over the wire, and the next line ties it to the plug-in's
  // constants. A new plug-in version therefore needs this literal changed, like the other "0.1.0"
  // texts in these tests.
  EXPECT_EQ(requests[0].userAgent, "obs-sorrelcut/0.1.0");
  EXPECT_EQ(requests[0].userAgent, std::string(PLUGIN_NAME) + "/" + PLUGIN_VERSION);
}

TEST_F(HttpFetch, BodyLargerThanTheCapFailsTheTransfer) {
  // The cap is inclusive: a body of exactly CURL_FETCH_MAX_BODY_BYTES is delivered, and one more
  // byte fails the whole transfer instead of delivering a shortened text.
  const std::string atCap(CURL_FETCH_MAX_BODY_BYTES, 'x');
  const std::string overCap(CURL_FETCH_MAX_BODY_BYTES + 1, 'x');
  // An answer without a length, ended by closing the connection.
  Reply unannounced;
  // With no Content-Length, the excess can only be noticed by counting the bytes as they arrive.
  // The body is sent at over twice the cap, so the limit is crossed well before the connection
  // closes.
  unannounced.raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + overCap + overCap;
  struct Case {
    const char *name;
    Reply reply;
    // CURLE_WRITE_ERROR is what libcurl reports when the write callback accepts fewer bytes than
    // it was handed, which is how a receiver stops a transfer.
    int code;
    size_t size;
  } cases[] = {
      {"exactly the cap", Reply::http(200, "text/plain", atCap), 0, atCap.size()},
      {"one byte over", Reply::http(200, "text/plain", overCap), CURLE_WRITE_ERROR, 0},
      {"over, without a length", unannounced, CURLE_WRITE_ERROR, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    log().clear();
    LoopbackHttpServer server(c.reply);
    const Fetched got = fetch(server.url(RELEASE_PATH));
    EXPECT_EQ(got.calls, 1);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.body.size(), c.size);
    // The server did answer 200 in the failing cases too, yet the status is reported as 0: a
    // status is handed on only together with a complete body.
    EXPECT_EQ(got.status, c.code == 0 ? 200 : 0);
    EXPECT_EQ(log().count(FETCH_FAILED), c.code == 0 ? 0 : 1);
  }
}

TEST_F(HttpFetch, FailedTransfersGiveAnEmptyTextAndLibcurlsCode) {
  // A live server whose port is put into the ftp and gopher addresses. If either scheme were
  // attempted, the connection would be counted here, and the check after the loop would fail.
  LoopbackHttpServer bystander(release("v9.9.9"));
  const std::string otherScheme = "127.0.0.1:" + std::to_string(bystander.port()) + "/";
  struct Case {
    std::string url;
    int code;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + RELEASE_PATH,
       CURLE_COULDNT_CONNECT},
      // only HTTP and HTTPS are spoken: no connection is even attempted for other schemes
      {"ftp://" + otherScheme, CURLE_UNSUPPORTED_PROTOCOL},
      {"gopher://" + otherScheme, CURLE_UNSUPPORTED_PROTOCOL},
      {"file:///etc/hostname", CURLE_UNSUPPORTED_PROTOCOL},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    log().clear();
    const Fetched got = fetch(c.url);
    EXPECT_EQ(got.calls, 1);
    EXPECT_EQ(got.code, c.code);
    // For the file address this also shows that no local file content was read.
    EXPECT_EQ(got.body, "");
    EXPECT_EQ(got.status, 0) << "no answer";
    EXPECT_EQ(log().count(FETCH_FAILED), 1);
  }
  EXPECT_EQ(bystander.connectionCount(), 0);
}

TEST_F(HttpFetch, StalledServerIsGivenUpWithinTheTimeOut) {
  Reply partial = Reply::stall();
  // The header promises 100 bytes but only the 12 of {"tag_name": follow, so libcurl keeps waiting
  // for the rest. The case shows that the time limit covers the body as well as the wait for a
  // first byte.
  partial.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"tag_name\":";
  struct Case {
    const char *name;
    Reply reply;
  } cases[] = {
      {"no answer at all", Reply::stall()},
      {"answer stops half-way", partial},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    log().clear();
    LoopbackHttpServer server(c.reply);
    const auto start = std::chrono::steady_clock::now();
    const Fetched got = fetch(server.url(RELEASE_PATH));
    // The duration is only printed. What the test relies on is the time-out code, which libcurl
    // returns when its own limit ends the transfer, so a slow machine does not make the case fail.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("fetch from a stalled server (%s) returned after %.2f s\n", c.name, seconds);
    EXPECT_EQ(got.calls, 1);
    EXPECT_EQ(got.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(got.body, "");
    EXPECT_EQ(got.status, 0) << "no whole answer";
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(log().count(FETCH_FAILED), 1);
  }
}

// ---------------------------------------------------------------------------------------------
// Latest-release query

TEST_F(HttpFetch, ReleaseAnswersGiveVersionAndNotes) {
  // The expected notes and version are compared with responseBody and version of the callback's
  // argument. For a refused answer both are empty, so nothing of the answer reaches the handler
  // except through the escaped log line.
  struct Case {
    const char *name;
    Reply reply;
    int32_t code;
    std::string notes;
    std::string version;
    std::string logged; // the query's one line, if any
  };
  const int32_t ok = OBS_SORRELCUT_GITHUB_UTILS_SUCCESS;
  const int32_t refused = OBS_SORRELCUT_GITHUB_UTILS_ERROR;
  const std::string notes = "Fixes and speed-ups.";
  // The beginning of the refusal of a tag. Each case adds the size of the decoded tag and its
  // escaped text: "v1.0", a line feed and "[obs-sorrelcut] forged" make 4 + 1 + 22 = 27 bytes,
  // although the line feed is shown as two characters.
  const std::string tagRule = "Latest release answer refused: tag_name is not a version of at most "
                              "64 printable ASCII characters ";
  // The longest tag that is accepted. The limit applies before the leading v is removed: "v"
  // followed by these 64 digits is 65 bytes and is refused, though the version left over would
  // fit.
  const std::string digits64(64, '1');
  // A tag as long as the whole answer may be (the fetch refuses a longer body).
  const std::string hugeTag(CURL_FETCH_MAX_BODY_BYTES - std::string("{\"tag_name\":\"\"}").size(),
                            'a');
  // Refusals come in stages: HTTP status, raw bytes, JSON syntax, then the tag. A byte position
  // counts from 0 in the raw body: {"tag_name":"9 takes positions 0 to 13, so a delete character
  // right after it is reported at byte 14. Tabs and line breaks are accepted between keys but not
  // inside a text. Of a tag that is too long, the log shows the first 32 bytes and "...".
  const std::vector<Case> cases = {
      {"own version", release(std::string("v") + PLUGIN_VERSION, "Notes"), ok, "Notes",
       PLUGIN_VERSION, ""},
      {"newer version", release("v2.0.0", "Line one\\nline two"), ok, "Line one\nline two", "2.0.0",
       ""},
      {"tag without v", release("1.2.3"), ok, notes, "1.2.3", ""},
      {"capital V stays", release("V1.2.3"), ok, notes, "V1.2.3", ""},
      {"v alone", release("v"), ok, notes, "", ""},
      {"only one v removed", release("vv1"), ok, notes, "v1", ""},
      {"markup is passed on as it is", release("v<b>1</b>&$&"), ok, notes, "<b>1</b>&$&", ""},
      {"64 characters", release(digits64), ok, notes, digits64, ""},
      {"no body", json("{\"tag_name\":\"v3.0\"}"), ok, "", "3.0", ""},
      {"tag is not a text", json("{\"tag_name\":7,\"body\":\"n\"}"), ok, "n", "", ""},
      {"HTML page", html(), refused, "", "", PARSE_FAILED},
      {"empty body", json(""), refused, "", "", PARSE_FAILED},
      {"truncated JSON", json("{\"tag_name\":\"v1"), refused, "", "", PARSE_FAILED},
      // Only the answer of a found release counts, whatever its body says.
      {"service's 404 document", json("{\"message\":\"Not Found\"}", 404), refused, "", "",
       "Latest release answer refused: HTTP status 404"},
      {"404 with a release", json("{\"tag_name\":\"v9.9.9\",\"body\":\"n\"}", 404), refused, "", "",
       "Latest release answer refused: HTTP status 404"},
      {"500 with a release", json("{\"tag_name\":\"v9.9.9\",\"body\":\"n\"}", 500), refused, "", "",
       "Latest release answer refused: HTTP status 500"},
      {"301 with a release",
       Reply::http(301, "application/json", "{\"tag_name\":\"v9.9.9\"}", "Location: /moved\r\n"),
       refused, "", "", "Latest release answer refused: HTTP status 301"},
      {"302 with a release",
       Reply::http(302, "application/json", "{\"tag_name\":\"v9.9.9\"}", "Location: /moved\r\n"),
       refused, "", "", "Latest release answer refused: HTTP status 302"},
      {"203 with a release", json("{\"tag_name\":\"v9.9.9\"}", 203), refused, "", "",
       "Latest release answer refused: HTTP status 203"},
      // A tag that is not a short line of printable text is refused, and shown escaped.
      {"newline forging a log line", release("v1.0\\n[obs-sorrelcut] forged"), refused, "", "",
       tagRule + "(27 bytes: \"v1.0\\n[obs-sorrelcut] forged\")"},
      {"carriage return", release("1.0\\r"), refused, "", "", tagRule + "(4 bytes: \"1.0\\r\")"},
      {"tab", release("1.0\\t1"), refused, "", "", tagRule + "(5 bytes: \"1.0\\t1\")"},
      {"terminal escape", release("\\u001b[31m1.0"), refused, "", "",
       tagRule + "(8 bytes: \"\\x1b[31m1.0\")"},
      {"delete", release("1.0\\u007f"), refused, "", "", tagRule + "(4 bytes: \"1.0\\x7f\")"},
      {"next line (C1 control)", release("1.0\\u0085"), refused, "", "",
       tagRule + "(5 bytes: \"1.0\\xc2\\x85\")"},
      {"line separator", release("1.0\\u2028x"), refused, "", "",
       tagRule + "(7 bytes: \"1.0\\xe2\\x80\\xa8x\")"},
      {"quote and backslash among controls", release("\\\"\\\\\\n"), refused, "", "",
       tagRule + "(3 bytes: \"\\\"\\\\\\n\")"},
      {"65 characters", release(digits64 + "1"), refused, "", "",
       tagRule + "(65 bytes: \"" + std::string(32, '1') + "\"...)"},
      {"65 characters with the v", release("v" + digits64), refused, "", "",
       tagRule + "(65 bytes: \"v" + std::string(31, '1') + "\"...)"},
      // The host's JSON reader logs the text near a syntax error as it stands: an answer with a
      // raw control character (or that is not UTF-8) does not reach it.
      {"raw escape before the JSON", json("\x1b[2J{\"tag_name\":\"v9.9.9\"}"), refused, "", "",
       "Latest release answer refused: control character 0x1b at byte 0"},
      {"raw escape in a text", json("{\"tag_name\":\"v9.9.9\",\"body\":\"\x1b[2J\"}"), refused, "",
       "", "Latest release answer refused: control character 0x1b at byte 29"},
      {"raw line feed after a backslash", json("{\"tag_name\":\"x\\\n[obs-sorrelcut] forged\"}"),
       refused, "", "", "Latest release answer refused: control character 0x0a at byte 15"},
      {"raw tab in a text", json("{\"tag_name\":\"1.0\t\"}"), refused, "", "",
       "Latest release answer refused: control character 0x09 at byte 16"},
      {"raw delete", json("{\"tag_name\":\"9\x7f\"}"), refused, "", "",
       "Latest release answer refused: control character 0x7f at byte 14"},
      {"raw next line (C1 control)", json("{\"tag_name\":\"9\",\"x\":\"\xc2\x85\"}"), refused, "",
       "", "Latest release answer refused: control character U+0085 at byte 21"},
      {"not UTF-8", json("{\"tag_name\":\"9\xff\"}"), refused, "", "",
       "Latest release answer refused: not UTF-8 at byte 14"},
      {"overlong slash", json("{\"tag_name\":\"9\xc0\xaf\"}"), refused, "", "",
       "Latest release answer refused: not UTF-8 at byte 14"},
      {"UTF-8 notes are fine",
       release("v2.0", "Gr\xc3\xbc\xc3\x9f"
                       "e \xe2\x9c\xa8\\n\xf0\x9f\x9a\x80"),
       ok,
       "Gr\xc3\xbc\xc3\x9f"
       "e \xe2\x9c\xa8\n\xf0\x9f\x9a\x80",
       "2.0", ""},
      {"line breaks and tabs between the keys", json("{\r\n\t\"tag_name\": \"v2.1\"\r\n}\n"), ok,
       "", "2.1", ""},
      {"almost 1 MiB", json("{\"tag_name\":\"" + hugeTag + "\"}"), refused, "", "",
       tagRule + "(" + std::to_string(hugeTag.size()) + " bytes: \"" + std::string(32, 'a') +
           "\"...)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    log().clear();
    LoopbackHttpServer server(c.reply);
    const Queried got = query(server.url(RELEASE_PATH));
    EXPECT_EQ(got.calls, 1);
    // The callback runs once for refused answers too, with the error code. Only a failed transfer
    // leaves it out.
    EXPECT_EQ(got.info.responseCode, c.code);
    EXPECT_EQ(got.info.responseBody, c.notes);
    EXPECT_EQ(got.info.version, c.version);
    // The whole list of lines is compared, so a second line, such as one forged through a line
    // feed in the tag, fails the case as surely as a missing one.
    EXPECT_EQ(log().pluginLines(),
              c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged});
    // the host's own lines (its JSON reader's complaint) included
    for (const auto &line : log().lines())
      EXPECT_FALSE(hasControlCharacter(line.text)) << line.text;
  }
}

TEST_F(HttpFetch, FailedTransferCallsNoReleaseHandler) {
  // One address for each way a transfer can fail: no listener, a time-out, and a body over the
  // cap. The oversized body is all spaces, which is no valid JSON, so letting it through would
  // show up as a parse failure in the log.
  LoopbackHttpServer stalled(Reply::stall());
  LoopbackHttpServer oversized(
      Reply::http(200, "application/json", std::string(CURL_FETCH_MAX_BODY_BYTES + 1, ' ')));
  const std::string urls[] = {
      "http://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + RELEASE_PATH,
      stalled.url(RELEASE_PATH),
      oversized.url(RELEASE_PATH),
  };
  for (const auto &url : urls) {
    SCOPED_TRACE(url);
    log().clear();
    // With no callback, the log line of the fetch is the only sign of the failure. A caller must
    // not wait for the callback or take its absence for "no update".
    EXPECT_EQ(query(url).calls, 0);
    EXPECT_EQ(log().count(FETCH_FAILED), 1);
    EXPECT_EQ(log().count(PARSE_FAILED), 0);
  }
}

// ---------------------------------------------------------------------------------------------
// Remembered version and banner

class Banner : public HttpFetch {
protected:
  // The host of the base class is already running here, and props has been created on it. The
  // handler is used for the reset because giving it the plug-in's own version clears the
  // remembered one.
  Banner() {
    // back to "no update known", whatever an earlier case in this process left
    update_checker_handle_release({OBS_SORRELCUT_GITHUB_UTILS_SUCCESS, "", PLUGIN_VERSION});
    // Drops the line that the handler has just logged, since tests compare the complete list of
    // log lines.
    log().clear();
  }
  // This body runs before the base class destroys its host, so the properties are released while
  // libobs is still up.
  ~Banner() override { obs_properties_destroy(props); }
  obs_properties_t *props = obs_properties_create();
};

TEST_F(Banner, ReleaseHandlerRemembersOnlyADifferingVersion) {
  using Info = github_utils_release_information;
  struct Step {
    Info info;
    const char *logged;     // the handler's line
    const char *remembered; // get_latest_version afterwards (null: none)
  } steps[] = {
      {Info{OBS_SORRELCUT_GITHUB_UTILS_SUCCESS, "", "9.9.9"}, "Latest release is 9.9.9", "9.9.9"},
      // a failed parse keeps what load found (nothing else writes it)
      {Info{OBS_SORRELCUT_GITHUB_UTILS_ERROR, "", ""}, "failed to get latest release information",
       "9.9.9"},
      {Info{OBS_SORRELCUT_GITHUB_UTILS_SUCCESS, "", PLUGIN_VERSION}, "Latest release is 0.1.0",
       nullptr},
      // versions are not ordered: an older release is announced too
      {Info{OBS_SORRELCUT_GITHUB_UTILS_SUCCESS, "", "0.0.1"}, "Latest release is 0.0.1", "0.0.1"},
      // a version that is not a short line of printable text is not taken from anyone
      {Info{OBS_SORRELCUT_GITHUB_UTILS_SUCCESS, "", "1.0\n[obs-sorrelcut] forged"},
       "failed to get latest release information", "0.0.1"},
      {Info{OBS_SORRELCUT_GITHUB_UTILS_SUCCESS, "", std::string(65, '1')},
       "failed to get latest release information", "0.0.1"},
      {Info{OBS_SORRELCUT_GITHUB_UTILS_SUCCESS, "notes", ""}, "Latest release is ", nullptr},
  };
  for (const auto &step : steps) {
    SCOPED_TRACE(step.logged);
    log().clear();
    update_checker_handle_release(step.info);
    const char *latest = get_latest_version();
    if (step.remembered)
      EXPECT_STREQ(latest, step.remembered);
    else
      EXPECT_EQ(latest, nullptr);
    // get_latest_version logs a version only when it has one.
    std::vector<std::string> expected = {step.logged};
    if (step.remembered)
      expected.push_back(std::string("get_latest_version: ") + step.remembered);
    EXPECT_EQ(log().pluginLines(), expected);
  }
}

TEST_F(Banner, WithoutAKnownReleaseShowsTheVersionOnly) {
  obs_properties_add_bool(props, "before", "Before");
  add_plugin_info_banner(props);
  const std::string text = lastInfoText(props);
  EXPECT_EQ(text, versionBanner());
  EXPECT_NE(text.find(" (0.1.0) by "), std::string::npos) << text;
  EXPECT_NE(text.find(">the Sorrelcut contributors</a>"), std::string::npos) << text;
  EXPECT_EQ(text.find("%1"), std::string::npos) << text;
  EXPECT_EQ(text.find("Update available"), std::string::npos) << text;
  // No empty "get_latest_version: " line for each page built.
  EXPECT_TRUE(log().pluginLines().empty()) << log().pluginLines().front();
}

TEST_F(Banner, KnownReleaseAddsTheUpdateLineWithItsVersionAsText) {
  struct Case {
    std::string version;
    std::string shown; // as it must appear in the rich text
  } cases[] = {
      {"9.9.9", "9.9.9"},
      // replacement patterns of regular-expression replaces must stay literal
      {"1.0$1$$", "1.0$1$$"},
      {"1.0$&", "1.0$&amp;"},
      {"$1$$$`$'", "$1$$$`$&#39;"},
      // markup from the network is shown, not interpreted
      {"<b>2.0</b>&\"'", "&lt;b&gt;2.0&lt;/b&gt;&amp;&quot;&#39;"},
      {"<script>x</script>$&", "&lt;script&gt;x&lt;/script&gt;$&amp;"},
      // a placeholder inside the version is not filled again
      {"%1", "%1"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.version);
    update_checker_handle_release({OBS_SORRELCUT_GITHUB_UTILS_SUCCESS, "", c.version});
    log().clear();
    obs_properties_t *page = obs_properties_create();
    add_plugin_info_banner(page);
    const std::string text = lastInfoText(page);
    obs_properties_destroy(page);
    EXPECT_EQ(text, versionBanner() + updateLine(c.shown));
    EXPECT_NE(text.find("\U0001F680 Update available! (" + c.shown + ")</a></center>"),
              std::string::npos)
        << text;
    EXPECT_EQ(log().count("get_latest_version: " + c.version), 1);
    EXPECT_EQ(log().pluginLines().size(), 1u);
  }
}

// ---------------------------------------------------------------------------------------------
// Module load, with the plug-in copy whose endpoint is on loopback (fixed port: resource lock)

namespace {

// Must equal the port in the plug-in copy's endpoint. In each test the server is started before
// the plug-in loads, because the request is sent during load and would otherwise find no listener.
constexpr uint16_t RELEASE_PORT = SORRELCUT_TEST_RELEASE_PORT;

// Gives a host that loads the plug-in copy while it is being constructed. When the constructor
// returns, the update check is over and its requests and log lines can be examined at once.
HostOptions loopbackPlugin(const std::string &configIni) {
  HostOptions options;
  options.pluginPath = SORRELCUT_LOOPBACK_PLUGIN_PATH;
  options.configIni = configIni;
  return options;
}

// Each is the complete content of a config.ini. The disabled one is also compared byte for byte
// later, to show that load did not rewrite the file.
constexpr const char *CHECK_ENABLED = "[config]\ncheck_for_updates=true\n";
constexpr const char *CHECK_DISABLED = "[config]\ncheck_for_updates=false\n";

} // namespace

TEST(ModuleLoad, DisabledCheckSendsNoRequest) {
  // The server offers a differing version, so a check that ran in spite of the flag would leave
  // both a connection and a release line behind.
  LoopbackHttpServer server(release("v9.9.9"), RELEASE_PORT);
  log().clear();
  Host host(loopbackPlugin(CHECK_DISABLED));
  EXPECT_EQ(log().count("Plugin loaded successfully (version 0.1.0)"), 1);
  EXPECT_EQ(server.connectionCount(), 0);
  EXPECT_EQ(log().countStartingWith("Latest release is"), 0);
  EXPECT_EQ(log().count(FETCH_FAILED), 0);
  // The flag must still be off after load, which rules out that the default was written over the
  // user's choice.
  EXPECT_NE(
      readFile((host.moduleConfigDir() / "config.ini").string()).find("check_for_updates=false"),
      std::string::npos);
}

struct LoadCase {
  const char *name;
  const char *configIni; // empty: no file
  std::string tag;
  const char *logged;
};

// GoogleTest finds this function through the type's namespace and uses it to name the parameter in
// its output. Without it the parameter would be printed as raw bytes.
void PrintTo(const LoadCase &c, std::ostream *os) {
  *os << c.name;
}

class ModuleLoadQuery : public ::testing::TestWithParam<LoadCase> {};

TEST_P(ModuleLoadQuery, QueriesTheReleaseDuringLoad) {
  const LoadCase &c = GetParam();
  LoopbackHttpServer server(release(c.tag), RELEASE_PORT);
  log().clear();
  Host host(loopbackPlugin(c.configIni));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].requestLine, std::string("GET ") + RELEASE_PATH + " HTTP/1.1");
  EXPECT_EQ(requests[0].userAgent, "obs-sorrelcut/0.1.0");

  const int loaded = lineIndex("Plugin loaded successfully (version 0.1.0)");
  // The expected line differs per case, but the request is made in both: whether the release is
  // newer or the same only decides what is remembered, not whether the server is asked.
  const int latest = lineIndex(c.logged);
  EXPECT_GE(loaded, 0);
  EXPECT_GT(latest, loaded) << "the check runs after the version line, within load";
  EXPECT_EQ(log().countStartingWith("Latest release is"), 1);

  // In the first-run case no file existed before load, so finding the section and the flag here
  // shows that load created it with the check switched on.
  const std::string config = readFile((host.moduleConfigDir() / "config.ini").string());
  EXPECT_NE(config.find("[config]"), std::string::npos) << config;
  EXPECT_NE(config.find("check_for_updates=true"), std::string::npos) << config;
}

// The generator's names become part of the test names, so they may hold only letters and digits,
// as do the names in the other suites here.
INSTANTIATE_TEST_SUITE_P(
    ModuleLoad, ModuleLoadQuery,
    ::testing::Values(LoadCase{"FirstRunWritesTheFlag", "", "v9.9.9", "Latest release is 9.9.9"},
                      LoadCase{"EnabledCheckSameVersion", CHECK_ENABLED,
                               std::string("v") + PLUGIN_VERSION, "Latest release is 0.1.0"}),
    [](const ::testing::TestParamInfo<LoadCase> &info) { return info.param.name; });

struct HostileCase {
  const char *name;
  Reply reply;
  std::string refusal; // the query's line
};

void PrintTo(const HostileCase &c, std::ostream *os) {
  *os << c.name;
}

class ModuleLoadHostileAnswer : public ::testing::TestWithParam<HostileCase> {};

// Takes the refusal through the whole path: the query logs the reason, the handler logs its
// general failure line, no version is remembered, and the property pages of both filters therefore
// show the plain banner.
TEST_P(ModuleLoadHostileAnswer, AnnouncesNothingAndLogsOneEscapedLine) {
  const HostileCase &c = GetParam();
  LoopbackHttpServer server(c.reply, RELEASE_PORT);
  log().clear();
  Host host(loopbackPlugin(CHECK_ENABLED));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(log().count(c.refusal), 1);
  EXPECT_EQ(log().count("failed to get latest release information"), 1);
  EXPECT_EQ(log().countStartingWith("Latest release is"), 0);

  for (const char *id : {"sorrelcut_segmentation_filter", "sorrelcut_enhance_filter"}) {
    SCOPED_TRACE(id);
    obs_source_t *filter = obs_source_create_private(id, "filter", nullptr);
    ASSERT_NE(filter, nullptr);
    obs_properties_t *props = obs_source_properties(filter);
    EXPECT_EQ(lastInfoText(props), versionBanner());
    // The page is destroyed before the filter it was made from is released.
    obs_properties_destroy(props);
    obs_source_release(filter);
  }
  for (const auto &line : log().pluginLines())
    EXPECT_FALSE(hasControlCharacter(line)) << line;
}

// In the last case the 15 bytes around the tag, {"tag_name":""}, are subtracted from the cap. The
// body is then exactly as large as the fetch allows, 1048576 bytes, and the refusal comes from the
// rule for tags with 1048561 bytes, not from the transfer.
INSTANTIATE_TEST_SUITE_P(
    ModuleLoad, ModuleLoadHostileAnswer,
    ::testing::Values(
        HostileCase{"ErrorPageWithARelease", json("{\"tag_name\":\"v9.9.9\",\"body\":\"n\"}", 500),
                    "Latest release answer refused: HTTP status 500"},
        HostileCase{"ForgedLogLine", release("v9\\n[obs-sorrelcut] Plugin unloaded"),
                    "Latest release answer refused: tag_name is not a version of at most 64 "
                    "printable ASCII characters (34 bytes: \"v9\\n[obs-sorrelcut] Plugin "
                    "unload\"...)"},
        HostileCase{
            "HugeTag",
            json("{\"tag_name\":\"" + std::string(CURL_FETCH_MAX_BODY_BYTES - 15, '<') + "\"}"),
            "Latest release answer refused: tag_name is not a version of at most 64 "
            "printable ASCII characters (1048561 bytes: \"" +
                std::string(32, '<') + "\"...)"}),
    [](const ::testing::TestParamInfo<HostileCase> &info) { return info.param.name; });

TEST(ModuleLoad, StalledServerDoesNotHoldLoadBeyondTheTimeOut) {
  LoopbackHttpServer server(Reply::stall(), RELEASE_PORT);
  // The host without the plug-in, which is then loaded here so that only its load is timed.
  HostOptions options = withoutPlugin();
  options.configIni = CHECK_ENABLED;
  Host host(options);
  log().clear();

  obs_module_t *module = nullptr;
  // Opening only loads the library and looks up its functions. The plug-in's load function, and
  // with it the update check, runs in obs_init_module, so the clock starts after this call.
  ASSERT_EQ(obs_open_module(&module, SORRELCUT_LOOPBACK_PLUGIN_PATH,
                            sorrelcut::test::sourceDataPath().c_str()),
            MODULE_SUCCESS);
  const auto start = std::chrono::steady_clock::now();
  // Load has to report success although the check failed: a server that does not answer must not
  // cost the user the filters.
  EXPECT_TRUE(obs_init_module(module));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("module load with a stalled release server took %.2f s\n", seconds);

  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(log().count(FETCH_FAILED), 1);
  EXPECT_EQ(log().count("Plugin loaded successfully (version 0.1.0)"), 1);
  EXPECT_EQ(log().countStartingWith("Latest release is"), 0);
}

TEST(ModuleLoad, PropertyPagesOfBothFiltersEndWithTheUpdateLine) {
  LoopbackHttpServer server(release("v9.9.9"), RELEASE_PORT);
  Host host(loopbackPlugin(CHECK_ENABLED));
  ASSERT_EQ(server.requests().size(), 1u);

  for (const char *id : {"sorrelcut_segmentation_filter", "sorrelcut_enhance_filter"}) {
    SCOPED_TRACE(id);
    // Checked first so that a missing registration is reported as such, and not as a property page
    // that looks wrong.
    ASSERT_NE(obs_source_get_display_name(id), nullptr) << "the plug-in registers this filter";
    obs_source_t *filter = obs_source_create_private(id, "filter", nullptr);
    ASSERT_NE(filter, nullptr);
    obs_properties_t *props = obs_source_properties(filter);
    EXPECT_EQ(lastInfoText(props), versionBanner() + updateLine("9.9.9"));
    obs_properties_destroy(props);
    obs_source_release(filter);
  }
}

// ---------------------------------------------------------------------------------------------
// Module load with something other than a regular file in the place of config.ini

namespace {

namespace fs = std::filesystem;

// The kinds of object that are put in the place of config.ini. The named pipes matter most,
// because opening one for reading blocks until a writer appears and would hold up module load.
enum class ConfigObject {
  Directory,
  NamedPipe,
  LinkToNamedPipe,
  LinkToDirectory,
  File,
  LinkToFile
};

struct ConfigCase {
  const char *name;
  ConfigObject object;
  // How the refusal names the object; null for the two that are read as the file.
  const char *refusedAs;
};

void PrintTo(const ConfigCase &c, std::ostream *os) {
  *os << c.name;
}

// Makes `object` at `at`; the linked objects live beside it as "elsewhere".
void makeConfigObject(ConfigObject object, const fs::path &at) {
  const fs::path elsewhere = at.parent_path() / "elsewhere";
  // For a linked kind the real object is made under "elsewhere" and a link to it is placed at the
  // path of config.ini. Otherwise the object is made at that path directly.
  const bool linked = object == ConfigObject::LinkToNamedPipe ||
                      object == ConfigObject::LinkToDirectory || object == ConfigObject::LinkToFile;
  const fs::path target = linked ? elsewhere : at;
  switch (object) {
  case ConfigObject::Directory:
  case ConfigObject::LinkToDirectory:
    fs::create_directory(target);
    break;
  case ConfigObject::NamedPipe:
  case ConfigObject::LinkToNamedPipe:
    // A failing ASSERT leaves only this function, not the test that called it, so the test would
    // continue without the object but already be marked as failed.
    ASSERT_EQ(mkfifo(target.c_str(), 0600), 0) << std::strerror(errno);
    break;
  case ConfigObject::File:
  case ConfigObject::LinkToFile:
    // The temporary stream is flushed and closed at the end of this statement, so the content is
    // on disk before the plug-in loads. The check is set to off because that differs from the
    // behaviour without a file: no request then proves that the file was read.
    std::ofstream(target) << CHECK_DISABLED;
    break;
  }
  if (linked)
    fs::create_symlink(elsewhere, at);
}

// A reader blocked in opening a named pipe gets end-of-file once a writer opens and closes it.
void freeReadersOf(const fs::path &pipe) {
  // Without O_NONBLOCK, opening a pipe for writing would itself block when nobody is reading. With
  // it the call fails at once in that case, and the result below 0 is simply ignored.
  const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (writer >= 0)
    ::close(writer);
}

// obs_init_module on a thread of its own, waited for at most `patience`. A load still running
// then is a hang: `unblock` frees it (so the case fails instead of hanging) and the load gets
// `patience` once more; after that the test program ends rather than wait for ever.
bool initModuleWithin(obs_module_t *module, std::chrono::seconds patience,
                      const std::function<void()> &unblock, bool *hung) {
  // The task carries the result of the load from the thread to the future. The future allows a
  // wait with a limit, which std::thread's join does not offer.
  std::packaged_task<bool()> load([module] { return obs_init_module(module); });
  std::future<bool> loaded = load.get_future();
  std::thread loader(std::move(load));
  *hung = loaded.wait_for(patience) != std::future_status::ready;
  if (*hung) {
    unblock();
    // The second wait covers a load that blocks somewhere else than in opening the pipe. With a
    // patience of 30 seconds a case therefore ends after roughly 60 seconds at most.
    if (loaded.wait_for(patience) != std::future_status::ready) {
      std::fprintf(stderr, "module load still hangs after it was unblocked\n");
      // Returning is not possible here: joining would wait for ever, and destroying a thread that
      // was not joined terminates the program. _Exit ends the process at once, without destructors
      // or exit handlers that could wait for the stuck load, and the remaining tests do not run.
      std::_Exit(EXIT_FAILURE);
    }
  }
  loader.join();
  return loaded.get();
}

class ModuleLoadConfigFile : public ::testing::TestWithParam<ConfigCase> {};

} // namespace

TEST_P(ModuleLoadConfigFile, OnlyARegularFileIsOpened) {
  const ConfigCase &c = GetParam();
  LoopbackHttpServer server(release("v9.9.9"), RELEASE_PORT);
  // The plug-in is loaded further down by hand, since config.ini has to be replaced after the host
  // has set up its directories and before the plug-in reads it.
  HostOptions options = withoutPlugin();
  options.configIni = ""; // the case puts its own object there
  Host host(options);
  const fs::path config = host.moduleConfigDir() / "config.ini";
  fs::create_directories(config.parent_path());
  makeConfigObject(c.object, config);
  // symlink_status looks at the link itself instead of following it. A link replaced by a regular
  // file during load would thus be noticed, which a check of the target's kind could miss.
  const auto kindOnDisk = [&] { return fs::symlink_status(config).type(); };
  const fs::file_type kindBefore = kindOnDisk();
  log().clear();

  obs_module_t *module = nullptr;
  ASSERT_EQ(obs_open_module(&module, SORRELCUT_LOOPBACK_PLUGIN_PATH,
                            sorrelcut::test::sourceDataPath().c_str()),
            MODULE_SUCCESS);
  // The path to open if load hangs on a pipe. For the other kinds the unblocking has nothing to
  // free.
  const fs::path pipe =
      c.object == ConfigObject::LinkToNamedPipe ? config.parent_path() / "elsewhere" : config;
  bool hung = false;
  EXPECT_TRUE(initModuleWithin(
      module, std::chrono::seconds(30), [&] { freeReadersOf(pipe); }, &hung));
  // A load that was freed by unblocking may still return true, so the hang is checked on its own.
  EXPECT_FALSE(hung) << "module load hung";
  EXPECT_EQ(log().count("Plugin loaded successfully (version 0.1.0)"), 1);
  EXPECT_EQ(kindOnDisk(), kindBefore) << "the object in the place of config.ini is left as it is";

  if (c.refusedAs) {
    // As for a missing file: the check runs. Nothing can be written in the object's place.
    const std::string reason = std::string(": ") + c.refusedAs + ", not a regular file";
    // The message names the path of config.ini even when the refused object is the target of a
    // link, and the reason then says "a symbolic link to". Both reading and writing are refused,
    // each with one line.
    EXPECT_EQ(log().count("Failed to open config file " + config.string() + reason), 1);
    EXPECT_EQ(log().count("Failed to write config file " + config.string() + reason), 1);
    EXPECT_EQ(log().countStartingWith("Failed to open config file "), 1);
    // With no readable setting the check counts as switched on, just as on a first run.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(log().count("Latest release is 9.9.9"), 1);
  } else {
    // Read as before, through a link too: the file holds the check as off.
    EXPECT_EQ(log().countStartingWith("Failed to "), 0);
    EXPECT_EQ(server.connectionCount(), 0);
    // The content is compared as a whole, through the link in the linked case, so even a rewrite
    // that kept the same setting in another form would fail.
    EXPECT_EQ(readFile(config.string()), CHECK_DISABLED);
  }
}

// The texts complete the refusal ": ..., not a regular file" and must match the plug-in's wording.
// A null text selects the branch that expects the file to be read.
INSTANTIATE_TEST_SUITE_P(
    ModuleLoad, ModuleLoadConfigFile,
    ::testing::Values(ConfigCase{"Directory", ConfigObject::Directory, "a directory"},
                      ConfigCase{"NamedPipe", ConfigObject::NamedPipe, "a named pipe"},
                      ConfigCase{"LinkToNamedPipe", ConfigObject::LinkToNamedPipe,
                                 "a symbolic link to a named pipe"},
                      ConfigCase{"LinkToDirectory", ConfigObject::LinkToDirectory,
                                 "a symbolic link to a directory"},
                      ConfigCase{"RegularFile", ConfigObject::File, nullptr},
                      ConfigCase{"LinkToRegularFile", ConfigObject::LinkToFile, nullptr}),
    [](const ::testing::TestParamInfo<ConfigCase> &info) { return info.param.name; });
