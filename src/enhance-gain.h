#pragma once

// The gain that carries an enhancement network's result over to the full-resolution source.
//
// The network sees the frame squeezed to its input size and returns a picture of that size.
// Stretching that picture over a large source loses all detail finer than the network's pixels.
// Instead the filter turns the result into a per-pixel, per-channel gain against the squeezed
// frame, and the blend effect applies the gain, sampled bilinearly, to the source itself:
//
//   gain   = (enhanced + DETAIL_GAIN_OFFSET) / (squeezed + DETAIL_GAIN_OFFSET)
//   output = (source + DETAIL_GAIN_OFFSET) * gain - DETAIL_GAIN_OFFSET
//
// (values 0 to 1). Where the source equals the squeezed frame, that is at the network's own
// scale, the output is the network's picture exactly, black pixels included; finer detail of
// the source is scaled by the local gain, as the network brightened its surroundings.
//
// Per channel rather than on luminance: the networks change colour as well as brightness (a cast
// removed, crushed colours spread again), and a gain on luminance alone would keep the source's
// colours and lose that. The offset keeps the division away from zero: the gain is at most
// (1 + offset) / offset whatever the frame, and a channel at 0 gets exactly the network's value
// (a plain enhanced / max(source, eps) would multiply 0 and leave it black). The offset is one
// 8-bit step, the finest level the frame carries; the gain is clamped to [0, DETAIL_GAIN_MAX],
// which is that bound.

#include <opencv2/core.hpp>

inline constexpr float DETAIL_GAIN_OFFSET = 1.0f / 255.0f;
inline constexpr float DETAIL_GAIN_MAX = (1.0f + DETAIL_GAIN_OFFSET) / DETAIL_GAIN_OFFSET;

// The frame as the network saw it: `frameBGRA` (8-bit BGRA, any size) squeezed to `inputSize`
// with the same bilinear resize the inference run uses, then (for a network whose output size
// differs from its input size) resized to `outputSize` by area. 8-bit BGRA.
cv::Mat squeezeFrameForGain(const cv::Mat &frameBGRA, cv::Size inputSize, cv::Size outputSize);

// The gain of `enhancedBGRA` over `squeezedBGRA` (both 8-bit BGRA of one size; alpha ignored):
// 16-bit float, four channels in R, G, B, A order (alpha 1), ready to be uploaded as a GS_RGBA16F
// texture. Throws cv::Exception when the two pictures differ in size or type.
cv::Mat detailGain(const cv::Mat &squeezedBGRA, const cv::Mat &enhancedBGRA);

// The gain for one network run: `frameBGRA` is the frame handed to the run, `inputSize` the
// network's input size, `enhancedBGRA` its picture (8-bit BGRA at the output size).
cv::Mat frameDetailGain(const cv::Mat &frameBGRA, cv::Size inputSize, const cv::Mat &enhancedBGRA);
