#pragma once

// The colour spaces both filters draw in, as the host's own filters declare theirs.
//
// The networks were trained on 8-bit sRGB photographs, values 0 to 1 encoded with the sRGB
// curve, and the compositing and the blend work on such values too (the refinement of the mask
// computes the processor's luminance of 8-bit pixels). A picture of a standard dynamic range
// fits that whatever the precision it comes in: a source in the high-precision sRGB space
// (GS_CS_SRGB_16F, a 10-bit camera on a 16-bit canvas, say) has the same colours in the same
// range, and the filter draws it into its 8-bit sRGB target as before and works on it there.
// A picture of a high dynamic range (GS_CS_709_EXTENDED, GS_CS_709_SCRGB: linear values far
// above 1, an HDR video or an HDR canvas's own sources) does not: squeezed into 0..1 for the
// network, its highlights clip or its colours shift by whatever tone mapping is chosen, the
// network judges a picture it has never seen the like of, and an 8-bit result drawn back over
// the canvas loses the range the user asked for. The filters leave such a picture alone: the
// enhancement filter passes it through unchanged, in its own space, as the host's Sharpness and
// Color Key filters pass theirs; the segmentation filter draws it as all background, as it does
// whenever it has no mask, so that a room it was asked to hide never goes on air. On an HDR
// canvas such a picture is also every scene and group, which the host reports in the canvas's
// extended space.
//
// Both filters are sRGB-aware (OBS_SOURCE_SRGB): the host draws their output in linear light,
// decoding the filter texture as it is sampled and encoding what the effect returns as it is
// written, so that an 8-bit result lands correctly on a 16-bit or HDR canvas as well. Their
// effects therefore take the picture in linear values and return linear values, and convert to
// and from the sRGB encoding around their own arithmetic, which stays what it was on encoded
// values (data/effects). The copies of the frame (for the network, for the blur) are drawn the
// same way by FrameCopyDrawing, so that their pixels and their bilinear reduction are those of
// the encoded values, as the processor's resize computes them.

#include <cstddef>
#include <cstdint>

#include <obs-module.h>

// For a descriptor's video_get_color_space: the space `filter` draws in. GS_CS_SRGB while its
// target's picture is of a standard dynamic range (the filter works on it in 8-bit sRGB, and the
// host converts that to whatever space its caller prefers); the target's own space while the
// filter leaves a picture of a high dynamic range alone. The caller's preferred spaces change
// neither answer.
enum gs_color_space filterColorSpace(obs_source_t *filter);

// Whether the filter's target draws an 8-bit sRGB picture (GS_CS_SRGB), whose pixels hold encoded
// values, rather than a high-precision one (GS_CS_SRGB_16F, a 10-bit camera's frames, say), whose
// source holds linear values. Graphics thread.
bool eightBitTarget(obs_source_t *filter);

// Whether the filter's target draws a picture of a high dynamic range (GS_CS_709_EXTENDED,
// GS_CS_709_SCRGB), which the filters leave alone. False without a target. Graphics thread.
bool highRangeTarget(obs_source_t *filter);

// Draws copies of a filter's target frame from the host's filter texture into the current render
// target, its colours divided by their alpha: for an sRGB-aware filter with an effect of its own
// that reads the texture's encoded values (bilinear between them, with half-pixel centres and
// the edges repeated, as the card samples), else with the host's own "DrawAlphaDivide". The
// effect is made once by load (the filter's create); everything here runs with the graphics
// context entered.
class FrameCopyDrawing {
public:
  FrameCopyDrawing() = default;
  FrameCopyDrawing(const FrameCopyDrawing &) = delete;
  FrameCopyDrawing &operator=(const FrameCopyDrawing &) = delete;

  // Compiles the effect and takes the handle of its parameter; once, before the first draw.
  void load();
  // The frame of frameWidth x frameHeight (drawn by obs_source_process_filter_begin) at
  // width x height, through obs_source_process_filter_tech_end; blending is the caller's.
  void draw(obs_source_t *filter, uint32_t frameWidth, uint32_t frameHeight, uint32_t width,
            uint32_t height);
  // Destroys the effect.
  void release();

private:
  gs_effect_t *effect_ = nullptr; // null: it did not compile, the host's own technique is used
  gs_eparam_t *imageSize_ = nullptr;
};
