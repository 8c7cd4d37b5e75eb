#include "net/hub-download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include <curl/curl.h>
#include <openssl/evp.h>

#include "net/CurlClient.h"

namespace {

constexpr const char *HUB_ENDPOINT = "https://huggingface.co";
// The hub's own domains: its site and the content hosts it redirects stored files to.
constexpr const char *HUB_DOMAINS[] = {"huggingface.co", "hf.co"};
// The body of an answer that is not the file (a redirect, an error page) is read and dropped;
// no such answer may be longer than this.
constexpr uint64_t MAX_OTHER_BODY_BYTES = 64 * 1024;
// Slower than this for the whole stall time-out counts as stalled.
constexpr long STALL_BYTES_PER_SECOND = 1024;

std::string lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

struct UrlParts {
  std::string scheme;
  std::string host;
};

bool parseUrl(const std::string &url, UrlParts &parts) {
  CURLU *handle = curl_url();
  if (!handle)
    return false;
  bool parsed = curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  char *scheme = nullptr;
  char *host = nullptr;
  parsed = parsed && curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
           curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK;
  if (parsed) {
    parts.scheme = lowercase(scheme);
    parts.host = lowercase(host);
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(handle);
  return parsed;
}

bool endsWithDomain(const std::string &host, const std::string &domain) {
  if (host == domain)
    return true;
  return host.size() > domain.size() + 1 &&
         host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
         host[host.size() - domain.size() - 1] == '.';
}

bool isSha256Hex(const std::string &text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string hex(const unsigned char *bytes, unsigned int count) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < count; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0xf];
  }
  return text;
}

std::string megabytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

// A length as a person reads it: bytes below a megabyte, megabytes above.
std::string lengthText(uint64_t bytes) {
  return bytes < 1000 * 1000 ? std::to_string(bytes) + " bytes" : megabytes(bytes);
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

// One transfer's state as libcurl's callbacks see it. The fields of `answer` describe the
// answer being received (reset by its status line); the file fields cover the whole transfer.
struct Transfer {
  struct Answer {
    long status = 0;
    bool haveLength = false;
    uint64_t length = 0;
    uint64_t otherBytes = 0;
  } answer;
  std::string linkedSha256; // the hub's X-Linked-Etag of the file, unquoted
  uint64_t linkedSize = 0;  // the hub's X-Linked-Size
  bool probing = false;     // the HEAD request of the hub's figures runs
  std::string etag;         // the ETag of that request's answer, unquoted
  uint64_t maxBytes = 0;
  uint64_t expectedSize = 0; // from the table; 0 while unknown

  // The file's announced length: the table's, else the one the hub published (0 while
  // unknown). No body may run past it.
  uint64_t announcedSize() const { return expectedSize ? expectedSize : linkedSize; }

  int fd = -1;
  EVP_MD_CTX *digest = nullptr;
  uint64_t received = 0;

  const DownloadProgress *progress = nullptr;
  bool cancelled = false;
  std::string failure; // why a callback stopped the transfer
};

std::string headerValue(const std::string &line, size_t colon) {
  size_t start = colon + 1;
  size_t end = line.size();
  while (start < end && (line[start] == ' ' || line[start] == '\t'))
    ++start;
  while (end > start && std::isspace(static_cast<unsigned char>(line[end - 1])))
    --end;
  return line.substr(start, end - start);
}

bool parseCount(const std::string &text, uint64_t &value) {
  if (text.empty() || text.size() > 19 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  value = std::strtoull(text.c_str(), nullptr, 10);
  return true;
}

// An entity tag without its quotes and weak mark, in lowercase.
std::string unquotedTag(std::string tag) {
  if (tag.rfind("W/", 0) == 0)
    tag.erase(0, 2);
  if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"')
    tag = tag.substr(1, tag.size() - 2);
  return lowercase(tag);
}

size_t onHeader(char *data, size_t size, size_t count, void *user) {
  auto *transfer = static_cast<Transfer *>(user);
  const size_t bytes = size * count;
  const std::string line(data, bytes);
  if (line.rfind("HTTP/", 0) == 0) {
    transfer->answer = Transfer::Answer();
    const size_t space = line.find(' ');
    if (space != std::string::npos)
      transfer->answer.status = std::strtol(line.c_str() + space + 1, nullptr, 10);
    return bytes;
  }
  const size_t colon = line.find(':');
  if (colon == std::string::npos)
    return bytes;
  const std::string name = lowercase(line.substr(0, colon));
  const std::string value = headerValue(line, colon);
  if (name == "content-length") {
    transfer->answer.haveLength = parseCount(value, transfer->answer.length);
    if (transfer->answer.status == 200 && transfer->answer.haveLength &&
        transfer->answer.length > transfer->maxBytes) {
      transfer->failure = "the file is larger (" + megabytes(transfer->answer.length) +
                          ") than the " + megabytes(transfer->maxBytes) + " expected at most";
      return 0;
    }
    // The hub's figures come from the HEAD request; the file's own answer must agree with them.
    const uint64_t announced = transfer->announcedSize();
    if (!transfer->probing && transfer->answer.status == 200 && transfer->answer.haveLength &&
        announced && transfer->answer.length > announced) {
      transfer->failure = "the hub's answer is " + lengthText(transfer->answer.length) +
                          " long, more than the " + lengthText(announced) +
                          " announced for the file";
      return 0;
    }
  } else if (name == "x-linked-etag") {
    transfer->linkedSha256 = unquotedTag(value);
  } else if (name == "etag" && transfer->probing) {
    transfer->etag = unquotedTag(value);
  } else if (name == "x-linked-size") {
    parseCount(value, transfer->linkedSize);
  }
  return bytes;
}

size_t onBody(char *data, size_t size, size_t count, void *user) {
  auto *transfer = static_cast<Transfer *>(user);
  const size_t bytes = size * count;
  if (transfer->answer.status != 200) {
    transfer->answer.otherBytes += bytes;
    if (transfer->answer.otherBytes > MAX_OTHER_BODY_BYTES) {
      transfer->failure =
          "the hub's answer " + std::to_string(transfer->answer.status) + " is unexpectedly long";
      return 0;
    }
    return bytes;
  }
  if (bytes > transfer->maxBytes - transfer->received) {
    transfer->failure =
        "the file is longer than the " + megabytes(transfer->maxBytes) + " expected at most";
    return 0;
  }
  // A body without a length of its own (or one that runs on) stops as soon as it passes the
  // announced length: the file cannot be the announced one any more.
  const uint64_t announced = transfer->announcedSize();
  if (announced && bytes > announced - std::min(announced, transfer->received)) {
    transfer->failure =
        "the hub sent more than the " + lengthText(announced) + " announced for the file";
    return 0;
  }
  for (size_t written = 0; written < bytes;) {
    const ssize_t n = ::write(transfer->fd, data + written, bytes - written);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      transfer->failure = std::string("the file cannot be written: ") + std::strerror(errno);
      return 0;
    }
    written += static_cast<size_t>(n);
  }
  EVP_DigestUpdate(transfer->digest, data, bytes);
  transfer->received += bytes;
  return bytes;
}

int onProgress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto *transfer = static_cast<Transfer *>(user);
  uint64_t total = transfer->announcedSize();
  if (!total && transfer->answer.status == 200 && transfer->answer.haveLength)
    total = transfer->answer.length;
  if (*transfer->progress && !(*transfer->progress)(transfer->received, total)) {
    transfer->cancelled = true;
    return 1;
  }
  return 0;
}

// A temporary file beside `destination`, removed again unless it was renamed into place.
struct TemporaryFile {
  std::string path;
  int fd = -1;
  bool kept = false;

  bool create(const std::string &destination, std::string &reason) {
    std::string pattern = destination + ".part-XXXXXX";
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
      reason = "cannot create a file in " +
               std::filesystem::path(destination).parent_path().string() + ": " +
               std::strerror(errno);
      return false;
    }
    path = pattern;
    return true;
  }
  bool closeFile(std::string &reason) {
    const bool synced = ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    fd = -1;
    if (!synced || !closed)
      reason = std::string("the file cannot be written: ") + std::strerror(errno);
    return synced && closed;
  }
  bool renameTo(const std::string &destination, std::string &reason) {
    // An empty folder in the file's place (left by hand or by a tool) gives way to the file; a
    // folder with something in it stays, and the rename says so.
    struct stat status = {};
    if (::lstat(destination.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
      ::rmdir(destination.c_str());
    if (std::rename(path.c_str(), destination.c_str()) != 0) {
      reason = "the file cannot be put in place: " + std::string(std::strerror(errno));
      return false;
    }
    kept = true;
    return true;
  }
  ~TemporaryFile() {
    if (fd >= 0)
      ::close(fd);
    if (!path.empty() && !kept)
      std::remove(path.c_str());
  }
};

std::string statusReason(long status) {
  switch (status) {
  case 401:
  case 403:
    return "the hub refused the file (answer " + std::to_string(status) + ")";
  case 404:
    return "the hub does not have the file (answer 404)";
  default:
    return "the hub answered " + std::to_string(status);
  }
}

// The options of every hop; returns the first refused option's code, else CURLE_OK.
CURLcode setOptions(CURL *curl, const HubPolicy &policy, Transfer &transfer, char *errors) {
  // Redirects are followed here, hop by hop, each checked against the policy first (the
  // client's options follow none).
  CURLcode result = curl_client_request_options(curl, policy.httpsOnly, policy.connectTimeoutMs);
  const auto set = [&](CURLoption option, auto value) {
    if (result == CURLE_OK)
      result = curl_easy_setopt(curl, option, value);
  };
  using HeaderFunction = size_t (*)(char *, size_t, size_t, void *);
  using ProgressFunction = int (*)(void *, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  const HeaderFunction header = onHeader;
  const HeaderFunction body = onBody;
  const ProgressFunction progress = onProgress;
  set(CURLOPT_HEADERFUNCTION, header);
  set(CURLOPT_HEADERDATA, &transfer);
  set(CURLOPT_WRITEFUNCTION, body);
  set(CURLOPT_WRITEDATA, &transfer);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, progress);
  set(CURLOPT_XFERINFODATA, &transfer);
  set(CURLOPT_ERRORBUFFER, errors);
  if (!policy.caFile.empty())
    set(CURLOPT_CAINFO, policy.caFile.c_str());
  // A proxy's answer to CONNECT is not the hub's answer.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_LOW_SPEED_LIMIT, STALL_BYTES_PER_SECOND);
  set(CURLOPT_LOW_SPEED_TIME, policy.stallTimeoutSeconds);
  return result;
}

} // namespace

bool hub_policy_from_environment(HubPolicy &policy, std::string &reason) {
  policy = HubPolicy();
  policy.domains.assign(std::begin(HUB_DOMAINS), std::end(HUB_DOMAINS));
  const char *endpoint = std::getenv("HF_ENDPOINT");
  policy.endpoint = endpoint && *endpoint ? endpoint : HUB_ENDPOINT;
  while (policy.endpoint.size() > 1 && policy.endpoint.back() == '/')
    policy.endpoint.pop_back();
  UrlParts parts;
  if (!parseUrl(policy.endpoint, parts) || parts.scheme != "https") {
    reason = "HF_ENDPOINT must be an https:// address";
    return false;
  }
  return true;
}

std::string hub_file_url(const HubPolicy &policy, const HubSource &source) {
  return policy.endpoint + "/" + source.repository + "/resolve/" + source.revision + "/" +
         source.path;
}

bool hub_url_allowed(const HubPolicy &policy, const std::string &url, std::string &reason) {
  UrlParts parts;
  UrlParts endpoint;
  if (!parseUrl(url, parts) || !parseUrl(policy.endpoint, endpoint)) {
    reason = "the address " + url + " cannot be read";
    return false;
  }
  if (parts.scheme != "https" && (policy.httpsOnly || parts.scheme != "http")) {
    reason = "the address " + url + " is not an https:// address";
    return false;
  }
  if (parts.host == endpoint.host)
    return true;
  for (const std::string &domain : policy.domains)
    if (endsWithDomain(parts.host, lowercase(domain)))
      return true;
  reason = "the host " + parts.host + " is not one of the hub's";
  return false;
}

// Whether the transfer was stopped by a cancel or by a failure its callbacks found; says which
// in `outcome` and why in `reason`.
static bool stopped(const Transfer &transfer, std::string &reason, DownloadOutcome &outcome) {
  if (transfer.cancelled) {
    reason = "cancelled";
    outcome = DownloadOutcome::Cancelled;
    return true;
  }
  if (!transfer.failure.empty()) {
    reason = transfer.failure;
    outcome = DownloadOutcome::Failed;
    return true;
  }
  return false;
}

DownloadOutcome download_hub_file(const HubPolicy &policy, const HubSource &source,
                                  const std::string &destination, const DownloadProgress &progress,
                                  std::string &reason) {
  // A folder that holds something cannot give way to the file: said before anything is fetched.
  std::error_code placeError;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(destination, placeError)) &&
      !std::filesystem::is_empty(destination, placeError)) {
    reason = destination + " is a folder with files in it, not the network file: move it away";
    return DownloadOutcome::Failed;
  }
  std::error_code folderError;
  std::filesystem::create_directories(std::filesystem::path(destination).parent_path(),
                                      folderError);
  TemporaryFile file;
  if (!file.create(destination, reason))
    return DownloadOutcome::Failed;

  Digest digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    reason = "SHA-256 is not available";
    return DownloadOutcome::Failed;
  }
  CurlHandle curl(curl_easy_init());
  if (!curl) {
    reason = "no transfer could be started";
    return DownloadOutcome::Failed;
  }

  Transfer transfer;
  DownloadOutcome outcome = DownloadOutcome::Failed;
  transfer.maxBytes = source.maxBytes;
  transfer.expectedSize = source.size;
  transfer.fd = file.fd;
  transfer.digest = digest.get();
  transfer.progress = &progress;
  char errors[CURL_ERROR_SIZE] = "";
  if (setOptions(curl.get(), policy, transfer, errors) != CURLE_OK) {
    reason = "the transfer could not be set up";
    return DownloadOutcome::Failed;
  }

  std::string url = hub_file_url(policy, source);
  if ((!source.size || !*source.sha256) && hub_url_allowed(policy, url, reason)) {
    // Without the table's figures, the hub's are read first, as its own clients read them: a
    // HEAD request of the file's address, not followed. The hub's answer (a redirect to a
    // content host, or the file itself from a mirror) carries the length and SHA-256 it keeps
    // for the stored file: X-Linked-Size and X-Linked-Etag, or Content-Length and an ETag that
    // is a SHA-256 (that of a stored file; a small file's ETag is its 40-digit Git hash).
    transfer.probing = true;
    const CURLcode result =
        curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L) == CURLE_OK &&
                curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str()) == CURLE_OK
            ? curl_easy_perform(curl.get())
            : CURLE_URL_MALFORMAT;
    transfer.probing = false;
    const long status = transfer.answer.status;
    if (stopped(transfer, reason, outcome))
      return outcome;
    if (result == CURLE_OK && (status == 401 || status == 403 || status == 404)) {
      reason = statusReason(status);
      return DownloadOutcome::Failed;
    }
    if (result == CURLE_OK && status == 200) {
      if (!transfer.linkedSize && transfer.answer.haveLength)
        transfer.linkedSize = transfer.answer.length;
      if (transfer.linkedSha256.empty() && isSha256Hex(transfer.etag))
        transfer.linkedSha256 = transfer.etag;
    }
    // Any other outcome leaves the figures unknown; the transfer says what is wrong.
    if (curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L) != CURLE_OK) {
      reason = "the transfer could not be set up";
      return DownloadOutcome::Failed;
    }
  }
  for (int hop = 0;; ++hop) {
    if (!hub_url_allowed(policy, url, reason))
      return DownloadOutcome::Failed;
    errors[0] = '\0';
    const CURLcode result = curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str()) == CURLE_OK
                                ? curl_easy_perform(curl.get())
                                : CURLE_URL_MALFORMAT;
    if (stopped(transfer, reason, outcome))
      return outcome;
    if (result != CURLE_OK) {
      reason =
          std::string("the transfer failed: ") + (errors[0] ? errors : curl_easy_strerror(result));
      return DownloadOutcome::Failed;
    }
    const long status = transfer.answer.status;
    if (status >= 300 && status < 400) {
      char *next = nullptr;
      if (curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &next) != CURLE_OK || !next) {
        reason = "the hub's redirect names no address";
        return DownloadOutcome::Failed;
      }
      if (hop + 1 > policy.maxRedirects) {
        reason = "too many redirects";
        return DownloadOutcome::Failed;
      }
      url = next;
      continue;
    }
    if (status != 200) {
      reason = statusReason(status);
      return DownloadOutcome::Failed;
    }
    break;
  }

  const uint64_t expectedSize = source.size ? source.size : transfer.linkedSize;
  const std::string expectedSha256 = *source.sha256 ? source.sha256 : transfer.linkedSha256;
  if (!expectedSize || !isSha256Hex(expectedSha256)) {
    reason = "the hub published no length and SHA-256 for the file, so it cannot be checked";
    return DownloadOutcome::Failed;
  }
  if (transfer.received != expectedSize) {
    reason = "the file is " + std::to_string(transfer.received) + " bytes long instead of " +
             std::to_string(expectedSize);
    return DownloadOutcome::Failed;
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int sumLength = 0;
  EVP_DigestFinal_ex(digest.get(), sum, &sumLength);
  if (hex(sum, sumLength) != expectedSha256) {
    reason = "the file's SHA-256 does not match: it is not the published file";
    return DownloadOutcome::Failed;
  }
  if (!file.closeFile(reason) || !file.renameTo(destination, reason))
    return DownloadOutcome::Failed;
  return DownloadOutcome::Done;
}

std::string sha256_of_file(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return "";
  Digest digest(EVP_MD_CTX_new());
  bool ok = digest && EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) == 1;
  char buffer[1 << 16];
  for (ssize_t n; ok && (n = ::read(fd, buffer, sizeof(buffer))) != 0;) {
    if (n < 0 && errno == EINTR)
      continue;
    ok = n > 0 && EVP_DigestUpdate(digest.get(), buffer, static_cast<size_t>(n)) == 1;
  }
  ::close(fd);
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int sumLength = 0;
  if (!ok || EVP_DigestFinal_ex(digest.get(), sum, &sumLength) != 1)
    return "";
  return hex(sum, sumLength);
}
