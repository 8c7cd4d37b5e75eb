// Every way a filter stops showing a current picture and starts again, driven as libobs drives
// it, for each filter alone and for the chain Background then Low-light on one source, in both
// modes: switched off and on, the scene switched away and back, the source hidden and shown, a
// new network asked for. The person moves while the filters are stopped; after the start every
// frame shows the source as it is or a picture made from the current frame, never one of a frame
// from before the stop, and the filters soon show the current frame filtered.

#include "test_background_fixture.h"

#include <cstdlib>
#include <ostream>
#include <string>
#include <tuple>

#include <opencv2/imgcodecs.hpp>

#include "base/consts.h"
#include "enhancement/enhance-filter.h"

namespace {

using namespace segtest;

constexpr const char *ENHANCE_FILTER_ID = "sorrelcut_enhance_filter";
constexpr int WIDTH = 40; // the MediaPipe test network's own size: its output is the red channel
constexpr int HEIGHT = 24;

// A person of red 220 (the segmentation test network's confidence) on a room of red 30, its left
// edge at `x`: 10 x 16 pixels. The enhancement test network gives the picture with red and blue
// swapped.
cv::Mat personAt(int x) {
  cv::Mat picture = solid(WIDTH, HEIGHT, 30, 60, 90);
  picture(cv::Rect(x, 5, 10, 16)).setTo(cv::Scalar(90, 60, 220, 255));
  return picture;
}

cv::Mat swappedRedAndBlue(const cv::Mat &bgra) {
  cv::Mat swapped(bgra.size(), bgra.type());
  const int pairs[] = {0, 2, 1, 1, 2, 0, 3, 3};
  cv::mixChannels(&bgra, 1, &swapped, 1, pairs, 4);
  return swapped;
}

// The person's inside before and after the move, clear of the edges that the copies at the
// enhancement network's size blur.
const cv::Rect BEFORE(6, 7, 6, 12);
const cv::Rect NOW(26, 7, 6, 12);
// The whole person before the move.
const cv::Rect STOOD_BEFORE(4, 5, 10, 16);

struct Stack {
  const char *name;
  bool segmentation;
  bool enhancement; // after the segmentation when both
};
constexpr Stack STACKS[] = {{"background", true, false},
                            {"low_light", false, true},
                            {"background_then_low_light", true, true}};

struct Mode {
  const char *name;
  bool async;
};
constexpr Mode MODES[] = {{"in_the_tick", false}, {"beside_the_video", true}};

class Restarts;

// The cases print by their names.
void PrintTo(const Stack &stack, std::ostream *out) {
  *out << stack.name;
}
void PrintTo(const Mode &mode, std::ostream *out) {
  *out << mode.name;
}

// A way to stop showing a current picture and to start again; `stop` and `start` act on the
// source or on its first filter. The host's own view draws a source on the program in every
// frame; one that a preview shows (showing, never active) is drawn only by the test, which draws
// a hidden source, or one whose network is replaced, not at all while it is stopped: its
// read-back holds the frames from before the move.
struct Way {
  const char *name;
  bool preview; // the source is shown as a preview shows it (showing, never active)
  bool drawnWhileStopped;
  void (*stop)(Restarts &test);
  void (*start)(Restarts &test);
};
void PrintTo(const Way &way, std::ostream *out) {
  *out << way.name;
}

class Restarts : public SegmentationTest,
                 public ::testing::WithParamInterface<std::tuple<Way, Stack, Mode>> {
public:
  using SegmentationTest::host;

  obs_source_t *image = nullptr;
  obs_source_t *first = nullptr; // the first filter of the stack
  filter_data *firstRecord = nullptr;
  enhance_filter *enhancement = nullptr;

  void writePicture(const std::string &name, const cv::Mat &picture) {
    ASSERT_TRUE(cv::imwrite((data().root() / name).string(), picture));
  }
  // The host's Image source showing another file, changed as the host changes it (its update
  // runs in the next tick).
  void showFile(const std::string &name) {
    SettingsRef settings{Setting("file", (data().root() / name).string().c_str())};
    host().onGraphicsThread([&] { obs_source_update(image, settings.data); });
  }
  void showing(bool shown) {
    host().onGraphicsThread([this, shown] {
      if (shown)
        obs_source_inc_showing(image);
      else
        obs_source_dec_showing(image);
    });
  }

  // What the stack makes of `picture` once it has caught up: the person alone (the room
  // transparent) with the segmentation, red and blue swapped with the enhancement.
  bool filtered(const cv::Mat &shown, const cv::Mat &picture, const cv::Rect &person) const {
    const Stack &stack = std::get<1>(GetParam());
    if (shown.size() != picture.size())
      return false;
    const cv::Mat expected = stack.enhancement ? swappedRedAndBlue(picture) : picture;
    if (cv::norm(shown(person), expected(person), cv::NORM_INF) > 2.0)
      return false;
    // The room: a column clear of the person and of the edges that the copies blur, which the
    // segmentation makes transparent.
    const cv::Rect room(person.x < WIDTH / 2 ? 30 : 2, 2, 6, HEIGHT - 4);
    if (!stack.segmentation)
      return cv::norm(shown(room), expected(room), cv::NORM_INF) <= 2.0;
    return cv::countNonZero(channel(shown, 3)(room)) == 0;
  }

  // Each pixel of `region` shows the current picture as it is or as the enhancement network
  // makes it, or (with the segmentation, which shows nothing until its first mask) nothing.
  ::testing::AssertionResult fromTheCurrentFrame(const cv::Mat &shown, const cv::Mat &current,
                                                 const cv::Rect &region) const {
    const Stack &stack = std::get<1>(GetParam());
    const cv::Mat swapped = swappedRedAndBlue(current);
    for (int y = region.y; y < region.br().y; ++y) {
      for (int x = region.x; x < region.br().x; ++x) {
        const cv::Vec4b pixel = shown.at<cv::Vec4b>(y, x);
        if (stack.segmentation && pixel[3] == 0)
          continue;
        auto near = [&](const cv::Vec4b &other) {
          return pixel[3] == 255 && std::abs(pixel[0] - other[0]) <= 2 &&
                 std::abs(pixel[1] - other[1]) <= 2 && std::abs(pixel[2] - other[2]) <= 2;
        };
        if (!near(current.at<cv::Vec4b>(y, x)) &&
            !(stack.enhancement && near(swapped.at<cv::Vec4b>(y, x))))
          return ::testing::AssertionFailure()
                 << "pixel (" << x << ", " << y << ") is "
                 << cv::Scalar(pixel[0], pixel[1], pixel[2], pixel[3]);
      }
    }
    return ::testing::AssertionSuccess();
  }
};

void switchOff(Restarts &t) {
  t.host().onGraphicsThread([&t] { obs_source_set_enabled(t.first, false); });
}
void switchOn(Restarts &t) {
  t.host().onGraphicsThread([&t] { obs_source_set_enabled(t.first, true); });
}
void sceneAway(Restarts &t) {
  t.host().show(nullptr);
  ASSERT_TRUE(waitUntil([&t] { return t.firstRecord->inactive.load(); }));
}
void sceneBack(Restarts &t) {
  t.host().show(t.image);
}
void hide(Restarts &t) {
  t.showing(false);
}
void showAgain(Restarts &t) {
  t.showing(true);
}
void nothing(Restarts &) {}
// Another thread count is another network: the session is built again.
void newNetwork(Restarts &t) {
  SettingsRef settings{Setting("numThreads", 2)};
  t.host().onGraphicsThread([&] { obs_source_update(t.first, settings.data); });
}

constexpr Way WAYS[] = {{"switched_off", false, true, switchOff, switchOn},
                        {"scene_away", false, true, sceneAway, sceneBack},
                        {"hidden", true, false, hide, showAgain},
                        {"network_changed", true, false, nothing, newNetwork}};

TEST_P(Restarts, ShowNoPictureOfAFrameBeforeTheStop) {
  const auto &[way, stack, mode] = GetParam();
  start({{"models/mediapipe.onnx", "mediapipe.onnx"},
         {MODEL_ENHANCE_ZERODCE, "zero_dce_180x320.onnx"}},
        {}, true);
  fs::copy_file(SOURCE_DATA / "effects" / "blend_images.effect",
                data().root() / "effects" / "blend_images.effect");
  const cv::Mat before = personAt(4);
  const cv::Mat now = personAt(24);
  writePicture("before.png", before);
  writePicture("after.png", now);
  image = host().createImageSource((data().root() / "before.png").string());
  obs_source_t *elsewhere = host().createPicture(solid(8, 8, 0, 0, 0));
  if (stack.segmentation) {
    first = addFilter(image,
                      {{"async_inference", mode.async}, {"model_select", "models/mediapipe.onnx"}});
    firstRecord = record(first);
  }
  if (stack.enhancement) {
    SettingsRef settings{{"async_inference", mode.async}, {"model_select", MODEL_ENHANCE_ZERODCE}};
    obs_source_t *filter = host().addFilter(image, ENHANCE_FILTER_ID, settings.data);
    enhancement = static_cast<enhance_filter *>(obs_obj_get_data(filter));
    if (!first) {
      first = filter;
      firstRecord = enhancement;
    }
  }
  if (way.preview)
    showing(true);
  else
    host().show(image);

  cv::Mat shown;
  for (int frame = 0; frame < 300 && !filtered(shown, before, BEFORE); ++frame)
    shown = host().renderFrames(image, 1);
  ASSERT_TRUE(filtered(shown, before, BEFORE)) << "the picture before the stop is never filtered";

  way.stop(*this);
  showFile("after.png");
  host().renderFrames(way.drawnWhileStopped ? image : elsewhere, 5);
  way.start(*this);

  for (int frame = 0; frame < 30; ++frame) {
    shown = host().renderFrames(image, 1);
    ASSERT_EQ(shown.size(), cv::Size(WIDTH, HEIGHT));
    EXPECT_TRUE(fromTheCurrentFrame(shown, now, NOW)) << "frame " << frame << " after the start";
    EXPECT_TRUE(fromTheCurrentFrame(shown, now, BEFORE)) << "frame " << frame << " after the start";
    // Where the person stood before is the room now, which the segmentation never shows.
    if (stack.segmentation) {
      EXPECT_EQ(cv::countNonZero(channel(shown, 3)(STOOD_BEFORE)), 0)
          << "frame " << frame << " after the start shows the room where the person stood";
    }
  }
  for (int frame = 0; frame < 300 && !filtered(shown, now, NOW); ++frame)
    shown = host().renderFrames(image, 1);
  EXPECT_TRUE(filtered(shown, now, NOW)) << "the picture after the start is never filtered";
  if (way.preview)
    showing(false);
}

INSTANTIATE_TEST_SUITE_P(Ways, Restarts,
                         ::testing::Combine(::testing::ValuesIn(WAYS), ::testing::ValuesIn(STACKS),
                                            ::testing::ValuesIn(MODES)),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name + "_" + std::get<2>(info.param).name;
                         });

} // namespace
