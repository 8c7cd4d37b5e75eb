#include "filter/obs-utils.h"

#include "host/color-space.h"
#include "host/frame-pool.h"
#include "host/frame-readback.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <obs-module.h>
#include <graphics/graphics.h>
#include <graphics/vec4.h>

#include "inference/ort-session-utils.h"
#include "base/plugin-support.h"

namespace {

// The size of the filter's target, or nothing when there is no frame to draw: filter off, no
// target (also while the filter is being removed from its source), size 0.
bool targetSize(filter_data *tf, uint32_t &width, uint32_t &height) {
  if (!obs_source_enabled(tf->source))
    return false;
  obs_source_t *target = obs_filter_get_target(tf->source);
  if (!target || !obs_filter_get_parent(tf->source))
    return false;
  width = obs_source_get_base_width(target);
  height = obs_source_get_base_height(target);
  return width != 0 && height != 0;
}

} // namespace

void startFilterRecord(filter_data *tf, obs_source_t *source, const char *envFailure) {
  tf->source = source;

  obs_enter_graphics();
  tf->texrender = gs_texrender_create(GS_BGRA, GS_ZS_NONE);
  tf->readback.load();
  obs_leave_graphics();

  if (ortApiAvailable()) {
    try {
      tf->env = sharedOrtEnv();
    } catch (const std::exception &e) {
      obs_log(LOG_ERROR, envFailure, e.what());
    }
  }
}

void releaseFilterGraphics(filter_data *tf) {
  gs_texrender_destroy(tf->texrender);
  tf->texrender = nullptr;
  tf->readback.release();
}

DynamicRange targetDynamicRange(filter_data *tf, const char *leftAlone) {
  DynamicRange range;
  range.high = highRangeTarget(tf->source);
  range.changed = range.high != tf->highDynamicRange;
  tf->highDynamicRange = range.high;
  if (range.changed && range.high)
    obs_log(LOG_INFO, "%s: the picture has a high dynamic range; %s",
            obs_source_get_name(tf->source), leftAlone);
  else if (range.changed)
    obs_log(LOG_INFO, "%s: the picture has a standard dynamic range again; filtered",
            obs_source_get_name(tf->source));
  return range;
}

TargetFrame drawFilterTarget(filter_data *tf, bool fullCopy) {
  TargetFrame frame;
  if (!targetSize(tf, frame.width, frame.height))
    return frame;
  // The host draws the target into its filter texture, never directly onto the output: the
  // frame is needed more than once (copy, compositing or pass-through). An 8-bit picture is
  // drawn with the host's linear sRGB drawing off, as while the filters were not sRGB-aware: the
  // texture then holds its stored values, translucent colours multiplied by their alpha in the
  // sRGB encoding, in which the filters' effects divide them again. A high-precision one is
  // drawn with it on, so that its source's linear values are encoded as they are written
  // (host/color-space.h).
  const bool linear = gs_set_linear_srgb(!eightBitTarget(tf->source));
  const bool begun = obs_source_process_filter_begin(tf->source, GS_RGBA, OBS_NO_DIRECT_RENDERING);
  gs_set_linear_srgb(linear);
  if (!begun)
    return frame;
  frame.drawn = true;
  frame.frameIndex = tf->frameCount;
  if (!fullCopy)
    return frame;

  // The host's filter texture holds the frame with its colours multiplied by their alpha; the
  // copy divides them out again, so the blur works on the colours the picture shows. Its pixels
  // replace the cleared ones, alpha included.
  gs_texrender_reset(tf->texrender);
  if (!gs_texrender_begin(tf->texrender, frame.width, frame.height))
    return frame;
  vec4 background;
  vec4_zero(&background);
  gs_clear(GS_CLEAR_COLOR, &background, 0.0f, 0);
  gs_ortho(0.0f, static_cast<float>(frame.width), 0.0f, static_cast<float>(frame.height), -100.0f,
           100.0f);
  gs_blend_state_push();
  gs_blend_function(GS_BLEND_ONE, GS_BLEND_ZERO);
  tf->readback.drawCopy(tf->source, frame.width, frame.height, frame.width, frame.height);
  gs_blend_state_pop();
  gs_texrender_end(tf->texrender);
  frame.copied = true;
  return frame;
}

bool readBackFilterTarget(filter_data *tf, const TargetFrame &frame, uint32_t copyWidth,
                          uint32_t copyHeight) {
  if (!frame.drawn)
    return false;
  gs_texture_t *fullCopy = frame.copied ? gs_texrender_get_texture(tf->texrender) : nullptr;
  // The copy staged by an earlier render is stored; this render's is staged for a later one.
  return tf->readback.collect(
      tf->source, fullCopy, frame.width, frame.height, copyWidth, copyHeight, frame.frameIndex,
      [tf](const FrameReadback::Mapped &mapped) {
        const int width = static_cast<int>(mapped.width);
        const int height = static_cast<int>(mapped.height);
        // A copy of its own: the mapping is gone once the surface is unmapped. It is made
        // outside the lock, so a tick trying the lock finds it busy only for the exchange of
        // headers. Ticks and the worker keep references to earlier frames and rely on their
        // pixels never changing: the copy goes into a buffer of the pool that nobody holds.
        cv::Mat copy = pooledFrame(width, height);
        cv::Mat(height, width, CV_8UC4, const_cast<uint8_t *>(mapped.pixels), mapped.linesize)
            .copyTo(copy);
        {
          std::lock_guard<std::mutex> lock(tf->inputBGRALock);
          std::swap(tf->inputBGRA, copy);
          tf->inputBGRAInfo = {
              cv::Size(static_cast<int>(mapped.frameWidth), static_cast<int>(mapped.frameHeight)),
              mapped.frameIndex, tf->restarts};
        }
        // `copy` now holds the previous frame; releasing it here leaves it to the pool (or to
        // whoever else still holds it).
      });
}

bool getRGBAFromStageSurface(filter_data *tf, uint32_t &width, uint32_t &height) {
  // Sizes are reported as far as they were read, also when nothing is drawn.
  if (!targetSize(tf, width, height))
    return false;
  const TargetFrame frame = drawFilterTarget(tf, true);
  return readBackFilterTarget(tf, frame, frame.width, frame.height);
}

bool newestReadBack(filter_data *tf, cv::Mat &frame, filter_data::ReadBackFrameInfo &info) {
  std::unique_lock<std::mutex> lock(tf->inputBGRALock, std::try_to_lock);
  // A frame stored before the latest restart is not taken.
  if (!lock.owns_lock() || tf->inputBGRA.empty() || tf->inputBGRAInfo.restarts != tf->restarts)
    return false;
  frame = tf->inputBGRA;
  info = tf->inputBGRAInfo;
  return true;
}

void restartReadBack(filter_data *tf) {
  ++tf->restarts;
  tf->readback.drop();
  // The frame stored for the tick stays until the next read-back replaces it (newestReadBack no
  // longer takes it): releasing it here could give its buffer back to the frame pool with no
  // hand-over to the worker in between, the one that orders the worker's last reads of it before
  // the read-back's writes into it again.
}

void networkCopySize(const filter_data *tf, uint32_t &width, uint32_t &height, uint32_t frameWidth,
                     uint32_t frameHeight) {
  const uint64_t size = tf->networkInputSize;
  width = static_cast<uint32_t>(size >> 32);
  height = static_cast<uint32_t>(size & 0xffffffffu);
  const uint32_t detail = tf->networkCopyDetail;
  if (detail <= 1)
    return;
  auto detailed = [detail](uint32_t length, uint32_t frameLength) {
    const uint32_t wanted = length * detail;
    return frameLength == 0 ? wanted : std::max(length, std::min(wanted, frameLength));
  };
  width = detailed(width, frameWidth);
  height = detailed(height, frameHeight);
}

void drawTargetUnfiltered(filter_data *tf) {
  obs_source_process_filter_end(tf->source, obs_get_base_effect(OBS_EFFECT_DEFAULT), 0, 0);
}

void passThrough(filter_data *tf) {
  if (tf->source && obs_filter_get_parent(tf->source) && obs_filter_get_target(tf->source))
    obs_source_skip_video_filter(tf->source);
}
