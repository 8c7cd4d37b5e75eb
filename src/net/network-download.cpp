#include "net/network-download.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <obs-module.h>

#include "base/consts.h"
#include "base/text-utils.h"
#include "base/plugin-support.h"

namespace {

// A page is rebuilt at most this often while a download advances.
constexpr auto PAGE_REFRESH_INTERVAL = std::chrono::milliseconds(500);

struct Job {
  NetworkDownloadState state;
  std::thread thread;
  std::atomic<bool> cancel{false};
  int shownPercent = -1;
  std::chrono::steady_clock::time_point shownAt;
};

struct Downloads {
  std::mutex mutex;
  std::condition_variable finished;
  std::map<const HubSource *, std::unique_ptr<Job>> jobs;
  std::vector<obs_weak_source_t *> pages; // filters whose page has download rows
};

Downloads &downloads() {
  static Downloads instance;
  return instance;
}

// The filters whose page showed download rows and still exist, as strong references.
std::vector<obs_source_t *> livePages() {
  Downloads &d = downloads();
  std::vector<obs_source_t *> sources;
  std::lock_guard<std::mutex> lock(d.mutex);
  for (obs_weak_source_t *weak : d.pages)
    if (obs_source_t *source = obs_weak_source_get_source(weak))
      sources.push_back(source);
  return sources;
}

// Asks every open page to rebuild itself (the host does that on its UI thread); when the file
// of `arrived` was just put in place, the filters that chose it are updated as well, so that
// they open it.
void refreshPages(const HubSource *arrived) {
  for (obs_source_t *source : livePages()) {
    if (arrived) {
      obs_data_t *settings = obs_source_get_settings(source);
      const bool chosen =
          std::string(obs_data_get_string(settings, SETTING_MODEL)) == arrived->modelFile;
      obs_data_release(settings);
      if (chosen)
        obs_source_update(source, nullptr);
    }
    obs_source_update_properties(source);
    obs_source_release(source);
  }
}

void rememberPage(obs_source_t *filter) {
  if (!filter)
    return;
  Downloads &d = downloads();
  std::lock_guard<std::mutex> lock(d.mutex);
  for (auto it = d.pages.begin(); it != d.pages.end();) {
    if (obs_weak_source_expired(*it)) {
      obs_weak_source_release(*it);
      it = d.pages.erase(it);
    } else if (obs_weak_source_references_source(*it, filter)) {
      return;
    } else {
      ++it;
    }
  }
  d.pages.push_back(obs_source_get_weak_source(filter));
}

// The download thread's progress: records it, and refreshes the pages when the shown percentage
// changed, not more often than PAGE_REFRESH_INTERVAL. False once cancelled.
bool onProgress(Job &job, uint64_t received, uint64_t total) {
  bool refresh = false;
  {
    std::lock_guard<std::mutex> lock(downloads().mutex);
    job.state.received = received;
    job.state.total = total;
    const int percent = total ? static_cast<int>(received * 100 / total) : -1;
    const auto now = std::chrono::steady_clock::now();
    if (percent != job.shownPercent && now - job.shownAt >= PAGE_REFRESH_INTERVAL) {
      job.shownPercent = percent;
      job.shownAt = now;
      refresh = true;
    }
  }
  if (refresh)
    refreshPages(nullptr);
  return !job.cancel;
}

void runDownload(const HubSource *source, Job *job, HubPolicy policy) {
  std::string reason;
  const std::string destination = downloaded_network_path(*source);
  DownloadOutcome outcome = DownloadOutcome::Failed;
  if (destination.empty()) {
    reason = "the host gives the plug-in no configuration folder";
  } else {
    obs_log(LOG_INFO, "Downloading %s from %s", source->modelFile,
            hub_file_url(policy, *source).c_str());
    outcome = download_hub_file(
        policy, *source, destination,
        [job](uint64_t received, uint64_t total) { return onProgress(*job, received, total); },
        reason);
  }
  if (outcome == DownloadOutcome::Done)
    network_files_changed();
  {
    std::lock_guard<std::mutex> lock(downloads().mutex);
    job->state.phase = outcome == DownloadOutcome::Done ? NetworkDownloadState::Phase::Done
                       : outcome == DownloadOutcome::Cancelled
                           ? NetworkDownloadState::Phase::Cancelled
                           : NetworkDownloadState::Phase::Failed;
    job->state.reason = outcome == DownloadOutcome::Done ? "" : reason;
  }
  downloads().finished.notify_all();
  // Logged once the state says the same, so whoever reads the line finds the page agreeing.
  if (outcome == DownloadOutcome::Done)
    obs_log(LOG_INFO, "Downloaded %s to %s", source->modelFile, destination.c_str());
  else
    obs_log(LOG_INFO, "Download of %s %s: %s", source->modelFile,
            outcome == DownloadOutcome::Cancelled ? "cancelled" : "failed", reason.c_str());
  refreshPages(outcome == DownloadOutcome::Done ? source : nullptr);
}

std::string megabytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f", static_cast<double>(bytes) / 1e6);
  return text;
}

// The progress line of `state`; empty when there is nothing to say.
std::string progressText(const NetworkDownloadState &state) {
  using Phase = NetworkDownloadState::Phase;
  switch (state.phase) {
  case Phase::Running:
    if (!state.total)
      return replace_placeholder(obs_module_text("DownloadRunningSize"), "%1",
                                 megabytes(state.received));
    return replace_placeholder(
        replace_placeholder(replace_placeholder(obs_module_text("DownloadRunning"), "%1",
                                                std::to_string(state.received * 100 / state.total)),
                            "%2", megabytes(state.received)),
        "%3", megabytes(state.total));
  case Phase::Failed:
    return replace_placeholder(obs_module_text("DownloadFailed"), "%1", state.reason);
  case Phase::Cancelled:
    return obs_module_text("DownloadCancelled");
  case Phase::Done:
  case Phase::Idle:
    break;
  }
  return "";
}

// The hub policy of this module. The module the page tests load is built from this file with
// SORRELCUT_TEST_HUB_VARIABLE defined: its hub is the loopback server whose address the test
// puts into that variable, on plain HTTP, with content hosts under "localhost". The shipped
// module has no such switch.
bool downloadPolicy(HubPolicy &policy, std::string &reason) {
#ifdef SORRELCUT_TEST_HUB_VARIABLE
  if (const char *endpoint = std::getenv(SORRELCUT_TEST_HUB_VARIABLE)) {
    policy = HubPolicy();
    policy.endpoint = endpoint;
    policy.domains = {"localhost"};
    policy.httpsOnly = false;
    return true;
  }
#endif
  return hub_policy_from_environment(policy, reason);
}

// What a page's button does, decided when the page was built and handed back by the host with
// each press: start a download of a source, or cancel the run the page showed. The page may be
// long out of date (another filter's page started or ended downloads since), so the press acts
// on what this page showed, never on the state at the time of the press. Packed into the
// button's data pointer, which needs nothing freed: a set lowest bit (the host hands a button
// with no data its source's data instead), the source's index in the table, whether it
// cancels, and the run (its low bits; runs are compared in the same bits).
struct ButtonAction {
  size_t source = 0;
  bool cancel = false;
  uintptr_t run = 0;
};

constexpr unsigned SOURCE_BITS = 8;
constexpr uintptr_t SOURCE_MASK = (uintptr_t{1} << SOURCE_BITS) - 1;
constexpr uintptr_t CANCEL_BIT = uintptr_t{1} << (SOURCE_BITS + 1);
constexpr unsigned RUN_SHIFT = SOURCE_BITS + 2;

void *packAction(const ButtonAction &action) {
  return reinterpret_cast<void *>(uintptr_t{1} | (action.source << 1) |
                                  (action.cancel ? CANCEL_BIT : 0) | (action.run << RUN_SHIFT));
}

bool unpackAction(const void *data, ButtonAction &action) {
  const auto bits = reinterpret_cast<uintptr_t>(data);
  if (!(bits & 1))
    return false;
  action = {(bits >> 1) & SOURCE_MASK, (bits & CANCEL_BIT) != 0, bits >> RUN_SHIFT};
  return true;
}

bool sameRun(uint64_t run, uintptr_t packed) {
  return (static_cast<uintptr_t>(run) << RUN_SHIFT >> RUN_SHIFT) == packed;
}

bool download_button_clicked(obs_properties_t *, obs_property_t *, void *data) {
  ButtonAction action;
  const auto count = static_cast<size_t>(hub_sources_end() - hub_sources_begin());
  if (!unpackAction(data, action) || action.source >= count)
    return false;
  const HubSource &source = hub_sources_begin()[action.source];
  if (action.cancel)
    cancel_network_download(source, action.run);
  else
    start_network_download(source); // does nothing while a download of it runs
  return true;
}

} // namespace

void add_network_download_rows(obs_properties_t *props, obs_source_t *filter) {
  rememberPage(filter);
  // Each row's visibility is decided with the network list's (show_network_download_rows).
  for (const HubSource *source = hub_sources_begin(); source != hub_sources_end(); ++source) {
    const NetworkDownloadState state = network_download_state(*source);
    const bool running = state.phase == NetworkDownloadState::Phase::Running;
    // Offered again for a file that is there but cannot be used.
    if (!running &&
        network_file_status(source->modelFile).state == NetworkFileStatus::State::Installed)
      continue;
    const std::string network = obs_module_text(source->labelKey);
    const std::string name = std::string("download_") + source->labelKey;

    std::string licence = replace_placeholder(obs_module_text("DownloadLicence"), "%1", network);
    licence = replace_placeholder(licence, "%2",
                                  std::string("<a href=\"") + source->licenceUrl + "\">" +
                                      source->licence + "</a>");
    obs_properties_add_text(props, (name + "_licence").c_str(), licence.c_str(), OBS_TEXT_INFO);

    const std::string label = replace_placeholder(
        obs_module_text(running ? "DownloadCancel" : "DownloadNetwork"), "%1", network);
    const ButtonAction action{static_cast<size_t>(source - hub_sources_begin()), running,
                              static_cast<uintptr_t>(state.run)};
    obs_properties_add_button2(props, name.c_str(), label.c_str(), download_button_clicked,
                               packAction(action));

    obs_properties_add_text(props, (name + "_progress").c_str(), progressText(state).c_str(),
                            OBS_TEXT_INFO);
  }
}

void show_network_download_rows(obs_properties_t *props, obs_data_t *settings) {
  const std::string chosen = obs_data_get_string(settings, SETTING_MODEL);
  for (const HubSource *source = hub_sources_begin(); source != hub_sources_end(); ++source) {
    const bool visible = chosen == source->modelFile;
    const std::string name = std::string("download_") + source->labelKey;
    obs_property_set_visible(obs_properties_get(props, (name + "_licence").c_str()), visible);
    obs_property_set_visible(obs_properties_get(props, name.c_str()), visible);
    obs_property_t *progress = obs_properties_get(props, (name + "_progress").c_str());
    const char *text = progress ? obs_property_description(progress) : nullptr;
    obs_property_set_visible(progress, visible && text && *text);
  }
}

bool start_network_download(const HubSource &source) {
  Downloads &d = downloads();
  std::unique_lock<std::mutex> lock(d.mutex);
  std::unique_ptr<Job> &slot = d.jobs[&source];
  if (slot && slot->state.phase == NetworkDownloadState::Phase::Running)
    return false;
  if (slot && slot->thread.joinable()) {
    // The finished thread has only its last page refresh left to do.
    std::thread finished = std::move(slot->thread);
    lock.unlock();
    finished.join();
    lock.lock();
    if (slot->state.phase == NetworkDownloadState::Phase::Running)
      return false;
  }
  if (!slot)
    slot = std::make_unique<Job>();
  Job &job = *slot;
  HubPolicy policy;
  std::string reason;
  const uint64_t lastRun = job.state.run;
  if (!downloadPolicy(policy, reason)) {
    job.state = NetworkDownloadState();
    job.state.phase = NetworkDownloadState::Phase::Failed;
    job.state.reason = reason;
    job.state.run = lastRun;
    return false;
  }
  const uint64_t run = lastRun + 1;
  job.state = NetworkDownloadState();
  job.state.phase = NetworkDownloadState::Phase::Running;
  job.state.total = source.size;
  job.state.run = run;
  job.cancel = false;
  job.shownPercent = -1;
  job.thread = std::thread(runDownload, &source, &job, std::move(policy));
  return true;
}

void cancel_network_download(const HubSource &source) {
  Downloads &d = downloads();
  std::lock_guard<std::mutex> lock(d.mutex);
  const auto found = d.jobs.find(&source);
  if (found != d.jobs.end())
    found->second->cancel = true;
}

void cancel_network_download(const HubSource &source, uint64_t run) {
  Downloads &d = downloads();
  std::lock_guard<std::mutex> lock(d.mutex);
  const auto found = d.jobs.find(&source);
  if (found != d.jobs.end() && found->second->state.phase == NetworkDownloadState::Phase::Running &&
      sameRun(found->second->state.run, run))
    found->second->cancel = true;
}

NetworkDownloadState network_download_state(const HubSource &source) {
  Downloads &d = downloads();
  std::lock_guard<std::mutex> lock(d.mutex);
  const auto found = d.jobs.find(&source);
  return found == d.jobs.end() ? NetworkDownloadState() : found->second->state;
}

bool wait_for_network_download(const HubSource &source, std::chrono::milliseconds limit) {
  Downloads &d = downloads();
  std::unique_lock<std::mutex> lock(d.mutex);
  return d.finished.wait_for(lock, limit, [&] {
    const auto found = d.jobs.find(&source);
    return found == d.jobs.end() ||
           found->second->state.phase != NetworkDownloadState::Phase::Running;
  });
}

void stop_network_downloads() {
  Downloads &d = downloads();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    for (auto &entry : d.jobs) {
      entry.second->cancel = true;
      if (entry.second->thread.joinable())
        threads.push_back(std::move(entry.second->thread));
    }
  }
  for (std::thread &thread : threads)
    thread.join();
  std::lock_guard<std::mutex> lock(d.mutex);
  d.jobs.clear();
  for (obs_weak_source_t *weak : d.pages)
    obs_weak_source_release(weak);
  d.pages.clear();
}
