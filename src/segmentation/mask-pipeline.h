#pragma once

// The steps that turn a segmentation network's output into the background mask the render
// composites with. Plain functions over cv::Mat, no host calls: the filter's worker runs them,
// and they are tested on their own.
//
// Masks are 8-bit, one channel, 255 = background, 0 = person. The network output they start
// from is 8-bit, one channel, the network's person confidence scaled to 0..255, at the
// network's output size.

#include <cstdint>
#include <memory>

#include <opencv2/core.hpp>

#include "segmentation/guided-filter.h"

// The settings the clean-up steps read, one snapshot per computed mask.
struct MaskSettings {
  bool enableThreshold = true;      // binary mask with post-processing, else soft mask
  float threshold = 0.5f;           // 0..1 of full scale
  float temporalSmoothFactor = 0.f; // weight of the new mask, 0..1 (exclusive bounds)
  float contourFilter = 0.05f;      // smallest kept region, fraction of the mask's pixels
  float smoothContour = 0.5f;       // silhouette smoothing strength, 0..1
  float feather = 0.f;              // edge feathering strength, 0..1
  bool refineEdges = false;         // guided upsampling to the frame instead of the bilinear one
  // Whether two snapshots make the same mask of the same network output.
  bool operator==(const MaskSettings &other) const {
    return enableThreshold == other.enableThreshold && threshold == other.threshold &&
           temporalSmoothFactor == other.temporalSmoothFactor &&
           contourFilter == other.contourFilter && smoothContour == other.smoothContour &&
           feather == other.feather && refineEdges == other.refineEdges;
  }
  bool operator!=(const MaskSettings &other) const { return !(*this == other); }
};

// Frame similarity: true when both frames have the same size and their PSNR (peak 255, over all
// channels, the value of cv::PSNR) is above `thresholdDb`, so the newer one can be skipped.
// False for empty frames.
bool isSimilarFrame(const cv::Mat &lastFrame, const cv::Mat &frame, float thresholdDb);

// Every n-th frame: the counter after this tick, (count + 1) modulo n, with n below 1 taken as
// 1. A new mask is computed when it is 0.
int nextMaskFrameCount(int count, int everyXFrames);

// 255 x threshold in single precision, truncated; the threshold is clamped to 0..1 first (NaN
// counts as 0), so 0.5 gives 127 and 1.0 gives 255.
uint8_t thresholdValue(float threshold);

// Threshold mode: 255 (background) where the confidence is below thresholdValue(threshold).
cv::Mat thresholdMask(const cv::Mat &networkOutput, float threshold);

// Soft mode: 255 minus the confidence.
cv::Mat softMask(const cv::Mat &networkOutput);

// Weight of the new mask in the temporal blend: the factor, in threshold mode at least the
// threshold, at most 1.
float temporalWeight(const MaskSettings &settings);

// Blends `mask` with the previous computation, weight temporalWeight() for the new one, when
// the factor lies strictly between 0 and 1 and `lastMask` has the mask's size. Returns whether
// it blended.
bool temporalBlend(cv::Mat &mask, const cv::Mat &lastMask, const MaskSettings &settings);

// Removes the specks of the mask: regions of background (pixels above 128) and of person (the
// others), each a set of pixels connected through their 8 neighbours, of at most
// `contourFilter` x the mask's pixel count pixels. A removed region takes the other kind, so a
// small hole is filled and a small island vanishes; larger regions stay as they are, wherever they
// lie (a person who touches no edge of the picture, a background seen between arms). Background
// specks go first, then person specks of what is left. The result is binary: 255 background, 0
// person. Does nothing unless 0 < contourFilter < 1. What lies inside `zoomed` (an area the
// network also saw zoomed in, person-zoom.h) is judged by the share of that area it covers:
// its pixels count as many times as the area goes into the mask.
void contourFilter(cv::Mat &mask, float contourFilter, const cv::Rect &zoomed = cv::Rect());

// Kernel sizes of smoothing and feathering (odd): int(s x 11 + 3) and int(f x 40), plus 1
// when even; strengths clamped to 0..1. Smoothing 0.5 gives 9, feathering 0.5 gives 21.
int smoothKernelSize(float smoothContour);
int featherKernelSize(float feather);

// Stack blur of the silhouette, when smoothContour > 0.
void smoothMask(cv::Mat &mask, float smoothContour);

// Bilinear resize to the frame's size into `frameMask` (its storage is reused when it has the
// size already).
void resizeMask(const cv::Mat &mask, cv::Size frameSize, cv::Mat &frameMask);

// Widens the background by dilation (kernel size / 3 iterations of a 3 x 3 element), then a
// box filter of the kernel size softens the edge. Does nothing unless feather > 0. `dilated`
// holds the intermediate picture (its storage is reused when it has the size already).
void featherMask(cv::Mat &mask, float feather, cv::Mat &dilated);

// Resize to the frame's size and binarisation (255 where above 128) in one pass, into
// `frameMask`: the same bytes as resizeMask followed by the binarisation of cleanMask with
// smoothing on. `plan` (may be null) keeps the sampling tables of the last pair of sizes and what
// the last two matrices written through it hold, so that a later mask into one of them writes only
// the bytes that change; a matrix written through a plan must not be written otherwise while the
// plan lives (cleanMask, the plan's owner, tells it when it writes one in another way).
struct MaskResizePlan;
void resizeAndBinarizeMask(const cv::Mat &mask, cv::Size frameSize, cv::Mat &frameMask,
                           MaskResizePlan *plan = nullptr);

// The frame-sized matrices of the clean-up and the resize tables, kept from one computed mask
// to the next so that, once the frame size is stable, computing a mask allocates no
// frame-sized matrix.
struct MaskBuffers {
  MaskBuffers();
  ~MaskBuffers();
  MaskBuffers(MaskBuffers &&) noexcept;
  MaskBuffers &operator=(MaskBuffers &&) noexcept;

  cv::Mat frameMask; // the mask resized to the frame
  cv::Mat dilated;   // feathering's intermediate
  cv::Mat unblended; // the mask as cleanMask got it, before the temporal blend
  // Whether the last cleanMask's temporal blend has settled: it did not blend, or it left the
  // mask within SETTLED_LEVELS of the mask it was given (the earlier masks no longer weigh in),
  // or it gave exactly the previous blend again. The same picture computed again then gives
  // (nearly) the same mask.
  bool settled = true;
  std::unique_ptr<MaskResizePlan> resizePlan;
  GuidedUpsampler guidedUpsampler; // the refined resize, with its own reused matrices
  cv::Mat coefficients;            // the refinement's a and b, handed to the compositing
  // The area of the mask the network also saw zoomed in (person-zoom.h), which the contour
  // filter judges by its own size; empty when it did not.
  cv::Rect zoomed;
};

// Binary decisions on a mask with levels in between: background above this level.
inline constexpr double MASK_HALF = 128.0;

// How far (in levels, on every pixel) a blended mask may lie from the mask of its own
// computation and count as settled.
inline constexpr double SETTLED_LEVELS = 2.0;

// Whether the compositing refines the edges of a mask computed with `settings` (mask-refinement.h):
// in threshold mode with refine_edges on.
inline bool refinedOnTheCard(const MaskSettings &settings) {
  return settings.enableThreshold && settings.refineEdges;
}

// The steps of the clean-up at the mask's own size: the temporal blend with `lastMask` (and
// buffers.settled), then `lastMask` = the blended mask; in threshold mode also the contour
// filter and the smoothing. What cleanMask adds (resize to the frame, binarisation, feathering)
// is left out: the compositing effect does it for a mask whose edges it refines. Returns `mask`.
cv::Mat &cleanMaskAtMaskSize(cv::Mat &mask, cv::Mat &lastMask, const MaskSettings &settings,
                             MaskBuffers &buffers);

// The clean-up after the threshold or inversion, in order: temporal blend with `lastMask`, then
// `lastMask` = the blended mask; in threshold mode also contour filter, smoothing, resize to
// the frame's size, binarisation and feathering. Soft masks stay at the network's size.
// The resize is bilinear, or with settings.refineEdges the guided upsampling of
// guided-filter.h, led by the luminance of `frameBGRA` (the frame the network saw, 8-bit BGRA);
// the binarisation (with smoothing on) then applies to its result.
// Returns the matrix that holds the result: `mask` itself in soft mode, buffers.frameMask in
// threshold mode.
cv::Mat &cleanMask(cv::Mat &mask, cv::Mat &lastMask, const MaskSettings &settings,
                   const cv::Mat &frameBGRA, MaskBuffers &buffers);
// The same with the bilinear resize to `frameSize` whatever settings.refineEdges says: without
// the frame there is nothing to guide the upsampling.
cv::Mat &cleanMask(cv::Mat &mask, cv::Mat &lastMask, const MaskSettings &settings,
                   cv::Size frameSize, MaskBuffers &buffers);
