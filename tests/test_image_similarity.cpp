// The fast PSNR of two frames against the library's own cv::PSNR: the same double, bit for
// bit, on every kind of input the tick can meet, and each instruction set's kernel against the
// plain sum.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "segmentation/image-similarity.h"

namespace {

struct FramePair {
  cv::Mat a;
  cv::Mat b;
};

cv::Mat randomFrame(int rows, int cols, int type, uint64_t seed) {
  cv::Mat frame(rows, cols, type);
  cv::RNG rng(seed);
  rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
  return frame;
}

// The frame with one byte of one pixel changed by `delta` (wrapping within 0..255).
cv::Mat withOneByteChanged(const cv::Mat &frame, int row, int col, int channel, int delta) {
  cv::Mat changed = frame.clone();
  uint8_t &value = changed.ptr<uint8_t>(row)[col * frame.channels() + channel];
  value = uint8_t((value + delta) & 0xff);
  return changed;
}

struct PsnrCase {
  std::string name;
  std::function<FramePair()> make;
};

std::ostream &operator<<(std::ostream &out, const PsnrCase &c) {
  return out << c.name;
}

std::vector<PsnrCase> psnrCases() {
  return {
      {"random_1080p",
       [] {
         return FramePair{randomFrame(1080, 1920, CV_8UC4, 1), randomFrame(1080, 1920, CV_8UC4, 2)};
       }},
      {"identical_1080p",
       [] {
         cv::Mat frame = randomFrame(1080, 1920, CV_8UC4, 3);
         return FramePair{frame, frame.clone()};
       }},
      // Every byte differs by 255: 32-bit lanes that were never widened would overflow.
      {"black_against_white_1080p",
       [] {
         return FramePair{cv::Mat(1080, 1920, CV_8UC4, cv::Scalar::all(0)),
                          cv::Mat(1080, 1920, CV_8UC4, cv::Scalar::all(255))};
       }},
      {"one_pixel_first_byte",
       [] {
         cv::Mat frame = randomFrame(720, 1280, CV_8UC4, 4);
         return FramePair{frame, withOneByteChanged(frame, 0, 0, 0, 1)};
       }},
      // The alpha byte of the bottom-right pixel: the last byte the final vector step reads.
      {"one_pixel_last_byte",
       [] {
         cv::Mat frame = randomFrame(720, 1280, CV_8UC4, 5);
         return FramePair{frame, withOneByteChanged(frame, 719, 1279, 3, 200)};
       }},
      // 13 pixels of 4 bytes: 52 bytes per row, so each row ends in a scalar tail.
      {"odd_width_tail_byte",
       [] {
         cv::Mat frame = randomFrame(7, 13, CV_8UC4, 6);
         return FramePair{frame, withOneByteChanged(frame, 6, 12, 2, 37)};
       }},
      {"odd_width_random",
       [] {
         return FramePair{randomFrame(31, 1001, CV_8UC4, 7), randomFrame(31, 1001, CV_8UC4, 8)};
       }},
      {"single_pixel",
       [] {
         return FramePair{randomFrame(1, 1, CV_8UC4, 9), randomFrame(1, 1, CV_8UC4, 10)};
       }},
      // Regions of larger frames at unaligned offsets: rows are not contiguous.
      {"roi_views",
       [] {
         cv::Mat big1 = randomFrame(300, 500, CV_8UC4, 11);
         cv::Mat big2 = randomFrame(310, 520, CV_8UC4, 12);
         return FramePair{big1(cv::Rect(3, 5, 333, 250)), big2(cv::Rect(17, 1, 333, 250))};
       }},
      {"roi_against_contiguous",
       [] {
         cv::Mat big = randomFrame(300, 500, CV_8UC4, 13);
         cv::Mat roi = big(cv::Rect(1, 1, 257, 100));
         return FramePair{roi, withOneByteChanged(roi.clone(), 50, 100, 1, 9)};
       }},
      {"one_channel",
       [] {
         return FramePair{randomFrame(144, 256, CV_8UC1, 14), randomFrame(144, 256, CV_8UC1, 15)};
       }},
      {"three_channels",
       [] {
         return FramePair{randomFrame(99, 77, CV_8UC3, 16), randomFrame(99, 77, CV_8UC3, 17)};
       }},
      // A still picture with sensor-like noise of one step: PSNR near the similarity threshold.
      {"small_noise_1080p",
       [] {
         cv::Mat frame = randomFrame(1080, 1920, CV_8UC4, 18);
         cv::Mat noise(frame.size(), CV_8UC4);
         cv::RNG(19).fill(noise, cv::RNG::UNIFORM, 0, 2);
         cv::Mat noisy;
         cv::add(frame, noise, noisy);
         return FramePair{frame, noisy};
       }},
      // All of the difference in the first or in the last rows: the decision is known after
      // the first stretch, or only at the very end.
      {"difference_in_first_rows",
       [] {
         cv::Mat frame = randomFrame(1080, 1920, CV_8UC4, 22);
         cv::Mat changed = frame.clone();
         changed.rowRange(0, 40).setTo(cv::Scalar::all(0));
         return FramePair{frame, changed};
       }},
      {"difference_in_last_rows",
       [] {
         cv::Mat frame = randomFrame(1080, 1920, CV_8UC4, 23);
         cv::Mat changed = frame.clone();
         changed.rowRange(1040, 1080).setTo(cv::Scalar::all(0));
         return FramePair{frame, changed};
       }},
      {"roi_difference_in_first_rows",
       [] {
         cv::Mat big = randomFrame(600, 900, CV_8UC4, 24);
         cv::Mat roi = big(cv::Rect(5, 5, 853, 480));
         cv::Mat changed = roi.clone();
         changed.rowRange(0, 30).setTo(cv::Scalar::all(255));
         return FramePair{roi, changed};
       }},
      // Handed to the library as it stands: other depths, and nothing to compare.
      {"float_frames",
       [] {
         return FramePair{randomFrame(20, 30, CV_32FC4, 20), randomFrame(20, 30, CV_32FC4, 21)};
       }},
      {"empty",
       [] {
         return FramePair{cv::Mat(), cv::Mat()};
       }},
  };
}

bool sameBits(double x, double y) {
  return std::memcmp(&x, &y, sizeof x) == 0;
}

class PsnrAgainstLibrary : public ::testing::TestWithParam<PsnrCase> {};

TEST_P(PsnrAgainstLibrary, SameDoubleAsCvPsnr) {
  const FramePair pair = GetParam().make();
  for (double peak : {255.0, 1.0}) {
    const double expected = cv::PSNR(pair.a, pair.b, peak);
    const double actual = imagePSNR(pair.a, pair.b, peak);
    EXPECT_TRUE(sameBits(expected, actual))
        << "peak " << peak << ": cv::PSNR " << expected << ", imagePSNR " << actual;
    // And symmetric, as the library is.
    EXPECT_TRUE(sameBits(cv::PSNR(pair.b, pair.a, peak), imagePSNR(pair.b, pair.a, peak)));
  }
}

// The similarity decision, which may stop reading early, against the library's PSNR compared
// with the threshold, for thresholds on, just around and far from the pair's PSNR.
TEST_P(PsnrAgainstLibrary, AboveThresholdAgreesWithTheLibrary) {
  // For empty frames the library's PSNR is NaN, which is above no threshold.
  const FramePair pair = GetParam().make();
  const double psnr = cv::PSNR(pair.a, pair.b, 255.0);
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> thresholds = {psnr,
                                          std::nextafter(psnr, -inf),
                                          std::nextafter(psnr, inf),
                                          psnr - 1e-6,
                                          psnr - 2e-6,
                                          psnr + 1e-7,
                                          psnr - 10.0,
                                          psnr + 10.0,
                                          35.0,
                                          0.0,
                                          inf,
                                          -inf,
                                          std::numeric_limits<double>::quiet_NaN()};
  for (double threshold : thresholds) {
    EXPECT_EQ(imagePSNRAbove(pair.a, pair.b, threshold), psnr > threshold)
        << "threshold " << threshold << " against PSNR " << psnr;
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, PsnrAgainstLibrary, ::testing::ValuesIn(psnrCases()),
                         [](const auto &info) { return info.param.name; });

TEST(ImagePsnr, IdenticalFramesGiveTheLibrarysFiniteCeiling) {
  const cv::Mat frame = randomFrame(64, 64, CV_8UC4, 30);
  // 20 * log10(255 / DBL_EPSILON), the library's value for a zero difference.
  EXPECT_DOUBLE_EQ(imagePSNR(frame, frame), 361.20199909921956);
}

TEST(ImagePsnr, MismatchedInputsFailAsTheLibraryDoes) {
  const cv::Mat frame = randomFrame(10, 10, CV_8UC4, 31);
  const cv::Mat otherSize = randomFrame(10, 11, CV_8UC4, 32);
  const cv::Mat otherType = randomFrame(10, 10, CV_8UC3, 33);
  EXPECT_THROW(cv::PSNR(frame, otherSize, 255.0), cv::Exception);
  EXPECT_THROW(imagePSNR(frame, otherSize), cv::Exception);
  EXPECT_THROW(cv::PSNR(frame, otherType, 255.0), cv::Exception);
  EXPECT_THROW(imagePSNR(frame, otherType), cv::Exception);
  EXPECT_THROW(imageSumOfSquaredDifferences(frame, otherType), cv::Exception);
}

TEST(ImageSumOfSquaredDifferences, EqualsTheLibrarysSquaredNorm) {
  const cv::Mat a = randomFrame(123, 457, CV_8UC4, 40);
  const cv::Mat b = randomFrame(123, 457, CV_8UC4, 41);
  EXPECT_EQ(double(imageSumOfSquaredDifferences(a, b)), cv::norm(a, b, cv::NORM_L2SQR));
}

// Each kernel against the plain loop, on lengths around its vector width and block size, with
// byte values that make every lane as large as it can get.
struct KernelCase {
  std::string name;
  uint64_t (*kernel)(const uint8_t *, const uint8_t *, size_t);
  bool (*available)();
};

std::ostream &operator<<(std::ostream &out, const KernelCase &c) {
  return out << c.name;
}

class SumKernel : public ::testing::TestWithParam<KernelCase> {};

TEST_P(SumKernel, MatchesThePlainSum) {
  using namespace image_similarity_detail;
  if (!GetParam().available()) {
    GTEST_SKIP() << GetParam().name << " is not available on this processor";
  }
  const size_t blockBytes = 8192 * 32;
  const std::vector<size_t> lengths = {0,
                                       1,
                                       15,
                                       16,
                                       17,
                                       31,
                                       32,
                                       33,
                                       63,
                                       64,
                                       65,
                                       100,
                                       257,
                                       4099,
                                       blockBytes - 1,
                                       blockBytes,
                                       blockBytes + 1,
                                       3 * blockBytes + 77};
  std::vector<uint8_t> zeros(3 * blockBytes + 100, 0);
  std::vector<uint8_t> full(zeros.size(), 255);
  std::vector<uint8_t> random1(zeros.size()), random2(zeros.size());
  cv::RNG rng(50);
  for (size_t i = 0; i < zeros.size(); i++) {
    random1[i] = uint8_t(rng.uniform(0, 256));
    random2[i] = uint8_t(rng.uniform(0, 256));
  }
  for (size_t length : lengths) {
    for (size_t offset : {size_t(0), size_t(1), size_t(7)}) {
      if (offset + length > zeros.size()) {
        continue;
      }
      EXPECT_EQ(GetParam().kernel(zeros.data() + offset, full.data(), length),
                uint64_t(length) * 255 * 255)
          << "length " << length << " offset " << offset;
      EXPECT_EQ(GetParam().kernel(full.data(), zeros.data() + offset, length),
                uint64_t(length) * 255 * 255)
          << "length " << length << " offset " << offset;
      EXPECT_EQ(GetParam().kernel(random1.data() + offset, random2.data(), length),
                sumOfSquaredDifferencesScalar(random1.data() + offset, random2.data(), length))
          << "length " << length << " offset " << offset;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    InstructionSets, SumKernel,
    ::testing::Values(KernelCase{"sse2", image_similarity_detail::sumOfSquaredDifferencesSse2,
                                 image_similarity_detail::sse2Available},
                      KernelCase{"avx2", image_similarity_detail::sumOfSquaredDifferencesAvx2,
                                 image_similarity_detail::avx2Available}),
    [](const auto &info) { return info.param.name; });

} // namespace
