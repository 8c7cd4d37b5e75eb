#include "host/frame-readback.h"

#include <graphics/graphics.h>
#include <graphics/vec4.h>

bool FrameReadback::mapStaged(uint64_t frameIndex, Mapped &mapped) {
  Slot &last = slots_[(next_ + SLOTS - 1) % SLOTS];
  // Staged in this very host frame (the filter is drawn more than once per frame, in another
  // view): the card may not have copied it yet, and mapping it would wait.
  if (!last.staged || last.frameIndex >= frameIndex)
    return false;
  last.staged = false;
  if (frameIndex - last.frameIndex > MAX_STAGED_AGE)
    return false;
  uint8_t *pixels = nullptr;
  uint32_t linesize = 0;
  if (!gs_stagesurface_map(last.surface, &pixels, &linesize))
    return false;
  mapped.pixels = pixels;
  mapped.linesize = linesize;
  mapped.width = gs_stagesurface_get_width(last.surface);
  mapped.height = gs_stagesurface_get_height(last.surface);
  mapped.frameWidth = last.frameWidth;
  mapped.frameHeight = last.frameHeight;
  mapped.frameIndex = last.frameIndex;
  mapped_ = &last;
  return true;
}

void FrameReadback::unmapStaged() {
  if (mapped_)
    gs_stagesurface_unmap(mapped_->surface);
  mapped_ = nullptr;
}

void FrameReadback::stage(obs_source_t *filter, gs_texture_t *fullCopy, uint32_t frameWidth,
                          uint32_t frameHeight, uint32_t copyWidth, uint32_t copyHeight,
                          uint64_t frameIndex) {
  if (copyWidth == 0 || copyHeight == 0)
    return;
  // Once per host frame: a second render of the same frame has nothing new to stage.
  const Slot &last = slots_[(next_ + SLOTS - 1) % SLOTS];
  if (last.staged && last.frameIndex == frameIndex)
    return;

  gs_texture_t *texture = nullptr;
  if (fullCopy && copyWidth == frameWidth && copyHeight == frameHeight) {
    texture = fullCopy;
  } else {
    if (!copy_)
      copy_ = gs_texrender_create(GS_BGRA, GS_ZS_NONE);
    if (!copy_)
      return;
    // The host's filter texture scaled bilinearly, colours divided by their alpha (the filter
    // texture holds them multiplied), through the host's drawing of a filter's texture; its
    // pixels replace the cleared ones, alpha included.
    gs_texrender_reset(copy_);
    if (!gs_texrender_begin(copy_, copyWidth, copyHeight))
      return;
    vec4 clear;
    vec4_zero(&clear);
    gs_clear(GS_CLEAR_COLOR, &clear, 0.0f, 0);
    gs_ortho(0.0f, static_cast<float>(copyWidth), 0.0f, static_cast<float>(copyHeight), -100.0f,
             100.0f);
    gs_blend_state_push();
    gs_blend_function(GS_BLEND_ONE, GS_BLEND_ZERO);
    drawCopy(filter, frameWidth, frameHeight, copyWidth, copyHeight);
    gs_blend_state_pop();
    gs_texrender_end(copy_);
    texture = gs_texrender_get_texture(copy_);
  }
  if (!texture)
    return;

  Slot &slot = slots_[next_];
  if (slot.surface && (gs_stagesurface_get_width(slot.surface) != copyWidth ||
                       gs_stagesurface_get_height(slot.surface) != copyHeight)) {
    gs_stagesurface_destroy(slot.surface);
    slot.surface = nullptr;
  }
  if (!slot.surface)
    slot.surface = gs_stagesurface_create(copyWidth, copyHeight, GS_BGRA);
  if (!slot.surface)
    return;
  gs_stage_texture(slot.surface, texture);
  slot.staged = true;
  slot.frameIndex = frameIndex;
  slot.frameWidth = frameWidth;
  slot.frameHeight = frameHeight;
  next_ = (next_ + 1) % SLOTS;
}

void FrameReadback::drop() {
  for (Slot &slot : slots_)
    slot.staged = false;
}

void FrameReadback::release() {
  for (Slot &slot : slots_) {
    if (slot.surface)
      gs_stagesurface_destroy(slot.surface);
    slot = Slot();
  }
  gs_texrender_destroy(copy_);
  copy_ = nullptr;
  drawing_.release();
  mapped_ = nullptr;
}

int FrameReadback::surfaceCount() const {
  int count = 0;
  for (const Slot &slot : slots_)
    count += slot.surface ? 1 : 0;
  return count;
}
