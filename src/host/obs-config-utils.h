#pragma once

// The plug-in's own boolean flags, kept in "config.ini" (section "config") in the host's
// per-module configuration folder. Every call opens and closes the file; nothing is cached.
// Called on the host's loading thread only.

#include <util/config-file.h>

enum {
  OBS_SORRELCUT_CONFIG_SUCCESS = 0,
  OBS_SORRELCUT_CONFIG_FAIL = 1,
};

// Makes sure the module's configuration folder exists. Never throws; file-system errors are
// logged and left for the following open to report.
void create_config_folder();

// Opens the existing "config.ini" for reading; on success the caller closes `*config` with
// config_close. Only a regular file (also through symbolic links) is opened: anything else in
// its place (a directory, a named pipe, a device) is logged and counts as a failed open, and so
// does a file larger than 1 MiB. The handle holds the file's contents, not its path: it cannot
// be saved.
int getConfig(config_t **config);

// Reads flag `name`. When the file cannot be opened, `*returnValue` is `defaultValue` and the
// result is OBS_SORRELCUT_CONFIG_FAIL; a file that does not exist yet (the first start) is not
// logged. A key absent from an existing file reads as false.
int getFlagFromConfig(const char *name, bool *returnValue, bool defaultValue);

// Writes flag `name` and saves the file, creating it when it does not exist. The new contents
// replace the file in one rename. Refused (logged, OBS_SORRELCUT_CONFIG_FAIL, nothing written)
// when something other than a regular file stands in its place.
int setFlagInConfig(const char *name, const bool value);
