#pragma once

// Fetches one network file from the model hub: a blocking transfer for a thread of its own
// (never the graphics or the UI thread).
//
// The file is asked for at "<endpoint>/<repository>/resolve/<revision>/<path>", as the hub's
// own clients ask for it; the hub answers with the file or with a redirect to one of its
// content hosts. The body goes into a temporary file beside the destination, which is renamed
// to the destination only after its length and SHA-256 matched; on any failure or cancel the
// temporary file is removed and nothing is left behind.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/network-sources.h"

// Where the hub is and which hosts a transfer may be sent to.
struct HubPolicy {
  std::string endpoint; // "https://huggingface.co", or the address in HF_ENDPOINT
  // A redirect may lead only to the endpoint's host or to a host that is or ends in one of
  // these domains (the hub's content hosts, e.g. "cdn-lfs.hf.co", "cas-bridge.xethub.hf.co").
  std::vector<std::string> domains;
  // Plain HTTP is accepted only by policies built in code for loopback tests; the plug-in's
  // policy (hub_policy_from_environment) always asks for HTTPS.
  bool httpsOnly = true;
  // Certificate authorities to trust instead of the system's (loopback tests with their own
  // certificate authority); empty for the system's.
  std::string caFile;
  long connectTimeoutMs = 15000;
  // A transfer that receives nothing for this long fails.
  long stallTimeoutSeconds = 30;
  int maxRedirects = 5;
};

// The plug-in's policy: the hub at huggingface.co, or the mirror named by HF_ENDPOINT (as the
// hub's own clients honour it), HTTPS only. False, with `reason`, when HF_ENDPOINT is set to
// something other than an https:// address. The standard proxy variables (https_proxy,
// HTTPS_PROXY, no_proxy, ...) are read by libcurl itself for every transfer.
bool hub_policy_from_environment(HubPolicy &policy, std::string &reason);

// "<endpoint>/<repository>/resolve/<revision>/<path>"
std::string hub_file_url(const HubPolicy &policy, const HubSource &source);

// Whether a transfer may go to `url` under `policy`: its scheme (HTTPS, unless the policy is a
// loopback test's) and its host (the endpoint's, or one of the policy's domains). False with
// `reason` otherwise.
bool hub_url_allowed(const HubPolicy &policy, const std::string &url, std::string &reason);

// Called with the bytes received and the expected total (0 while unknown); returning false
// cancels the transfer.
using DownloadProgress = std::function<bool(uint64_t received, uint64_t total)>;

enum class DownloadOutcome { Done, Failed, Cancelled };

// Fetches `source` into `destination` (a full path; its folder is created). Blocks until the
// file is in place, the transfer failed or `progress` cancelled it; `reason` says why it did
// not succeed, in words for the property page.
DownloadOutcome download_hub_file(const HubPolicy &policy, const HubSource &source,
                                  const std::string &destination, const DownloadProgress &progress,
                                  std::string &reason);

// SHA-256 of a file as 64 lowercase hex digits; empty when it cannot be read.
std::string sha256_of_file(const std::string &path);
