// The composite maker of the mask quality benchmark (bench/composites.h): a composite's label is
// exactly the alpha its people were pasted with, the same seed gives the same set, and the
// sequences change where they say they do. Drawn cut-outs stand in for the photographs' people.

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <string>
#include <vector>

#include "composites.h"

namespace q = sorrelcut::quality;

namespace {

// sorrelcut-quality makes its composites with OpenCV on one thread; so do these tests. On more
// threads OpenCV hands buffers between oneTBB's workers and the caller through atomics that
// ThreadSanitizer cannot see, and a buffer a worker allocated and the test freed was reported
// as a race.
const bool oneOpenCvThread = [] {
  cv::setNumThreads(1);
  return true;
}();

// A figure of one colour: an upright ellipse whose alpha falls from 255 to 0 over its outer
// 6 px, so the soft edge is pasted too. `cutAtBottom` cuts it at its widest, as a photograph of
// head and shoulders is cut.
q::CutOut figure(const std::string &name, cv::Size size, cv::Vec3b colour, bool cutAtBottom) {
  q::CutOut cut;
  cut.name = name;
  cut.bgr = cv::Mat(size, CV_8UC3, cv::Scalar(colour[0], colour[1], colour[2]));
  cv::Mat inside = cv::Mat::zeros(size, CV_8U);
  const cv::Point centre(size.width / 2, cutAtBottom ? size.height : size.height / 2);
  const cv::Size axes(size.width / 2 - 1, cutAtBottom ? size.height - 1 : size.height / 2 - 1);
  cv::ellipse(inside, centre, axes, 0, 0, 360, cv::Scalar(255), cv::FILLED);
  cv::Mat distance;
  cv::distanceTransform(inside, distance, cv::DIST_L2, 3);
  distance.convertTo(cut.alpha, CV_8U, 255.0 / 6.0);
  cut.cutAtBottom = cutAtBottom;
  return cut;
}

cv::Mat noise(cv::Size size, uint64_t seed) {
  cv::Mat picture(size, CV_8UC3);
  cv::RNG(seed).fill(picture, cv::RNG::UNIFORM, 0, 256);
  return picture;
}

TEST(CompositePaste, LabelIsThePastedAlphaAndTheColourItsBlend) {
  const q::CutOut cut = figure("figure", {60, 100}, {10, 200, 30}, false);
  const cv::Mat background = noise({160, 90}, 1);
  struct Case {
    const char *name;
    double scale;
    cv::Point at;
    bool mirrored;
  };
  // Inside the frame, smaller and mirrored, and reaching past its left and lower edges.
  for (const Case &c :
       {Case{"inside", 0.7, {40, 10}, false}, Case{"mirrored", 0.45, {100, 30}, true},
        Case{"past the edges", 1.3, {-30, 20}, false}}) {
    SCOPED_TRACE(c.name);
    cv::Mat bgr = background.clone(), label = cv::Mat::zeros(background.size(), CV_8U), own;
    q::paste(bgr, label, cut, c.scale, c.at, c.mirrored, &own);
    // Over an empty label the label is the pasted alpha itself.
    EXPECT_EQ(cv::norm(label, own, cv::NORM_INF), 0);
    EXPECT_GT(cv::countNonZero(own == 255), 100);
    EXPECT_GT(cv::countNonZero((own > 0) & (own < 255)), 20);
    // Each pixel is the blend of the figure's colour and the background by that alpha.
    for (int y = 0; y < bgr.rows; ++y)
      for (int x = 0; x < bgr.cols; ++x) {
        const double a = own.at<uint8_t>(y, x) / 255.0;
        for (int ch = 0; ch < 3; ++ch) {
          const double expected =
              cut.bgr.at<cv::Vec3b>(0, 0)[ch] * a + background.at<cv::Vec3b>(y, x)[ch] * (1 - a);
          ASSERT_NEAR(bgr.at<cv::Vec3b>(y, x)[ch], expected, 1.0) << x << "," << y;
        }
      }
  }

  // Past the edges: what lies in the frame is the same part of the figure as pasted whole into
  // a larger frame.
  cv::Mat large(300, 400, CV_8UC3, cv::Scalar::all(0)),
      largeLabel = cv::Mat::zeros(300, 400, CV_8U);
  cv::Mat whole, clipped;
  q::paste(large, largeLabel, cut, 1.3, {100, 100}, false, &whole);
  cv::Mat bgr = background.clone(), label = cv::Mat::zeros(background.size(), CV_8U);
  q::paste(bgr, label, cut, 1.3, {-30, 20}, false, &clipped);
  const cv::Rect shown(0, 0, 160, 90);
  EXPECT_EQ(cv::norm(clipped(shown), whole(shown + cv::Point(130, 80)), cv::NORM_INF), 0);

  // A second person over the first: the label is a2 + label (1 - a2), as the colours are
  // blended.
  const cv::Mat first = label.clone();
  cv::Mat second;
  q::paste(bgr, label, figure("other", {40, 40}, {250, 0, 0}, false), 1.0, {10, 40}, false,
           &second);
  for (int y = 0; y < label.rows; ++y)
    for (int x = 0; x < label.cols; ++x) {
      const double a = second.at<uint8_t>(y, x) / 255.0;
      ASSERT_NEAR(label.at<uint8_t>(y, x), 255 * a + first.at<uint8_t>(y, x) * (1 - a), 1.0);
    }
  EXPECT_GT(cv::countNonZero((first > 0) & (second > 0)), 50); // the two overlap
}

TEST(CompositeCutOuts, LargestRegionsLeftToRightWithTheirSoftEdge) {
  cv::Mat photo = noise({200, 120}, 2);
  cv::Mat matte = cv::Mat::zeros(photo.size(), CV_8U);
  cv::rectangle(matte, cv::Rect(120, 20, 50, 100), cv::Scalar(255), cv::FILLED); // to the bottom
  cv::rectangle(matte, cv::Rect(20, 30, 30, 60), cv::Scalar(255), cv::FILLED);
  cv::rectangle(matte, cv::Rect(19, 29, 32, 62), cv::Scalar(100));           // soft edge
  cv::rectangle(matte, cv::Rect(80, 10, 4, 4), cv::Scalar(255), cv::FILLED); // a speck
  // A thing held by the right one, left out.
  const std::vector<std::vector<cv::Point>> held = {{{160, 20}, {170, 20}, {170, 40}, {160, 40}}};

  const std::vector<q::CutOut> cut = q::cutOuts("photo", photo, matte, 2, held);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0].name, "photo-1");
  EXPECT_EQ(cut[1].name, "photo-2");
  // The left one: its region and soft edge, cropped to them, with the photograph's colours.
  EXPECT_EQ(cut[0].alpha.size(), cv::Size(32, 62));
  EXPECT_EQ(cv::norm(cut[0].alpha, matte(cv::Rect(19, 29, 32, 62)), cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(cut[0].bgr, photo(cv::Rect(19, 29, 32, 62)), cv::NORM_INF), 0);
  EXPECT_FALSE(cut[0].cutAtBottom);
  // The right one without what it holds, and cut by the photograph's lower edge.
  EXPECT_EQ(cut[1].alpha.size(), cv::Size(50, 100));
  EXPECT_EQ(cv::countNonZero(cut[1].alpha), 50 * 100 - 10 * 21);
  EXPECT_TRUE(cut[1].cutAtBottom);
  // One person: the larger region alone.
  const std::vector<q::CutOut> one = q::cutOuts("photo", photo, matte, 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].name, "photo");
  EXPECT_EQ(cv::countNonZero(one[0].alpha), 50 * 100);
}

std::vector<q::CutOut> figures() {
  return {figure("tall", {50, 160}, {20, 40, 200}, false),
          figure("wide", {90, 140}, {200, 40, 20}, false),
          figure("bust", {160, 120}, {30, 180, 30}, true)};
}

std::vector<q::Background> backgrounds() {
  return {{"noise", noise({300, 200}, 3)},
          {"grey", cv::Mat(150, 400, CV_8UC3, cv::Scalar::all(120))}};
}

TEST(CompositeSet, SameSeedSameSetLabelsFromTheirPeopleAndEveryDistance) {
  const cv::Size size(320, 180);
  const std::vector<q::Composite> set = q::makeComposites(figures(), backgrounds(), size, 36, 7);
  const std::vector<q::Composite> again = q::makeComposites(figures(), backgrounds(), size, 36, 7);
  const std::vector<q::Composite> other = q::makeComposites(figures(), backgrounds(), size, 36, 8);
  ASSERT_EQ(set.size(), 36u);
  ASSERT_EQ(again.size(), 36u);
  int differing = 0;
  int distances[3] = {0, 0, 0}, pairs = 0;
  for (size_t i = 0; i < set.size(); ++i) {
    SCOPED_TRACE(set[i].name);
    EXPECT_EQ(set[i].bgr.size(), size);
    EXPECT_EQ(cv::norm(set[i].bgr, again[i].bgr, cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(set[i].label, again[i].label, cv::NORM_INF), 0);
    differing += cv::norm(set[i].label, other[i].label, cv::NORM_INF) > 0;
    // The people's visible parts add up to the label, and each person's distance is that of
    // the share it covers.
    cv::Mat sum = cv::Mat::zeros(size, CV_32S);
    for (const q::PastedPerson &pasted : set[i].people) {
      cv::Mat part;
      pasted.visible.convertTo(part, CV_32S);
      sum += part;
      EXPECT_NEAR(pasted.share, cv::sum(pasted.visible)[0] / 255.0 / size.area(), 1e-9);
      EXPECT_EQ(pasted.distance, q::distanceOfShare(pasted.share));
      EXPECT_GT(pasted.share, 0.001);
    }
    cv::Mat label;
    set[i].label.convertTo(label, CV_32S);
    EXPECT_LE(cv::norm(sum, label, cv::NORM_INF), 2.0);
    if (set[i].people.size() == 1)
      distances[int(set[i].people[0].distance)]++;
    else
      pairs++;
  }
  EXPECT_GT(differing, 30);
  EXPECT_EQ(pairs, 12);
  // One person: far (under 5 % of the frame), mid and close, each about a third.
  for (int count : distances)
    EXPECT_GE(count, 6);
}

TEST(CompositeSequences, EachChangesAtItsEventFrame) {
  const std::vector<q::CutOut> cut = figures();
  const std::vector<q::Sequence> sequences =
      q::makeSequences(noise({320, 180}, 4), cut[0], cut[2], {320, 180}, 9);
  auto label = [](const q::Sequence &s, int t) { return s.frame(t).label; };
  auto people = [&](const q::Sequence &s, int t) { return cv::countNonZero(label(s, t)); };
  int checked = 0;
  for (const q::Sequence &s : sequences) {
    SCOPED_TRACE(s.name);
    ASSERT_GT(s.eventFrame, 0);
    ASSERT_LT(s.eventFrame, s.length);
    EXPECT_EQ(s.frame(0).bgr.size(), cv::Size(320, 180));
    // A frame said to repeat an earlier one has its pixels and its label.
    int repeated = 0;
    for (int t = 1; t < s.length; ++t) {
      const int first = s.repeats(t);
      ASSERT_LE(first, t);
      if (first == t)
        continue;
      const q::SequenceFrame frame = s.frame(t), earlier = s.frame(first);
      ASSERT_EQ(cv::norm(frame.bgr, earlier.bgr, cv::NORM_INF), 0) << t;
      ASSERT_EQ(cv::norm(frame.label, earlier.label, cv::NORM_INF), 0) << t;
      ++repeated;
    }
    // The still and empty stretches are kept once.
    if (s.name != "two-people") {
      EXPECT_GT(repeated, s.length / 3);
    }
    const int event = s.eventFrame;
    if (s.name == "enter") {
      // From the event on all of the person is in the frame, as much as when it stands still
      // at the end; in the frame before, part of it is still outside.
      const int whole = people(s, s.length - 1);
      EXPECT_EQ(people(s, 0), 0);
      EXPECT_GT(whole, 0);
      EXPECT_LT(people(s, event - 1), whole);
      EXPECT_EQ(people(s, event), whole);
    } else if (s.name == "leave-cut" || s.name == "walk-out") {
      EXPECT_GT(people(s, event - 1), 0);
      for (int t = event; t < s.length; t += 7)
        EXPECT_EQ(people(s, t), 0) << t;
    } else if (s.name == "still" || s.name == "still-noisy") {
      EXPECT_GT(cv::norm(label(s, event - 10), label(s, event), cv::NORM_INF), 0); // it moved
      const q::SequenceFrame still = s.frame(event);
      const q::SequenceFrame later = s.frame(s.length - 1);
      EXPECT_EQ(cv::norm(still.label, later.label, cv::NORM_INF), 0);
      const double change =
          cv::norm(still.bgr, later.bgr, cv::NORM_L2) / std::sqrt(still.bgr.total() * 3.0);
      if (s.name == "still")
        EXPECT_EQ(change, 0);
      else
        EXPECT_NEAR(change, 2.0 * std::sqrt(2.0), 0.6); // fresh noise of sigma 2 in each
    } else if (s.name == "two-people") {
      const q::SequenceFrame first = s.frame(0), middle = s.frame(s.length / 2);
      ASSERT_EQ(middle.people.size(), 2u);
      EXPECT_GT(cv::countNonZero(middle.people[0]), 0);
      EXPECT_GT(cv::countNonZero(middle.people[1]), 0);
      EXPECT_GT(cv::norm(first.people[1], middle.people[1], cv::NORM_INF), 0); // one walks
    } else {
      ADD_FAILURE() << "a sequence this test does not know";
    }
    ++checked;
  }
  EXPECT_EQ(checked, 6);
}

} // namespace
