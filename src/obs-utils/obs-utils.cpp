#include "obs-utils/obs-utils.h"

#include <mutex>
#include <utility>

#include <obs-module.h>
#include <graphics/graphics.h>
#include <graphics/vec4.h>

bool getRGBAFromStageSurface(filter_data *tf, uint32_t &width, uint32_t &height) {
  if (!obs_source_enabled(tf->source))
    return false;
  obs_source_t *target = obs_filter_get_target(tf->source);
  if (!target)
    return false;
  width = obs_source_get_base_width(target);
  height = obs_source_get_base_height(target);
  if (width == 0 || height == 0)
    return false;

  gs_texrender_reset(tf->texrender);
  if (!gs_texrender_begin(tf->texrender, width, height))
    return false;
  vec4 background;
  vec4_zero(&background);
  gs_clear(GS_CLEAR_COLOR, &background, 0.0f, 0);
  gs_ortho(0.0f, static_cast<float>(width), 0.0f, static_cast<float>(height), -100.0f, 100.0f);
  // The target's pixels replace the cleared ones, alpha included.
  gs_blend_state_push();
  gs_blend_function(GS_BLEND_ONE, GS_BLEND_ZERO);
  obs_source_video_render(target);
  gs_blend_state_pop();
  gs_texrender_end(tf->texrender);

  if (tf->stagesurface && (gs_stagesurface_get_width(tf->stagesurface) != width ||
                           gs_stagesurface_get_height(tf->stagesurface) != height)) {
    gs_stagesurface_destroy(tf->stagesurface);
    tf->stagesurface = nullptr;
  }
  if (!tf->stagesurface)
    tf->stagesurface = gs_stagesurface_create(width, height, GS_BGRA);
  gs_stage_texture(tf->stagesurface, gs_texrender_get_texture(tf->texrender));

  uint8_t *pixels = nullptr;
  uint32_t linesize = 0;
  if (!gs_stagesurface_map(tf->stagesurface, &pixels, &linesize))
    return false;
  // A copy of its own: the mapping is gone once the surface is unmapped. It is made before the
  // lock is taken, and the previous frame is freed after it is released, so a tick trying the
  // lock finds it busy only for the swap. Always a new matrix: ticks keep references to earlier
  // frames and rely on their pixels never changing.
  cv::Mat frame =
      cv::Mat(static_cast<int>(height), static_cast<int>(width), CV_8UC4, pixels, linesize).clone();
  {
    std::lock_guard<std::mutex> lock(tf->inputBGRALock);
    std::swap(tf->inputBGRA, frame);
  }
  gs_stagesurface_unmap(tf->stagesurface);
  return true;
}
