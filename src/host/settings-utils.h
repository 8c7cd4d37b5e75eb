#pragma once

// Stored settings read back within the ranges the property pages offer. A scene collection is
// outside input: a hand-edited or foreign file can hold any number for any key, and a thread
// count of thousands or a blur of thousands of passes would stall or abort OBS.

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
