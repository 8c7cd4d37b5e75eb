// The mask clean-up steps on their own, without a host: threshold and inversion, the temporal
// blend, the contour filter, smoothing, resizing, binarisation, feathering, the similarity test
// and the every-n-th-frame counter.

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "segmentation/mask-pipeline.h"

namespace {

// A network output whose pixel i (row-major) has confidence i modulo 256: every level occurs.
cv::Mat allLevels(int width = 32, int height = 16) {
  cv::Mat output(height, width, CV_8UC1);
  for (int i = 0; i < width * height; ++i)
    output.at<uint8_t>(i / width, i % width) = static_cast<uint8_t>(i % 256);
  return output;
}

int countValue(const cv::Mat &mask, int value) {
  return cv::countNonZero(mask == value);
}

// --- threshold and soft mask ----------------------------------------------------------------

struct ThresholdCase {
  float threshold;
  int level; // confidences below become background
};

void PrintTo(const ThresholdCase &c, std::ostream *out) {
  *out << "threshold " << c.threshold << " -> level " << c.level;
}

class ThresholdLevel : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(ThresholdLevel, ConfidencesBelowTheLevelBecomeBackground) {
  const ThresholdCase c = GetParam();
  EXPECT_EQ(thresholdValue(c.threshold), c.level);
  const cv::Mat output = allLevels();
  const cv::Mat mask = thresholdMask(output, c.threshold);
  ASSERT_EQ(mask.type(), CV_8UC1);
  ASSERT_EQ(mask.size(), output.size());
  for (int i = 0; i < static_cast<int>(output.total()); ++i) {
    const int confidence = output.at<uint8_t>(i / output.cols, i % output.cols);
    ASSERT_EQ(mask.at<uint8_t>(i / output.cols, i % output.cols), confidence < c.level ? 255 : 0)
        << "confidence " << confidence;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Thresholds, ThresholdLevel,
    ::testing::Values(ThresholdCase{0.5f, 127}, ThresholdCase{1.0f, 255}, ThresholdCase{0.25f, 63},
                      ThresholdCase{0.0f, 0}, ThresholdCase{0.025f, 6},
                      // Stored settings outside the page's range are clamped, not wrapped.
                      ThresholdCase{1.2f, 255}, ThresholdCase{-0.5f, 0},
                      ThresholdCase{std::numeric_limits<float>::quiet_NaN(), 0}));

TEST(SoftMask, IsTheInvertedConfidence) {
  const cv::Mat output = allLevels();
  const cv::Mat mask = softMask(output);
  ASSERT_EQ(mask.type(), CV_8UC1);
  for (int i = 0; i < static_cast<int>(output.total()); ++i)
    ASSERT_EQ(mask.at<uint8_t>(i / output.cols, i % output.cols),
              255 - output.at<uint8_t>(i / output.cols, i % output.cols));
}

// --- temporal blend -------------------------------------------------------------------------

struct WeightCase {
  bool enableThreshold;
  float factor;
  float threshold;
  float weight;
};

void PrintTo(const WeightCase &c, std::ostream *out) {
  *out << (c.enableThreshold ? "threshold mode" : "soft mode") << ", factor " << c.factor
       << ", threshold " << c.threshold;
}

class TemporalWeight : public ::testing::TestWithParam<WeightCase> {};

TEST_P(TemporalWeight, IsTheFactorOrInThresholdModeAtLeastTheThreshold) {
  const WeightCase c = GetParam();
  MaskSettings settings;
  settings.enableThreshold = c.enableThreshold;
  settings.temporalSmoothFactor = c.factor;
  settings.threshold = c.threshold;
  EXPECT_FLOAT_EQ(temporalWeight(settings), c.weight);

  // New mask all person (0) over a previous one all background (255): the blend leaves
  // (1 - weight) x 255 of the old mask.
  cv::Mat mask = cv::Mat::zeros(4, 6, CV_8UC1);
  const cv::Mat last(4, 6, CV_8UC1, cv::Scalar(255));
  ASSERT_TRUE(temporalBlend(mask, last, settings));
  const int expected = cvRound((1.0 - c.weight) * 255.0);
  EXPECT_NEAR(mask.at<uint8_t>(0, 0), expected, 1);
  EXPECT_EQ(countValue(mask, mask.at<uint8_t>(0, 0)), 24);
}

INSTANTIATE_TEST_SUITE_P(Weights, TemporalWeight,
                         ::testing::Values(WeightCase{true, 0.85f, 0.5f, 0.85f},
                                           WeightCase{true, 0.85f, 0.9f, 0.9f},
                                           WeightCase{false, 0.3f, 0.9f, 0.3f},
                                           WeightCase{true, 0.3f, 1.5f, 1.0f}));

TEST(TemporalBlend, NeedsAFactorStrictlyBetweenZeroAndOneAndAPreviousMaskOfTheSameSize) {
  const cv::Mat last(4, 6, CV_8UC1, cv::Scalar(255));
  struct Case {
    float factor;
    cv::Mat last;
  };
  const std::vector<Case> cases = {
      {0.0f, last},          {1.0f, last},      {-0.2f, last},
      {std::nanf(""), last}, {0.5f, cv::Mat()}, {0.5f, cv::Mat(6, 4, CV_8UC1, cv::Scalar(255))},
  };
  for (const auto &c : cases) {
    MaskSettings settings;
    settings.enableThreshold = false;
    settings.temporalSmoothFactor = c.factor;
    cv::Mat mask = cv::Mat::zeros(4, 6, CV_8UC1);
    EXPECT_FALSE(temporalBlend(mask, c.last, settings)) << c.factor;
    EXPECT_EQ(cv::countNonZero(mask), 0) << c.factor;
  }
}

// --- contour filter -------------------------------------------------------------------------

// Masks of regions painted in order over a base value; a case names the regions the filter
// must remove. A removed region takes the value of what it was painted over. Regions are
// 8-connected sets of pixels of one kind (background: not 0; person: 0), their sizes pixel
// counts: the limit is contour_filter x the mask's pixel count, and a region of at most that
// many pixels goes, except background at the mask's edge, which stays. Between them the cases
// cover a person standing free in the picture (no edge touched), one cut off by the bottom edge,
// specks of both kinds, background left at the edge, the limit itself, regions nested in each
// other and touching only at corners, and blended levels.
struct Paint {
  cv::Rect area;
  int value;
};

struct ContourCase {
  const char *name;
  cv::Size size;
  float limit;
  int base;
  std::vector<Paint> regions;
  std::vector<size_t> removed; // indices into regions
};

void PrintTo(const ContourCase &c, std::ostream *out) {
  *out << c.name;
}

// 30 squares of 2 x 2 pixels on the diagonal, each touching the next at a corner only: 120
// pixels in all, 4 in each square.
std::vector<Paint> diagonalSquares(int value) {
  std::vector<Paint> squares;
  for (int k = 0; k < 30; ++k)
    squares.push_back({cv::Rect(2 * k + 2, 2 * k + 2, 2, 2), value});
  return squares;
}

const cv::Size NETWORK(320, 192); // 61440 pixels: contour_filter 0.05 allows 3072

std::vector<ContourCase> contourCases() {
  std::vector<ContourCase> cases = {
      {"PersonStandingFreeIsKept", NETWORK, 0.05f, 255, {{{130, 30, 60, 120}, 0}}, {}},
      {"PersonCutOffByTheBottomEdgeIsKept", NETWORK, 0.05f, 255, {{{120, 80, 80, 112}, 0}}, {}},
      {"BackgroundSpeckInsideThePersonIsRemoved",
       NETWORK,
       0.05f,
       255,
       {{{100, 40, 120, 152}, 0}, {{150, 100, 5, 5}, 255}},
       {1}},
      {"PersonSpeckInTheBackgroundIsRemoved",
       NETWORK,
       0.05f,
       255,
       {{{100, 40, 120, 152}, 0}, {{20, 20, 4, 4}, 0}, {{300, 0, 20, 3}, 0}},
       {1, 2}},
      // 64 x 48 = 3072 pixels: removed; with one pixel more: kept.
      {"BackgroundRegionAtTheLimitIsRemovedOnePixelMoreIsKept",
       NETWORK,
       0.05f,
       0,
       {{{10, 10, 64, 48}, 255}, {{100, 10, 64, 48}, 255}, {{164, 10, 1, 1}, 255}},
       {0}},
      {"PersonRegionAtTheLimitIsRemovedOnePixelMoreIsKept",
       NETWORK,
       0.05f,
       255,
       {{{10, 10, 64, 48}, 0}, {{100, 10, 64, 48}, 0}, {{164, 10, 1, 1}, 0}},
       {0}},
      {"LargeRegionsInsideEachOtherAreAllKept",
       NETWORK,
       0.05f,
       255,
       {{{40, 20, 240, 172}, 0}, {{80, 40, 160, 120}, 255}, {{130, 70, 60, 60}, 0}},
       {}},
      // Where the network takes nearly the whole picture for person, the little background it
      // leaves at the edge stays background: only holes in the person are filled.
      {"BackgroundAtTheEdgeStaysHoweverSmallAHoleIsFilled",
       NETWORK,
       0.05f,
       0,
       {{{0, 0, 320, 3}, 255},
        {{300, 180, 20, 12}, 255},
        {{0, 90, 1, 1}, 255},
        {{150, 100, 5, 5}, 255}},
       {3}},
      {"SpeckInsideASpeckGoesWithIt",
       NETWORK,
       0.05f,
       255,
       {{{20, 20, 10, 10}, 0}, {{24, 24, 2, 2}, 255}},
       {0, 1}},
      // What the temporal blend leaves between 0 and 255 counts as background, and comes out
      // as 255; a faint speck inside the person goes like any other.
      {"BlendedLevelsAreBackground",
       NETWORK,
       0.05f,
       200,
       {{{100, 40, 120, 152}, 0}, {{130, 60, 20, 20}, 38}},
       {1}},
  };
  // 64 x 64 with a limit of 0.02 (81.92 pixels): the diagonal's 120 pixels form one region.
  ContourCase background = {"CornersConnectBackground", {64, 64}, 0.02f, 0,
                            diagonalSquares(255),       {}};
  ContourCase person = {"CornersConnectPeople", {64, 64}, 0.02f, 255, diagonalSquares(0), {}};
  cases.push_back(background);
  cases.push_back(person);
  return cases;
}

cv::Mat painted(const ContourCase &c, bool withRemoved) {
  cv::Mat mask(c.size, CV_8UC1, cv::Scalar(c.base));
  for (size_t i = 0; i < c.regions.size(); ++i) {
    const bool removed = std::find(c.removed.begin(), c.removed.end(), i) != c.removed.end();
    if (withRemoved || !removed)
      mask(c.regions[i].area).setTo(c.regions[i].value);
  }
  return mask;
}

class ContourRegions : public ::testing::TestWithParam<ContourCase> {};

TEST_P(ContourRegions, OnlyRegionsUpToTheLimitGo) {
  const ContourCase &c = GetParam();
  cv::Mat mask = painted(c, true);
  const cv::Mat expected = painted(c, false) != 0; // binary: 255 where not 0
  contourFilter(mask, c.limit);
  ASSERT_EQ(mask.size(), expected.size());
  ASSERT_EQ(mask.type(), CV_8UC1);
  EXPECT_EQ(cv::countNonZero(mask != expected), 0)
      << cv::countNonZero(mask) << " background pixels, expected " << cv::countNonZero(expected);
}

INSTANTIATE_TEST_SUITE_P(Masks, ContourRegions, ::testing::ValuesIn(contourCases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ContourFilter, IsOffOutsideTheOpenUnitInterval) {
  cv::Mat original = cv::Mat::zeros(50, 50, CV_8UC1);
  original(cv::Rect(5, 5, 3, 3)).setTo(255);
  for (float limit : {0.0f, 1.0f, 1.5f, -0.1f, std::nanf("")}) {
    cv::Mat mask = original.clone();
    contourFilter(mask, limit);
    EXPECT_EQ(cv::countNonZero(mask != original), 0) << limit;
  }
}

// --- smoothing, resize, binarisation, feathering ---------------------------------------------

struct KernelCase {
  float strength;
  int smoothKernel;
  int featherKernel;
};

void PrintTo(const KernelCase &c, std::ostream *out) {
  *out << "strength " << c.strength;
}

class KernelSizes : public ::testing::TestWithParam<KernelCase> {};

TEST_P(KernelSizes, AreOddAndGrowWithTheStrength) {
  const KernelCase c = GetParam();
  EXPECT_EQ(smoothKernelSize(c.strength), c.smoothKernel);
  EXPECT_EQ(featherKernelSize(c.strength), c.featherKernel);
}

INSTANTIATE_TEST_SUITE_P(Strengths, KernelSizes,
                         ::testing::Values(KernelCase{0.5f, 9, 21}, KernelCase{1.0f, 15, 41},
                                           KernelCase{0.05f, 3, 3}, KernelCase{0.25f, 5, 11},
                                           KernelCase{0.1f, 5, 5}, KernelCase{0.0f, 3, 1},
                                           KernelCase{2.0f, 15, 41}));

TEST(SmoothMask, SoftensAStepOnlyWhenOn) {
  cv::Mat step = cv::Mat::zeros(20, 40, CV_8UC1);
  step.colRange(20, 40).setTo(255);

  cv::Mat off = step.clone();
  smoothMask(off, 0.0f);
  EXPECT_EQ(cv::countNonZero(off != step), 0);

  // 0.5 gives a 9 x 9 kernel: four columns on each side of the step get intermediate values,
  // the columns further away stay as they were.
  cv::Mat on = step.clone();
  smoothMask(on, 0.5f);
  for (int x = 0; x < 40; ++x) {
    const int v = on.at<uint8_t>(10, x);
    if (x < 16)
      EXPECT_EQ(v, 0) << x;
    else if (x >= 24)
      EXPECT_EQ(v, 255) << x;
    else
      EXPECT_TRUE(v > 0 && v < 255) << x << ": " << v;
  }
}

// The binarisation after smoothing, at the mask's own size (the resize then copies): 255 where
// above 128.
TEST(BinarizeMask, KeepsWhatIsAbove128) {
  const cv::Mat levels = allLevels();
  cv::Mat mask;
  resizeAndBinarizeMask(levels, levels.size(), mask);
  for (int i = 0; i < static_cast<int>(levels.total()); ++i)
    ASSERT_EQ(mask.at<uint8_t>(i / levels.cols, i % levels.cols),
              levels.at<uint8_t>(i / levels.cols, i % levels.cols) > 128 ? 255 : 0);
}

TEST(FeatherMask, WidensTheBackgroundAndSoftensItsEdge) {
  // Background on the right of column 50. feather 0.25: kernel 11, 3 dilations widen the
  // background by 3 columns (to column 47), then an 11-wide box filter ramps over 11 columns
  // centred on the new edge.
  cv::Mat mask = cv::Mat::zeros(30, 100, CV_8UC1);
  mask.colRange(50, 100).setTo(255);
  cv::Mat dilated;
  featherMask(mask, 0.25f, dilated);
  const uint8_t *row = mask.ptr<uint8_t>(15);
  EXPECT_EQ(row[41], 0);
  EXPECT_EQ(row[42], 255 / 11);
  EXPECT_EQ(row[52], 255);
  EXPECT_NEAR(row[47], 255 * 6 / 11, 1);
  for (int x = 42; x < 52; ++x)
    EXPECT_LT(row[x], row[x + 1]) << x;

  cv::Mat off = cv::Mat::zeros(30, 100, CV_8UC1);
  off.colRange(50, 100).setTo(255);
  const cv::Mat before = off.clone();
  featherMask(off, 0.0f, dilated);
  EXPECT_EQ(cv::countNonZero(off != before), 0);
}

// --- the whole clean-up ---------------------------------------------------------------------

TEST(CleanMask, SoftMasksStayAtTheNetworkSizeAndSkipThePostProcessing) {
  MaskSettings settings;
  settings.enableThreshold = false;
  settings.temporalSmoothFactor = 0.0f;
  settings.contourFilter = 0.5f;
  settings.smoothContour = 1.0f;
  settings.feather = 1.0f;
  const cv::Mat soft = softMask(allLevels());
  cv::Mat mask = soft.clone();
  cv::Mat last;
  MaskBuffers buffers;
  mask = cleanMask(mask, last, settings, cv::Size(320, 160), buffers);
  EXPECT_EQ(mask.size(), soft.size());
  EXPECT_EQ(cv::countNonZero(mask != soft), 0);
  EXPECT_EQ(cv::countNonZero(last != soft), 0);
}

TEST(CleanMask, ThresholdMasksComeOutBinaryAtTheFrameSize) {
  // A background square and a tiny background speck on a 40 x 24 network mask; with the
  // defaults of the filter (contour 0.05, smoothing 0.5) the speck goes, the square stays, and
  // the result at 160 x 96 is binary again.
  cv::Mat mask = cv::Mat::zeros(24, 40, CV_8UC1);
  mask(cv::Rect(4, 4, 16, 16)).setTo(255);
  mask(cv::Rect(30, 10, 2, 2)).setTo(255);
  MaskSettings settings;
  cv::Mat last;
  MaskBuffers buffers;
  mask = cleanMask(mask, last, settings, cv::Size(160, 96), buffers);
  ASSERT_EQ(mask.size(), cv::Size(160, 96));
  EXPECT_EQ(countValue(mask, 0) + countValue(mask, 255), 160 * 96);
  EXPECT_EQ(mask.at<uint8_t>(48, 48), 255); // inside the square
  EXPECT_EQ(mask.at<uint8_t>(44, 124), 0);  // where the speck was
  EXPECT_EQ(mask.at<uint8_t>(90, 150), 0);  // person
  EXPECT_EQ(last.size(), cv::Size(40, 24)); // the previous mask stays at the network's size
  EXPECT_EQ(last.at<uint8_t>(11, 31), 255); // and before the contour filter
}

TEST(CleanMask, BlendsWithThePreviousComputationFirst) {
  MaskSettings settings;
  settings.enableThreshold = false;
  settings.temporalSmoothFactor = 0.5f;
  cv::Mat last(8, 8, CV_8UC1, cv::Scalar(200));
  cv::Mat mask(8, 8, CV_8UC1, cv::Scalar(100));
  MaskBuffers buffers;
  mask = cleanMask(mask, last, settings, cv::Size(8, 8), buffers);
  EXPECT_EQ(mask.at<uint8_t>(3, 3), 150);
  EXPECT_EQ(last.at<uint8_t>(3, 3), 150);
}

// --- frame skipping -------------------------------------------------------------------------

TEST(SimilarFrame, ComparesOnlyFramesOfEqualSize) {
  const cv::Mat frame(24, 40, CV_8UC4, cv::Scalar(10, 20, 30, 255));
  cv::Mat slightlyOff = frame.clone();
  slightlyOff.at<cv::Vec4b>(3, 3)[0] = 12; // one element off by 2: PSNR about 78 dB
  cv::Mat veryOff(24, 40, CV_8UC4, cv::Scalar(60, 20, 30, 255)); // 50 off in one channel: 20 dB

  EXPECT_TRUE(isSimilarFrame(frame, frame.clone(), 35.0f));
  EXPECT_TRUE(isSimilarFrame(frame, slightlyOff, 35.0f));
  EXPECT_FALSE(isSimilarFrame(frame, slightlyOff, 80.0f));
  EXPECT_FALSE(isSimilarFrame(frame, veryOff, 35.0f));
  EXPECT_TRUE(isSimilarFrame(frame, veryOff, 19.0f));
  EXPECT_FALSE(isSimilarFrame(cv::Mat(), frame, 35.0f));
  EXPECT_FALSE(isSimilarFrame(frame, cv::Mat(), 35.0f));
  EXPECT_FALSE(isSimilarFrame(frame, cv::Mat(40, 24, CV_8UC4, cv::Scalar(10, 20, 30, 255)), 35.0f));
}

TEST(MaskFrameCount, ComputesEveryNthTickAndTreatsNBelowOneAsOne) {
  struct Case {
    int everyX;
    std::vector<int> counts; // after ticks 1, 2, 3, ...
  };
  const std::vector<Case> cases = {
      {1, {0, 0, 0}}, {3, {1, 2, 0, 1, 2, 0, 1, 2, 0}}, {2, {1, 0, 1, 0}}, {0, {0, 0}},
      {-5, {0, 0}},
  };
  for (const auto &c : cases) {
    int count = 0;
    for (size_t tick = 0; tick < c.counts.size(); ++tick) {
      count = nextMaskFrameCount(count, c.everyX);
      EXPECT_EQ(count, c.counts[tick]) << "every " << c.everyX << ", tick " << tick + 1;
    }
  }
  // A count left above a smaller n by a settings change comes back into range.
  EXPECT_EQ(nextMaskFrameCount(7, 3), 2);
  EXPECT_EQ(nextMaskFrameCount(std::numeric_limits<int>::max(), 2), 0);
}

// --- edge refinement (guided upsampling) ----------------------------------------------------

// The fast guided upsampling written out plainly, in double precision: every window summed
// pixel by pixel over its pixels inside the mask, every frame pixel interpolated on its own.
// The result is each frame pixel's filtered level, 0..255 of full scale, before any rounding.
cv::Mat plainGuidedUpsampling(const cv::Mat &mask, const cv::Mat &frameBGRA, int radius,
                              double epsilon) {
  const cv::Size low = mask.size(), full = frameBGRA.size();
  // Luminance with the BT.601 weights in 14-bit fixed point, 0..1.
  auto luminance = [](const cv::Mat &bgra) {
    cv::Mat result(bgra.size(), CV_64F);
    for (int y = 0; y < bgra.rows; ++y)
      for (int x = 0; x < bgra.cols; ++x) {
        const cv::Vec4b p = bgra.at<cv::Vec4b>(y, x);
        result.at<double>(y, x) = ((p[0] * 1868 + p[1] * 9617 + p[2] * 4899 + 8192) >> 14) / 255.0;
      }
    return result;
  };
  cv::Mat small = frameBGRA;
  if (full != low)
    cv::resize(frameBGRA, small, low, 0, 0, cv::INTER_LINEAR);
  const cv::Mat guide = luminance(small), fullLuminance = luminance(frameBGRA);
  cv::Mat values;
  mask.convertTo(values, CV_64F, 1.0 / 255.0);

  auto windowMean = [&](const cv::Mat &of, int y, int x) {
    double sum = 0.0;
    int count = 0;
    for (int v = std::max(y - radius, 0); v <= std::min(y + radius, low.height - 1); ++v)
      for (int u = std::max(x - radius, 0); u <= std::min(x + radius, low.width - 1); ++u) {
        sum += of.at<double>(v, u);
        ++count;
      }
    return sum / count;
  };
  const cv::Mat product = guide.mul(values), square = guide.mul(guide);
  cv::Mat a(low, CV_64F), b(low, CV_64F);
  for (int y = 0; y < low.height; ++y)
    for (int x = 0; x < low.width; ++x) {
      const double mI = windowMean(guide, y, x), mP = windowMean(values, y, x);
      const double variance = std::max(windowMean(square, y, x) - mI * mI, 0.0);
      a.at<double>(y, x) = (windowMean(product, y, x) - mI * mP) / (variance + epsilon);
      b.at<double>(y, x) = mP - a.at<double>(y, x) * mI;
    }
  cv::Mat meanA(low, CV_64F), meanB(low, CV_64F);
  for (int y = 0; y < low.height; ++y)
    for (int x = 0; x < low.width; ++x) {
      meanA.at<double>(y, x) = windowMean(a, y, x);
      meanB.at<double>(y, x) = windowMean(b, y, x);
    }

  // Bilinear with half-pixel centres and the edge pixels repeated, as cv::resize samples.
  struct Sample {
    int first, second;
    double weight;
  };
  auto sample = [](int d, int fromLength, int toLength) {
    double position = (d + 0.5) * fromLength / toLength - 0.5;
    int first = static_cast<int>(std::floor(position));
    double weight = position - first;
    if (first < 0)
      first = 0, weight = 0.0;
    if (first >= fromLength - 1)
      first = fromLength - 1, weight = 0.0;
    return Sample{first, std::min(first + 1, fromLength - 1), weight};
  };
  auto at = [](const cv::Mat &m, Sample sy, Sample sx) {
    const double top = m.at<double>(sy.first, sx.first) * (1 - sx.weight) +
                       m.at<double>(sy.first, sx.second) * sx.weight;
    const double bottom = m.at<double>(sy.second, sx.first) * (1 - sx.weight) +
                          m.at<double>(sy.second, sx.second) * sx.weight;
    return top * (1 - sy.weight) + bottom * sy.weight;
  };
  cv::Mat levels(full, CV_64F);
  for (int y = 0; y < full.height; ++y)
    for (int x = 0; x < full.width; ++x) {
      const Sample sy = sample(y, low.height, full.height), sx = sample(x, low.width, full.width);
      levels.at<double>(y, x) =
          255.0 * (at(meanA, sy, sx) * fullLuminance.at<double>(y, x) + at(meanB, sy, sx));
    }
  return levels;
}

// A frame with a mid-grey person on a textured background that runs from dark on the left to
// brighter than the person on the right (edges of both signs, of all contrasts), and a
// network-like mask of it: the person's silhouette averaged down to `maskSize`, a little off
// the picture's edge.
struct GuidedFixture {
  cv::Mat frame, mask;
};
GuidedFixture guidedFixture(cv::Size maskSize, cv::Size frameSize) {
  cv::Mat person = cv::Mat::zeros(frameSize, CV_8UC1);
  const cv::Point centre(frameSize.width / 2, frameSize.height / 2);
  cv::ellipse(person, centre, {frameSize.width / 5, frameSize.height / 3}, 0, 0, 360,
              cv::Scalar(255), cv::FILLED);
  cv::rectangle(person, {centre.x - frameSize.width / 4, frameSize.height * 2 / 3},
                {centre.x + frameSize.width / 4, frameSize.height}, cv::Scalar(255), cv::FILLED);
  cv::Mat frame(frameSize, CV_8UC4);
  for (int x = 0; x < frameSize.width; ++x)
    frame.col(x).setTo(cv::Scalar::all(20 + 200 * x / frameSize.width));
  cv::Mat texture(frameSize, CV_8UC4);
  cv::RNG(5).fill(texture, cv::RNG::UNIFORM, 0, 40);
  frame += texture;
  frame.setTo(cv::Scalar(120, 135, 125, 255), person);
  cv::Mat shifted;
  cv::warpAffine(~person, shifted, cv::Mat_<double>({2, 3}, {1, 0, 3, 0, 1, 2}), frameSize,
                 cv::INTER_NEAREST, cv::BORDER_REPLICATE);
  cv::Mat mask;
  cv::resize(shifted, mask, maskSize, 0, 0, cv::INTER_AREA);
  return {frame, mask};
}

struct GuidedCase {
  const char *name;
  cv::Size maskSize, frameSize;
  bool binarize;
};

class GuidedUpsampling : public testing::TestWithParam<GuidedCase> {};

TEST_P(GuidedUpsampling, MatchesThePlainComputation) {
  const GuidedCase &c = GetParam();
  const GuidedFixture fixture = guidedFixture(c.maskSize, c.frameSize);
  const GuidedFilterParameters parameters;
  const cv::Mat levels =
      plainGuidedUpsampling(fixture.mask, fixture.frame, parameters.radius, parameters.epsilon);
  // Rounded to nearest, or binary: 255 from the level 128.5 on. A pixel may differ only where
  // its level is within rounding (of single against double precision) of a step.
  constexpr double ROUNDING = 0.01;
  cv::Mat expected(c.frameSize, CV_8UC1), tie(c.frameSize, CV_8UC1);
  for (int y = 0; y < c.frameSize.height; ++y)
    for (int x = 0; x < c.frameSize.width; ++x) {
      const double level = levels.at<double>(y, x);
      const double step = c.binarize ? 128.5 : std::floor(level) + 0.5;
      expected.at<uint8_t>(y, x) = c.binarize
                                       ? (level >= 128.5 ? 255 : 0)
                                       : static_cast<uint8_t>(std::clamp(level, 0.0, 255.0) + 0.5);
      tie.at<uint8_t>(y, x) = std::abs(level - step) < ROUNDING ? 255 : 0;
    }
  GuidedUpsampler upsampler;
  cv::Mat result;
  // Twice through the same upsampler: the second call reuses the first one's matrices.
  for (int call = 0; call < 2; ++call) {
    upsampler.upsample(fixture.mask, fixture.frame, result, c.binarize, parameters);
    ASSERT_EQ(result.size(), c.frameSize);
    ASSERT_EQ(result.type(), CV_8UC1);
    cv::Mat difference;
    cv::absdiff(result, expected, difference);
    double largest = 0.0;
    cv::minMaxLoc(difference, nullptr, &largest);
    EXPECT_EQ(cv::countNonZero((difference != 0) & ~tie), 0) << "call " << call;
    if (!c.binarize) {
      EXPECT_LE(largest, 1.0) << "call " << call;
    }
  }
  // The fixture has an edge to refine, and the result is not just the bilinear mask.
  cv::Mat bilinear;
  cv::resize(fixture.mask, bilinear, c.frameSize, 0, 0, cv::INTER_LINEAR);
  if (c.binarize)
    cv::threshold(bilinear, bilinear, 128, 255, cv::THRESH_BINARY);
  EXPECT_GT(cv::countNonZero(bilinear != expected), 0);
}

INSTANTIATE_TEST_SUITE_P(
    GuidedFilter, GuidedUpsampling,
    testing::Values(GuidedCase{"MediaPipeGridToHd", {256, 144}, {1280, 720}, true},
                    GuidedCase{"SquareGridToWideFrameSoft", {256, 256}, {640, 360}, false},
                    GuidedCase{"OddSizes", {37, 23}, {301, 197}, true},
                    GuidedCase{"SameSize", {80, 45}, {80, 45}, false},
                    GuidedCase{"FrameSmallerThanTheMask", {160, 90}, {120, 70}, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(GuidedFilter, FollowsTheEdgeOfThePictureNotTheGridOfTheMask) {
  // A vertical edge of the picture at column 77 of 160; the mask, 20 columns wide, has its
  // edge smeared over the cell of columns 72 to 79 and half a cell around it.
  cv::Mat frame(40, 160, CV_8UC4, cv::Scalar(30, 30, 30, 255));
  frame.colRange(77, 160).setTo(cv::Scalar(220, 220, 220, 255));
  cv::Mat sharp = cv::Mat::zeros(40, 160, CV_8UC1);
  sharp.colRange(0, 77).setTo(255); // background on the dark side
  cv::Mat mask;
  cv::resize(sharp, mask, {20, 5}, 0, 0, cv::INTER_AREA);
  GuidedUpsampler upsampler;
  cv::Mat result;
  upsampler.upsample(mask, frame, result, true);
  EXPECT_EQ(cv::countNonZero(result != sharp), 0);
  // The same mask scaled bilinearly puts the edge elsewhere.
  cv::Mat bilinear;
  cv::resize(mask, bilinear, frame.size(), 0, 0, cv::INTER_LINEAR);
  EXPECT_GT(cv::countNonZero((bilinear > 128) != sharp), 0);
  // A uniform mask stays uniform, whatever the picture.
  upsampler.upsample(cv::Mat(5, 20, CV_8UC1, cv::Scalar(255)), frame, result, false);
  EXPECT_EQ(cv::countNonZero(result != 255), 0);
}

TEST(CleanMask, RefinesOnlyWithTheFrameAndOnlyWhenAsked) {
  const GuidedFixture fixture = guidedFixture({64, 36}, {320, 180});
  MaskSettings settings; // threshold mode, contour filter and smoothing on
  auto cleaned = [&](bool refine, bool withFrame) {
    settings.refineEdges = refine;
    cv::Mat mask = fixture.mask.clone(), last;
    MaskBuffers buffers;
    const cv::Mat &result = withFrame
                                ? cleanMask(mask, last, settings, fixture.frame, buffers)
                                : cleanMask(mask, last, settings, fixture.frame.size(), buffers);
    return result.clone();
  };
  const cv::Mat plain = cleaned(false, false);
  // Off, the frame only gives the size: the bilinear path, byte for byte.
  EXPECT_EQ(cv::countNonZero(cleaned(false, true) != plain), 0);
  // Without the frame there is nothing to guide: the bilinear path too.
  EXPECT_EQ(cv::countNonZero(cleaned(true, false) != plain), 0);
  // On, with the frame: the smoothed mask through the guided upsampling, then binary.
  cv::Mat smoothed = fixture.mask.clone();
  contourFilter(smoothed, settings.contourFilter);
  smoothMask(smoothed, settings.smoothContour);
  GuidedUpsampler upsampler;
  cv::Mat expected;
  upsampler.upsample(smoothed, fixture.frame, expected, true);
  const cv::Mat refined = cleaned(true, true);
  EXPECT_EQ(cv::countNonZero(refined != expected), 0);
  EXPECT_GT(cv::countNonZero(refined != plain), 0);
}

} // namespace
