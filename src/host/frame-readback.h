#pragma once

// The read-back of a filter's target into memory without waiting for the graphics card.
//
// Each render draws a copy of the target's frame at the size the computation asks for (the
// graphics card scales it, bilinear, its colours divided by their alpha) and stages that copy
// into one of a ring of stage surfaces; it then maps the surface staged by an earlier render,
// whose copy the card has long finished, as the host's own output does with its copy surfaces.
// Mapping a surface in the render that staged it would make the render wait until the card has
// drawn everything before it. The frame read in a render is therefore the one staged in the
// render before: one host frame old when it reaches memory.
//
// Everything here runs on the graphics thread with the graphics context entered; the surfaces
// and the copy's render target are made once per size and reused.

#include <array>
#include <cstdint>

#include <obs-module.h>

#include "host/color-space.h"

class FrameReadback {
public:
  // A frame staged by an earlier render, mapped for the duration of the store callback.
  struct Mapped {
    const uint8_t *pixels = nullptr; // BGRA rows, `linesize` bytes apart
    uint32_t linesize = 0;
    uint32_t width = 0, height = 0;           // of the copy
    uint32_t frameWidth = 0, frameHeight = 0; // of the target's frame it was drawn from
    uint64_t frameIndex = 0;                  // the host frame of the render that staged it
  };

  // A staged copy older than this many host frames (the filter was not drawn in between: its
  // source was hidden, say) is dropped rather than read: it would stand for a picture long gone.
  // Host frames are counted by the filter's ticks, one per pass of the host's graphics loop, so
  // a host that lags behind its frame rate (and outputs some frames twice) drops nothing.
  static constexpr uint64_t MAX_STAGED_AGE = 2;

  FrameReadback() = default;
  FrameReadback(const FrameReadback &) = delete;
  FrameReadback &operator=(const FrameReadback &) = delete;

  // For a render whose filter drawing (obs_source_process_filter_begin) has drawn the target's
  // frame of frameWidth x frameHeight into the host's filter texture. Maps the copy staged by
  // an earlier render, if any is young enough, and calls `store(mapped)` with it; then draws
  // this frame's copy at copyWidth x copyHeight and stages it. `fullCopy`, when not null, is a
  // texture of the whole frame with its colours divided by alpha already (the filter's own
  // copy): a copy at the frame's size is staged from it instead of drawn again. Returns whether
  // `store` was called.
  template <typename Store>
  bool collect(obs_source_t *filter, gs_texture_t *fullCopy, uint32_t frameWidth,
               uint32_t frameHeight, uint32_t copyWidth, uint32_t copyHeight, uint64_t frameIndex,
               Store &&store) {
    Mapped mapped;
    const bool have = mapStaged(frameIndex, mapped);
    if (have) {
      store(static_cast<const Mapped &>(mapped));
      unmapStaged();
    }
    stage(filter, fullCopy, frameWidth, frameHeight, copyWidth, copyHeight, frameIndex);
    return have;
  }

  // Draws the target's frame of frameWidth x frameHeight from the host's filter texture at
  // width x height into the current render target, colours divided by alpha (FrameCopyDrawing):
  // the copies staged here, and the filter's own copy of the whole frame.
  void drawCopy(obs_source_t *filter, uint32_t frameWidth, uint32_t frameHeight, uint32_t width,
                uint32_t height) {
    drawing_.draw(filter, frameWidth, frameHeight, width, height);
  }

  // Compiles the copy's effect; once, with the graphics context entered (the filter's create).
  void load() { drawing_.load(); }

  // Forgets what is staged (the next render maps nothing); keeps the surfaces.
  void drop();

  // Destroys the surfaces, the copy's render target and the copy's effect; with the graphics
  // context entered.
  void release();

  // Stage surfaces currently held. Nothing in the plug-in needs the count; the read-back's
  // tests read it to see the ring's two surfaces made once, since the host keeps no count of a
  // filter's stage surfaces that they could read instead.
  int surfaceCount() const;

private:
  struct Slot {
    gs_stagesurf_t *surface = nullptr;
    bool staged = false;
    uint64_t frameIndex = 0;
    uint32_t frameWidth = 0, frameHeight = 0;
  };
  static constexpr size_t SLOTS = 2;

  bool mapStaged(uint64_t frameIndex, Mapped &mapped);
  void unmapStaged();
  void stage(obs_source_t *filter, gs_texture_t *fullCopy, uint32_t frameWidth,
             uint32_t frameHeight, uint32_t copyWidth, uint32_t copyHeight, uint64_t frameIndex);

  std::array<Slot, SLOTS> slots_;
  size_t next_ = 0;                // the slot staged next; the one before it was staged last
  Slot *mapped_ = nullptr;         // while store runs
  gs_texrender_t *copy_ = nullptr; // the reduced copy, BGRA
  FrameCopyDrawing drawing_;
};
