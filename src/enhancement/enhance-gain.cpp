/*
 * Brings the frame to the size of the network's picture, then packs the picture's colours and the
 * frame's brightness pixel by pixel into one half-float image, keeping no state between calls.
 */
#include "enhancement/enhance-gain.h"

#include <cstdint>

#include <opencv2/imgproc.hpp>

cv::Mat squeezeFrameForGain(const cv::Mat &frameBGRA, cv::Size inputSize, cv::Size outputSize) {
  cv::Mat squeezed;
  cv::resize(frameBGRA, squeezed, inputSize, 0, 0, cv::INTER_LINEAR);
  if (outputSize == inputSize)
    return squeezed;
  cv::Mat resized;
  cv::resize(squeezed, resized, outputSize, 0, 0, cv::INTER_AREA);
  return resized;
}

cv::Mat detailGain(const cv::Mat &squeezedBGRA, const cv::Mat &enhancedBGRA) {
  CV_CheckTypeEQ(squeezedBGRA.type(), CV_8UC4, "the squeezed frame must be 8-bit BGRA");
  CV_CheckTypeEQ(enhancedBGRA.type(), CV_8UC4, "the enhanced picture must be 8-bit BGRA");
  // The loop walks both pictures by one set of rows and columns, so a smaller one would be read
  // out of bounds.
  CV_Assert(squeezedBGRA.size() == enhancedBGRA.size());

  constexpr float level = 1.0f / 255.0f;
  cv::Mat gain(squeezedBGRA.size(), CV_32FC4);
  for (int y = 0; y < gain.rows; ++y) {
    const uint8_t *s = squeezedBGRA.ptr<uint8_t>(y);
    const uint8_t *e = enhancedBGRA.ptr<uint8_t>(y);
    float *g = gain.ptr<float>(y);
    for (int x = 0; x < gain.cols; ++x, s += 4, e += 4, g += 4) {
      // B, G, R in, R, G, B out.
      g[0] = e[2] * level;
      g[1] = e[1] * level;
      g[2] = e[0] * level;
      // The weights sum to 1, so white gives 1; pure red (bytes 0, 0, 255) gives 0.299.
      g[3] = (DETAIL_LUMA_R * s[2] + DETAIL_LUMA_G * s[1] + DETAIL_LUMA_B * s[0]) * level;
    }
  }
  cv::Mat half;
  // Half floats just below 1 lie about 0.0005 apart, finer than one 8-bit step of about 0.0039.
  gain.convertTo(half, CV_16F);
  return half;
}

cv::Mat frameDetailGain(const cv::Mat &frameBGRA, cv::Size inputSize, const cv::Mat &enhancedBGRA) {
  return detailGain(squeezeFrameForGain(frameBGRA, inputSize, enhancedBGRA.size()), enhancedBGRA);
}
