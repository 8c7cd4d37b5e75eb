#pragma once

#include <cstdint>

#include "FilterData.h"

// Renders the filter's target into tf->texrender and stores a copy of its pixels in
// tf->inputBGRA (under inputBGRALock). On the graphics thread with the graphics context
// entered. `width` and `height` receive the target's size as far as it was read. Returns
// false, with inputBGRA unchanged, when no frame was stored.
bool getRGBAFromStageSurface(filter_data *tf, uint32_t &width, uint32_t &height);
