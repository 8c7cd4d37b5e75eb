#pragma once

#include <util/bmem.h>

// Owns a text the host handed out (paths from obs_find_module_file, obs_module_get_config_path)
// and frees it with bfree when it goes out of scope. Null when the host had none.
struct HostText {
  char *text;
  explicit HostText(char *t) : text(t) {}
  ~HostText() { bfree(text); }
  HostText(const HostText &) = delete;
  HostText &operator=(const HostText &) = delete;
};
