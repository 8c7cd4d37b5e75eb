// The similarity skip on a real photograph through the shipped networks, in a real headless
// host with the default settings: after the person moved, a still picture leaves the network
// idle once its mask has settled, with the same pixels in every frame and with camera noise
// (a normal of sigma 2 per channel, new in every frame, about 39 dB between frames); a person
// who then moves on slowly is followed.

#include "test_background_fixture.h"

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

namespace {

using namespace segtest;

constexpr int WIDTH = 640;
constexpr int HEIGHT = 360;
constexpr int SWAY_FRAMES = 60;   // two seconds of swaying, ±40 px
constexpr int STILL_FRAMES = 150; // five seconds still
constexpr int SLOW_FRAMES = 90;   // three seconds moving on at 1 px per frame
constexpr int SETTLING = 60;      // frames the mask may take to settle once the picture is still

// What happens after the swaying.
enum class After {
  Still,      // the same pixels in every frame
  Noisy,      // camera noise in every frame
  NoisySlowly // camera noise, still, then moving on slowly
};

struct StillCase {
  const char *name;
  const char *network;
  After after;
};

void PrintTo(const StillCase &c, std::ostream *out) {
  *out << c.name;
}

class StillPerson : public SegmentationTest, public ::testing::WithParamInterface<StillCase> {
protected:
  // The astronaut photograph, 800 x 800: the frames are 640 x 360 windows of it.
  void SetUp() override {
    const std::string photo = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
    cv::Mat source = cv::imread(photo, cv::IMREAD_COLOR);
    ASSERT_FALSE(source.empty()) << photo;
    cv::resize(source, source, cv::Size(800, 800), 0, 0, cv::INTER_AREA);
    cv::cvtColor(source, photo_, cv::COLOR_BGR2BGRA);
  }

  // The window whose left edge is at `x`, with camera noise when `noise` is given.
  cv::Mat frame(int x, cv::RNG *noise) const {
    cv::Mat window = photo_(cv::Rect(x, 120, WIDTH, HEIGHT)).clone();
    if (noise) {
      cv::Mat grain(HEIGHT, WIDTH, CV_16SC4);
      noise->fill(grain, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar(2, 2, 2, 0));
      cv::Mat wide;
      window.convertTo(wide, CV_16SC4);
      cv::add(wide, grain, wide);
      wide.convertTo(window, CV_8UC4); // saturating
    }
    return window;
  }

  cv::Mat photo_;
};

TEST_P(StillPerson, LeavesTheNetworkIdleOnceSettledAndFollowsAMove) {
  const StillCase &c = GetParam();
  const fs::path file = SOURCE_DATA / c.network;
  ASSERT_TRUE(fs::exists(file)) << file << ": set-up makes the shipped networks";
  start({}, {}, false);
  fs::create_directories(data().root() / "models");
  fs::copy_file(file, data().root() / c.network);

  constexpr int REST = 60; // the window's left edge at rest
  obs_source_t *picture = host().createPicture(frame(REST, nullptr));
  // The default settings (the network in the tick, so that each frame's mask is computed before
  // the next frame whatever the machine's speed).
  obs_source_t *filter = addFilter(picture, {{"model_select", c.network}});
  sorrelcut_filter *tf = record(filter);
  cv::RNG noise(20240611);
  cv::RNG *grain = c.after == After::Still ? nullptr : &noise;

  // Swaying: every frame differs from the one before, and is computed when the filter reads it
  // back (a loaded host now and then reads a frame back a host frame late, and the next one in
  // its place: at least half of them, far more than a skip would let through).
  const uint64_t beforeSway = masksPublished();
  for (int t = 0; t < SWAY_FRAMES; ++t) {
    const int x = REST + int(std::lround(40.0 * std::sin(2.0 * M_PI * t / 30.0)));
    Host::setPicture(picture, frame(x, grain));
    host().renderFrames(picture, 1);
  }
  EXPECT_GE(masksPublished() - beforeSway, uint64_t(SWAY_FRAMES / 2))
      << "the swaying person was not followed";

  // Still: the network may run while the mask settles, then it is idle.
  const int stillFrames = c.after == After::NoisySlowly ? SETTLING + 30 : STILL_FRAMES;
  uint64_t settledAt = 0;
  for (int t = 0; t < stillFrames; ++t) {
    Host::setPicture(picture, frame(REST, grain));
    host().renderFrames(picture, 1);
    if (t == SETTLING - 1)
      settledAt = masksPublished();
  }
  EXPECT_EQ(masksPublished() - settledAt, 0u)
      << "network runs in the " << stillFrames - SETTLING << " still frames after settling";
  if (c.after != After::NoisySlowly)
    return;

  // Moving on at 1 px per frame: the similarity skip may pass over the first frames, which
  // differ little from the still one, but once the picture has moved the mask follows it, never
  // more than a few steps of the movement behind. Steps, not host frames: a loaded host may draw
  // a picture twice. Each host frame's step is noted after its ticks, by the filter's own count
  // of frames (the index of the frame it reads back, which the mask carries).
  std::mutex mutex;
  std::map<uint64_t, int> stepOfFrame;
  std::atomic<int> step{0};
  FrameProbe probe([&] {
    std::lock_guard<std::mutex> lock(mutex);
    stepOfFrame[tf->frameCount] = step;
  });
  int worst = 0;
  for (int t = 1; t <= SLOW_FRAMES; ++t) {
    step = t;
    Host::setPicture(picture, frame(REST + t, grain));
    host().renderFrames(picture, 1);
    uint64_t maskFrame = 0;
    {
      std::lock_guard<std::mutex> lock(tf->outputLock);
      maskFrame = tf->maskFrameIndex;
    }
    std::lock_guard<std::mutex> lock(mutex);
    const auto seen = stepOfFrame.find(maskFrame);
    const int behind = t - (seen == stepOfFrame.end() ? 0 : seen->second);
    if (t > 10)
      worst = std::max(worst, behind);
  }
  EXPECT_LE(worst, 3) << "steps between the mask and the picture while the person moves";
}

INSTANTIATE_TEST_SUITE_P(
    ShippedNetworks, StillPerson,
    ::testing::Values(
        StillCase{"Selfie_still", "models/selfie_segmentation.onnx", After::Still},
        StillCase{"Selfie_noisy", "models/selfie_segmentation.onnx", After::Noisy},
        StillCase{"Selfie_noisy_then_slowly", "models/selfie_segmentation.onnx",
                  After::NoisySlowly},
        StillCase{"RobustVideoMatting_still", "models/rvm_mobilenetv3_fp32.onnx", After::Still},
        StillCase{"RobustVideoMatting_noisy", "models/rvm_mobilenetv3_fp32.onnx", After::Noisy},
        StillCase{"RobustVideoMatting_noisy_then_slowly", "models/rvm_mobilenetv3_fp32.onnx",
                  After::NoisySlowly}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
