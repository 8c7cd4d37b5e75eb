#pragma once

// A blocking HTTP GET of one URL's body as text, for the latest-release query during module
// load. The host's loading thread waits for it, so the transfer is bounded in time and size.

#include <cstddef>
#include <functional>
#include <string>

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

// "obs-sorrelcut/<version>": the user agent of every request the plug-in makes.
const char *curl_client_user_agent();

// Fetches `urlString` (HTTP or HTTPS only; redirects are not followed) and calls `callback`
// exactly once, on the calling thread, before returning: with the whole body, 0 and the status
// when an answer arrived (whatever its status: judging it is the caller's), or with an empty
// text, libcurl's result code (or CURL_FETCH_NO_HANDLE) and 0 when the transfer failed.
void fetchStringFromUrl(const char *urlString, FetchCallback callback);
