#pragma once

// The plug-in's one HTTP client over libcurl's easy interface: the options every request shares
// (the update check's and the model hub's), and a blocking GET of one URL's body as text, for
// the latest-release query during module load. The host's loading thread waits for that one, so
// its transfer is bounded in time and size.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <curl/curl.h>

// Connecting may take at most this long; the whole transfer (connect included) at most
// CURL_FETCH_TRANSFER_TIMEOUT_MS, so module load is never held longer than that.
inline constexpr long CURL_FETCH_CONNECT_TIMEOUT_MS = 2000;
inline constexpr long CURL_FETCH_TRANSFER_TIMEOUT_MS = 3000;
// A larger body is refused mid-transfer and reported as a failed transfer.
inline constexpr std::size_t CURL_FETCH_MAX_BODY_BYTES = 1024 * 1024;

// Result code when no transfer handle could be created.
inline constexpr int CURL_FETCH_NO_HANDLE = 99;

// Receives the body, the result code and the answer's HTTP status (0 when no answer arrived).
using FetchCallback = std::function<void(std::string body, int code, long httpStatus)>;

// An easy handle, cleaned up with its owner.
struct CurlHandleDeleter {
  void operator()(CURL *curl) const { curl_easy_cleanup(curl); }
};
using CurlHandle = std::unique_ptr<CURL, CurlHandleDeleter>;

// Sets the options that every request of the plug-in has on `curl`: the user agent
// "obs-sorrelcut/<version>"; HTTPS, and plain HTTP too unless `httpsOnly` (another scheme fails
// before any connection); the server's certificate and host name checked; no redirect followed
// (a caller that follows them checks each hop itself); connecting within `connectTimeoutMs`;
// time-outs that do not rely on signals (requests run off the main thread). Returns the first
// option libcurl refuses, else CURLE_OK.
CURLcode curl_client_request_options(CURL *curl, bool httpsOnly, long connectTimeoutMs);

// Fetches `urlString` (HTTP or HTTPS only; redirects are not followed) and calls `callback`
// exactly once, on the calling thread, before returning: with the whole body, 0 and the status
// when an answer arrived (whatever its status: judging it is the caller's), or with an empty
// text, libcurl's result code (or CURL_FETCH_NO_HANDLE) and 0 when the transfer failed.
void fetchStringFromUrl(const char *urlString, FetchCallback callback);
