// The network that keeps up: the choice among the ladder by measured run times and the frame
// rate, on its own (a table of times), and in a real headless host with the shipped networks,
// whose runs are timed through the filter's clock seam so that the choice does not depend on
// this machine's speed: the filter runs the chosen network and its page says what it chose.

#include "test_background_fixture.h"

#include <obs-properties.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "base/consts.h"
#include "inference/models/ModelRVM.h"
#include "inference/models/ModelSelfie.h"
#include "segmentation/keep-up.h"

namespace {

using namespace segtest;

// Run times by rung, in the ladder's order: Robust Video Matting at 1, 0.875, 0.75, Selfie
// Segmentation, MediaPipe.
using RungTimes = std::vector<double>;

struct ChoiceCase {
  const char *name;
  RungTimes times;
  double fps;
  size_t chosen;
};

void PrintTo(const ChoiceCase &c, std::ostream *out) {
  *out << c.name;
}

const ChoiceCase CHOICE_CASES[] = {
    // Half of a frame: 16.7 ms at 30 frames per second, 8.3 ms at 60, 20 ms at 25.
    {"fast_machine_30fps", {12, 10, 8, 2, 1.5}, 30, 0},
    {"fast_machine_60fps", {12, 10, 8, 2, 1.5}, 60, 2},
    {"ratio_0875_fits", {20, 16, 13, 2, 1.5}, 30, 1},
    {"exactly_half_a_frame", {20, 20, 20, 2, 1.5}, 25, 0},
    {"rvm_too_slow", {40, 30, 21, 2, 1.5}, 30, 3},
    {"slow_machine", {90, 70, 50, 20, 15}, 30, 4},
    {"slow_machine_60fps", {90, 70, 50, 9, 8}, 60, 4},
};

class KeepUpTable : public ::testing::TestWithParam<ChoiceCase> {};

// Feeds each rung its run time until the choice stays on one rung for three windows.
TEST_P(KeepUpTable, ChoosesTheBestRungWithinHalfAFrame) {
  const ChoiceCase &c = GetParam();
  ASSERT_EQ(c.times.size(), keepUpLadder().size());
  KeepUpChoice choice(keepUpLadder().size());
  const double interval = 1000.0 / c.fps;
  std::vector<int> runsOn(c.times.size(), 0);
  for (int run = 0; run < 400; ++run) {
    const size_t rung = choice.rung();
    ++runsOn[rung];
    choice.measured(c.times[rung], interval);
  }
  EXPECT_EQ(choice.rung(), c.chosen);
  EXPECT_TRUE(choice.decided());
  for (size_t rung = 0; rung < c.chosen; ++rung) {
    // Each rung above the choice: its warm-up and one window (the first runs of one, for a rung
    // more than twice too slow), and what it was measured at.
    const bool farTooSlow = c.times[rung] > 2 * KEEP_UP_HEADROOM * interval;
    EXPECT_EQ(runsOn[rung],
              KEEP_UP_WARM_UP_RUNS + (farTooSlow ? KEEP_UP_EARLY_RUNS : KEEP_UP_WINDOW))
        << "rung " << rung;
    EXPECT_DOUBLE_EQ(choice.medianMs(rung), c.times[rung]) << "rung " << rung;
  }
  for (size_t rung = c.chosen + 1; rung < c.times.size(); ++rung)
    EXPECT_EQ(runsOn[rung], 0) << "rung " << rung;
}

INSTANTIATE_TEST_SUITE_P(Times, KeepUpTable, ::testing::ValuesIn(CHOICE_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// The warm-up's slow first runs are not counted, nor does one slow run in a window step down; a
// machine that becomes busy later (the median of a later window above half a frame) does.
TEST(KeepUpChoice, CountsTheMedianAfterTheWarmUpAndKeepsJudging) {
  KeepUpChoice choice(keepUpLadder().size());
  const double interval = 1000.0 / 30;
  for (int run = 0; run < KEEP_UP_WARM_UP_RUNS; ++run)
    EXPECT_FALSE(choice.measured(500.0, interval));
  for (int run = 0; run < KEEP_UP_WINDOW; ++run)
    EXPECT_FALSE(choice.measured(run == 7 ? 200.0 : 10.0, interval));
  EXPECT_EQ(choice.rung(), 0u);
  EXPECT_TRUE(choice.decided());
  EXPECT_DOUBLE_EQ(choice.medianMs(0), 10.0);

  bool stepped = false;
  for (int run = 0; run < KEEP_UP_WINDOW && !stepped; ++run)
    stepped = choice.measured(run % 3 == 0 ? 10.0 : 25.0, interval);
  EXPECT_TRUE(stepped) << "a window whose median is over half a frame";
  EXPECT_EQ(choice.rung(), 1u);
  EXPECT_FALSE(choice.decided());

  choice.restart();
  EXPECT_EQ(choice.rung(), 0u);
  EXPECT_LT(choice.medianMs(0), 0.0);

  // Far too slow (more than twice half a frame in each of the first runs): left early. One run
  // within that among them, and the whole window is waited for.
  for (int run = 0; run < KEEP_UP_WARM_UP_RUNS; ++run)
    choice.measured(40.0, interval);
  for (int run = 0; run < KEEP_UP_EARLY_RUNS; ++run)
    EXPECT_EQ(choice.measured(40.0, interval), run == KEEP_UP_EARLY_RUNS - 1) << run;
  EXPECT_EQ(choice.rung(), 1u);
  for (int run = 0; run < KEEP_UP_WARM_UP_RUNS; ++run)
    choice.measured(40.0, interval);
  for (int run = 0; run < KEEP_UP_WINDOW - 1; ++run)
    EXPECT_FALSE(choice.measured(run == 2 ? 30.0 : 40.0, interval)) << run;
  EXPECT_TRUE(choice.measured(40.0, interval));
  EXPECT_EQ(choice.rung(), 2u);
}

// The page's line names the network and its time against half a frame, and what was slower.
TEST(KeepUpChoice, TextSaysWhatWasChosenAndWhy) {
  auto text = [](const char *key) -> std::string {
    static const std::map<std::string, std::string> patterns = {
        {"KeepUpMeasuring", "measuring %1"},
        {"KeepUpChosen", "chosen %1 at %2 ms within %3 ms at %4 fps"},
        {"KeepUpLightest", "lightest %1 at %2 ms over %3 ms at %4 fps"},
        {"KeepUpTried", "slower: %1"}};
    const auto found = patterns.find(key);
    return found != patterns.end() ? found->second : key;
  };
  const std::vector<NetworkRung> &ladder = keepUpLadder();
  KeepUpChoice choice(ladder.size());
  EXPECT_EQ(keepUpText(choice, ladder, text), std::string("measuring ") + ladder[0].label);
  const RungTimes times = {30, 20, 15, 2, 1.5};
  for (int run = 0; run < 100; ++run)
    choice.measured(times[choice.rung()], 1000.0 / 30);
  EXPECT_EQ(keepUpText(choice, ladder, text),
            std::string("chosen ") + ladder[2].label + " at 15.0 ms within 16.7 ms at 30 fps" +
                " slower: " + ladder[0].label + ", 30.0 ms; " + ladder[1].label + ", 20.0 ms");

  KeepUpChoice slow(ladder.size());
  for (int run = 0; run < 200; ++run)
    slow.measured(40.0, 1000.0 / 60);
  EXPECT_EQ(slow.rung(), ladder.size() - 1);
  EXPECT_EQ(keepUpText(slow, ladder, text)
                .rfind(std::string("lightest ") + ladder.back().label +
                           " at 40.0 ms over 8.3 ms at 60 fps",
                       0),
            0u);
}

// --- in the host -------------------------------------------------------------------------------

struct HostCase {
  const char *name;
  RungTimes times; // what the filter's clock says each rung's runs take
  const char *adapter;
  float ratio; // Robust Video Matting's, 0 for the others
  const char *pageSays;
};

void PrintTo(const HostCase &c, std::ostream *out) {
  *out << c.name;
}

const HostCase HOST_CASES[] = {
    {"rvm_ratio_1",
     {12, 10, 8, 2, 1.5},
     "ModelRVM",
     1.0f,
     "Chosen: Robust Video Matting at downsample ratio 1. Its runs take 12.0 ms here, within half "
     "of a frame (16.7 ms at 30 frames per second)."},
    {"rvm_ratio_075",
     {30, 20, 15, 2, 1.5},
     "ModelRVM",
     0.75f,
     "Chosen: Robust Video Matting at downsample ratio 0.75. Its runs take 15.0 ms here, within "
     "half of a frame (16.7 ms at 30 frames per second). Slower here: Robust Video Matting at "
     "downsample ratio 1, 30.0 ms; Robust Video Matting at downsample ratio 0.875, 20.0 ms."},
    {"selfie",
     {40, 30, 21, 3, 1.5},
     "ModelSelfie",
     0.f,
     "Chosen: Selfie Segmentation. Its runs take 3.0 ms here"},
    {"mediapipe_on_a_slow_machine",
     {90, 70, 50, 20, 18},
     "ModelMediaPipe",
     0.f,
     "Chosen: MediaPipe, the lightest network. Its runs take 18.0 ms here, more than half of a "
     "frame (16.7 ms at 30 frames per second)"},
};

class KeepUpInTheHost : public SegmentationTest, public ::testing::WithParamInterface<HostCase> {};

TEST_P(KeepUpInTheHost, RunsTheChosenNetworkAndThePageSaysWhy) {
  const HostCase &c = GetParam();
  start({}, {}, false);
  fs::create_directories(data().root() / "models");
  for (const char *network : {MODEL_RVM, MODEL_SELFIE, MODEL_MEDIAPIPE}) {
    ASSERT_TRUE(fs::exists(SOURCE_DATA / network)) << network << ": set-up makes it";
    fs::copy_file(SOURCE_DATA / network, data().root() / network);
  }
  const std::string photo = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
  cv::Mat source = cv::imread(photo, cv::IMREAD_COLOR);
  ASSERT_FALSE(source.empty()) << photo;
  cv::cvtColor(source, source, cv::COLOR_BGR2BGRA);
  obs_source_t *picture = host().createPicture(source);
  // Every frame computed (no similarity skip), in the tick so that each frame's run is taken in
  // before the next frame.
  // "advanced" on: the line stands under the network list, which it shows.
  obs_source_t *filter = addFilter(
      picture,
      {{"model_select", MODEL_KEEPS_UP}, {"enable_image_similarity", false}, {"advanced", true}});
  sorrelcut_filter *tf = record(filter);

  // The filter's clock advances by the case's time of the network in use at every reading, so a
  // frame's runs (between two readings) take that long. The worker reads it.
  uint64_t now = 0;
  tf->runClock = [tf, &c, &now] {
    std::lock_guard<std::mutex> lock(tf->network.mutex);
    size_t rung = 4;
    if (auto *rvm = dynamic_cast<const ModelRVM *>(tf->model.get()))
      rung = rvm->downsampleRatio() == 1.0f ? 0 : rvm->downsampleRatio() == 0.875f ? 1 : 2;
    else if (dynamic_cast<const ModelSelfie *>(tf->model.get()))
      rung = 3;
    now += static_cast<uint64_t>(c.times[rung] * 1e6);
    return now;
  };

  // Enough frames for every rung's warm-up and window.
  const int frames = int(keepUpLadder().size()) * (KEEP_UP_WARM_UP_RUNS + KEEP_UP_WINDOW) + 10;
  for (int frame = 0; frame < frames; ++frame)
    host().renderFrames(picture, 1);

  EXPECT_EQ(adapterName(filter), c.adapter);
  if (c.ratio > 0.f) {
    std::lock_guard<std::mutex> lock(tf->network.mutex);
    auto *rvm = dynamic_cast<const ModelRVM *>(tf->model.get());
    ASSERT_NE(rvm, nullptr);
    EXPECT_EQ(rvm->downsampleRatio(), c.ratio);
  }
  // The chosen network computes the masks: the astronaut is found.
  const cv::Mat mask = publishedMask(filter);
  ASSERT_FALSE(mask.empty());
  EXPECT_GT(cv::countNonZero(mask < 128), int(mask.total() / 10));

  obs_properties_t *page = obs_source_properties(filter);
  ASSERT_NE(page, nullptr);
  obs_property_t *row = obs_properties_get(page, "keep_up_choice");
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(obs_property_visible(row));
  const std::string says = obs_property_description(row);
  EXPECT_EQ(says.rfind(c.pageSays, 0), 0u) << says;
  obs_properties_destroy(page);
}

INSTANTIATE_TEST_SUITE_P(ShippedNetworks, KeepUpInTheHost, ::testing::ValuesIn(HOST_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// A filter with another network chosen measures nothing, and its page has no such line.
TEST_F(KeepUpInTheHost, AFilterWithItsOwnNetworkKeepsItAndShowsNoChoice) {
  start(MEDIAPIPE_ONLY);
  obs_source_t *picture = host().createPicture(solid(40, 24, 200));
  obs_source_t *filter =
      addFilter(picture, {{"model_select", MODEL_MEDIAPIPE}, {"advanced", true}});
  sorrelcut_filter *tf = record(filter);
  int readings = 0;
  tf->runClock = [&readings] { return uint64_t(++readings); };
  host().renderFrames(picture, 10);
  EXPECT_EQ(readings, 0);
  EXPECT_EQ(adapterName(filter), "ModelMediaPipe");
  obs_properties_t *page = obs_source_properties(filter);
  EXPECT_FALSE(obs_property_visible(obs_properties_get(page, "keep_up_choice")));
  obs_properties_destroy(page);
}

} // namespace
