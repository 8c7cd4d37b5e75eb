// Networks fetched from the model hub: the downloader against loopback servers that answer as
// the hub does (the file at "<repository>/resolve/<revision>/<path>", or a redirect to a
// content host with the file's length and SHA-256 in X-Linked-Size and X-Linked-Etag), every
// way a transfer can fail, and the segmentation filter's page driving a download in the real
// headless host.
//
// The loopback hub speaks plain HTTP, which only a policy built in code accepts (HubPolicy::
// httpsOnly); the plug-in's own policy asks for HTTPS, which the cases of HttpsOnly check
// against a live server that must see no connection.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "loopback_http_server.h"
#include "net/hub-download.h"
#include "net/network-sources.h"
#include "segmentation/mask-pipeline.h"
#include "test_background_fixture.h"

#include <opencv2/imgcodecs.hpp>

namespace {

namespace fs = std::filesystem;
using sorrelcut::test::LoopbackHttpServer;
using Reply = LoopbackHttpServer::Reply;

std::string sha256Hex(const std::string &bytes) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), sum, &length, EVP_sha256(), nullptr);
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i)
    text += std::string{digits[sum[i] >> 4], digits[sum[i] & 0xf]};
  return text;
}

std::string readFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The names in `folder` (none when it does not exist).
std::vector<std::string> filesIn(const fs::path &folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto &entry : fs::directory_iterator(folder, error))
    names.push_back(entry.path().filename().string());
  return names;
}

// A network file's bytes: 300 kB that differ from place to place.
const std::string FILE_BYTES = [] {
  std::string bytes(300 * 1000, '\0');
  uint32_t state = 12345;
  for (char &c : bytes) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}();
const std::string FILE_SHA256 = sha256Hex(FILE_BYTES);
constexpr const char *FILE_PATH = "/maker/net/resolve/v1/onnx/model.onnx";

// A file of the hub's table as the tests use it; `size` and `sha256` empty take the hub's.
HubSource testSource(uint64_t size = 0, const char *sha256 = "", uint64_t maxBytes = 1000 * 1000) {
  return {"models/test_net.onnx",
          "TestNet",
          "maker/net",
          "onnx/model.onnx",
          "v1",
          size,
          sha256,
          maxBytes,
          "test licence",
          "https://example.org/licence"};
}

std::string linkedHeaders(const std::string &sha256, size_t size) {
  return "X-Linked-Etag: \"" + sha256 + "\"\r\nX-Linked-Size: " + std::to_string(size) + "\r\n";
}

Reply redirectTo(const std::string &location, const std::string &extra = "") {
  return Reply::http(302, "text/plain", "Found. Redirecting",
                     "Location: " + location + "\r\n" + extra);
}

// An answer with a Content-Length of `declared` that sends only `body` and then closes.
Reply cutAnswer(const std::string &body, size_t declared) {
  Reply reply;
  reply.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
              std::to_string(declared) + "\r\nConnection: close\r\n\r\n" + body;
  return reply;
}

// The answer to a HEAD request of a file of `size` bytes: its head alone.
Reply headAnswer(size_t size, const std::string &extra = "") {
  Reply reply;
  reply.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
              std::to_string(size) + "\r\n" + extra + "Connection: close\r\n\r\n";
  return reply;
}

bool isHead(const LoopbackHttpServer::Request &request) {
  return request.requestLine.rfind("HEAD ", 0) == 0;
}

// An answer without Content-Length: the body ends when the connection closes.
Reply unsizedAnswer(const std::string &body) {
  Reply reply;
  reply.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: "
              "close\r\n\r\n" +
              body;
  return reply;
}

// The hub at hub.localhost and its content host at cdn.localhost (libcurl takes every name
// under "localhost" to the loopback address without asking a resolver).
class HubDownloadTest : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/sorrelcut-hub-download-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  static HubPolicy policyFor(const LoopbackHttpServer &hub) {
    HubPolicy policy;
    policy.endpoint = "http://hub.localhost:" + std::to_string(hub.port());
    policy.domains = {"cdn.localhost"};
    policy.httpsOnly = false;
    return policy;
  }
  static std::string cdnUrl(const LoopbackHttpServer &cdn, const std::string &path) {
    return "http://cdn.localhost:" + std::to_string(cdn.port()) + path;
  }

  fs::path destination() const { return folder_ / "models" / "test_net.onnx"; }

  DownloadOutcome download(const HubPolicy &policy, const HubSource &source,
                           DownloadProgress progress = {}) {
    reason_.clear();
    return download_hub_file(policy, source, destination().string(), progress, reason_);
  }

  // Nothing of a failed transfer is left: no file in place, no temporary file beside it.
  void expectNothingLeft() {
    EXPECT_FALSE(fs::exists(destination()));
    EXPECT_EQ(filesIn(destination().parent_path()), std::vector<std::string>{});
  }

  fs::path folder_;
  std::string reason_;
};

TEST_F(HubDownloadTest, FollowsTheHubsRedirectToItsContentHostAndChecksThePublishedSha256) {
  LoopbackHttpServer cdn(Reply::http(200, "application/octet-stream", FILE_BYTES));
  LoopbackHttpServer hub(redirectTo(cdnUrl(cdn, "/blobs/abc?signature=1"),
                                    linkedHeaders(FILE_SHA256, FILE_BYTES.size())));
  std::vector<uint64_t> seen;
  uint64_t total = 0;
  const DownloadOutcome outcome =
      download(policyFor(hub), testSource(), [&](uint64_t received, uint64_t expected) {
        seen.push_back(received);
        total = expected;
        return true;
      });
  ASSERT_EQ(outcome, DownloadOutcome::Done) << reason_;
  EXPECT_EQ(readFile(destination()), FILE_BYTES);
  EXPECT_EQ(filesIn(destination().parent_path()), std::vector<std::string>{"test_net.onnx"});

  // The hub's figures first (HEAD, as the hub's clients ask), then the file.
  ASSERT_EQ(hub.requests().size(), 2u);
  EXPECT_EQ(hub.requests()[0].requestLine, std::string("HEAD ") + FILE_PATH + " HTTP/1.1");
  EXPECT_EQ(hub.requests()[1].requestLine, std::string("GET ") + FILE_PATH + " HTTP/1.1");
  EXPECT_EQ(hub.requests()[1].userAgent.rfind("obs-sorrelcut/", 0), 0u);
  ASSERT_EQ(cdn.requests().size(), 1u);
  EXPECT_EQ(cdn.requests()[0].target(), "/blobs/abc?signature=1");
  // Progress counted the file's bytes against the published length.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), FILE_BYTES.size());
  EXPECT_EQ(total, FILE_BYTES.size());
}

// A mirror (such as a package cache) that serves the file itself: its figures are the length
// and the ETag of its answer to HEAD, which for a stored file is its SHA-256; the GET's answer
// has neither.
TEST_F(HubDownloadTest, TakesTheFiguresOfAMirrorsOwnAnswer) {
  LoopbackHttpServer hub([](const LoopbackHttpServer::Request &request) {
    return isHead(request) ? headAnswer(FILE_BYTES.size(), "ETag: \"" + FILE_SHA256 + "\"\r\n")
                           : unsizedAnswer(FILE_BYTES);
  });
  ASSERT_EQ(download(policyFor(hub), testSource()), DownloadOutcome::Done) << reason_;
  EXPECT_EQ(readFile(destination()), FILE_BYTES);
}

// The table's length and SHA-256, where it has them, are the ones that count; the file may then
// come from the hub itself without a redirect. A slow body (pieces with pauses) arrives whole.
TEST_F(HubDownloadTest, TakesTheTablesFiguresAndASlowBody) {
  Reply slow;
  slow.raw = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(FILE_BYTES.size()) +
             "\r\nConnection: close\r\n\r\n";
  for (size_t at = 0; at < FILE_BYTES.size(); at += 30000)
    slow.slowPieces.push_back(FILE_BYTES.substr(at, 30000));
  slow.pause = std::chrono::milliseconds(30);
  LoopbackHttpServer hub(slow);
  ASSERT_EQ(download(policyFor(hub), testSource(FILE_BYTES.size(), FILE_SHA256.c_str())),
            DownloadOutcome::Done)
      << reason_;
  EXPECT_EQ(readFile(destination()), FILE_BYTES);
}

struct FailureCase {
  const char *name;
  // The hub's answer; `cdn` is the content host's address for a path.
  std::function<Reply(const std::function<std::string(const std::string &)> &cdn)> hub;
  Reply content;
  HubSource source;
  const char *reason; // a part of the reason given
};

void PrintTo(const FailureCase &c, std::ostream *out) {
  *out << c.name;
}

const std::string WRONG_SHA256(64, 'a');

const FailureCase FAILURE_CASES[] = {
    {"NotFound",
     [](auto &) { return Reply::http(404, "text/plain", "Entry not found"); },
     {},
     testSource(),
     "does not have the file (answer 404)"},
    {"Refused",
     [](auto &) { return Reply::http(403, "text/plain", "Container policy allows only some"); },
     {},
     testSource(),
     "refused the file (answer 403)"},
    {"WrongPublishedHash",
     [](auto &cdn) {
       return redirectTo(cdn("/b"), linkedHeaders(WRONG_SHA256, FILE_BYTES.size()));
     },
     Reply::http(200, "application/octet-stream", FILE_BYTES), testSource(),
     "SHA-256 does not match"},
    {"WrongTableHash",
     [](auto &) { return Reply::http(200, "application/octet-stream", FILE_BYTES); },
     {},
     testSource(FILE_BYTES.size(), WRONG_SHA256.c_str()),
     "SHA-256 does not match"},
    {"NoPublishedHash",
     [](auto &) { return Reply::http(200, "application/octet-stream", FILE_BYTES); },
     {},
     testSource(),
     "published no length and SHA-256"},
    {"GitHashAsEtag",
     [](auto &) {
       return Reply::http(200, "application/octet-stream", FILE_BYTES,
                          "ETag: \"" + std::string(40, 'b') + "\"\r\n");
     },
     {},
     testSource(),
     "published no length and SHA-256"},
    {"ShorterThanTheTable",
     [](auto &) { return Reply::http(200, "application/octet-stream", FILE_BYTES); },
     {},
     testSource(FILE_BYTES.size() + 1, FILE_SHA256.c_str()),
     "bytes long instead of"},
    {"CutConnection",
     [](auto &cdn) { return redirectTo(cdn("/b"), linkedHeaders(FILE_SHA256, FILE_BYTES.size())); },
     cutAnswer(FILE_BYTES.substr(0, 1000), FILE_BYTES.size()), testSource(), "transfer failed"},
    {"DeclaredLongerThanTheCap",
     [](auto &) { return Reply::http(200, "application/octet-stream", FILE_BYTES); },
     {},
     testSource(0, "", 1000),
     "larger (0.3 MB) than the 0.0 MB expected at most"},
    {"LongerThanTheCapWithoutLength",
     [](auto &) { return unsizedAnswer(FILE_BYTES); },
     {},
     testSource(0, "", 100000),
     "longer than the 0.1 MB expected at most"},
    {"RedirectToAForeignHost",
     [](auto &) { return redirectTo("http://127.0.0.1:9/b", linkedHeaders(FILE_SHA256, 1)); },
     {},
     testSource(),
     "the host 127.0.0.1 is not one of the hub's"},
    {"RedirectToALookAlikeHost",
     [](auto &) { return redirectTo("http://evilcdn.localhost:9/b"); },
     {},
     testSource(),
     "the host evilcdn.localhost is not one of the hub's"},
    {"EndlessRedirects",
     [](auto &) { return redirectTo("/maker/net/resolve/v1/onnx/model.onnx"); },
     {},
     testSource(),
     "too many redirects"},
};

class HubDownloadFailure : public HubDownloadTest,
                           public ::testing::WithParamInterface<FailureCase> {};

TEST_P(HubDownloadFailure, SaysWhyAndLeavesNothingBehind) {
  const FailureCase &c = GetParam();
  LoopbackHttpServer cdn(c.content);
  const auto cdnAt = [&](const std::string &path) { return cdnUrl(cdn, path); };
  LoopbackHttpServer hub(c.hub(cdnAt));
  EXPECT_EQ(download(policyFor(hub), c.source), DownloadOutcome::Failed);
  EXPECT_NE(reason_.find(c.reason), std::string::npos) << reason_;
  expectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Cases, HubDownloadFailure, ::testing::ValuesIn(FAILURE_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// A body that runs past the file's announced length (the table's, or the length the hub
// published: X-Linked-Size, or a mirror's Content-Length of HEAD) stops there, not at the cap:
// a trickle that never ends, or an answer announcing more than the file. The progress never
// counts past the announcement, so the page never shows more than 100 %.
struct OverrunCase {
  const char *name;
  std::function<Reply(const LoopbackHttpServer::Request &, const std::string &cdn)> hub;
  std::function<Reply(const LoopbackHttpServer::Request &)> content;
  HubSource source;
  const char *reason;
};

void PrintTo(const OverrunCase &c, std::ostream *out) {
  *out << c.name;
}

constexpr size_t ANNOUNCED = 591;

// 100-byte pieces every millisecond, far more of them than any announcement here: a body
// that does not end before the cap of the test's source (1 MB).
Reply endlessTrickle(const std::string &head) {
  Reply reply;
  reply.raw = head;
  reply.slowPieces.assign(12000, std::string(100, 'x'));
  reply.pause = std::chrono::milliseconds(1);
  return reply;
}

const std::string UNSIZED_HEAD =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";

const OverrunCase OVERRUN_CASES[] = {
    {"MirrorsHeadLengthThenAnEndlessBody",
     [](const auto &request, const std::string &) {
       return isHead(request) ? headAnswer(ANNOUNCED, "ETag: \"" + FILE_SHA256 + "\"\r\n")
                              : endlessTrickle(UNSIZED_HEAD);
     },
     [](const auto &) { return Reply(); }, testSource(),
     "the hub sent more than the 591 bytes announced for the file"},
    {"PublishedSizeThenAnEndlessBody",
     [](const auto &, const std::string &cdn) {
       return redirectTo(cdn, linkedHeaders(FILE_SHA256, ANNOUNCED));
     },
     [](const auto &) { return endlessTrickle(UNSIZED_HEAD); }, testSource(),
     "the hub sent more than the 591 bytes announced for the file"},
    {"TablesSizeThenAnEndlessBody",
     [](const auto &, const std::string &) { return endlessTrickle(UNSIZED_HEAD); },
     [](const auto &) { return Reply(); }, testSource(ANNOUNCED, FILE_SHA256.c_str()),
     "the hub sent more than the 591 bytes announced for the file"},
    {"PublishedSizeThenALongerAnswer",
     [](const auto &, const std::string &cdn) {
       return redirectTo(cdn, linkedHeaders(FILE_SHA256, ANNOUNCED));
     },
     [](const auto &) { return Reply::http(200, "application/octet-stream", FILE_BYTES); },
     testSource(), "the hub's answer is 300000 bytes long, more than the 591 bytes announced"},
};

class HubDownloadOverrun : public HubDownloadTest,
                           public ::testing::WithParamInterface<OverrunCase> {};

TEST_P(HubDownloadOverrun, StopsWhereTheAnnouncedLengthEnds) {
  const OverrunCase &c = GetParam();
  LoopbackHttpServer cdn(c.content);
  const std::string cdnAt = cdnUrl(cdn, "/blob");
  LoopbackHttpServer hub(
      [&](const LoopbackHttpServer::Request &request) { return c.hub(request, cdnAt); });
  // Every report of bytes received counts them against the announced length.
  std::vector<std::pair<uint64_t, uint64_t>> reports;
  const DownloadOutcome outcome =
      download(policyFor(hub), c.source, [&](uint64_t received, uint64_t expected) {
        if (received > 0)
          reports.emplace_back(received, expected);
        return true;
      });
  EXPECT_EQ(outcome, DownloadOutcome::Failed);
  EXPECT_NE(reason_.find(c.reason), std::string::npos) << reason_;
  for (const auto &[received, expected] : reports) {
    EXPECT_LE(received, ANNOUNCED);
    EXPECT_EQ(expected, ANNOUNCED);
  }
  expectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Cases, HubDownloadOverrun, ::testing::ValuesIn(OVERRUN_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// A body that stops arriving: cancelled by the progress callback, or failed by the stall
// time-out. The server holds the connection open in both.
TEST_F(HubDownloadTest, CancelAndStallLeaveNothingBehind) {
  Reply stalled = cutAnswer(FILE_BYTES.substr(0, 50000), FILE_BYTES.size());
  stalled.stallAfterSending = true;
  {
    LoopbackHttpServer hub(stalled);
    const DownloadOutcome outcome =
        download(policyFor(hub), testSource(FILE_BYTES.size(), FILE_SHA256.c_str()),
                 [](uint64_t received, uint64_t) { return received < 50000; });
    EXPECT_EQ(outcome, DownloadOutcome::Cancelled) << reason_;
    EXPECT_EQ(reason_, "cancelled");
    expectNothingLeft();
  }
  {
    LoopbackHttpServer hub(stalled);
    HubPolicy policy = policyFor(hub);
    policy.stallTimeoutSeconds = 1;
    EXPECT_EQ(download(policy, testSource(FILE_BYTES.size(), FILE_SHA256.c_str())),
              DownloadOutcome::Failed);
    EXPECT_NE(reason_.find("transfer failed"), std::string::npos) << reason_;
    expectNothingLeft();
  }
}

// libcurl takes the proxy from the standard variables: the request reaches the hub through it.
TEST_F(HubDownloadTest, GoesThroughTheProxyOfTheEnvironment) {
  LoopbackHttpServer proxy(Reply::http(200, "application/octet-stream", FILE_BYTES));
  HubPolicy policy;
  policy.endpoint = "http://hub.localhost:1";
  policy.httpsOnly = false;
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  ::setenv("http_proxy", proxyUrl.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  const DownloadOutcome outcome =
      download(policy, testSource(FILE_BYTES.size(), FILE_SHA256.c_str()));
  ::unsetenv("http_proxy");
  ASSERT_EQ(outcome, DownloadOutcome::Done) << reason_;
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target(), std::string("http://hub.localhost:1") + FILE_PATH);
}

// ---------------------------------------------------------------------------------------------
// The plug-in's own policy: HTTPS only, the hub's own hosts

TEST(HttpsOnly, ThePluginsPolicyTakesHfEndpointOnlyWithHttps) {
  HubPolicy policy;
  std::string reason;
  ::unsetenv("HF_ENDPOINT");
  ASSERT_TRUE(hub_policy_from_environment(policy, reason));
  EXPECT_TRUE(policy.httpsOnly);
  EXPECT_EQ(hub_file_url(policy, testSource()),
            "https://huggingface.co/maker/net/resolve/v1/onnx/model.onnx");

  ::setenv("HF_ENDPOINT", "https://mirror.example.org/", 1);
  ASSERT_TRUE(hub_policy_from_environment(policy, reason));
  EXPECT_EQ(hub_file_url(policy, testSource()),
            "https://mirror.example.org/maker/net/resolve/v1/onnx/model.onnx");

  for (const char *refused : {"http://mirror.example.org", "ftp://mirror.example.org", "mirror"}) {
    ::setenv("HF_ENDPOINT", refused, 1);
    reason.clear();
    EXPECT_FALSE(hub_policy_from_environment(policy, reason)) << refused;
    EXPECT_EQ(reason, "HF_ENDPOINT must be an https:// address");
  }
  ::unsetenv("HF_ENDPOINT");
}

TEST(HttpsOnly, RedirectsGoOnlyToHttpsOnTheHubsHosts) {
  HubPolicy policy;
  std::string reason;
  ::unsetenv("HF_ENDPOINT");
  ASSERT_TRUE(hub_policy_from_environment(policy, reason));
  const struct {
    const char *url;
    bool allowed;
  } cases[] = {
      {"https://huggingface.co/maker/net/resolve/v1/onnx/model.onnx", true},
      {"https://cdn-lfs.huggingface.co/repos/ab/cd/file?X-Amz-Signature=1", true},
      {"https://cdn-lfs-us-1.hf.co/repos/ab/cd/file", true},
      {"https://cas-bridge.xethub.hf.co/xet-bridge-us/file", true},
      {"HTTPS://CDN-LFS.HF.CO/file", true},
      {"http://cdn-lfs.hf.co/file", false},
      {"http://huggingface.co/file", false},
      {"ftp://cdn-lfs.hf.co/file", false},
      {"https://evilhf.co/file", false},
      {"https://huggingface.co.example.org/file", false},
      {"https://example.org/huggingface.co", false},
      {"https://huggingface.co@example.org/file", false},
      {"https://127.0.0.1/file", false},
  };
  for (const auto &c : cases) {
    reason.clear();
    EXPECT_EQ(hub_url_allowed(policy, c.url, reason), c.allowed) << c.url << ": " << reason;
  }
}

// A policy that asks for HTTPS sends nothing to a plain-HTTP hub: the live server sees no
// connection, and a redirect from it to plain HTTP is not followed either.
TEST_F(HubDownloadTest, AnHttpsOnlyPolicySendsNothingOverPlainHttp) {
  LoopbackHttpServer hub(Reply::http(200, "application/octet-stream", FILE_BYTES));
  HubPolicy policy = policyFor(hub);
  policy.httpsOnly = true;
  EXPECT_EQ(download(policy, testSource()), DownloadOutcome::Failed);
  EXPECT_NE(reason_.find("is not an https:// address"), std::string::npos) << reason_;
  EXPECT_EQ(hub.connectionCount(), 0);
  expectNothingLeft();
}

// A hub over real TLS: openssl's s_server on loopback, answering each path with a complete
// answer read from a file (its -HTTP mode), with a certificate for hub.localhost signed by a
// certificate authority made for the test. The plug-in's rules run unchanged (httpsOnly); the
// policy only names the test's authority, which the shipped module never does.
class TlsHub {
public:
  TlsHub(const fs::path &folder, const std::vector<std::pair<std::string, std::string>> &answers)
      : folder_(folder) {
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    { std::ofstream(folder / "names.cnf") << "subjectAltName=DNS:hub.localhost\n"; }
    const std::string commands =
        "cd '" + folder.string() + "' && openssl req -x509 " + ec +
        " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Sorrelcut test CA'"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign"
        " 2>/dev/null && openssl req " +
        ec +
        " -keyout hub.key -out hub.csr -subj /CN=hub.localhost 2>/dev/null && "
        "openssl x509 -req -in hub.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out hub.pem -days 2 -extfile names.cnf 2>/dev/null";
    if (std::system(commands.c_str()) != 0)
      throw std::runtime_error("cannot make the test certificates");
    for (const auto &[path, answer] : answers) {
      const fs::path file = folder / "www" / path.substr(1);
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << answer;
    }
    port_ = sorrelcut::test::unusedLoopbackPort();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir((folder / "www").c_str()) == 0)
        ::execlp("openssl", "openssl", "s_server", "-quiet", "-accept",
                 ("127.0.0.1:" + std::to_string(port_)).c_str(), "-cert", "../hub.pem", "-key",
                 "../hub.key", "-HTTP", static_cast<char *>(nullptr));
      ::_exit(127);
    }
    if (pid_ < 0 || !segtest::waitUntil([this] { return accepts(); }, std::chrono::seconds(60)))
      throw std::runtime_error("openssl s_server did not start");
  }
  ~TlsHub() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  TlsHub(const TlsHub &) = delete;
  TlsHub &operator=(const TlsHub &) = delete;

  HubPolicy policy() const {
    HubPolicy policy;
    policy.endpoint = "https://hub.localhost:" + std::to_string(port_);
    policy.caFile = (folder_ / "ca.pem").string();
    return policy;
  }

private:
  bool accepts() const {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected =
        ::connect(probe, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    ::close(probe);
    return connected;
  }

  fs::path folder_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Over TLS with the plug-in's HTTPS-only rules: the file arrives when the hub's certificate is
// trusted; an untrusted certificate and a redirect to plain HTTP fail, the latter before the
// plain-HTTP server sees a connection.
TEST_F(HubDownloadTest, OverTlsTheCertificateIsCheckedAndPlainHttpIsNotFollowed) {
  LoopbackHttpServer plain(Reply::http(200, "application/octet-stream", FILE_BYTES));
  const std::string plainUrl = "http://hub.localhost:" + std::to_string(plain.port()) + "/b";
  fs::create_directories(folder_ / "tls");
  TlsHub hub(folder_ / "tls",
             {{FILE_PATH, Reply::http(200, "application/octet-stream", FILE_BYTES).raw},
              {"/maker/net/resolve/v2/onnx/model.onnx", redirectTo(plainUrl).raw}});
  HubSource source = testSource(FILE_BYTES.size(), FILE_SHA256.c_str());
  const HubPolicy trusted = hub.policy();
  ASSERT_TRUE(trusted.httpsOnly);
  ASSERT_EQ(download(trusted, source), DownloadOutcome::Done) << reason_;
  EXPECT_EQ(readFile(destination()), FILE_BYTES);
  fs::remove(destination());

  HubPolicy untrusted = trusted;
  untrusted.caFile.clear();
  EXPECT_EQ(download(untrusted, source), DownloadOutcome::Failed);
  EXPECT_NE(reason_.find("certificate"), std::string::npos) << reason_;
  expectNothingLeft();

  source.revision = "v2";
  EXPECT_EQ(download(trusted, source), DownloadOutcome::Failed);
  EXPECT_NE(reason_.find("is not an https:// address"), std::string::npos) << reason_;
  EXPECT_EQ(plain.connectionCount(), 0);
  expectNothingLeft();
}

// ---------------------------------------------------------------------------------------------
// The segmentation filter's page in the real host, with the module built for these tests: its
// hub is the loopback server named by SORRELCUT_TEST_HUB (plain HTTP, content hosts under
// "localhost"); everything else is the plug-in's own code. Its data folder lacks RMBG.

using segtest::channel;
using segtest::Setting;
using segtest::solid;
using segtest::TEST_NETWORKS;
using sorrelcut::test::log;

constexpr const char *RMBG_FILE = "models/bria_rmbg_1_4_qint8.onnx";

// The page's rows of RMBG: licence, button and progress line (null when absent).
struct DownloadRows {
  obs_properties_t *props;
  explicit DownloadRows(obs_source_t *filter) : props(obs_source_properties(filter)) {}
  ~DownloadRows() { obs_properties_destroy(props); }
  DownloadRows(const DownloadRows &) = delete;
  DownloadRows &operator=(const DownloadRows &) = delete;
  obs_property_t *row(const char *name) const { return obs_properties_get(props, name); }
  std::string text(const char *name) const {
    obs_property_t *p = row(name);
    return p && obs_property_description(p) ? obs_property_description(p) : "";
  }
  bool visible(const char *name) const { return row(name) && obs_property_visible(row(name)); }
  // The label of RMBG in the network list.
  std::string rmbgLabel() const {
    obs_property_t *list = row("model_select");
    for (size_t i = 0; list && i < obs_property_list_item_count(list); ++i)
      if (std::string(obs_property_list_item_string(list, i)) == RMBG_FILE)
        return obs_property_list_item_name(list, i);
    return "";
  }
  // Presses the button as the host's settings dialog does.
  void press(obs_source_t *filter) const {
    obs_property_button_clicked(row("download_RMBG"), filter);
  }
};

class DownloadPage : public segtest::SegmentationTest {
protected:
  void TearDown() override {
    segtest::SegmentationTest::TearDown();
    ::unsetenv("SORRELCUT_TEST_HUB");
  }

  // Starts the host with the hub at `hub`, and a filter choosing RMBG on a picture whose right
  // half is blue (the RMBG test network's mask is its blue channel).
  obs_source_t *startWithRmbgChosen(const LoopbackHttpServer &hub) {
    ::setenv("SORRELCUT_TEST_HUB", ("http://hub.localhost:" + std::to_string(hub.port())).c_str(),
             1);
    start(segtest::MEDIAPIPE_ONLY, {}, false, SORRELCUT_HUB_TEST_PLUGIN_PATH);
    picture_ = host().createPicture(picture());
    host().show(picture_);
    return addFilter(picture_, segtest::rawMask({{"model_select", RMBG_FILE}}));
  }
  static cv::Mat picture() {
    cv::Mat bgra = solid(40, 24, 0);
    bgra.colRange(20, 40).setTo(cv::Scalar(255, 0, 0, 255));
    return bgra;
  }
  fs::path fetchedFolder() { return host().moduleConfigDir() / "models"; }

  obs_source_t *picture_ = nullptr;
};

TEST_F(DownloadPage, OffersTheNetworkFetchesItOnThePressAndTheFilterOpensIt) {
  const std::string network = readFile(TEST_NETWORKS / "bria_rmbg_1_4_qint8.onnx");
  ASSERT_FALSE(network.empty());
  LoopbackHttpServer cdn(Reply::http(200, "application/octet-stream", network));
  LoopbackHttpServer hub(redirectTo("http://cdn.localhost:" + std::to_string(cdn.port()) + "/x",
                                    linkedHeaders(sha256Hex(network), network.size())));
  obs_source_t *filter = startWithRmbgChosen(hub);
  EXPECT_TRUE(
      log().contains("Unable to get model filename " + std::string(RMBG_FILE) + " from plugin."));
  {
    DownloadRows page(filter);
    EXPECT_NE(page.text("download_RMBG_licence").find("bria-rmbg-1.4"), std::string::npos);
    EXPECT_NE(page.text("download_RMBG_licence").find("far slower"), std::string::npos);
    EXPECT_EQ(page.text("download_RMBG"), "Download RMBG");
    // Shown without the advanced rows, as the chosen network is RMBG.
    EXPECT_TRUE(page.visible("download_RMBG_licence"));
    EXPECT_TRUE(page.visible("download_RMBG"));
    EXPECT_FALSE(page.visible("download_RMBG_progress"));
    EXPECT_TRUE(page.visible("model_missing"));
    EXPECT_EQ(page.rmbgLabel(), "RMBG (not installed)");
    // Nothing is fetched before the press.
    EXPECT_EQ(hub.connectionCount(), 0);
    page.press(filter);
  }
  const fs::path fetched = fetchedFolder() / "bria_rmbg_1_4_qint8.onnx";
  ASSERT_TRUE(log().waitFor("Downloaded " + std::string(RMBG_FILE) + " to " + fetched.string(),
                            std::chrono::seconds(120)));
  EXPECT_EQ(readFile(fetched), network);
  EXPECT_EQ(filesIn(fetchedFolder()), std::vector<std::string>{"bria_rmbg_1_4_qint8.onnx"});

  // The filter that chose RMBG opens the fetched file without being asked again.
  const cv::Mat expected = thresholdMask(channel(picture(), 0), 0.5f);
  EXPECT_TRUE(sameMask(waitForMask(picture_, filter, expected, 600), expected));
  EXPECT_TRUE(log().contains("  Model file path: " + fetched.string()));
  DownloadRows page(filter);
  EXPECT_EQ(page.row("download_RMBG"), nullptr);
  EXPECT_EQ(page.row("download_RMBG_licence"), nullptr);
  EXPECT_FALSE(page.visible("model_missing"));
  EXPECT_EQ(page.rmbgLabel(), "RMBG");
}

TEST_F(DownloadPage, AFailedOrCancelledDownloadSaysSoOnThePageAndLeavesNothing) {
  const std::string network = readFile(TEST_NETWORKS / "bria_rmbg_1_4_qint8.onnx");
  // The first download gets a file whose SHA-256 is not the published one, the second a body
  // that stops half way.
  std::atomic<int> files{0};
  LoopbackHttpServer hub([&](const LoopbackHttpServer::Request &request) {
    if (isHead(request))
      return headAnswer(network.size(), linkedHeaders(WRONG_SHA256, network.size()));
    if (files++ == 0)
      return Reply::http(200, "application/octet-stream", network);
    Reply stalled = cutAnswer(network.substr(0, network.size() / 2), network.size());
    stalled.stallAfterSending = true;
    return stalled;
  });
  obs_source_t *filter = startWithRmbgChosen(hub);
  DownloadRows(filter).press(filter);
  ASSERT_TRUE(log().waitFor("Download of " + std::string(RMBG_FILE) +
                                " failed: the file's SHA-256 does not match: it is not the "
                                "published file",
                            std::chrono::seconds(120)));
  {
    DownloadRows page(filter);
    EXPECT_TRUE(page.visible("download_RMBG_progress"));
    EXPECT_EQ(page.text("download_RMBG_progress"),
              "Download failed: the file's SHA-256 does not match: it is not the published "
              "file. Nothing was kept.");
    EXPECT_EQ(page.text("download_RMBG"), "Download RMBG");
    EXPECT_EQ(filesIn(fetchedFolder()), std::vector<std::string>{});
    page.press(filter);
  }
  // Running: the line shows the progress of the half that arrived, the button cancels.
  const size_t half = network.size() / 2;
  char progress[128];
  std::snprintf(progress, sizeof(progress), "Downloading: %zu%% (%.1f of %.1f MB)",
                half * 100 / network.size(), half / 1e6, network.size() / 1e6);
  ASSERT_TRUE(segtest::waitUntil(
      [&] { return DownloadRows(filter).text("download_RMBG_progress") == progress; },
      std::chrono::seconds(120)))
      << DownloadRows(filter).text("download_RMBG_progress");
  {
    DownloadRows page(filter);
    EXPECT_EQ(page.text("download_RMBG"), "Cancel the download of RMBG");
    page.press(filter);
  }
  ASSERT_TRUE(log().waitFor("Download of " + std::string(RMBG_FILE) + " cancelled: cancelled",
                            std::chrono::seconds(120)));
  EXPECT_EQ(DownloadRows(filter).text("download_RMBG_progress"),
            "Download cancelled. Nothing was kept.");
  EXPECT_EQ(filesIn(fetchedFolder()), std::vector<std::string>{});
}

// A folder in the place of the fetched file: the page says the path is not a usable file and
// offers the download. A folder with something in it stays (the download says so before it
// fetches anything); an empty one gives way to the fetched file, which the filter then opens.
TEST_F(DownloadPage, AFolderInTheFilesPlaceIsNotInstalledAndTheDownloadReplacesAnEmptyOne) {
  const std::string network = readFile(TEST_NETWORKS / "bria_rmbg_1_4_qint8.onnx");
  ASSERT_FALSE(network.empty());
  LoopbackHttpServer hub([&](const LoopbackHttpServer::Request &request) {
    return isHead(request)
               ? headAnswer(network.size(), linkedHeaders(sha256Hex(network), network.size()))
               : Reply::http(200, "application/octet-stream", network);
  });
  obs_source_t *filter = startWithRmbgChosen(hub);
  const fs::path place = fetchedFolder() / "bria_rmbg_1_4_qint8.onnx";
  fs::create_directories(place);
  std::ofstream(place / "notes.txt") << "kept";
  {
    DownloadRows page(filter);
    EXPECT_TRUE(page.visible("model_missing"));
    EXPECT_EQ(page.text("model_missing"),
              "The network file bria_rmbg_1_4_qint8.onnx cannot be used: " + place.string() +
                  " is a folder, not a file. Press Download RMBG below to fetch it into your "
                  "folder " +
                  fetchedFolder().string() + ", where you can also put it yourself.");
    EXPECT_TRUE(page.visible("download_RMBG"));
    EXPECT_EQ(page.text("download_RMBG"), "Download RMBG");
    EXPECT_EQ(page.rmbgLabel(), "RMBG (not installed)");
    page.press(filter);
  }
  ASSERT_TRUE(log().waitFor("Download of " + std::string(RMBG_FILE) + " failed: " + place.string() +
                                " is a folder with files in it, not the network file: move it "
                                "away",
                            std::chrono::seconds(120)));
  EXPECT_EQ(hub.connectionCount(), 0);
  EXPECT_EQ(readFile(place / "notes.txt"), "kept");

  fs::remove(place / "notes.txt");
  DownloadRows(filter).press(filter);
  ASSERT_TRUE(log().waitFor("Downloaded " + std::string(RMBG_FILE) + " to " + place.string(),
                            std::chrono::seconds(120)));
  EXPECT_EQ(readFile(place), network);
  const cv::Mat expected = thresholdMask(channel(picture(), 0), 0.5f);
  EXPECT_TRUE(sameMask(waitForMask(picture_, filter, expected, 600), expected));
  DownloadRows page(filter);
  EXPECT_FALSE(page.visible("model_missing"));
  EXPECT_EQ(page.row("download_RMBG"), nullptr);
}

// A fetched file that passes its length and SHA-256 checks but is not a network (a mirror that
// serves another file under matching figures): the filter's session refuses it, and the page
// says the file cannot be used and offers to fetch it again; the file fetched then is opened.
TEST_F(DownloadPage, AFileThatDoesNotOpenIsOfferedAgain) {
  const std::string network = readFile(TEST_NETWORKS / "bria_rmbg_1_4_qint8.onnx");
  ASSERT_FALSE(network.empty());
  const std::string other =
      "not a network, though its figures match the hub's " + std::string(4000, 'x');
  std::atomic<bool> real{false};
  LoopbackHttpServer hub([&](const LoopbackHttpServer::Request &request) {
    const std::string &file = real ? network : other;
    return isHead(request) ? headAnswer(file.size(), linkedHeaders(sha256Hex(file), file.size()))
                           : Reply::http(200, "application/octet-stream", file);
  });
  obs_source_t *filter = startWithRmbgChosen(hub);
  const fs::path fetched = fetchedFolder() / "bria_rmbg_1_4_qint8.onnx";
  DownloadRows(filter).press(filter);
  ASSERT_TRUE(log().waitFor("Downloaded " + std::string(RMBG_FILE) + " to " + fetched.string(),
                            std::chrono::seconds(120)));
  const std::string refused = "The network file bria_rmbg_1_4_qint8.onnx at " + fetched.string() +
                              " cannot be used: ONNX Runtime cannot read it as a network (";
  ASSERT_TRUE(segtest::waitUntil(
      [&] { return DownloadRows(filter).text("model_missing").rfind(refused, 0) == 0; },
      std::chrono::seconds(120)))
      << DownloadRows(filter).text("model_missing");
  {
    DownloadRows page(filter);
    EXPECT_TRUE(page.visible("model_missing"));
    const std::string text = page.text("model_missing");
    EXPECT_NE(text.find("Protobuf parsing failed"), std::string::npos) << text;
    const std::string again = "). Press Download RMBG below to fetch it again into your folder " +
                              fetchedFolder().string() + ".";
    EXPECT_EQ(text.substr(text.size() - std::min(text.size(), again.size())), again) << text;
    EXPECT_TRUE(page.visible("download_RMBG"));
    EXPECT_EQ(page.text("download_RMBG"), "Download RMBG");
    EXPECT_EQ(page.rmbgLabel(), "RMBG (not installed)");
    real = true;
    page.press(filter);
  }
  ASSERT_TRUE(segtest::waitUntil(
      [&] { return log().countStartingWith("Downloaded " + std::string(RMBG_FILE)) == 2; },
      std::chrono::seconds(120)));
  EXPECT_EQ(readFile(fetched), network);
  const cv::Mat expected = thresholdMask(channel(picture(), 0), 0.5f);
  EXPECT_TRUE(sameMask(waitForMask(picture_, filter, expected, 600), expected));
  DownloadRows page(filter);
  EXPECT_FALSE(page.visible("model_missing"));
  EXPECT_EQ(page.row("download_RMBG"), nullptr);
  EXPECT_EQ(page.rmbgLabel(), "RMBG");
}

// Lets a server's handler go on only as often as the test opens it (each pass takes one
// opening); a handler waits at most a minute, the server's own lifetime.
class Gate {
public:
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++openings_;
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (changed_.wait_for(lock, std::chrono::seconds(60), [this] { return openings_ > 0; }))
      --openings_;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int openings_ = 0;
};

// Each press acts on what its own page shows, however old the page: two filters' pages offer
// the download; the first press starts it, the press on the other page (still showing
// "Download RMBG") leaves it running, and so does a second press on the first. A page that
// showed the cancel of one download does not cancel a later one.
TEST_F(DownloadPage, AButtonActsOnWhatItsOwnPageShows) {
  const std::string network = readFile(TEST_NETWORKS / "bria_rmbg_1_4_qint8.onnx");
  ASSERT_FALSE(network.empty());
  const size_t half = network.size() / 2;
  // Every download gets the first half at once and the rest when the test opens the gate.
  Gate gate;
  LoopbackHttpServer hub([&](const LoopbackHttpServer::Request &request) {
    if (isHead(request))
      return headAnswer(network.size(), linkedHeaders(sha256Hex(network), network.size()));
    Reply reply = cutAnswer(network.substr(0, half), network.size());
    reply.slowPieces = {network.substr(half)};
    reply.beforePieces = [&gate] { gate.pass(); };
    return reply;
  });
  obs_source_t *first = startWithRmbgChosen(hub);
  obs_source_t *otherPicture = host().createPicture(picture());
  host().show(otherPicture);
  obs_source_t *second = addFilter(otherPicture, segtest::rawMask({{"model_select", RMBG_FILE}}));

  char progress[128];
  std::snprintf(progress, sizeof(progress), "Downloading: %zu%% (%.1f of %.1f MB)",
                half * 100 / network.size(), half / 1e6, network.size() / 1e6);
  const auto halfArrived = [&] {
    return segtest::waitUntil(
        [&] { return DownloadRows(first).text("download_RMBG_progress") == progress; },
        std::chrono::seconds(120));
  };
  const std::string downloaded = "Downloaded " + std::string(RMBG_FILE);
  const std::string cancelled = "Download of " + std::string(RMBG_FILE) + " cancelled";

  DownloadRows firstPage(first);
  DownloadRows secondPage(second);
  ASSERT_EQ(firstPage.text("download_RMBG"), "Download RMBG");
  ASSERT_EQ(secondPage.text("download_RMBG"), "Download RMBG");
  firstPage.press(first);
  ASSERT_TRUE(halfArrived()) << DownloadRows(first).text("download_RMBG_progress");
  secondPage.press(second);
  firstPage.press(first);
  // A page built now offers the cancel of this download.
  DownloadRows runningPage(second);
  EXPECT_EQ(runningPage.text("download_RMBG"), "Cancel the download of RMBG");
  gate.open();
  ASSERT_TRUE(segtest::waitUntil([&] { return log().countStartingWith(downloaded) == 1; },
                                 std::chrono::seconds(120)));
  EXPECT_EQ(log().countStartingWith(cancelled), 0);
  const fs::path fetched = fetchedFolder() / "bria_rmbg_1_4_qint8.onnx";
  EXPECT_EQ(readFile(fetched), network);

  // The file goes again; a new download starts from a page built now, and the page that
  // offered the cancel of the first one leaves it running.
  fs::remove(fetched);
  DownloadRows(second).press(second);
  ASSERT_TRUE(halfArrived()) << DownloadRows(first).text("download_RMBG_progress");
  runningPage.press(second);
  gate.open();
  ASSERT_TRUE(segtest::waitUntil([&] { return log().countStartingWith(downloaded) == 2; },
                                 std::chrono::seconds(120)));
  EXPECT_EQ(log().countStartingWith(cancelled), 0);
  EXPECT_EQ(readFile(fetched), network);
}

// The real RMBG-1.4 from BRIA's repository, fetched by name as a user would with the plug-in
// itself, and run on a photograph of a person. Skipped where the hub (here: the machine's
// package cache) refuses or lacks the file.
TEST_F(DownloadPage, RealRmbgFetchedByNameMasksAPerson) {
  ::unsetenv("SORRELCUT_TEST_HUB");
  start(segtest::MEDIAPIPE_ONLY);
  cv::Mat photo = cv::imread(ASTRONAUT_PHOTO, cv::IMREAD_COLOR);
  ASSERT_FALSE(photo.empty());
  cv::cvtColor(photo, photo, cv::COLOR_BGR2BGRA);
  obs_source_t *picture = host().createPicture(photo);
  host().show(picture);
  obs_source_t *filter = addFilter(
      picture, segtest::rawMask({{"model_select", RMBG_FILE}, {"async_inference", true}}));
  DownloadRows(filter).press(filter);
  const std::string failed = "Download of " + std::string(RMBG_FILE) + " failed: ";
  ASSERT_TRUE(segtest::waitUntil(
      [&] {
        return log().countStartingWith("Downloaded " + std::string(RMBG_FILE)) > 0 ||
               log().countStartingWith(failed) > 0;
      },
      std::chrono::minutes(30)));
  for (const std::string &line : log().pluginLines())
    if (line.rfind(failed, 0) == 0) {
      if (line.find("(answer 403)") != std::string::npos ||
          line.find("(answer 404)") != std::string::npos)
        GTEST_SKIP() << line;
      FAIL() << line;
    }

  // The person (about half of the photograph) is foreground, the rest background.
  cv::Mat mask;
  ASSERT_TRUE(segtest::waitUntil(
      [&] {
        host().renderFrames(picture, 1);
        mask = publishedMask(filter);
        return !mask.empty() && static_cast<size_t>(cv::countNonZero(mask)) < mask.total();
      },
      std::chrono::minutes(10)));
  const double background = static_cast<double>(cv::countNonZero(mask)) / mask.total();
  EXPECT_GT(background, 0.2);
  EXPECT_LT(background, 0.8);
}

} // namespace
