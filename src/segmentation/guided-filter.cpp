#include "segmentation/guided-filter.h"

#include <algorithm>
#include <cmath>

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

namespace {

// The 8-bit level of a filtered value (0..1 of full scale): rounded to nearest, saturated; with
// `binarize` 255 where that level is above 128.
inline uint8_t maskLevel(float value, bool binarize) {
  const float level = value * 255.f;
  if (binarize)
    return level >= 128.5f ? 255 : 0;
  if (!(level > 0.f))
    return 0;
  if (level >= 255.f)
    return 255;
  return static_cast<uint8_t>(level + 0.5f);
}

// Level 128.5 of 255, from which a binary mask is 255.
constexpr float HALF = 128.5f / 255.f;

// The computed pixels of frame columns [start, end) of one row, 16 at a time with the vector
// unit, as the scalar loop of upsample computes them (the same luminance, the same operations
// in single precision); returns the first column left for that loop. `a0`, `a1` hold a (over
// 255) along the two mask rows, `b0`, `b1` b, weighted w0 and w1.
int computeRun(const uint8_t *frame, const float *a0, const float *a1, const float *b0,
               const float *b1, float w0, float w1, bool binarize, int start, int end,
               uint8_t *out) {
  int x = start;
#if CV_SIMD128
  const cv::v_uint16x8 weightB = cv::v_setall_u16(1868), weightG = cv::v_setall_u16(9617),
                       weightR = cv::v_setall_u16(4899);
  const cv::v_uint32x4 rounding = cv::v_setall_u32(1 << 13);
  const cv::v_float32x4 weight0 = cv::v_setall_f32(w0), weight1 = cv::v_setall_f32(w1);
  const cv::v_float32x4 half = cv::v_setall_f32(HALF), full = cv::v_setall_f32(255.f),
                        zero = cv::v_setall_f32(0.f), nearest = cv::v_setall_f32(0.5f);
  const cv::v_int32x4 level255 = cv::v_setall_s32(255);
  for (; x + 16 <= end; x += 16) {
    cv::v_uint8x16 blue, green, red, alpha;
    cv::v_load_deinterleave(frame + 4 * x, blue, green, red, alpha);
    cv::v_uint16x8 blue16[2], green16[2], red16[2];
    cv::v_expand(blue, blue16[0], blue16[1]);
    cv::v_expand(green, green16[0], green16[1]);
    cv::v_expand(red, red16[0], red16[1]);
    cv::v_float32x4 luminance[4];
    for (int h = 0; h < 2; ++h) {
      cv::v_uint32x4 b[2], g[2], r[2];
      cv::v_mul_expand(blue16[h], weightB, b[0], b[1]);
      cv::v_mul_expand(green16[h], weightG, g[0], g[1]);
      cv::v_mul_expand(red16[h], weightR, r[0], r[1]);
      for (int q = 0; q < 2; ++q)
        luminance[2 * h + q] =
            cv::v_cvt_f32(cv::v_reinterpret_as_s32((b[q] + g[q] + r[q] + rounding) >> 14));
    }
    cv::v_int32x4 levels[4];
    for (int q = 0; q < 4; ++q) {
      const int at = x + 4 * q;
      const cv::v_float32x4 a = weight0 * cv::v_load(a0 + at) + weight1 * cv::v_load(a1 + at);
      const cv::v_float32x4 b = weight0 * cv::v_load(b0 + at) + weight1 * cv::v_load(b1 + at);
      const cv::v_float32x4 value = a * luminance[q] + b;
      if (binarize)
        levels[q] = cv::v_reinterpret_as_s32(value >= half) & level255;
      else
        levels[q] = cv::v_trunc(cv::v_min(cv::v_max(value * full, zero), full) + nearest);
    }
    cv::v_store(out + x,
                cv::v_pack_u(cv::v_pack(levels[0], levels[1]), cv::v_pack(levels[2], levels[3])));
  }
#else
  (void)frame, (void)a0, (void)a1, (void)b0, (void)b1, (void)w0, (void)w1, (void)binarize,
      (void)end, (void)out;
#endif
  return x;
}

} // namespace

void GuidedUpsampler::fitCoefficients(const cv::Mat &mask, const cv::Mat &frameBGRA,
                                      const GuidedFilterParameters &parameters) {
  const cv::Size size = mask.size();
  const int radius = std::max(parameters.radius, 0);
  const cv::Size window(2 * radius + 1, 2 * radius + 1);
  if (windowRadius_ != radius || windowCount_.size() != size) {
    // The pixels of each window inside the mask: the means are taken over those, so the
    // mask's border does not pull them towards a value outside it.
    windowRadius_ = radius;
    const cv::Mat ones(size, CV_32F, cv::Scalar(1.0));
    cv::boxFilter(ones, windowCount_, CV_32F, window, cv::Point(-1, -1), false,
                  cv::BORDER_CONSTANT);
  }

  // The guide at the mask's size: the frame resized as for the network's input (bilinear, which
  // for a reduction samples the frame near each mask pixel's centre, the subsampling of the
  // fast guided filter), then its luminance I; p is the mask. Per pixel I, p, I p and I², whose
  // window sums one box filter gives at once.
  const cv::Mat *small = &frameBGRA;
  if (frameBGRA.size() != size) {
    cv::resize(frameBGRA, smallBGRA_, size, 0.0, 0.0, cv::INTER_LINEAR);
    small = &smallBGRA_;
  }
  moments_.create(size, CV_32FC4);
  for (int y = 0; y < size.height; ++y) {
    const uint8_t *pixel = small->ptr<uint8_t>(y);
    const uint8_t *maskRow = mask.ptr<uint8_t>(y);
    float *moments = moments_.ptr<float>(y);
    for (int x = 0; x < size.width; ++x) {
      const float guide = pixelLuminance(pixel + 4 * x) * (1.f / 255.f);
      const float value = maskRow[x] * (1.f / 255.f);
      moments[4 * x] = guide;
      moments[4 * x + 1] = value;
      moments[4 * x + 2] = guide * value;
      moments[4 * x + 3] = guide * guide;
    }
  }
  cv::boxFilter(moments_, momentSums_, CV_32F, window, cv::Point(-1, -1), false,
                cv::BORDER_CONSTANT);

  // a = cov(I, p) / (var(I) + epsilon), b = mean(p) - a mean(I), then their window means.
  const float epsilon = std::max(parameters.epsilon, 1e-6f);
  coefficients_.create(size, CV_32FC2);
  for (int y = 0; y < size.height; ++y) {
    const float *sums = momentSums_.ptr<float>(y);
    const float *count = windowCount_.ptr<float>(y);
    float *ab = coefficients_.ptr<float>(y);
    for (int x = 0; x < size.width; ++x) {
      const float share = 1.f / count[x];
      const float meanI = sums[4 * x] * share, meanP = sums[4 * x + 1] * share;
      const float covariance = sums[4 * x + 2] * share - meanI * meanP;
      const float variance = std::max(sums[4 * x + 3] * share - meanI * meanI, 0.f);
      const float a = covariance / (variance + epsilon);
      ab[2 * x] = a;
      ab[2 * x + 1] = meanP - a * meanI;
    }
  }
  cv::boxFilter(coefficients_, meanCoefficients_, CV_32F, window, cv::Point(-1, -1), false,
                cv::BORDER_CONSTANT);
  for (int y = 0; y < size.height; ++y) {
    const float *count = windowCount_.ptr<float>(y);
    float *ab = meanCoefficients_.ptr<float>(y);
    for (int x = 0; x < size.width; ++x) {
      const float share = 1.f / count[x];
      ab[2 * x] *= share;
      ab[2 * x + 1] *= share;
    }
  }
}

const cv::Mat &GuidedUpsampler::fit(const cv::Mat &mask, const cv::Mat &guideBGRA,
                                    const GuidedFilterParameters &parameters) {
  CV_Assert(mask.type() == CV_8UC1 && guideBGRA.type() == CV_8UC4 && !mask.empty() &&
            !guideBGRA.empty());
  fitCoefficients(mask, guideBGRA, parameters);
  return meanCoefficients_;
}

void GuidedUpsampler::makeInterpolationTables(cv::Size from, cv::Size to) {
  tablesFrom_ = from;
  tablesTo_ = to;
  auto axis = [](int fromLength, int toLength, std::vector<int> &first, std::vector<int> &second,
                 std::vector<float> &weight) {
    first.resize(static_cast<size_t>(toLength));
    second.resize(static_cast<size_t>(toLength));
    weight.resize(static_cast<size_t>(toLength));
    const double scale = static_cast<double>(fromLength) / toLength;
    for (int d = 0; d < toLength; ++d) {
      const double position = (d + 0.5) * scale - 0.5;
      int s = static_cast<int>(std::floor(position));
      double w = position - s;
      if (s < 0) {
        s = 0;
        w = 0.0;
      }
      if (s >= fromLength - 1) {
        s = fromLength - 1;
        w = 0.0;
      }
      first[static_cast<size_t>(d)] = s;
      second[static_cast<size_t>(d)] = std::min(s + 1, fromLength - 1);
      weight[static_cast<size_t>(d)] = static_cast<float>(w);
    }
  };
  axis(from.width, to.width, column0_, column1_, columnWeight1_);
  axis(from.height, to.height, row0_, row1_, rowWeight1_);
  // column0_ never decreases: the frame columns of mask column c are [cellStart_[c],
  // cellStart_[c + 1]).
  cellStart_.assign(static_cast<size_t>(from.width) + 1, to.width);
  for (int x = to.width - 1; x >= 0; --x)
    cellStart_[static_cast<size_t>(column0_[static_cast<size_t>(x)])] = x;
  for (int c = from.width - 1; c >= 0; --c)
    cellStart_[static_cast<size_t>(c)] =
        std::min(cellStart_[static_cast<size_t>(c)], cellStart_[static_cast<size_t>(c) + 1]);
}

void GuidedUpsampler::upsample(const cv::Mat &mask, const cv::Mat &frameBGRA, cv::Mat &frameMask,
                               bool binarize, const GuidedFilterParameters &parameters) {
  CV_Assert(mask.type() == CV_8UC1 && frameBGRA.type() == CV_8UC4 && !mask.empty() &&
            !frameBGRA.empty());
  fitCoefficients(mask, frameBGRA, parameters);

  const cv::Size from = mask.size();
  const cv::Size to = frameBGRA.size();
  if (tablesFrom_ != from || tablesTo_ != to)
    makeInterpolationTables(from, to);
  frameMask.create(to, CV_8UC1);

  // Most cells of the coefficient grid (a mask pixel, the next one and the two below them)
  // need no reading of the frame:
  // - where the mask is one value v within 2 radius of all four corners (the windows of the
  //   windows that hold them), a = 0 and b = v there, and every pixel between takes v's level;
  // - binary, a pixel's value a × luminance + b, luminance in 0..1, lies between the lowest
  //   b + min(a, 0) and the highest b + max(a, 0) of the four corners (the bilinear weights
  //   mix the corners' values): when both are on one side of the half, so is every pixel.
  // Only the cells left, near the edges of both the mask and the picture, are computed. The
  // frame rows between the same two mask rows share the runs.
  const int reach = 2 * windowRadius_;
  const cv::Mat square = cv::getStructuringElement(cv::MORPH_RECT, {2 * reach + 1, 2 * reach + 1});
  cv::erode(mask, maskLow_, square);
  cv::dilate(mask, maskHigh_, square);
  // A margin far above the rounding of the computed values.
  constexpr float MARGIN = 1e-4f;
  runs_.clear();
  for (std::vector<float> *row : {&edgeA0_, &edgeA1_, &edgeB0_, &edgeB1_})
    row->resize(static_cast<size_t>(to.width));
  int runsRow0 = -1, runsRow1 = -1;
  for (int y = 0; y < to.height; ++y) {
    const int r0 = row0_[static_cast<size_t>(y)], r1 = row1_[static_cast<size_t>(y)];
    // a at even, b at odd positions.
    const float *ab0 = meanCoefficients_.ptr<float>(r0), *ab1 = meanCoefficients_.ptr<float>(r1);
    if (r0 != runsRow0 || r1 != runsRow1) {
      runsRow0 = r0;
      runsRow1 = r1;
      const uint8_t *low0 = maskLow_.ptr<uint8_t>(r0), *low1 = maskLow_.ptr<uint8_t>(r1);
      const uint8_t *high0 = maskHigh_.ptr<uint8_t>(r0), *high1 = maskHigh_.ptr<uint8_t>(r1);
      runs_.clear();
      for (int c = 0; c < from.width; ++c) {
        const int start = cellStart_[static_cast<size_t>(c)];
        const int end = cellStart_[static_cast<size_t>(c) + 1];
        if (start == end)
          continue;
        const int n = std::min(c + 1, from.width - 1);
        const int low = std::min({low0[c], low0[n], low1[c], low1[n]});
        const int high = std::max({high0[c], high0[n], high1[c], high1[n]});
        int fill = -1;
        if (low == high) {
          fill = maskLevel(low * (1.f / 255.f), binarize);
        } else if (binarize) {
          const float *corners[4] = {ab0 + 2 * c, ab0 + 2 * n, ab1 + 2 * c, ab1 + 2 * n};
          float lowest = corners[0][1], highest = corners[0][1];
          for (const float *corner : corners) {
            lowest = std::min(lowest, corner[1] + std::min(corner[0], 0.f));
            highest = std::max(highest, corner[1] + std::max(corner[0], 0.f));
          }
          if (highest < HALF - MARGIN)
            fill = 0;
          else if (lowest >= HALF + MARGIN)
            fill = 255;
        }
        if (!runs_.empty() && runs_.back().fill == fill)
          runs_.back().end = end;
        else
          runs_.push_back({start, end, fill});
      }
      // Along the two mask rows, at the computed frame columns: a (over 255, for the 8-bit
      // luminance) and b of each.
      for (const Run &run : runs_) {
        if (run.fill >= 0)
          continue;
        for (int x = run.start; x < run.end; ++x) {
          const size_t i = static_cast<size_t>(x);
          const int c0 = 2 * column0_[i], c1 = 2 * column1_[i];
          const float w = columnWeight1_[i];
          edgeA0_[i] = (ab0[c0] + w * (ab0[c1] - ab0[c0])) * (1.f / 255.f);
          edgeA1_[i] = (ab1[c0] + w * (ab1[c1] - ab1[c0])) * (1.f / 255.f);
          edgeB0_[i] = ab0[c0 + 1] + w * (ab0[c1 + 1] - ab0[c0 + 1]);
          edgeB1_[i] = ab1[c0 + 1] + w * (ab1[c1 + 1] - ab1[c0 + 1]);
        }
      }
    }

    // Then down the columns, between the two mask rows.
    const float w1 = rowWeight1_[static_cast<size_t>(y)];
    const float w0 = 1.f - w1;
    const uint8_t *frame = frameBGRA.ptr<uint8_t>(y);
    uint8_t *out = frameMask.ptr<uint8_t>(y);
    const float *a0 = edgeA0_.data(), *a1 = edgeA1_.data();
    const float *b0 = edgeB0_.data(), *b1 = edgeB1_.data();
    for (const Run &run : runs_) {
      if (run.fill >= 0) {
        std::fill(out + run.start, out + run.end, static_cast<uint8_t>(run.fill));
        continue;
      }
      int x = computeRun(frame, a0, a1, b0, b1, w0, w1, binarize, run.start, run.end, out);
      for (; x < run.end; ++x) {
        const float a = w0 * a0[x] + w1 * a1[x];
        const float b = w0 * b0[x] + w1 * b1[x];
        const float value = a * static_cast<float>(pixelLuminance(frame + 4 * x)) + b;
        out[x] = binarize ? (value >= HALF ? 255 : 0) : maskLevel(value, false);
      }
    }
  }
}
