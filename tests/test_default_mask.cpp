// The mask of a filter with every setting at its default, in the headless host with the shipped
// networks (data/models): a person far from the camera is found, a picture without people stays
// background, and once the person leaves the room is all background within three computed
// masks. The person is the astronaut of scikit-image, cut out along the hand-traced outline
// (the exact label), pasted over photographs without people of Debian's packages.

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "astronaut_outline.h"
#include "composites.h"
#include "test_background_fixture.h"

namespace q = sorrelcut::quality;
using namespace segtest;

namespace {

const std::string OPENCV_SAMPLES = "/usr/share/doc/opencv-doc/examples/data/";
const std::string OPENCV_HTML = "/usr/share/doc/opencv-doc/opencv4/html/";
const cv::Size FRAME(1280, 720);

// The shipped networks of the source tree, under their installed names.
Networks shippedNetworks() {
  Networks networks;
  for (const char *file :
       {"mediapipe.onnx", "selfie_segmentation.onnx", "rvm_mobilenetv3_fp32.onnx"})
    networks[std::string("models/") + file] = (SOURCE_DATA / "models" / file).string();
  return networks;
}

// The astronaut, cut out along the traced outline: head and shoulders, cut by the photograph's
// lower edge.
q::CutOut astronaut() {
  const cv::Mat bgr = cv::imread(sorrelcut::test::ASTRONAUT, cv::IMREAD_COLOR);
  const cv::Mat outline = sorrelcut::test::outlineMask(bgr.size());
  const cv::Rect box = cv::boundingRect(outline);
  q::CutOut cut;
  cut.name = "astronaut";
  cut.bgr = bgr(box).clone();
  cut.alpha = outline(box).clone();
  cut.cutAtBottom = true;
  return cut;
}

struct Scene {
  cv::Mat bgra;
  cv::Mat label; // 255 = person
};

// `room` (a photograph without people) fitted to the frame, with the astronaut covering `share`
// of it, standing on its lower edge at `left` (a share of the width); none for a share of 0.
Scene scene(const std::string &room, double share, double left = 0.5) {
  const cv::Mat photograph = cv::imread(room, cv::IMREAD_COLOR);
  cv::Mat bgr = q::coverFrame(photograph, FRAME);
  cv::Mat label = cv::Mat::zeros(FRAME, CV_8UC1);
  if (share > 0) {
    const q::CutOut cut = astronaut();
    const double scale = std::sqrt(share * FRAME.area() / cv::countNonZero(cut.alpha));
    const cv::Point at(static_cast<int>(left * FRAME.width - scale * cut.bgr.cols / 2),
                       FRAME.height - static_cast<int>(std::lround(scale * cut.bgr.rows)));
    q::paste(bgr, label, cut, scale, at);
  }
  Scene result;
  cv::cvtColor(bgr, result.bgra, cv::COLOR_BGR2BGRA);
  result.label = label >= 128;
  return result;
}

double share(const cv::Mat &person) {
  return static_cast<double>(cv::countNonZero(person)) / static_cast<double>(person.total());
}

double iou(const cv::Mat &a, const cv::Mat &b) {
  const double together = cv::countNonZero(a | b);
  return together > 0 ? cv::countNonZero(a & b) / together : 0.0;
}

class DefaultMask : public SegmentationTest {
protected:
  void SetUp() override { start(shippedNetworks()); }

  // A filter made as the host makes a new one, with nothing stored, and then given the network
  // in the tick, so that every frame computes its mask before the next one: the network the new
  // filter stored stays. Its runs are timed as on a machine that keeps up with the best network
  // (5 ms a frame, through the filter's clock), so that the default's choice does not depend on
  // this machine's speed.
  obs_source_t *defaultFilter(obs_source_t *picture) {
    SettingsRef none({});
    obs_source_t *filter = host().addFilter(picture, FILTER_ID, none.data);
    auto now = std::make_shared<uint64_t>(0);
    record(filter)->runClock = [now] { return *now += 5'000'000; };
    update(filter, {{"async_inference", false}});
    return filter;
  }

  // The person the filter shows: its mask at the frame's size as the compositing refines it.
  cv::Mat shownPerson(obs_source_t *filter) {
    const cv::Mat mask = compositedMask(host(), filter, true);
    return mask.empty() ? cv::Mat::zeros(FRAME, CV_8UC1) : mask < 128;
  }

  // Frames until `computed` masks were computed since the host started, by its one filter (the
  // first only once its session was there).
  void computeMasks(obs_source_t *picture, uint64_t computed) {
    for (int frame = 0; masksPublished() < computed; ++frame) {
      ASSERT_LT(frame, 30 * 120) << "no mask computed";
      host().renderFrames(picture, 1);
    }
  }

  // The first mask, then two seconds of frames of the same picture: each computes its mask in
  // its tick until the similarity skip passes over the picture, its mask settled.
  void settle(obs_source_t *picture) {
    computeMasks(picture, 1);
    host().renderFrames(picture, 60);
  }
};

struct StillCase {
  const char *name;
  std::string room;
  double share; // of the frame the person covers, 0 for none
  double left;
  double leastIou;   // with a person
  double mostPerson; // without one: the share of the frame shown as person
};

void PrintTo(const StillCase &c, std::ostream *out) {
  *out << c.name;
}

class DefaultMaskOfAStillPicture : public DefaultMask,
                                   public testing::WithParamInterface<StillCase> {};

// The mask once it has settled on the picture.
TEST_P(DefaultMaskOfAStillPicture, FindsThePersonAndOnlyThePerson) {
  const StillCase &c = GetParam();
  const Scene picture = scene(c.room, c.share, c.left);
  obs_source_t *source = host().createPicture(picture.bgra);
  obs_source_t *filter = defaultFilter(source);
  settle(source);
  const cv::Mat shown = shownPerson(filter);
  if (c.share > 0) {
    const double agreement = iou(shown, picture.label);
    std::printf("%s: IoU %.3f\n", c.name, agreement);
    EXPECT_GE(agreement, c.leastIou);
  } else {
    std::printf("%s: %.2f %% shown as person\n", c.name, 100 * share(shown));
    EXPECT_LE(share(shown), c.mostPerson);
  }
}

const StillCase STILL_CASES[] = {
    // Far from the camera: under 5 % of the frame, where the region removal took the person for
    // a speck.
    {"FarPersonBeforeTheAloe", OPENCV_SAMPLES + "aloeL.jpg", 0.02, 0.3, 0.6, 0},
    {"FarPersonInTheStreet", OPENCV_SAMPLES + "leuvenA.jpg", 0.02, 0.6, 0.6, 0},
    {"FarPersonAtTheDesk", OPENCV_SAMPLES + "stuff.jpg", 0.03, 0.3, 0.6, 0},
    // Rooms without people that Selfie Segmentation and MediaPipe take for person in large
    // parts.
    {"EmptyBuilding", OPENCV_SAMPLES + "home.jpg", 0, 0, 0, 0.02},
    {"EmptyBoxes", OPENCV_SAMPLES + "box_in_scene.png", 0, 0, 0, 0.02},
};

INSTANTIATE_TEST_SUITE_P(Rooms, DefaultMaskOfAStillPicture, testing::ValuesIn(STILL_CASES),
                         [](const testing::TestParamInfo<StillCase> &info) {
                           return std::string(info.param.name);
                         });

struct LeavingCase {
  const char *name;
  std::string room;
  double share;
};

void PrintTo(const LeavingCase &c, std::ostream *out) {
  *out << c.name;
}

class DefaultMaskAfterLeaving : public DefaultMask,
                                public testing::WithParamInterface<LeavingCase> {};

// The person stands still until the mask has settled, then a hard cut to the empty room: within
// three computed masks nothing of the room is shown as person (under 0.5 % of the frame).
TEST_P(DefaultMaskAfterLeaving, ShowsTheRoomAsBackgroundWithinThreeMasks) {
  const LeavingCase &c = GetParam();
  const Scene withPerson = scene(c.room, c.share);
  const Scene empty = scene(c.room, 0);
  obs_source_t *source = host().createPicture(withPerson.bgra);
  obs_source_t *filter = defaultFilter(source);
  settle(source);
  ASSERT_GE(iou(shownPerson(filter), withPerson.label), 0.5) << "the person was not found";

  Host::setPicture(source, empty.bgra);
  const uint64_t before = masksPublished();
  computeMasks(source, before + 3);
  const double shown = share(shownPerson(filter));
  std::printf("%s: %.2f %% shown as person 3 masks after the cut\n", c.name, 100 * shown);
  EXPECT_LT(shown, 0.005);
}

const LeavingCase LEAVING_CASES[] = {
    {"CloseInTheBoxes", OPENCV_SAMPLES + "box_in_scene.png", 0.3},
    {"CloseBeforeTheShelf", OPENCV_HTML + "astra_color.jpg", 0.3},
    {"FarBeforeTheAloe", OPENCV_SAMPLES + "aloeL.jpg", 0.02},
};

INSTANTIATE_TEST_SUITE_P(Rooms, DefaultMaskAfterLeaving, testing::ValuesIn(LEAVING_CASES),
                         [](const testing::TestParamInfo<LeavingCase> &info) {
                           return std::string(info.param.name);
                         });

} // namespace
