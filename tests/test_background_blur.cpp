// The background blur of the segmentation filter, read back from the real host: the person's
// colours stay out of the blurred background (no halo around the silhouette), and the blur made
// on reduced copies of the picture has the strength of the full-size Kawase passes it replaces.
//
// The masks come from the MediaPipe test network, whose mask is the frame's red channel at
// 40 x 24: a picture whose person is red 255 on a background with red below 127 has that person
// as its silhouette.

#include "test_background_fixture.h"

#include "segmentation/background-blur.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

using namespace segtest;

namespace {

// Passes per pixel of the focal blur with `passes` in all: the share of a pixel grows linearly
// with its height's distance from the sharp band around the focus point, up to 1 at the edge of
// the picture farthest from it.
cv::Mat focalPassCount(cv::Size size, int passes, double focusPoint, double focusDepth) {
  cv::Mat count(size, CV_32FC1);
  const double farthest = std::max(focusPoint, 1.0 - focusPoint) - focusDepth;
  for (int y = 0; y < size.height; ++y) {
    const double height = 1.0 - (y + 0.5) / size.height;
    const double outside = std::max(std::abs(height - focusPoint) - focusDepth, 0.0);
    const double share = farthest > 0.0 ? std::clamp(outside / farthest, 0.0, 1.0) : 0.0;
    count.row(y).setTo(share * passes);
  }
  return count;
}

// The blur as the filter drew it before it worked on reduced copies: `passes` Kawase passes at
// the picture's own size, pass i taking four bilinear samples (i + 0.5) pixels away diagonally
// (each the mean of the 2 x 2 texels it falls between, clamped at the borders), every pass
// stored in 8 bits. With a `mask` (8-bit, 255 = background) each sample is weighted by the mask
// at its position and a pixel whose samples all lie on the person keeps its value; with a
// `passCount` (focal blur) pass i is blended over the pixel by clamp(count - i, 0, 1).
cv::Mat fullSizePasses(const cv::Mat &bgra, int passes, const cv::Mat &mask = cv::Mat(),
                       const cv::Mat &passCount = cv::Mat()) {
  cv::Mat current;
  bgra.convertTo(current, CV_32FC4);
  cv::Mat background;
  if (!mask.empty())
    mask.convertTo(background, CV_32FC1, 1.0 / 255.0);
  const int w = bgra.cols;
  const int h = bgra.rows;
  for (int i = 0; i < passes; ++i) {
    const int pad = i + 1;
    // corners(x, y) is the mean of the texels (x - pad .. x - pad + 1, y - pad .. y - pad + 1).
    auto corners = [&](const cv::Mat &m) {
      cv::Mat padded;
      cv::copyMakeBorder(m, padded, pad, pad, pad, pad, cv::BORDER_REPLICATE);
      const cv::Size s(padded.cols - 1, padded.rows - 1);
      cv::Mat sum = padded(cv::Rect({0, 0}, s)) + padded(cv::Rect({1, 0}, s)) +
                    padded(cv::Rect({0, 1}, s)) + padded(cv::Rect({1, 1}, s));
      return cv::Mat(sum * 0.25);
    };
    const cv::Mat colours = corners(current);
    const cv::Mat weights = background.empty() ? cv::Mat() : corners(background);
    cv::Mat sum = cv::Mat::zeros(h, w, CV_32FC4);
    cv::Mat total = cv::Mat::zeros(h, w, CV_32FC1);
    for (int sx : {0, 2 * i + 1})
      for (int sy : {0, 2 * i + 1}) {
        const cv::Rect at(sx, sy, w, h);
        if (weights.empty()) {
          sum += colours(at);
          total += 1.0;
        } else {
          cv::Mat w4;
          cv::merge(std::vector<cv::Mat>(4, weights(at)), w4);
          sum += colours(at).mul(w4);
          total += weights(at);
        }
      }
    cv::Mat next(h, w, CV_32FC4);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const cv::Vec4f own = current.at<cv::Vec4f>(y, x);
        const float t = total.at<float>(y, x);
        const cv::Vec4f blurred = t < 0.001f ? own : sum.at<cv::Vec4f>(y, x) / t;
        const float weight =
            passCount.empty() ? 1.0f : std::clamp(passCount.at<float>(y, x) - i, 0.0f, 1.0f);
        next.at<cv::Vec4f>(y, x) = own + (blurred - own) * weight;
      }
    cv::Mat stored;
    next.convertTo(stored, CV_8UC4);
    stored.convertTo(current, CV_32FC4);
  }
  cv::Mat result;
  current.convertTo(result, CV_8UC4);
  return result;
}

// Mean per-channel difference of the colour channels over the pixels where `where` is set.
double meanColourDifference(const cv::Mat &a, const cv::Mat &b, const cv::Mat &where) {
  cv::Mat ac, bc, diff;
  cv::cvtColor(a, ac, cv::COLOR_BGRA2BGR);
  cv::cvtColor(b, bc, cv::COLOR_BGRA2BGR);
  cv::absdiff(ac, bc, diff);
  const cv::Scalar means = cv::mean(diff, where);
  return (means[0] + means[1] + means[2]) / 3.0;
}

// Background pixels at least `margin` pixels away from the person (mask 0).
cv::Mat backgroundAwayFromPerson(const cv::Mat &mask, double margin) {
  cv::Mat distance;
  cv::distanceTransform(mask, distance, cv::DIST_L2, cv::DIST_MASK_PRECISE);
  return distance >= margin;
}

class Blur : public SegmentationTest {
protected:
  // Renders until the published mask has a person in it and stays the same over three frames
  // (the blend over time lets the person grow in), then two frames more (the render composites
  // with the mask of the tick before it). Returns the last frame and puts the mask into `mask`.
  cv::Mat settled(obs_source_t *picture, obs_source_t *filter, cv::Mat &mask) {
    int unchanged = 0;
    for (int i = 0; i < 100 && unchanged < 3; ++i) {
      host().renderFrames(picture, 1);
      const cv::Mat next = publishedMask(filter);
      const bool withPerson = !next.empty() && cv::countNonZero(next == 0) > 0;
      unchanged = withPerson && sameMask(next, mask) ? unchanged + 1 : 0;
      mask = next;
    }
    return host().renderFrames(picture, 2);
  }
};

struct TintCase {
  const char *name;
  int passes;
  bool focal;
};

void PrintTo(const TintCase &c, std::ostream *out) {
  *out << c.name;
}

class BlurHalo : public Blur, public ::testing::WithParamInterface<TintCase> {};

} // namespace

// A person of saturated red on neutral grey, shown by the host's own Image source. Where the
// blur averaged the whole picture, the red of the person tinted the blurred background around
// the silhouette over the blur's whole reach; sampled by the mask, the background stays grey.
TEST_P(BlurHalo, PersonsColourStaysOutOfTheBlurredBackground) {
  const TintCase &c = GetParam();
  start(MEDIAPIPE_ONLY, {}, true);
  // 320 x 192: cells of 8 x 8 pixels on the network's 40 x 24 grid. The person covers cells 14
  // to 25 and 5 to 19 but the outer half of each of its edge cells: the mask scaled from the
  // grid puts its edge there, so that the silhouette is exactly the red.
  const cv::Rect person(116, 44, 88, 112);
  cv::Mat source(192, 320, CV_8UC4, cv::Scalar(100, 100, 100, 255));
  source(person).setTo(cv::Scalar(0, 0, 255, 255));
  const fs::path file = data().root() / "red-person-on-grey.png";
  ASSERT_TRUE(cv::imwrite(file.string(), source));

  obs_source_t *picture = host().createImageSource(file.string());
  // The mask scaled from the network's grid as it is, not refined along the picture's edges.
  std::vector<Setting> settings = rawMask({{"blur_background", c.passes}, {"refine_edges", false}});
  if (c.focal) {
    // Focus at the bottom edge and no sharp band: the blur grows towards the top, where the
    // person stands in the passes' full strength.
    settings.push_back({"enable_focal_blur", true});
    settings.push_back({"blur_focus_point", 0.0});
    settings.push_back({"blur_focus_depth", 0.0});
  }
  obs_source_t *filter = addFilter(picture, settings);
  host().show(picture);
  cv::Mat mask;
  const cv::Mat shown = settled(picture, filter, mask);
  ASSERT_EQ(shown.size(), source.size());
  ASSERT_EQ(mask.size(), source.size());
  cv::Mat personMask = cv::Mat::zeros(source.size(), CV_8UC1);
  personMask(person).setTo(255);
  ASSERT_EQ(cv::countNonZero((mask == 0) != personMask), 0)
      << "the silhouette is the red person; person in the mask: " << cv::boundingRect(mask == 0);

  // The ring 5 to 30 pixels outside the silhouette: outside every pixel where the person is
  // drawn at all (the mask scaled from the grid is soft for a few pixels at its edge).
  cv::Mat distance;
  cv::distanceTransform(mask == 255, distance, cv::DIST_L2, cv::DIST_MASK_PRECISE);
  const cv::Mat ring = (distance >= 5.0) & (distance <= 30.0);
  ASSERT_GT(cv::countNonZero(ring), 10000);

  // Red excess over grey: red minus the mean of green and blue (0 on the grey background).
  cv::Mat excess;
  cv::Mat shownRed, greenBlue;
  channel(shown, 2).convertTo(shownRed, CV_32F);
  cv::addWeighted(channel(shown, 1), 0.5, channel(shown, 0), 0.5, 0.0, greenBlue, CV_32F);
  excess = shownRed - greenBlue;
  double largest = 0.0;
  cv::Point where;
  cv::minMaxLoc(excess, nullptr, &largest, nullptr, &where, ring);
  RecordProperty("largest_red_excess", std::to_string(largest));
  std::printf("%s: largest red excess over grey in the ring: %.1f at (%d, %d)\n", c.name, largest,
              where.x, where.y);
  EXPECT_LE(largest, 3.0);
  EXPECT_EQ(cv::norm(shown(person), source(person), cv::NORM_INF), 0.0) << "the person is sharp";
}

INSTANTIATE_TEST_SUITE_P(Blur, BlurHalo,
                         ::testing::Values(TintCase{"even_5", 5, false},
                                           TintCase{"even_10", 10, false},
                                           TintCase{"even_20", 20, false},
                                           TintCase{"focal_20", 20, true}),
                         [](const auto &info) { return std::string(info.param.name); });

namespace {

// The astronaut photograph of python3-skimage, 640 x 360, its red channel scaled below 100 so
// that the MediaPipe test network sees background everywhere; with `person`, a red rectangle on
// whole cells of the network's grid (16 x 15 pixels) as the one person.
cv::Mat astronautBackground(const cv::Rect &person = cv::Rect()) {
  const cv::Mat photo =
      cv::imread("/usr/lib/python3/dist-packages/skimage/data/astronaut.png", cv::IMREAD_COLOR);
  if (photo.empty())
    throw std::runtime_error("cannot read the astronaut photograph of python3-skimage");
  cv::Mat picture;
  cv::resize(photo(cv::Rect(0, 112, 512, 288)), picture, cv::Size(640, 360), 0, 0, cv::INTER_AREA);
  cv::cvtColor(picture, picture, cv::COLOR_BGR2BGRA);
  cv::Mat red = channel(picture, 2) * (99.0 / 255.0);
  cv::insertChannel(red, picture, 2);
  if (!person.empty())
    picture(person).setTo(cv::Scalar(40, 160, 255, 255));
  return picture;
}

struct StrengthCase {
  const char *name;
  int passes;
  bool focal;
};

void PrintTo(const StrengthCase &c, std::ostream *out) {
  *out << c.name;
}

class BlurStrength : public Blur, public ::testing::WithParamInterface<StrengthCase> {};

} // namespace

// The blur on reduced copies against the full-size passes it replaces, on a photograph: the
// even blur over a picture that is all background (where sampling by the mask changes
// nothing), the focal blur around a person (sampled by the mask, as it always was). Away from
// the silhouette, where the reduced copies' coarser mask cannot matter, the two agree.
TEST_P(BlurStrength, ReducedCopiesGiveTheStrengthOfTheFullSizePasses) {
  const StrengthCase &c = GetParam();
  start();
  const cv::Rect person = c.focal ? cv::Rect(224, 105, 160, 225) : cv::Rect();
  const cv::Mat source = astronautBackground(person);
  obs_source_t *picture = host().createPicture(source);
  // The mask scaled from the network's grid as it is, not refined along the picture's edges.
  std::vector<Setting> settings = rawMask({{"blur_background", c.passes}, {"refine_edges", false}});
  constexpr double focusPoint = 0.2;
  constexpr double focusDepth = 0.05;
  if (c.focal) {
    settings.push_back({"enable_focal_blur", true});
    settings.push_back({"blur_focus_point", focusPoint});
    settings.push_back({"blur_focus_depth", focusDepth});
  }
  obs_source_t *filter = addFilter(picture, settings);
  host().show(picture);
  cv::Mat mask;
  cv::Mat shown;
  if (c.focal) {
    shown = settled(picture, filter, mask);
  } else {
    // All background: the first computed mask is all 255, as the one before it.
    for (int i = 0; i < 4; ++i)
      host().renderFrames(picture, 1);
    mask = publishedMask(filter);
    shown = host().renderFrames(picture, 2);
  }
  ASSERT_EQ(shown.size(), source.size());
  ASSERT_EQ(mask.size(), source.size());
  if (!c.focal) {
    ASSERT_EQ(cv::countNonZero(mask != 255), 0) << "all background";
  }

  const cv::Mat expected =
      c.focal ? fullSizePasses(source, c.passes, mask,
                               focalPassCount(source.size(), c.passes, focusPoint, focusDepth))
              : fullSizePasses(source, c.passes);
  const cv::Mat compared = backgroundAwayFromPerson(mask, 8.0);
  const double difference = meanColourDifference(shown, expected, compared);
  const double fromSource = meanColourDifference(source, expected, compared);
  cv::Mat signedDifference;
  cv::subtract(shown, expected, signedDifference, cv::noArray(), CV_32FC4);
  const cv::Scalar bias = cv::mean(signedDifference, compared);
  std::printf("%s: mean difference from the full-size passes %.2f, signed %.2f (the blur itself "
              "changes the picture by %.2f)\n",
              c.name, difference, (bias[0] + bias[1] + bias[2]) / 3.0, fromSource);
  RecordProperty("mean_difference", std::to_string(difference));
  EXPECT_LE(difference, 2.0);
  // Far more than the bound: the comparison can tell a blur from none.
  EXPECT_GT(fromSource, 4.0);
  if (c.focal) {
    EXPECT_EQ(cv::norm(shown, source, cv::NORM_INF, mask == 0), 0.0) << "the person is sharp";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Blur, BlurStrength,
    ::testing::Values(StrengthCase{"even_5", 5, false}, StrengthCase{"even_10", 10, false},
                      StrengthCase{"even_20", 20, false}, StrengthCase{"focal_5", 5, true},
                      StrengthCase{"focal_10", 10, true}, StrengthCase{"focal_20", 20, true}),
    [](const auto &info) { return std::string(info.param.name); });

// What a blur costs in draws, counted in frames' areas: whatever the strength, at most twice
// the frame (the passes at the frame's size were one frame each), and the number of draws
// grows more slowly than the passes.
TEST(BlurPlan, CostStaysBoundedAtAnyStrength) {
  for (bool focal : {false, true})
    for (int passes = 1; passes <= 20; ++passes) {
      const BlurPlan plan = planBackgroundBlur(passes, focal);
      double area = 0.0;
      int covered = 0;
      for (const BlurPass &pass : plan.passes) {
        area += std::pow(0.25, pass.level);
        EXPECT_EQ(pass.index, covered) << "the passes follow each other";
        covered += pass.count;
      }
      EXPECT_EQ(covered, passes) << "every pass is planned once";
      // The reductions to each copy, and the focal blur's way back to the half-size copy.
      for (int level = 1; level <= plan.deepestLevel; ++level)
        area += std::pow(0.25, level);
      if (focal && plan.deepestLevel == 2)
        area += 0.25;
      EXPECT_LE(area, 2.0) << passes << (focal ? " focal" : " even") << " passes";
      if (passes >= 10) {
        EXPECT_LE(plan.passes.size(), 10u) << passes << " passes";
      }
    }
}
