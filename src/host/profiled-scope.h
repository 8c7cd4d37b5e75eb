#pragma once

// The plug-in's entries in the host's profiler (libobs util/profiler.h), which the OBS app
// records from its start and prints at its exit, and which a snapshot of the profiler reads back
// (profile_snapshot_create). The profiler tells its entries apart by the address of the name, so
// each entry is started and ended with one of these constants.

#include <util/profiler.h>

// Each network run (Session::Run), on the thread that runs it: the run's own time inside the
// host, told apart from the steps around it.
inline constexpr const char *PROFILE_NETWORK_RUN = "sorrelcut_network_run";
// Each mask the segmentation filter publishes for the render (the exchange under its output
// lock), apart from the network's runs, of which one mask may take two (the person-centred
// zoom): its calls count the masks computed and shown.
inline constexpr const char *PROFILE_MASK_PUBLISHED = "sorrelcut_mask_published";

// A profiler entry from construction to destruction, so that it ends also when what it times
// throws.
class ProfiledScope {
public:
  explicit ProfiledScope(const char *name) : name_(name) { profile_start(name_); }
  ~ProfiledScope() { profile_end(name_); }
  ProfiledScope(const ProfiledScope &) = delete;
  ProfiledScope &operator=(const ProfiledScope &) = delete;

private:
  const char *name_;
};
