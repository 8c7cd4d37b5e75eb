#include "host/settings-utils.h"

#include <algorithm>
#include <cmath>

long long get_int_in_range(obs_data_t *settings, const char *key, IntRange range) {
  return std::clamp(obs_data_get_int(settings, key), range.min, range.max);
}

double get_double_in_range(obs_data_t *settings, const char *key, FloatRange range) {
  double value = obs_data_get_double(settings, key);
  if (std::isnan(value))
    value = obs_data_get_default_double(settings, key);
  if (std::isnan(value))
    value = range.min;
  return std::clamp(value, range.min, range.max);
}
