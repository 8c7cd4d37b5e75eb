#include "enhancement/enhance-input.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace {

// Whether every pixel of an 8-bit BGRA picture is opaque.
bool opaque(const cv::Mat &bgra) {
  for (int y = 0; y < bgra.rows; ++y) {
    const uint8_t *p = bgra.ptr<uint8_t>(y);
    for (int x = 0; x < bgra.cols; ++x, p += 4)
      if (p[3] != 255)
        return false;
  }
  return true;
}

// Where the bilinear resize with half-pixel centres samples output position `i` of `outSize`
// from an axis of `inSize` pixels: the two source pixels and the weight of the second.
struct Tap {
  int low, high;
  float fraction;
};

Tap tap(int i, int outSize, int inSize) {
  const float position =
      std::max((static_cast<float>(i) + 0.5f) * static_cast<float>(inSize) / outSize - 0.5f, 0.0f);
  Tap t;
  t.low = std::min(static_cast<int>(position), inSize - 1);
  t.high = std::min(t.low + 1, inSize - 1);
  t.fraction = position - static_cast<float>(t.low);
  return t;
}

// The bilinear resize of the frame with its colours multiplied by alpha (B, G, R, A as floats,
// 0 to 255): only the pixels it samples are read.
cv::Mat premultipliedResize(const cv::Mat &bgra, cv::Size size) {
  std::vector<Tap> columns(static_cast<size_t>(size.width));
  for (int x = 0; x < size.width; ++x)
    columns[static_cast<size_t>(x)] = tap(x, size.width, bgra.cols);
  cv::Mat out(size, CV_32FC4);
  for (int y = 0; y < size.height; ++y) {
    const Tap row = tap(y, size.height, bgra.rows);
    const uint8_t *top = bgra.ptr<uint8_t>(row.low);
    const uint8_t *bottom = bgra.ptr<uint8_t>(row.high);
    float *q = out.ptr<float>(y);
    for (int x = 0; x < size.width; ++x, q += 4) {
      const Tap &column = columns[static_cast<size_t>(x)];
      const uint8_t *samples[4] = {top + 4 * column.low, top + 4 * column.high,
                                   bottom + 4 * column.low, bottom + 4 * column.high};
      const float weights[4] = {
          (1.0f - row.fraction) * (1.0f - column.fraction), (1.0f - row.fraction) * column.fraction,
          row.fraction * (1.0f - column.fraction), row.fraction * column.fraction};
      q[0] = q[1] = q[2] = q[3] = 0.0f;
      for (int k = 0; k < 4; ++k) {
        const float a = samples[k][3] * weights[k];
        for (int c = 0; c < 3; ++c)
          q[c] += samples[k][c] * a * (1.0f / 255.0f);
        q[3] += a;
      }
    }
  }
  return out;
}

} // namespace

cv::Mat enhanceNetworkView(const cv::Mat &frameBGRA, cv::Size size) {
  CV_CheckTypeEQ(frameBGRA.type(), CV_8UC4, "the frame must be 8-bit BGRA");
  cv::Mat view;
  cv::resize(frameBGRA, view, size, 0, 0, cv::INTER_LINEAR);
  // The resize reads only the pixels it samples: where those are opaque the network sees
  // exactly them, the common case of a camera or a picture.
  if (opaque(view))
    return view;

  const cv::Mat premultiplied = premultipliedResize(frameBGRA, size);
  // Sums over the squeezed frame: colours times alpha, and alpha.
  double sum[3] = {0.0, 0.0, 0.0};
  double alphaSum = 0.0;
  for (int y = 0; y < premultiplied.rows; ++y) {
    const float *p = premultiplied.ptr<float>(y);
    for (int x = 0; x < premultiplied.cols; ++x, p += 4) {
      for (int c = 0; c < 3; ++c)
        sum[c] += p[c];
      alphaSum += p[3];
    }
  }
  // The mean colour of what is visible, 0 to 255; nothing visible: mid grey.
  double fill[3] = {128.0, 128.0, 128.0};
  if (alphaSum > 0.0)
    for (int c = 0; c < 3; ++c)
      fill[c] = 255.0 * sum[c] / alphaSum;
  for (int y = 0; y < view.rows; ++y) {
    const float *p = premultiplied.ptr<float>(y);
    uint8_t *q = view.ptr<uint8_t>(y);
    for (int x = 0; x < view.cols; ++x, p += 4, q += 4) {
      const double uncovered = (255.0 - p[3]) / 255.0;
      for (int c = 0; c < 3; ++c)
        q[c] = cv::saturate_cast<uint8_t>(p[c] + uncovered * fill[c]);
      q[3] = 255;
    }
  }
  return view;
}
