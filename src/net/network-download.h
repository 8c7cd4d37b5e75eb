#pragma once

// Fetching networks from the model hub at the user's request: one download per network file,
// each on a thread of its own, and the rows of the segmentation filter's page that offer,
// follow and cancel them. Nothing is fetched unless the page's button is pressed.

#include <chrono>
#include <cstdint>
#include <string>

#include <obs-module.h>

#include "net/hub-download.h"
#include "net/network-sources.h"

struct NetworkDownloadState {
  enum class Phase { Idle, Running, Done, Failed, Cancelled };
  Phase phase = Phase::Idle;
  uint64_t received = 0;
  uint64_t total = 0; // 0 while unknown
  std::string reason; // why the last download failed
  uint64_t run = 0;   // which download of the source this is: 1 for the first start, and so on
};

// Adds, for every network of HUB_SOURCES whose file is not installed (or is being fetched), its
// licence line, the button "Download <network>" (or "Cancel", while it runs) and its progress
// line. `filter` (may be null) is the filter whose page this is: it is refreshed as the
// download advances and updated when the file arrives. The button does what its page shows,
// however old the page: "Download" starts a download unless one runs already, "Cancel" cancels
// only the run that was going on when the page was built.
void add_network_download_rows(obs_properties_t *props, obs_source_t *filter);

// Shows or hides the rows of add_network_download_rows: a network's rows only while it is the
// chosen one of `settings` (its licence is not shown for another network), following the list
// as the user changes it; a progress line only while it has something to say.
void show_network_download_rows(obs_properties_t *props, obs_data_t *settings);

// Starts fetching `source` into the configuration folder with the plug-in's hub policy; false
// when it is already running or the policy is refused (the state then says why).
bool start_network_download(const HubSource &source);
void cancel_network_download(const HubSource &source);
// Cancels the download of `source` only while it is still its run number `run`.
void cancel_network_download(const HubSource &source, uint64_t run);
NetworkDownloadState network_download_state(const HubSource &source);
// Waits until no download of `source` runs, at most `limit`; true when none runs.
bool wait_for_network_download(const HubSource &source, std::chrono::milliseconds limit);

// network_files_generation() (network-sources.h) is incremented whenever a fetched file was put
// in place.

// Module unload: cancels every download, waits for their threads, forgets the pages.
void stop_network_downloads();
