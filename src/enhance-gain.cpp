#include "enhance-gain.h"

#include <algorithm>
#include <cstdint>
#include <vector>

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
  CV_Assert(squeezedBGRA.size() == enhancedBGRA.size());

  // Both pictures hold 8-bit levels: the gain of level e over level s is (e + 1) / (s + 1) with
  // the offset of one level, from a table of 256 x 256 entries made once.
  static const std::vector<float> table = [] {
    std::vector<float> t(256 * 256);
    const float offset = DETAIL_GAIN_OFFSET * 255.0f;
    for (int s = 0; s < 256; ++s)
      for (int e = 0; e < 256; ++e)
        t[static_cast<size_t>(s) * 256 + static_cast<size_t>(e)] =
            std::clamp((static_cast<float>(e) + offset) / (static_cast<float>(s) + offset), 0.0f,
                       DETAIL_GAIN_MAX);
    return t;
  }();

  cv::Mat gain(squeezedBGRA.size(), CV_32FC4);
  for (int y = 0; y < gain.rows; ++y) {
    const uint8_t *s = squeezedBGRA.ptr<uint8_t>(y);
    const uint8_t *e = enhancedBGRA.ptr<uint8_t>(y);
    float *g = gain.ptr<float>(y);
    for (int x = 0; x < gain.cols; ++x, s += 4, e += 4, g += 4) {
      // B, G, R in, R, G, B out.
      for (int c = 0; c < 3; ++c)
        g[2 - c] = table[static_cast<size_t>(s[c]) * 256 + e[c]];
      g[3] = 1.0f;
    }
  }
  cv::Mat half;
  gain.convertTo(half, CV_16F);
  return half;
}

cv::Mat frameDetailGain(const cv::Mat &frameBGRA, cv::Size inputSize, const cv::Mat &enhancedBGRA) {
  return detailGain(squeezeFrameForGain(frameBGRA, inputSize, enhancedBGRA.size()), enhancedBGRA);
}
