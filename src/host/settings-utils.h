#pragma once

// Stored settings read back within the ranges the property pages offer. A scene collection is
// outside input: a hand-edited or foreign file can hold any number for any key, and a thread
// count of thousands or a blur of thousands of passes would stall or abort OBS.

#include <string>
#include <vector>

#include <obs-data.h>

struct IntRange {
  long long min;
  long long max;
};

struct FloatRange {
  double min;
  double max;
};

// The stored integer, clamped into `range`.
long long get_int_in_range(obs_data_t *settings, const char *key, IntRange range);

// The stored number, clamped into `range`; a value that is not a number counts as the key's
// default (itself clamped).
double get_double_in_range(obs_data_t *settings, const char *key, FloatRange range);

// A setting as the log names it and its value as the log writes it; `inTable` for the rows of a
// filter's option table.
struct SettingText {
  const char *label;
  std::string value;
  bool inTable;
};

// Values as the log writes them: "true" or "false"; a number as "%f" does (0.500000).
std::string setting_bool_text(bool value);
std::string setting_number_text(double value);
// Outside text (a stored network's file, a device): as it is when it is printable ASCII of at
// most 256 bytes, else quoted and escaped (text-utils.h), so it can never break a log line.
std::string setting_string_text(const std::string &value);

// What changed from `before` to `after` (the same settings in the same order), as
// "Threshold 0.500000 -> 0.700000, Blur Background 0 -> 5"; empty when nothing did.
std::string changed_settings_text(const std::vector<SettingText> &before,
                                  const std::vector<SettingText> &after);
