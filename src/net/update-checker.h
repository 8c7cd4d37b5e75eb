#pragma once

// The once-per-load update check and the version banner at the end of both filters'
// property pages.

#include <obs-properties.h>

#include "net/github-utils.h"

// Reads the "check_for_updates" flag (true when the file is missing, which is then written)
// and, when it is set, asks for the latest release. Runs synchronously from obs_module_load
// on the host's loading thread.
void check_update();

// What check_update does with the query's answer: remembers the release's version when it
// differs from PLUGIN_VERSION, forgets it when they are equal, and keeps it on an error or a
// version that is not a version text (github_utils_is_version_text).
void update_checker_handle_release(github_utils_release_information info);

// The latest release's version when it differs from PLUGIN_VERSION, else null. Logs the value
// when there is one. The text stays valid while the library is loaded.
const char *get_latest_version();

// Appends the read-only "info" text with the plug-in's version banner, and the update line when
// a differing release is known. Each filter calls it last in its properties callback.
void add_plugin_info_banner(obs_properties_t *props);
