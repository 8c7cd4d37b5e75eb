#pragma once

// The edge refinement of the segmentation mask on the graphics card. For a binary mask whose
// edges are refined, the worker fits the guided filter's coefficients at the mask's size
// against the small copy of the frame it was given (GuidedUpsampler::fit, guided-filter.h) and
// publishes them with the mask; the compositing effect ("effects/mask_alpha_filter.effect")
// applies them per pixel to the luminance of the frame it draws and binarises the result, in
// the same pass. Only where the refined mask is needed at the frame's size before the
// compositing (the background blur samples the background alone; the feathering dilates and
// box-filters the refined mask) is it drawn into targets of the frame's size first, here.
//
// The processor then never touches the frame's own pixels or a mask of the frame's size.
// Graphics thread only, with the graphics context entered; the targets are made once and
// follow the frame's size.

#include <cstdint>

#include <obs-module.h>

#include <opencv2/core.hpp>

#include "host/effects.h"

// What the compositing needs of a mask whose edges it refines, published with the mask.
struct CardRefinement {
  cv::Mat coefficients;  // a and b at the mask's size (CV_32FC2); empty: no refinement
  bool binary = false;   // binarised after the refinement (the silhouette is smoothed)
  int featherKernel = 0; // the feathering's box kernel (featherKernelSize), 0 for none
};

// The refinement's parameters of the compositing effect for a frame of width x height, with
// the coefficients' texture (GS_RG32F, at the mask's size); null `coefficients` sets the
// effect to take its mask from "alphamask" instead.
void setRefinementParams(const CompositingEffect &effect, gs_texture_t *coefficients, bool binary,
                         uint32_t width, uint32_t height);

class MaskRefinement {
public:
  MaskRefinement() = default;
  MaskRefinement(const MaskRefinement &) = delete;
  MaskRefinement &operator=(const MaskRefinement &) = delete;

  // Draws the refined mask of `frame` (the frame's picture, width x height, colours divided by
  // alpha) with `coefficients` (as for setRefinementParams) through `effect`, feathered with a
  // box kernel of `featherKernel` pixels when it is above 0, at the frame's size. Returns the
  // one-channel texture that holds it (255 = background), valid until the next draw, or null
  // when a target cannot be drawn. Every parameter of `effect` is cleared afterwards (the end
  // of each technique clears them).
  gs_texture_t *draw(const CompositingEffect &effect, gs_texture_t *frame,
                     gs_texture_t *coefficients, bool binary, uint32_t width, uint32_t height,
                     int featherKernel);

  void release();

private:
  gs_texrender_t *levels_[2] = {}; // one channel, 8 bits: the refined mask, a step of the feather
  gs_texrender_t *sums_ = nullptr; // 32-bit float: the sums of the feathering's rows
};
