#pragma once

// How both filters draw their target (the source, or the filter below them in the chain) and
// read its picture back into memory. Every function here runs on the graphics thread, inside
// the filter's render, with the graphics context entered.
//
// A render draws its target exactly once: drawFilterTarget has the host draw it into the
// host's own filter texture, from which the read-back copy, the compositing and the
// unfiltered picture are all taken. A filter that drew the target again to pass it through
// would double the renders of everything below it with every filter stacked on the source.

#include <cstdint>

#include "inference/FilterData.h"

// What every filter record starts with, for create: its own source, the texture renderer of the
// whole frame (BGRA, no depth buffer) and the runtime environment the instances share. Without
// an environment (no runtime, or it cannot be made: logged as `envFailure` with the reason for
// "%s") every session creation fails, and the filter passes the picture through.
void startFilterRecord(filter_data *tf, obs_source_t *source, const char *envFailure);

// Releases the texture renderer and the read-back's surfaces, for destroy; with the graphics
// context entered.
void releaseFilterGraphics(filter_data *tf);

// What the top of a filter's render finds about its target's picture.
struct DynamicRange {
  bool high = false;    // of a high dynamic range: the render leaves the picture alone
  bool changed = false; // it was not so in the filter's previous render, or the other way round
};

// Looks at the target's colour space for this render and logs one line whenever the range
// changes, none per frame: the filter's name and `leftAlone`, what the filter does with a picture
// of a high dynamic range, or that it filters the picture again. Graphics thread.
DynamicRange targetDynamicRange(filter_data *tf, const char *leftAlone);

// The target's frame of one render, as drawFilterTarget left it.
struct TargetFrame {
  // The host drew the target for this render: from here on the render draws it with
  // drawTargetUnfiltered or the host's filter drawing, never with passThrough.
  bool drawn = false;
  // tf->texrender holds the frame, width x height, colours divided by alpha (only when asked).
  bool copied = false;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t frameIndex = 0; // tf->frameCount of this render
};

// Has the host draw the filter's target for this render, through its filter drawing (which
// gives every kind of source the effect it needs: a source drawn with the default effect, a
// custom-drawn one, an asynchronous one, a filter below), and, with `fullCopy`, copies the
// result into tf->texrender (for the background blur, which needs the whole picture on the
// card). Nothing is drawn while the filter is off, without a target, at size 0, or when the
// host refuses; the render then passes through with passThrough.
TargetFrame drawFilterTarget(filter_data *tf, bool fullCopy);

// The read-back of this render (frame-readback.h): stages a copy of the frame at copyWidth x
// copyHeight (0 x 0: none, nothing needs one) and stores the copy staged by an earlier render
// in tf->inputBGRA, with its frame's size and index, under inputBGRALock. Returns whether a
// frame was stored; inputBGRA is unchanged otherwise.
bool readBackFilterTarget(filter_data *tf, const TargetFrame &frame, uint32_t copyWidth,
                          uint32_t copyHeight);

// drawFilterTarget and readBackFilterTarget of a copy at the frame's size, in one: true when a
// frame (staged by an earlier render) was stored in inputBGRA, false (inputBGRA unchanged)
// otherwise. Whatever the name says, the stored frame is 8-bit BGRA (blue first), the order of
// the card's stage surface. `width` and `height` receive the target's size as far as it was read.
bool getRGBAFromStageSurface(filter_data *tf, uint32_t &width, uint32_t &height);

// The newest frame read back and what it shows, as a reference to its pixels (no copy): false,
// with both left as they are, when there is none or the read-back holds inputBGRALock (the
// graphics thread never waits for it). The read-back never writes into a frame someone else
// holds, so the reference keeps the frame's pixels as they are.
bool newestReadBack(filter_data *tf, cv::Mat &frame, filter_data::ReadBackFrameInfo &info);

// The filter stopped showing a current picture (filter-lifecycle.h's stopShowing, which also
// drops the filter's result): raises the count of restarts and forgets every frame read back so
// far (those staged on the card are dropped, the one stored for the tick is no longer taken), so
// that the first result after the filter starts again is of a frame drawn from then on. Graphics
// thread.
void restartReadBack(filter_data *tf);

// The size of the copy a network's computation needs: the network's input size, which the last
// session creation published (0 x 0 while there is no session), times the detail its adapter
// asks for (Model::zoomDetail). With the frame's size given, that detail goes at most to the
// frame's own size.
void networkCopySize(const filter_data *tf, uint32_t &width, uint32_t &height,
                     uint32_t frameWidth = 0, uint32_t frameHeight = 0);

// Draws the target's frame of this render unfiltered; only after drawFilterTarget drew it.
void drawTargetUnfiltered(filter_data *tf);

// The host draws the filter's target unfiltered; for a render in which drawFilterTarget drew
// nothing. A filter that is being removed from its source (on another thread, during this
// render) has no parent and no target any more: there is nothing to draw then, and the
// host's skip would dereference the missing parent.
void passThrough(filter_data *tf);
