#pragma once

// What carries an enhancement network's result over to the full-resolution source.
//
// The network sees the frame squeezed to its input size and returns a picture of that size.
// Stretching that picture over a large source loses all detail finer than the network's pixels.
// Instead the blend effect takes the network's picture, stretched, and scales it pixel by pixel
// by how much brighter or darker the source is there than the frame the network saw:
//
//   ratio  = (luma(source) + DETAIL_GAIN_OFFSET) / (luma(squeezed) + DETAIL_GAIN_OFFSET)
//   output = enhanced * min(ratio, 1 / max(enhanced.r, enhanced.g, enhanced.b))
//
// (values 0 to 1; enhanced and luma(squeezed) sampled bilinearly at the source pixel, luma with
// the weights DETAIL_LUMA_*). Where the source equals the squeezed frame, that is at the
// network's own scale, the output is the network's picture exactly, black included; finer detail
// of the source changes the brightness around it by the local ratio.
//
// One ratio for all three channels: every output pixel has the hue and saturation of the
// network's picture at that place, so the detail can brighten or darken a colour but never make
// one the network did not (a ratio per channel, enhanced / squeezed in each, explodes where one
// channel of a dark pixel is near 0, and turned noise there into coloured speckles). The bound
// keeps the brightest channel within range, so that a bright detail is not clipped into another
// hue either. The offset, one 8-bit step, keeps the ratio finite on black.

#include <opencv2/core.hpp>

inline constexpr float DETAIL_GAIN_OFFSET = 1.0f / 255.0f;
// Luma weights (ITU-R BT.601), here and in the blend effect.
inline constexpr float DETAIL_LUMA_R = 0.299f;
inline constexpr float DETAIL_LUMA_G = 0.587f;
inline constexpr float DETAIL_LUMA_B = 0.114f;

// The frame as the network saw it: `frameBGRA` (8-bit BGRA, any size) squeezed to `inputSize`
// with the same bilinear resize the inference run uses, then (for a network whose output size
// differs from its input size) resized to `outputSize` by area. 8-bit BGRA.
cv::Mat squeezeFrameForGain(const cv::Mat &frameBGRA, cv::Size inputSize, cv::Size outputSize);

// What the blend effect needs of one result: the network's picture `enhancedBGRA` in R, G, B and
// the luma of the frame it saw, `squeezedBGRA`, in A (both 8-bit BGRA of one size; their alpha
// ignored). 16-bit float, values 0 to 1, ready to be uploaded as a GS_RGBA16F texture. Throws
// cv::Exception when the two pictures differ in size or type.
cv::Mat detailGain(const cv::Mat &squeezedBGRA, const cv::Mat &enhancedBGRA);

// The same for one network run: `frameBGRA` is the frame handed to the run, `inputSize` the
// network's input size, `enhancedBGRA` its picture (8-bit BGRA at the output size).
cv::Mat frameDetailGain(const cv::Mat &frameBGRA, cv::Size inputSize, const cv::Mat &enhancedBGRA);
