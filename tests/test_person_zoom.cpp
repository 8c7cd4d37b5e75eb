// The person-centred zoom's choice of crop from a network's output (segmentation/person-zoom.h)
// and the region removal inside a zoomed area, on drawn outputs: a small person gets a crop
// around them that stays while they stay inside it, a large one none, an empty output a scan
// of six windows in turn, and a person found only by the crop is followed there.

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <ostream>
#include <set>
#include <string>

#include "segmentation/mask-pipeline.h"
#include "segmentation/person-zoom.h"

namespace {

const cv::Size OUTPUT(320, 192); // Robust Video Matting's output
constexpr uint8_t LEVEL = 127;   // the default threshold's

// A network output (person confidence) with one upright box of `confidence` at `box`.
cv::Mat outputWith(const cv::Rect &box, uint8_t confidence = 230) {
  cv::Mat output = cv::Mat::zeros(OUTPUT, CV_8UC1);
  cv::rectangle(output, box, cv::Scalar(confidence), cv::FILLED);
  return output;
}

bool contains(const ZoomArea &area, const cv::Rect &box) {
  const cv::Rect inOutput = area.in(OUTPUT);
  return (inOutput & box) == box;
}

struct ChoiceCase {
  const char *name;
  cv::Rect person; // empty: nobody
  uint8_t confidence;
  bool zoomed;
};

void PrintTo(const ChoiceCase &c, std::ostream *out) {
  *out << c.name;
}

class ZoomChoice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(ZoomChoice, CropsAroundASmallPersonOnly) {
  const ChoiceCase &c = GetParam();
  PersonZoom zoom;
  const ZoomArea area = zoom.choose(outputWith(c.person, c.confidence), LEVEL);
  EXPECT_FALSE(zoom.scanning());
  if (!c.zoomed) {
    EXPECT_TRUE(area.empty());
    return;
  }
  ASSERT_FALSE(area.empty());
  EXPECT_TRUE(zoom.moved());
  EXPECT_TRUE(contains(area, c.person));
  // About 1.5 times the person's height, the frame's own aspect, within the frame.
  EXPECT_NEAR(area.height, 1.5 * c.person.height / OUTPUT.height, 0.02);
  EXPECT_DOUBLE_EQ(area.width, area.height);
  EXPECT_GE(area.x, 0.0);
  EXPECT_LE(area.x + area.width, 1.0 + 1e-9);
}

const ChoiceCase CHOICE_CASES[] = {
    // 2 % of the frame, standing: marked surely, and only faintly (half the threshold).
    {"FarPerson", {200, 90, 20, 60}, 230, true},
    {"FarPersonFaintly", {40, 100, 20, 60}, 70, true},
    // 20 % of the frame: the whole frame sees them well.
    {"ClosePerson", {100, 20, 120, 100}, 230, false},
};

INSTANTIATE_TEST_SUITE_P(People, ZoomChoice, testing::ValuesIn(CHOICE_CASES),
                         [](const testing::TestParamInfo<ChoiceCase> &info) {
                           return std::string(info.param.name);
                         });

TEST(PersonZoom, KeepsTheCropWhileThePersonStaysInsideAndFollowsThemOut) {
  PersonZoom zoom;
  const ZoomArea first = zoom.choose(outputWith({150, 90, 20, 60}), LEVEL);
  ASSERT_FALSE(first.empty());
  // A step of 4 px stays inside: the same crop, its recurrent state kept.
  const ZoomArea second = zoom.choose(outputWith({154, 90, 20, 60}), LEVEL);
  EXPECT_FALSE(zoom.moved());
  EXPECT_EQ(second.in(OUTPUT), first.in(OUTPUT));
  // Far to the right: a new crop around them.
  const cv::Rect away(280, 90, 20, 60);
  const ZoomArea third = zoom.choose(outputWith(away), LEVEL);
  EXPECT_TRUE(zoom.moved());
  EXPECT_TRUE(contains(third, away));
}

TEST(PersonZoom, ScansAnEmptyOutputInSixWindowsThenFollowsWhomTheCropFinds) {
  PersonZoom zoom;
  const cv::Mat empty = cv::Mat::zeros(OUTPUT, CV_8UC1);
  std::set<std::pair<int, int>> windows;
  for (int i = 0; i < SCAN_WINDOWS; ++i) {
    EXPECT_FALSE(i > 0 && !zoom.scanning()) << "window " << i;
    const ZoomArea area = zoom.choose(empty, LEVEL);
    ASSERT_FALSE(area.empty()) << "window " << i;
    EXPECT_TRUE(zoom.moved());
    const cv::Rect inOutput = area.in(OUTPUT);
    windows.insert({inOutput.x, inOutput.y});
    cv::Mat whole = empty.clone();
    zoom.merge(whole, cv::Mat::zeros(OUTPUT, CV_8UC1));
  }
  // Every window looked at once, then the scan is through.
  EXPECT_EQ(windows.size(), size_t(SCAN_WINDOWS));
  EXPECT_FALSE(zoom.scanning());

  // The next window's crop shows a person the whole frame does not: the crop stays on them.
  const ZoomArea window = zoom.choose(empty, LEVEL);
  ASSERT_FALSE(window.empty());
  cv::Mat whole = empty.clone();
  cv::Mat cropped = cv::Mat::zeros(OUTPUT, CV_8UC1);
  cv::rectangle(cropped, cv::Rect(140, 60, 40, 100), cv::Scalar(230), cv::FILLED);
  zoom.merge(whole, cropped);
  EXPECT_GT(cv::countNonZero(whole >= LEVEL), 0) << "the crop's person in the output";
  const ZoomArea followed = zoom.choose(empty, LEVEL);
  ASSERT_FALSE(followed.empty());
  EXPECT_FALSE(zoom.scanning());
  const cv::Rect person = cv::boundingRect(whole >= LEVEL);
  EXPECT_TRUE(contains(followed, person));
}

TEST(PersonZoom, MergeKeepsAPersonTheWholeFrameShowsLarge) {
  PersonZoom zoom;
  // A close person on the left and a far one on the right, the crop overlapping both.
  cv::Mat output = outputWith({0, 0, 150, 192});
  cv::rectangle(output, cv::Rect(160, 100, 16, 50), cv::Scalar(230), cv::FILLED);
  const ZoomArea area = zoom.choose(output, LEVEL);
  ASSERT_FALSE(area.empty());
  const cv::Rect crop = area.in(OUTPUT);
  ASSERT_LT(crop.x, 150) << "the crop reaches into the close person";
  // The crop sees nobody: the close person stays, the far one goes.
  zoom.merge(output, cv::Mat::zeros(OUTPUT, CV_8UC1));
  EXPECT_EQ(cv::countNonZero(output(cv::Rect(crop.x, 0, 150 - crop.x, 192)) < 230), 0);
  EXPECT_EQ(cv::countNonZero(output(cv::Rect(160, 100, 16, 50))), 0);
}

struct ZoomedRegionCase {
  const char *name;
  cv::Rect zoomed;
  bool kept;
};

void PrintTo(const ZoomedRegionCase &c, std::ostream *out) {
  *out << c.name;
}

class ZoomedRegionRemoval : public testing::TestWithParam<ZoomedRegionCase> {};

// A person of 2 % of the mask, under the default 5 %: a speck in the whole frame, a tenth of a
// crop a quarter of the frame around them.
TEST_P(ZoomedRegionRemoval, JudgesWhatLiesInTheCropByTheCropsSize) {
  const ZoomedRegionCase &c = GetParam();
  cv::Mat mask(OUTPUT, CV_8UC1, cv::Scalar(255));
  const cv::Rect person(150, 80, 20, 60);
  mask(person).setTo(0);
  contourFilter(mask, 0.05f, c.zoomed);
  EXPECT_EQ(cv::countNonZero(mask(person) == 0), c.kept ? person.area() : 0);
}

const ZoomedRegionCase ZOOMED_REGION_CASES[] = {
    {"NotZoomed", cv::Rect(), false},
    {"InTheCrop", cv::Rect(120, 50, 80, 96), true},
    {"CropElsewhere", cv::Rect(0, 0, 80, 96), false},
};

INSTANTIATE_TEST_SUITE_P(Crops, ZoomedRegionRemoval, testing::ValuesIn(ZOOMED_REGION_CASES),
                         [](const testing::TestParamInfo<ZoomedRegionCase> &info) {
                           return std::string(info.param.name);
                         });

} // namespace
