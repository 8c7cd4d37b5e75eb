#pragma once

// The background blur of the segmentation filter: n Kawase passes, made at a cost that does not
// grow with n. The passes of pass i sampling (i + 0.5) pixels away diagonally, all at the frame's
// size, cost n full-frame draws; here the first passes run on a half-size copy of the frame, the
// later ones (whose samples lie several pixels apart anyway) on a quarter-size copy, and the
// result is brought back to the frame's size once. Every pass is given the spread (variance) of
// the full-size passes it stands for, less what the reductions and the enlargement add
// themselves, so the blur has the strength of the n full-size passes. On the quarter-size copy
// one pass stands for several once the blur so far is wide enough that its samples, further
// apart, leave no pattern (its spread at most twice the spread so far): each draw waits for the
// one before, so fewer draws cost less. One or two passes, which cost no more than the copies,
// run at the frame's size as they always did.

#include <obs.h>

#include <vector>

#include "host/effects.h"

// One pass of a blur plan: on which copy it runs (0: the frame's size, 1: half, 2: quarter),
// how far its four diagonal samples lie from the pixel, in texels of that copy, and which of the
// n passes it stands for: `count` of them from `index` on (the focal blur gives a pixel a share
// of the passes by their index).
struct BlurPass {
  int level;
  float offset;
  int index;
  int count = 1;
};

struct BlurPlan {
  int deepestLevel = 0; // the smallest copy the plan uses
  std::vector<BlurPass> passes;
};

// The plan for `passes` Kawase passes (none for 0 or fewer). `focal` selects the focal blur's
// way back to the frame's size (through the half-size copy), which spreads a little more.
BlurPlan planBackgroundBlur(int passes, bool focal);

// Spread per axis (variance, in squared texels) of one pass whose four bilinear samples lie
// `offset` texels away diagonally from a texel's centre, and the offset that gives a spread.
double kawasePassVariance(double offset);
double kawaseOffsetForVariance(double variance);

struct BackgroundBlurParams {
  int passes = 0;
  bool focal = false;
  float focusPoint = 0.1f;
  float focusDepth = 0.0f;
};

// The render targets of one filter's blur, kept from frame to frame (they follow the frame's
// size). Used on the graphics thread with the graphics context entered; release() must be
// called there before the object goes.
class BackgroundBlur {
public:
  BackgroundBlur() = default;
  BackgroundBlur(const BackgroundBlur &) = delete;
  BackgroundBlur &operator=(const BackgroundBlur &) = delete;

  // Blurs `picture` (width x height) with `effect`, sampling
  // only the background of `mask`. Returns the blurred picture, a texture of this object valid
  // until the next call, at the frame's size or at a reduced one (the compositing samples it
  // bilinearly, the focal blur by each pixel's share of the first pass); null when a render
  // target fails.
  gs_texture_t *blur(const KawaseBlurEffect &effect, gs_texture_t *picture, gs_texture_t *mask,
                     uint32_t width, uint32_t height, const BackgroundBlurParams &params);
  void release();

private:
  // [0]: the result at the frame's size; [1], [2]: two targets per copy, drawn in turn.
  gs_texrender_t *result_ = nullptr;
  gs_texrender_t *targets_[3][2] = {};
};
