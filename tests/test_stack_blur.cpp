// The stack blur against a plain separable convolution with the same kernel: per axis the
// triangle 1, 2, ..., r + 1, ..., 2, 1 with r = (k - 1) / 2, replicated borders, the result
// divided by (rx + 1)^2 (ry + 1)^2 and rounded to nearest with halves up.

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <vector>

#include "segmentation/stack-blur.h"

namespace {

cv::Mat triangleKernel(int k) {
  const int r = (k - 1) / 2;
  cv::Mat kernel(k, 1, CV_64F);
  for (int i = 0; i < k; ++i)
    kernel.at<double>(i) = r + 1 - std::abs(i - r);
  return kernel;
}

// The reference: the unnormalised integer kernel in double precision (every sum exact), then
// the same division and rounding as the blur documents.
cv::Mat referenceBlur(const cv::Mat &src, cv::Size ksize) {
  cv::Mat wide;
  src.convertTo(wide, CV_64F);
  cv::Mat sums;
  cv::sepFilter2D(wide, sums, CV_64F, triangleKernel(ksize.width), triangleKernel(ksize.height),
                  cv::Point(-1, -1), 0.0, cv::BORDER_REPLICATE);
  const int64_t rx = (ksize.width - 1) / 2 + 1;
  const int64_t ry = (ksize.height - 1) / 2 + 1;
  const int64_t divisor = rx * rx * ry * ry;
  cv::Mat result(src.size(), src.type());
  const int elements = src.cols * src.channels();
  for (int y = 0; y < src.rows; ++y)
    for (int e = 0; e < elements; ++e) {
      const auto sum = static_cast<int64_t>(sums.ptr<double>(y)[e]);
      result.ptr<uint8_t>(y)[e] = static_cast<uint8_t>((2 * sum + divisor) / (2 * divisor));
    }
  return result;
}

cv::Mat randomPicture(int width, int height, int channels, int seed) {
  cv::Mat picture(height, width, CV_8UC(channels));
  cv::RNG rng(static_cast<uint64_t>(seed));
  rng.fill(picture, cv::RNG::UNIFORM, 0, 256);
  return picture;
}

struct BlurCase {
  int width;
  int height;
  int channels;
  cv::Size ksize;
};

void PrintTo(const BlurCase &c, std::ostream *out) {
  *out << c.width << " x " << c.height << " x " << c.channels << ", kernel " << c.ksize;
}

class StackBlurMatchesConvolution : public ::testing::TestWithParam<BlurCase> {};

TEST_P(StackBlurMatchesConvolution, ForEveryPixel) {
  const BlurCase c = GetParam();
  const cv::Mat src = randomPicture(c.width, c.height, c.channels, c.width * 131 + c.height);
  cv::Mat blurred;
  stackBlur(src, blurred, c.ksize);
  const cv::Mat expected = referenceBlur(src, c.ksize);
  ASSERT_EQ(blurred.size(), src.size());
  ASSERT_EQ(blurred.type(), src.type());
  EXPECT_EQ(cv::countNonZero(blurred.reshape(1) != expected.reshape(1)), 0);
}

std::string caseName(const ::testing::TestParamInfo<BlurCase> &info) {
  const BlurCase &c = info.param;
  return std::to_string(c.width) + "x" + std::to_string(c.height) + "c" +
         std::to_string(c.channels) + "_k" + std::to_string(c.ksize.width) + "x" +
         std::to_string(c.ksize.height);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, StackBlurMatchesConvolution,
    ::testing::Values(
        // The mask sizes the filter smooths (smooth_contour 0.5 and 1.0 give 9 and 15).
        BlurCase{40, 24, 1, {9, 9}}, BlurCase{320, 192, 1, {15, 15}}, BlurCase{256, 144, 1, {3, 3}},
        // Odd sizes, and pictures smaller than the kernel (all border).
        BlurCase{33, 17, 1, {9, 9}}, BlurCase{5, 7, 1, {15, 15}}, BlurCase{1, 1, 1, {9, 9}},
        BlurCase{2, 13, 1, {25, 25}}, BlurCase{13, 1, 1, {5, 5}},
        // Kernel of 1 leaves that axis unchanged; different sizes per axis.
        BlurCase{21, 11, 1, {1, 1}}, BlurCase{21, 11, 1, {1, 7}}, BlurCase{21, 11, 1, {11, 3}},
        // Several channels blur each on its own.
        BlurCase{31, 19, 3, {9, 9}}, BlurCase{16, 9, 4, {5, 13}},
        // Large kernel: the sums exceed 32 bits before the division.
        BlurCase{300, 200, 1, {101, 101}}),
    caseName);

TEST(StackBlur, HalvesRoundUp) {
  // A single 255 under a 3 x 3 kernel (divisor 16): the centre is 255 * 4 / 16 = 63.75 -> 64,
  // edge neighbours 255 * 2 / 16 = 31.875 -> 32, corners 255 / 16 = 15.9375 -> 16. And a 2 x 1
  // picture {0, 2}: the first pixel is (0 * 2 + 0 + 2) / 4 = 0.5 -> 1, the second 1.5 -> 2.
  cv::Mat dot = cv::Mat::zeros(5, 5, CV_8UC1);
  dot.at<uint8_t>(2, 2) = 255;
  cv::Mat blurred;
  stackBlur(dot, blurred, cv::Size(3, 3));
  EXPECT_EQ(blurred.at<uint8_t>(2, 2), 64);
  EXPECT_EQ(blurred.at<uint8_t>(2, 1), 32);
  EXPECT_EQ(blurred.at<uint8_t>(1, 1), 16);
  EXPECT_EQ(blurred.at<uint8_t>(0, 0), 0);

  cv::Mat pair = (cv::Mat_<uint8_t>(1, 2) << 0, 2);
  stackBlur(pair, blurred, cv::Size(3, 1));
  EXPECT_EQ(blurred.at<uint8_t>(0, 0), 1);
  EXPECT_EQ(blurred.at<uint8_t>(0, 1), 2);
}

TEST(StackBlur, WorksInPlaceAndOnViews) {
  const cv::Mat src = randomPicture(40, 30, 1, 7);
  const cv::Mat expected = referenceBlur(src, cv::Size(9, 9));

  cv::Mat inPlace = src.clone();
  stackBlur(inPlace, inPlace, cv::Size(9, 9));
  EXPECT_EQ(cv::countNonZero(inPlace != expected), 0);

  // A region of a larger picture (rows not contiguous) blurs as a picture of its own.
  const cv::Mat large = randomPicture(100, 80, 1, 8);
  const cv::Mat region = large(cv::Rect(10, 20, 40, 30));
  cv::Mat blurred;
  stackBlur(region, blurred, cv::Size(9, 9));
  EXPECT_EQ(cv::countNonZero(blurred != referenceBlur(region.clone(), cv::Size(9, 9))), 0);
}

TEST(StackBlur, RefusesKernelsThatAreNotOddAndPositive) {
  const cv::Mat src = randomPicture(8, 8, 1, 1);
  cv::Mat blurred;
  for (const cv::Size ksize : {cv::Size(4, 3), cv::Size(3, 0), cv::Size(-1, 3)})
    EXPECT_THROW(stackBlur(src, blurred, ksize), cv::Exception) << ksize;
  const cv::Mat floats(8, 8, CV_32FC1, cv::Scalar(0.5));
  EXPECT_THROW(stackBlur(floats, blurred, cv::Size(3, 3)), cv::Exception);
}

TEST(StackBlur, EmptyPictureGivesEmptyResult) {
  cv::Mat blurred = cv::Mat::ones(3, 3, CV_8UC1);
  stackBlur(cv::Mat(), blurred, cv::Size(9, 9));
  EXPECT_TRUE(blurred.empty());
}

} // namespace
