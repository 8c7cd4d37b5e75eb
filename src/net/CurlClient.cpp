#include "net/CurlClient.h"

#include "base/plugin-support.h"

namespace {

// "obs-sorrelcut/<version>": the only request header the plug-in sets.
const std::string userAgent = std::string(PLUGIN_NAME) + "/" + PLUGIN_VERSION;

// libcurl's write callback: appends one piece of the body. A short count (0) makes libcurl
// abort the transfer with CURLE_WRITE_ERROR, which is how an oversized body is refused.
size_t writeFunc(void *ptr, size_t size, size_t nmemb, std::string *data) {
  const size_t received = size * nmemb;
  if (nmemb != 0 && received / nmemb != size)
    return 0;
  if (received > CURL_FETCH_MAX_BODY_BYTES - data->size())
    return 0;
  data->append(static_cast<const char *>(ptr), received);
  return received;
}

// Sets the options of one GET; returns the first option libcurl refuses, else CURLE_OK.
CURLcode setFetchOptions(CURL *curl, const char *urlString, std::string *responseBody) {
  using WriteFunction = size_t (*)(void *, size_t, size_t, std::string *);
  const WriteFunction write = writeFunc;

  CURLcode result = curl_client_request_options(curl, false, CURL_FETCH_CONNECT_TIMEOUT_MS);
  const auto set = [&](CURLoption option, auto value) {
    if (result == CURLE_OK)
      result = curl_easy_setopt(curl, option, value);
  };
  set(CURLOPT_URL, urlString);
  set(CURLOPT_WRITEFUNCTION, write);
  set(CURLOPT_WRITEDATA, responseBody);
  set(CURLOPT_TIMEOUT_MS, CURL_FETCH_TRANSFER_TIMEOUT_MS);
  return result;
}

} // namespace

CURLcode curl_client_request_options(CURL *curl, bool httpsOnly, long connectTimeoutMs) {
  CURLcode result = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (result == CURLE_OK)
      result = curl_easy_setopt(curl, option, value);
  };
  set(CURLOPT_USERAGENT, userAgent.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
  set(CURLOPT_PROTOCOLS_STR, httpsOnly ? "https" : "http,https");
#else
  set(CURLOPT_PROTOCOLS,
      static_cast<long>(httpsOnly ? CURLPROTO_HTTPS : CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
  set(CURLOPT_NOSIGNAL, 1L);
  return result;
}

void fetchStringFromUrl(const char *urlString, FetchCallback callback) {
  CurlHandle curl(curl_easy_init());
  if (!curl) {
    obs_log(LOG_INFO, "Failed to initialize curl");
    callback("", CURL_FETCH_NO_HANDLE, 0);
    return;
  }

  std::string responseBody;
  CURLcode result = setFetchOptions(curl.get(), urlString, &responseBody);
  if (result == CURLE_OK)
    result = curl_easy_perform(curl.get());
  long httpStatus = 0;
  if (result == CURLE_OK &&
      curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &httpStatus) != CURLE_OK)
    httpStatus = 0;
  curl.reset();

  if (result != CURLE_OK) {
    obs_log(LOG_INFO, "Failed to get latest release info");
    callback("", static_cast<int>(result), 0);
    return;
  }
  callback(responseBody, 0, httpStatus);
}
