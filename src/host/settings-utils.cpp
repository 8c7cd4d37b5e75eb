/*
 * Clamps stored numbers into a range and renders settings as log text, from which a summary of
 * changes is built.
 */
#include "host/settings-utils.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/text-utils.h"

long long get_int_in_range(obs_data_t *settings, const char *key, IntRange range) {
  return std::clamp(obs_data_get_int(settings, key), range.min, range.max);
}

double get_double_in_range(obs_data_t *settings, const char *key, FloatRange range) {
  double value = obs_data_get_double(settings, key);
  // std::clamp would pass NaN through, since its comparisons are all false; range.min steps in
  // when the default is NaN too.
  if (std::isnan(value))
    value = obs_data_get_default_double(settings, key);
  if (std::isnan(value))
    value = range.min;
  return std::clamp(value, range.min, range.max);
}

std::string setting_bool_text(bool value) {
  return value ? "true" : "false";
}

std::string setting_number_text(double value) {
  char text[64];
  // A huge value such as 1e300 is cut to 63 characters.
  std::snprintf(text, sizeof(text), "%f", value);
  return text;
}

std::string setting_string_text(const std::string &value) {
  constexpr size_t MAX_BYTES = 256;
  const bool plain =
      value.size() <= MAX_BYTES && std::all_of(value.begin(), value.end(), [](char c) {
        // Bytes from 0x80 up fail whether char is signed or not.
        return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
      });
  return plain ? value : quoted_excerpt(value, MAX_BYTES);
}

std::string changed_settings_text(const std::vector<SettingText> &before,
                                  const std::vector<SettingText> &after) {
  std::string text;
  // Pairs by position up to the shorter list; as texts are compared, 0.5 and 0.5000001 count as
  // equal.
  for (size_t i = 0; i < before.size() && i < after.size(); ++i) {
    if (before[i].value == after[i].value)
      continue;
    if (!text.empty())
      text += ", ";
    text += std::string(after[i].label) + " " + before[i].value + " -> " + after[i].value;
  }
  return text;
}
