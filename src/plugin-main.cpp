// The plug-in as the host sees it: the module entry points, the locale lookup and the
// registration of the filters at load.

#include "plugin-main.h"

#include <obs-module.h>

#include "background-filter.h"
#include "enhance-filter.h"
#include "network-download/network-download.h"
#include "plugin-support.h"
#include "update-checker/update-checker.h"

namespace {
obs_module_t *obs_module_pointer = nullptr;
constexpr const char *DEFAULT_LOCALE = "en-US";
} // namespace

extern "C" {

lookup_t *obs_module_lookup = nullptr;

MODULE_EXPORT void obs_module_set_pointer(obs_module_t *module) {
  obs_module_pointer = module;
}

obs_module_t *obs_current_module(void) {
  return obs_module_pointer;
}

// The API version of the libobs headers this plug-in is compiled against.
MODULE_EXPORT uint32_t obs_module_ver(void) {
  return LIBOBS_API_VER;
}

const char *obs_module_text(const char *key) {
  const char *text = key;
  text_lookup_getstr(obs_module_lookup, key, &text);
  return text;
}

MODULE_EXPORT bool obs_module_get_string(const char *key, const char **out) {
  return text_lookup_getstr(obs_module_lookup, key, out);
}

MODULE_EXPORT void obs_module_set_locale(const char *locale) {
  if (obs_module_lookup)
    text_lookup_destroy(obs_module_lookup);
  // The host merges the requested locale's texts over those of the default locale.
  obs_module_lookup = obs_module_load_locale(obs_current_module(), DEFAULT_LOCALE, locale);
}

MODULE_EXPORT void obs_module_free_locale(void) {
  text_lookup_destroy(obs_module_lookup);
  obs_module_lookup = nullptr;
}

MODULE_EXPORT const char *obs_module_description(void) {
  return obs_module_text("PortraitBackgroundFilterPlugin");
}

MODULE_EXPORT bool obs_module_load(void) {
  obs_register_source_s(&sorrelcut_filter_info, sizeof(struct obs_source_info));
  obs_register_source_s(&enhance_filter_info, sizeof(struct obs_source_info));
  obs_log(LOG_INFO, "Plugin loaded successfully (version %s)", PLUGIN_VERSION);
  check_update();
  return true;
}

MODULE_EXPORT void obs_module_unload(void) {
  stop_network_downloads();
  obs_log(LOG_INFO, "plugin unloaded");
}

} // extern "C"
