// The plug-in as the host sees it: the module entry points, the locale lookup and the
// registration of the filters at load.

#include <obs-module.h>

#include "segmentation/background-filter.h"
#include "enhancement/enhance-filter.h"
#include "net/network-download.h"
#include "base/plugin-support.h"
#include "net/update-checker.h"

extern "C" {

// The module handle (obs_module_set_pointer, obs_current_module), the API version of the libobs
// headers this plug-in is compiled against (obs_module_ver), and the locale lookup
// (obs_module_text, obs_module_get_string, obs_module_set_locale, obs_module_free_locale): the
// host merges the requested locale's texts over those of the default locale, and a key without
// a text is its own text.
OBS_DECLARE_MODULE()
OBS_MODULE_USE_DEFAULT_LOCALE("obs-sorrelcut", "en-US")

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
