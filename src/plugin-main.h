#pragma once

// Services of the module entry unit for the rest of the plug-in (not exported).

#include <obs-module.h>

#ifdef __cplusplus
extern "C" {
#endif

// The module handle the host handed over; needed to find data files and config paths.
obs_module_t *obs_current_module(void);

// Locale text of `key`, or the key itself when the locale has no text for it.
const char *obs_module_text(const char *key);

#ifdef __cplusplus
}
#endif
