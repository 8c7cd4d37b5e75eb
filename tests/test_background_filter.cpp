// The segmentation filter in a real headless host: its lifecycle (create, update, activate,
// deactivate, destroy and their log lines), the mask each tick computes from the test
// networks' known outputs, and updates racing the host's graphics thread.

#include "test_background_fixture.h"

#include <obs-module.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include <opencv2/imgcodecs.hpp>

#include "base/consts.h"
#include "segmentation/mask-pipeline.h"
#include "inference/models/ModelRVM.h"

using namespace segtest;

namespace {

// The lines of the option log of a completed update with the given model and the defaults.
std::vector<std::string> defaultOptionLines(const std::string &modelPath) {
  return {
      "Sorrelcut Filter Options:",
      "  Source: filter",
      "  Model: models/mediapipe.onnx",
      "  Inference Device: cpu",
      "  Num Threads: 1",
      "  Enable Threshold: true",
      "  Threshold: 0.500000",
      "  Contour Filter: 0.050000",
      "  Smooth Contour: 0.500000",
      "  Feather: 0.000000",
      "  Mask Every X Frames: 1",
      "  Enable Image Similarity: true",
      "  Image Similarity Threshold: 35.000000",
      "  Blur Background: 0",
      "  Enable Focal Blur: false",
      "  Blur Focus Point: 0.100000",
      "  Blur Focus Depth: 0.000000",
      "  Disabled: false",
      "  Model file path: " + modelPath,
  };
}

// Plug-in lines from the first one equal to `from`, leaving out those of the session creation
// (shapes and buffers).
std::vector<std::string> linesFrom(const std::string &from) {
  std::vector<std::string> result;
  bool started = false;
  for (const auto &line : log().pluginLines()) {
    started = started || line == from;
    if (started && line.rfind("Model models/", 0) != 0 && line.rfind("Allocated ", 0) != 0)
      result.push_back(line);
  }
  return result;
}

// A 40 x 24 picture (the MediaPipe test network's input size) whose red channel runs through
// every level: pixel i has red i modulo 256. Green and blue are unrelated to the mask.
cv::Mat allRedLevels() {
  cv::Mat picture(24, 40, CV_8UC4);
  for (int i = 0; i < 40 * 24; ++i)
    picture.at<cv::Vec4b>(i / 40, i % 40) =
        cv::Vec4b(static_cast<uint8_t>(i * 7 % 256), 90, static_cast<uint8_t>(i % 256), 255);
  return picture;
}

cv::Mat redOf(const cv::Mat &bgra) {
  cv::Mat red;
  cv::extractChannel(bgra, red, 2);
  return red;
}

} // namespace

// --- lifecycle ------------------------------------------------------------------------------

class Lifecycle : public SegmentationTest {};

TEST_F(Lifecycle, NewInstanceLogsItsOptionsAndIsEnabled) {
  start();
  obs_source_t *picture = host().createPicture(solid(40, 24, 200));
  log().clear();
  obs_source_t *filter = addFilter(picture);

  // Its first settings are no change: the table says them once the network is in place.
  std::vector<std::string> expected = {"Background filter created"};
  const auto options = defaultOptionLines((data().root() / "models" / "mediapipe.onnx").string());
  expected.insert(expected.end(), options.begin(), options.end());
  EXPECT_EQ(linesFrom("Background filter created"), expected);
  EXPECT_FALSE(record(filter)->noNetwork);
  EXPECT_EQ(adapterName(filter), "ModelMediaPipe");
  EXPECT_NE(sessionOf(filter), nullptr);
}

// Which network a filter gets, by one rule (README, "Which network a filter gets"): a filter
// made without a network, with the "+" button (no settings) or by a tool (any other settings),
// gets the default network and stores it with its settings, so that a later change of the
// default leaves it alone; a filter that names one keeps it; a filter of a saved scene
// collection keeps the network it was saved with, and one saved without a network was saved by
// a release that stored none and ran MediaPipe, its default, which it keeps. The default is
// read from the type's registered defaults, whichever network that is.
TEST_F(Lifecycle, NewToolMadeAndStoredFiltersGetTheirNetworkByOneRule) {
  start(ALL_SEGMENTATION_NETWORKS);
  obs_data_t *defaults = obs_get_source_defaults(FILTER_ID);
  const std::string defaultNetwork = obs_data_get_string(defaults, "model_select");
  obs_data_release(defaults);
  ASSERT_FALSE(defaultNetwork.empty());

  // The file of the network whose session the filter has built for its last request; "" while
  // it has none.
  auto builtFile = [](obs_source_t *filter) -> std::string {
    sorrelcut_filter *tf = record(filter);
    std::lock_guard<std::mutex> lock(tf->network.mutex);
    if (!tf->model || tf->network.built != tf->network.requested())
      return "";
    return "models/" + fs::path(tf->modelFilepath).filename().string();
  };

  struct Case {
    const char *name;
    bool loaded;          // from a saved scene collection, else made as a tool or "+" makes it
    const char *settings; // JSON of the settings handed over (or saved); null: none
    std::string network;  // what it runs and stores
  };
  const Case cases[] = {
      {"the + button", false, nullptr, defaultNetwork},
      {"a tool, no settings", false, "{}", defaultNetwork},
      {"a tool, some settings", false, R"({"async_inference": false, "threshold": 0.6})",
       defaultNetwork},
      {"a tool naming a network", false, R"({"model_select": "models/rvm_mobilenetv3_fp32.onnx"})",
       MODEL_RVM},
      {"saved with a network", true,
       R"({"model_select": "models/SINet_Softmax_simple.onnx", "threshold": 0.6})", MODEL_SINET},
      {"saved with the default network", true,
       R"({"model_select": "models/selfie_segmentation.onnx"})", MODEL_SELFIE},
      {"saved without a network", true, R"({"threshold": 0.6})", MODEL_MEDIAPIPE},
      {"saved with every default", true, "{}", MODEL_MEDIAPIPE},
  };
  std::vector<obs_source_t *> loaded;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    obs_source_t *filter = nullptr;
    if (!c.loaded) {
      obs_source_t *picture = host().createPicture(solid(40, 24, 200));
      obs_data_t *given = c.settings ? obs_data_create_from_json(c.settings) : nullptr;
      filter = host().addFilter(picture, FILTER_ID, given);
      obs_data_release(given);
    } else {
      // A scene with the filter, as OBS saves it into a scene collection and loads it at start.
      const std::string scene = std::string("loaded ") + c.name;
      const std::string json = R"({"sources": [{"id": "scene", "name": ")" + scene +
                               R"(", "settings": {"items": []}, "filters": [{"id": ")" + FILTER_ID +
                               R"(", "name": "filter", "settings": )" + c.settings + "}]}]}";
      obs_data_t *collection = obs_data_create_from_json(json.c_str());
      ASSERT_NE(collection, nullptr) << json;
      obs_data_array_t *sources = obs_data_get_array(collection, "sources");
      obs_load_sources(
          sources,
          [](void *list, obs_source_t *source) {
            static_cast<std::vector<obs_source_t *> *>(list)->push_back(obs_source_get_ref(source));
          },
          &loaded);
      obs_data_array_release(sources);
      obs_data_release(collection);
      ASSERT_FALSE(loaded.empty());
      filter = obs_source_get_filter_by_name(loaded.back(), "filter");
      ASSERT_NE(filter, nullptr);
      obs_source_release(filter); // the scene holds it
    }
    // The network that keeps up builds a network of its ladder.
    const bool keepsUp = c.network == MODEL_KEEPS_UP;
    EXPECT_TRUE(waitUntil([&] {
      return keepsUp ? !builtFile(filter).empty() : builtFile(filter) == c.network;
    })) << "runs "
        << builtFile(filter);
    obs_data_t *settings = obs_source_get_settings(filter);
    EXPECT_TRUE(obs_data_has_user_value(settings, "model_select")) << "stored with the filter";
    EXPECT_EQ(obs_data_get_string(settings, "model_select"), c.network);
    obs_data_release(settings);
  }
  for (obs_source_t *source : loaded) {
    obs_source_remove(source);
    obs_source_release(source);
  }
}

// A quiet, truthful log: one line for an update that changes what the filter does, naming what
// changed, none for one that changes nothing; the option table once per new network, its
// "Disabled" saying whether the filter runs.
TEST_F(Lifecycle, LogsEachChangeOnceAndTheOptionTableOncePerNetwork) {
  start(ALL_SEGMENTATION_NETWORKS);
  obs_source_t *picture = host().createPicture(solid(40, 24, 200));
  obs_source_t *filter = addFilter(picture);
  host().show(picture);
  host().renderFrames(picture, 2);
  ASSERT_EQ(log().count("Sorrelcut Filter Options:"), 1);
  log().clear();

  // A drag of the threshold slider: one update per step, the same network.
  constexpr int STEPS = 40;
  for (int step = 1; step <= STEPS; ++step)
    update(filter, {{"threshold", 0.5 + 0.01 * step}});
  EXPECT_EQ(log().count("Sorrelcut Filter Options:"), 0);
  EXPECT_EQ(log().countStartingWith("Background filter updated: Threshold "), STEPS);
  EXPECT_EQ(log().count("Background filter updated: Threshold 0.500000 -> 0.510000"), 1);
  EXPECT_EQ(log().count("Background filter updated: Threshold 0.890000 -> 0.900000"), 1);
  EXPECT_EQ(log().pluginLines().size(), static_cast<size_t>(STEPS)) << "nothing else";
  // The same value again: nothing to say.
  update(filter, {{"threshold", 0.9}});
  host().renderFrames(picture, 2);
  EXPECT_EQ(log().pluginLines().size(), static_cast<size_t>(STEPS));

  struct Case {
    const char *state;
    std::function<void()> enter;
    std::function<void()> leave;
    const char *disabled;
  };
  const Case cases[] = {
      {"running", [] {}, [] {}, "false"},
      {"switched off", [&] { obs_source_set_enabled(filter, false); },
       [&] { obs_source_set_enabled(filter, true); }, "true"},
      {"deactivated",
       [&] {
         host().show(nullptr);
         ASSERT_TRUE(waitUntil([] { return log().count("Background filter deactivated") == 1; }));
       },
       [&] {
         host().show(picture);
         ASSERT_TRUE(waitUntil([] { return log().count("Background filter activated") == 1; }));
       },
       "true"},
  };
  const char *networks[] = {MODEL_SELFIE, MODEL_MEDIAPIPE};
  const char *last = MODEL_MEDIAPIPE;
  int round = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.state);
    log().clear();
    c.enter();
    host().renderFrames(picture, 2);
    const char *next = networks[round++ % 2];
    update(filter, {{"model_select", next}});
    EXPECT_EQ(log().count(std::string("Background filter updated: Model ") + last + " -> " + next),
              1);
    EXPECT_EQ(log().count("Sorrelcut Filter Options:"), 1);
    EXPECT_EQ(log().count(std::string("  Model: ") + next), 1);
    EXPECT_EQ(log().count("  Threshold: 0.900000"), 1);
    EXPECT_EQ(log().count(std::string("  Disabled: ") + c.disabled), 1);
    EXPECT_EQ(log().countStartingWith("  Disabled: "), 1);
    c.leave();
    last = next;
  }
}

TEST_F(Lifecycle, IsRegisteredAsAVideoFilterNamedFromTheLocale) {
  start();
  // A video filter the host draws in linear light, as its own filters.
  EXPECT_EQ(obs_get_source_output_flags(FILTER_ID),
            static_cast<uint32_t>(OBS_SOURCE_VIDEO | OBS_SOURCE_SRGB));
  EXPECT_STREQ(obs_source_get_display_name(FILTER_ID), "Background (Sorrelcut)");
  bool found = false;
  const char *id = nullptr;
  for (size_t i = 0; obs_enum_filter_types(i, &id); ++i)
    found = found || std::string(id) == FILTER_ID;
  EXPECT_TRUE(found);
}

struct RebuildCase {
  const char *name;
  std::vector<Setting> change;
  bool rebuilds;
  const char *adapter;
};

void PrintTo(const RebuildCase &c, std::ostream *out) {
  *out << c.name;
}

class SessionRebuild : public SegmentationTest,
                       public ::testing::WithParamInterface<RebuildCase> {};

TEST_P(SessionRebuild, OnlyNetworkDeviceOrThreadChangesMakeANewSession) {
  const RebuildCase &c = GetParam();
  start(ALL_SEGMENTATION_NETWORKS);
  obs_source_t *picture = host().createPicture(solid(40, 24, 200));
  obs_source_t *filter = addFilter(picture);
  host().show(picture);
  host().renderFrames(picture, 2);
  const Ort::Session *before = sessionOf(filter);
  const Model *adapterBefore = [&] {
    std::lock_guard<std::mutex> lock(record(filter)->network.mutex);
    return record(filter)->model.get();
  }();
  const int sessionLines = log().countStartingWith("Model models/");

  update(filter, c.change);

  EXPECT_EQ(adapterName(filter), c.adapter);
  EXPECT_FALSE(record(filter)->noNetwork);
  // (That every update starts the every-n-th count again: EveryXFrames.AnUpdateStartsTheCount.)
  if (c.rebuilds) {
    EXPECT_NE(sessionOf(filter), before);
    std::lock_guard<std::mutex> lock(record(filter)->network.mutex);
    EXPECT_NE(record(filter)->model.get(), adapterBefore) << "a new adapter instance";
    EXPECT_GT(log().countStartingWith("Model models/"), sessionLines);
  } else {
    EXPECT_EQ(sessionOf(filter), before);
    EXPECT_EQ(log().countStartingWith("Model models/"), sessionLines);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, SessionRebuild,
    ::testing::Values(RebuildCase{"threshold", {{"threshold", 0.7}}, false, "ModelMediaPipe"},
                      RebuildCase{"blur",
                                  {{"blur_background", 5}, {"enable_focal_blur", true}},
                                  false,
                                  "ModelMediaPipe"},
                      RebuildCase{"matting_network",
                                  {{"model_select", "models/rvm_mobilenetv3_fp32.onnx"}},
                                  true,
                                  "ModelRVM"},
                      RebuildCase{"depth_network",
                                  {{"model_select", "models/tcmonodepth_tcsmallnet_192x320.onnx"}},
                                  true,
                                  "ModelTCMonoDepth"},
                      RebuildCase{"thread_count", {{"numThreads", 2}}, true, "ModelMediaPipe"}),
    [](const auto &info) { return std::string(info.param.name); });

struct FailureCase {
  const char *name;
  Networks networks;
  std::vector<Setting> settings;
  int code;
  const char *cause; // the line the session creation logs before the filter's own
};

void PrintTo(const FailureCase &c, std::ostream *out) {
  *out << c.name;
}

class FailingSession : public SegmentationTest,
                       public ::testing::WithParamInterface<std::tuple<FailureCase, bool>> {};

// A filter that cannot compute a mask hides the whole picture as background, transparent or
// blurred, in both modes: for a filter whose job is to hide the room, showing the picture as it
// is would put the room on air.
TEST_P(FailingSession, LeavesNoAdapterAndShowsThePictureAsAllBackground) {
  const auto &[c, async] = GetParam();
  start(c.networks);
  const cv::Mat source = allRedLevels();
  obs_source_t *picture = host().createPicture(source);
  log().clear();
  std::vector<Setting> settings = c.settings;
  settings.push_back({"async_inference", async});
  obs_source_t *filter = addFilter(picture, settings);
  host().show(picture);
  ASSERT_TRUE(waitUntil([&] {
    host().renderFrames(picture, 1);
    return log().count("Failed to create ONNXRuntime session. Error code: " +
                       std::to_string(c.code)) == 1;
  }));
  if (*c.cause) {
    EXPECT_EQ(log().count(c.cause), 1);
  }
  EXPECT_EQ(log().count("Sorrelcut Filter Options:"), 0);
  EXPECT_TRUE(record(filter)->noNetwork);
  EXPECT_EQ(adapterName(filter), "");

  cv::Mat shown = host().renderFrames(picture, 4);
  ASSERT_EQ(shown.size(), source.size());
  EXPECT_EQ(cv::countNonZero(channel(shown, 3)), 0) << "the picture shows";

  // With blur on, the background is the blurred picture: opaque, and not the picture itself.
  // The same network with blur: no new session is tried, so the update logs no options.
  SettingsRef blur({{"blur_background", 6}});
  host().onGraphicsThread([&] { obs_source_update(filter, blur.data); });
  ASSERT_TRUE(waitUntil([&] {
    host().renderFrames(picture, 1);
    return log().count("Background filter updated: Blur Background 0 -> 6") == 1;
  }));
  shown = host().renderFrames(picture, 4);
  EXPECT_EQ(cv::countNonZero(channel(shown, 3) != 255), 0) << "the blurred picture is opaque";
  EXPECT_GT(cv::norm(shown, source, cv::NORM_INF), 0.0) << "the picture shows unblurred";
}

INSTANTIATE_TEST_SUITE_P(
    Causes, FailingSession,
    ::testing::Combine(
        ::testing::Values(
            FailureCase{"network_not_installed",
                        {},
                        {},
                        1,
                        "Unable to get model filename models/mediapipe.onnx from plugin."},
            FailureCase{
                "hub_network_not_yet_downloaded",
                MEDIAPIPE_ONLY,
                {{"model_select", MODEL_RMBG}},
                1,
                "Unable to get model filename models/bria_rmbg_1_4_qint8.onnx from plugin."},
            FailureCase{"file_that_is_not_a_network",
                        {{"models/mediapipe.onnx", "random_bytes.onnx"}},
                        {},
                        5,
                        ""}),
        ::testing::Bool()),
    [](const auto &info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "_beside_the_video" : "_in_the_tick");
    });

TEST_F(Lifecycle, AfterAFailedSessionOnlyANetworkChangeTriesAgain) {
  start(MEDIAPIPE_ONLY);
  obs_source_t *picture = host().createPicture(allRedLevels());
  obs_source_t *filter = addFilter(picture, {{"model_select", "models/SINet_Softmax_simple.onnx"}});
  ASSERT_EQ(log().count("Failed to create ONNXRuntime session. Error code: 1"), 1);
  host().show(picture);
  // The ticks report the missing adapter once, not per frame.
  host().renderFrames(picture, 3);
  EXPECT_EQ(log().count("Model is not initialized"), 1);

  // Same network: no new attempt; the update completes, the filter stays without a network, and
  // its ticks report the missing adapter again, once.
  update(filter, {{"model_select", "models/SINet_Softmax_simple.onnx"}, {"threshold", 0.6}});
  EXPECT_EQ(log().count("Failed to create ONNXRuntime session. Error code: 1"), 1);
  EXPECT_TRUE(record(filter)->noNetwork);
  host().renderFrames(picture, 3);
  EXPECT_EQ(log().count("Model is not initialized"), 2);
  EXPECT_TRUE(publishedMask(filter).empty());

  // Another network: adapter and session, and masks again.
  update(filter, {{"model_select", "models/mediapipe.onnx"}});
  EXPECT_EQ(adapterName(filter), "ModelMediaPipe");
  EXPECT_TRUE(waitUntil([&] {
    host().renderFrames(picture, 1);
    return !publishedMask(filter).empty();
  }));
}

TEST_F(Lifecycle, DeactivateThenActivateReEnablesWithTheSameSession) {
  start();
  obs_source_t *picture = host().createPicture(solid(40, 24, 200));
  obs_source_t *filter = addFilter(picture);
  host().show(picture);
  host().renderFrames(picture, 2);
  const Ort::Session *session = sessionOf(filter);

  // The host (de)activates on its graphics thread.
  host().show(nullptr);
  ASSERT_TRUE(waitUntil([] { return log().count("Background filter deactivated") == 1; }));
  // The flag follows the log line.
  EXPECT_TRUE(waitUntil([&] { return record(filter)->inactive.load(); }));

  host().show(picture);
  ASSERT_TRUE(waitUntil([] { return log().count("Background filter activated") == 2; }));
  EXPECT_TRUE(waitUntil([&] { return !record(filter)->inactive; }));
  EXPECT_EQ(sessionOf(filter), session);
}

TEST_F(Lifecycle, DestroyOfANullRecordOnlyLogs) {
  start();
  log().clear();
  sorrelcut_filter_info.destroy(nullptr);
  EXPECT_EQ(log().pluginLines(), std::vector<std::string>{"Background filter destroyed"});
}

TEST_F(Lifecycle, ReleasingTheFilterDestroysIt) {
  start();
  obs_source_t *picture = host().createPicture(solid(40, 24, 200));
  obs_source_t *filter = obs_source_create_private(FILTER_ID, "filter", nullptr);
  obs_source_filter_add(picture, filter);
  host().show(picture);
  host().renderFrames(picture, 3);
  obs_source_filter_remove(picture, filter);
  obs_source_release(filter);
  EXPECT_TRUE(waitUntil([] { return log().count("Background filter destroyed") == 1; }));
}

// --- the mask each tick computes --------------------------------------------------------------

class MaskPipeline : public SegmentationTest {};

struct LevelCase {
  double threshold;
  int level;
};

void PrintTo(const LevelCase &c, std::ostream *out) {
  *out << "threshold " << c.threshold << " -> level " << c.level;
}

class ThresholdLevels : public SegmentationTest, public ::testing::WithParamInterface<LevelCase> {};

// The MediaPipe test network's confidence is the red channel, so the published mask is 255
// exactly where red is below the level.
TEST_P(ThresholdLevels, RedBelowTheLevelIsBackground) {
  const LevelCase c = GetParam();
  start();
  const cv::Mat source = allRedLevels();
  obs_source_t *picture = host().createPicture(source);
  obs_source_t *filter = addFilter(picture, rawMask({{"threshold", c.threshold}}));
  host().show(picture);
  const cv::Mat expected = redOf(source) < c.level;
  const cv::Mat mask = waitForMask(picture, filter, expected);
  EXPECT_TRUE(sameMask(mask, expected)) << "threshold " << c.threshold;
}

INSTANTIATE_TEST_SUITE_P(Levels, ThresholdLevels,
                         ::testing::Values(LevelCase{0.5, 127}, LevelCase{1.0, 255},
                                           LevelCase{0.25, 63}, LevelCase{0.0, 0}));

TEST_F(MaskPipeline, SoftModeInvertsTheNetworkOutputAtItsOwnSize) {
  start();
  // 160 x 96 in 4 x 4 blocks: the squeeze to the network's 40 x 24 gives the block values back.
  const cv::Mat blocks = allRedLevels();
  cv::Mat source;
  cv::resize(blocks, source, cv::Size(160, 96), 0, 0, cv::INTER_NEAREST);
  obs_source_t *picture = host().createPicture(source);
  // Clean-up steps that would change the mask are on: soft mode skips them.
  obs_source_t *filter = addFilter(picture, {{"enable_threshold", false},
                                             {"temporal_smooth_factor", 0.0},
                                             {"contour_filter", 0.5},
                                             {"smooth_contour", 1.0},
                                             {"feather", 1.0},
                                             {"enable_image_similarity", false}});
  host().show(picture);
  const cv::Mat expected = 255 - redOf(blocks);
  const cv::Mat mask = waitForMask(picture, filter, expected);
  EXPECT_TRUE(sameMask(mask, expected)) << "mask " << mask.size();
}

TEST_F(MaskPipeline, FirstMaskIsAllBackgroundAtTheFrameSize) {
  start();
  obs_source_t *picture = host().createPicture(solid(80, 48, 255));
  obs_source_t *filter = addFilter(picture, rawMask({{"mask_every_x_frames", 300}}));
  std::mutex mutex;
  cv::Mat first;
  FrameProbe probe([&] {
    std::lock_guard<std::mutex> lock(mutex);
    if (first.empty())
      first = publishedMask(filter);
  });
  host().show(picture);
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !first.empty();
  }));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(first.size(), cv::Size(80, 48));
  EXPECT_EQ(cv::countNonZero(first != 255), 0);
}

// The matting test network's matte is red x ratio + 10 x (run - 1) after a session creation, so
// every inference shows in the mask: in soft mode the mask is 255 - (red x ratio + 10 (run - 1)).
class EveryXFrames : public SegmentationTest {
protected:
  // The soft mask after the run-th run on a picture of this red (20 and 60 times the adapter's
  // 0.75 are whole numbers).
  static int softMask(int red, int run) {
    return 255 - (static_cast<int>(std::lround(red * ModelRVM::DOWNSAMPLE_RATIO)) + 10 * (run - 1));
  }

  // The mask value of each frame's render, from the last frame before the first one read
  // back; -1 before the first mask. Each published mask of the matting test network shows
  // which run made it, so the sequence tells the frames that computed one. `atFrame`, when
  // given, runs on the graphics thread after each frame's render with the values so far.
  std::vector<int> runFrames(obs_source_t *picture, obs_source_t *filter, size_t frames,
                             const std::function<void(const std::vector<int> &)> &atFrame = {}) {
    std::mutex mutex;
    std::vector<int> seen;
    {
      FrameProbe probe([&] {
        const cv::Mat mask = publishedMask(filter);
        std::lock_guard<std::mutex> lock(mutex);
        if (seen.size() >= frames)
          return;
        seen.push_back(mask.empty() ? -1 : mask.at<uint8_t>(0, 0));
        if (atFrame)
          atFrame(seen);
      });
      host().show(picture);
      EXPECT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return seen.size() >= frames;
      }));
    }
    // Frames before the first one read back (the filter not shown yet, or its first tick) have
    // no mask; the result starts with the last of them.
    std::lock_guard<std::mutex> lock(mutex);
    size_t first = 0;
    while (first + 1 < seen.size() && seen[first + 1] == -1)
      ++first;
    return std::vector<int>(seen.begin() + static_cast<long>(first), seen.end());
  }

  static constexpr const char *RVM = "models/rvm_mobilenetv3_fp32.onnx";
};

TEST_F(EveryXFrames, EveryThirdTickComputes) {
  start(ALL_SEGMENTATION_NETWORKS);
  obs_source_t *picture = host().createPicture(solid(320, 192, 20));
  obs_source_t *filter = addFilter(
      picture,
      rawMask({{"model_select", RVM}, {"enable_threshold", false}, {"mask_every_x_frames", 3}}));
  const std::vector<int> frames = runFrames(picture, filter, 40);
  ASSERT_GE(frames.size(), 12u);

  // The first tick finds no frame yet (nothing rendered) and does not count: the first frame
  // read back is the first of three, and the third computes.
  ASSERT_EQ(frames[0], -1);
  const int run1 = softMask(20, 1), run2 = softMask(20, 2), run3 = softMask(20, 3);
  const std::vector<int> expected = {255,  255,  run1, run1, run1, run2,
                                     run2, run2, run3, run3, run3};
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(frames[i + 1], expected[i]) << "tick " << i + 1;
}

// Every update starts the every-n-th count again, also one that changes nothing of the mask:
// an update right after a computation puts the next one three ticks later, not two.
TEST_F(EveryXFrames, AnUpdateStartsTheCountAgain) {
  start(ALL_SEGMENTATION_NETWORKS);
  obs_source_t *picture = host().createPicture(solid(320, 192, 20));
  obs_source_t *filter = addFilter(
      picture,
      rawMask({{"model_select", RVM}, {"enable_threshold", false}, {"mask_every_x_frames", 3}}));
  const int run1 = softMask(20, 1), run2 = softMask(20, 2);
  SettingsRef change({{"image_similarity_threshold", 40.0}});
  size_t updatedAt = 0;
  // One tick after the first mask (the count at 1 of 3), the update; the host runs it at the
  // start of the next tick.
  const std::vector<int> frames = runFrames(picture, filter, 40, [&](const std::vector<int> &seen) {
    if (!updatedAt && seen.size() >= 2 && seen[seen.size() - 2] == run1 && seen.back() == run1) {
      updatedAt = seen.size();
      obs_source_update(filter, change.data);
    }
  });
  ASSERT_NE(updatedAt, 0u) << "no mask of the first run";
  const size_t skipped = 40 - frames.size(); // the frames before the first read-back
  const size_t update = updatedAt - skipped; // index in `frames` of the first frame after it
  ASSERT_LT(update + 3, frames.size());
  EXPECT_EQ(log().count("Background filter updated: Image Similarity Threshold 35.000000 -> "
                        "40.000000"),
            1);
  EXPECT_EQ(frames[update], run1);
  EXPECT_EQ(frames[update + 1], run1) << "the count went on from before the update";
  EXPECT_EQ(frames[update + 2], run2);
}

TEST_F(EveryXFrames, StoredValueBelowOneComputesEveryTick) {
  start(ALL_SEGMENTATION_NETWORKS);
  obs_source_t *picture = host().createPicture(solid(320, 192, 20));
  obs_source_t *filter = addFilter(
      picture,
      rawMask({{"model_select", RVM}, {"enable_threshold", false}, {"mask_every_x_frames", 0}}));
  const std::vector<int> frames = runFrames(picture, filter, 30);
  ASSERT_GE(frames.size(), 5u);
  for (size_t i = 1; i < 5; ++i)
    EXPECT_EQ(frames[i], softMask(20, static_cast<int>(i))) << "tick " << i;
}

TEST_F(EveryXFrames, StillPictureIsComputedOnceThenSkipped) {
  start(ALL_SEGMENTATION_NETWORKS);
  obs_source_t *picture = host().createPicture(solid(320, 192, 20));
  obs_source_t *filter = addFilter(picture, {{"model_select", RVM},
                                             {"enable_threshold", false},
                                             {"temporal_smooth_factor", 0.0},
                                             {"mask_every_x_frames", 2}});
  const std::vector<int> still = runFrames(picture, filter, 40);
  ASSERT_GE(still.size(), 12u);
  // Tick 1 counts 1, tick 2 computes; every later tick sees the same picture and is skipped:
  // no second run.
  EXPECT_EQ(still[1], 255);
  for (size_t i = 2; i < still.size(); ++i)
    EXPECT_EQ(still[i], softMask(20, 1)) << "tick " << i;

  // A different picture is computed again (two ticks later, with every second tick).
  sorrelcut::test::Host::setPicture(picture, solid(320, 192, 60));
  EXPECT_TRUE(waitUntil([&] {
    const cv::Mat mask = publishedMask(filter);
    return mask.at<uint8_t>(0, 0) == softMask(60, 2);
  })) << "second run";
}

TEST_F(EveryXFrames, StillPictureGetsItsMaskAlsoWhenComputingEveryThirdTick) {
  // The similarity reference is the frame of the last published mask, so the two ticks the
  // counter passes over do not make the still picture count as done.
  start(ALL_SEGMENTATION_NETWORKS);
  obs_source_t *picture = host().createPicture(solid(320, 192, 20));
  obs_source_t *filter = addFilter(picture, {{"model_select", RVM},
                                             {"enable_threshold", false},
                                             {"temporal_smooth_factor", 0.0},
                                             {"mask_every_x_frames", 3}});
  const std::vector<int> frames = runFrames(picture, filter, 40);
  ASSERT_GE(frames.size(), 10u);
  EXPECT_EQ(frames[2], 255);
  EXPECT_EQ(frames[3], softMask(20, 1));
  EXPECT_EQ(frames.back(), softMask(20, 1));
}

struct BlendCase {
  double factor;
  double threshold;
  double weight;
  bool thresholded = true; // "Threshold and clean-up"; off: the soft mask, blended too
};

void PrintTo(const BlendCase &c, std::ostream *out) {
  *out << "factor " << c.factor << ", threshold " << c.threshold
       << (c.thresholded ? "" : ", soft mask");
}

class TemporalBlend : public SegmentationTest, public ::testing::WithParamInterface<BlendCase> {};

TEST_P(TemporalBlend, WeighsTheNewMaskByTheFactorOrTheThreshold) {
  const BlendCase c = GetParam();
  start();
  obs_source_t *picture = host().createPicture(solid(40, 24, 0)); // all background
  obs_source_t *filter = addFilter(picture, {{"temporal_smooth_factor", c.factor},
                                             {"threshold", c.threshold},
                                             {"enable_threshold", c.thresholded},
                                             {"contour_filter", 0.0},
                                             {"smooth_contour", 0.0},
                                             {"feather", 0.0},
                                             {"enable_image_similarity", false}});
  host().show(picture);
  ASSERT_FALSE(waitForMask(picture, filter, cv::Mat(24, 40, CV_8UC1, cv::Scalar(255))).empty());

  std::mutex mutex;
  std::vector<int> values;
  FrameProbe probe([&] {
    const cv::Mat mask = publishedMask(filter);
    std::lock_guard<std::mutex> lock(mutex);
    if (values.empty() || values.back() != mask.at<uint8_t>(0, 0))
      values.push_back(mask.at<uint8_t>(0, 0));
  });
  // The probe runs in each frame between the ticks and the rendering of the output channel;
  // change the picture only once it has seen a frame, so its first value precedes the change.
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !values.empty();
  }));
  sorrelcut::test::Host::setPicture(picture, solid(40, 24, 255)); // all person
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return values.size() >= 3;
  }));

  // The first mask after the change blends the new all-person mask (0) over the old one (255).
  cv::Mat expected;
  cv::addWeighted(cv::Mat(1, 1, CV_8UC1, cv::Scalar(0)), c.weight,
                  cv::Mat(1, 1, CV_8UC1, cv::Scalar(255)), 1.0 - c.weight, 0.0, expected);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(values[0], 255);
  EXPECT_EQ(values[1], expected.at<uint8_t>(0, 0));
}

INSTANTIATE_TEST_SUITE_P(Weights, TemporalBlend,
                         ::testing::Values(BlendCase{0.85, 0.5, 0.85}, BlendCase{0.85, 0.9, 0.9},
                                           BlendCase{0.5, 0.7, 0.7},
                                           // The soft mask is blended by the factor alone: the
                                           // page shows the factor with the clean-up off too.
                                           BlendCase{0.5, 0.7, 0.5, false}));

// Pictures for the MediaPipe test network, whose mask is the red channel at 40 x 24 (960
// pixels; "contour_filter" 0.05 allows regions of 48 pixels): red 0 is background, 255 person.
struct ContourPicture {
  const char *name;
  int base;                                      // red of the picture
  std::vector<std::pair<cv::Rect, int>> regions; // painted in order: area and red
  std::vector<size_t> removed;                   // indices of the regions the filter removes
};

void PrintTo(const ContourPicture &c, std::ostream *out) {
  *out << c.name;
}

cv::Mat contourPicture(const ContourPicture &c, bool withRemoved) {
  cv::Mat picture = solid(40, 24, c.base);
  for (size_t i = 0; i < c.regions.size(); ++i) {
    const bool removed = std::find(c.removed.begin(), c.removed.end(), i) != c.removed.end();
    if (withRemoved || !removed)
      picture(c.regions[i].first).setTo(cv::Scalar(0, 0, c.regions[i].second, 255));
  }
  return picture;
}

class ContourFilterPictures : public SegmentationTest,
                              public ::testing::WithParamInterface<ContourPicture> {};

TEST_P(ContourFilterPictures, RemoveOnlyRegionsUpToTheAreaLimit) {
  const ContourPicture &c = GetParam();
  start();
  const cv::Mat source = contourPicture(c, true);
  obs_source_t *picture = host().createPicture(source);
  obs_source_t *filter = addFilter(picture, rawMask({{"contour_filter", 0.05}}));
  host().show(picture);
  const cv::Mat expected = redOf(contourPicture(c, false)) < 127;
  EXPECT_TRUE(sameMask(waitForMask(picture, filter, expected), expected));
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, ContourFilterPictures,
    ::testing::Values(
        // Background islands in a person filling the picture: 7 x 7 = 49 pixels are kept,
        // 6 x 8 = 48 go, and so does a speck.
        ContourPicture{"BackgroundIslandsUpToTheLimitGo",
                       255,
                       {{{3, 3, 7, 7}, 0}, {{20, 3, 6, 8}, 0}, {{32, 15, 2, 2}, 0}},
                       {1, 2}},
        // A full-body shot: the person touches no edge, shows a speck of background between
        // the arms and has a speck of person beside it; the person stays, both specks go.
        ContourPicture{"PersonStandingFreeIsKept",
                       0,
                       {{{14, 5, 12, 15}, 255}, {{18, 9, 2, 2}, 0}, {{33, 4, 2, 2}, 255}},
                       {1, 2}},
        ContourPicture{"PersonCutOffByTheBottomEdgeIsKept",
                       0,
                       {{{12, 8, 16, 16}, 255}, {{18, 14, 3, 3}, 0}},
                       {1}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(MaskPipeline, PersonStandingFreeIsOpaqueWithTheDefaults) {
  start();
  // 160 x 96 (the network's 40 x 24 in blocks of 4): a person in the middle of the picture,
  // touching no edge; every setting at its default.
  cv::Mat source = solid(160, 96, 0);
  source(cv::Rect(56, 20, 48, 60)).setTo(cv::Scalar(0, 0, 255, 255));
  obs_source_t *picture = host().createPicture(source);
  obs_source_t *filter = addFilter(picture);
  host().show(picture);
  // The temporal blend makes the person appear over a few computations.
  cv::Mat mask;
  ASSERT_TRUE(waitUntil([&] {
    host().renderFrames(picture, 1);
    mask = publishedMask(filter);
    return !mask.empty() && mask.at<uint8_t>(50, 80) == 0;
  })) << "the person is not in the mask";
  EXPECT_EQ(mask.size(), cv::Size(160, 96));
  // Opaque well inside the silhouette, transparent well outside it.
  EXPECT_EQ(cv::countNonZero(mask(cv::Rect(64, 28, 32, 44))), 0);
  EXPECT_EQ(cv::countNonZero(mask.colRange(0, 48)), 48 * 96);
  EXPECT_EQ(cv::countNonZero(mask.rowRange(88, 96)), 160 * 8);
}

TEST_F(MaskPipeline, FailedInferenceIsLoggedAndTheNextTickTriesAgain) {
  start({{"models/mediapipe.onnx", "mediapipe_failing.onnx"}});
  // Top-left red 255 makes the network's run fail; the rest of the picture is background.
  cv::Mat failing = solid(40, 24, 0);
  failing.at<cv::Vec4b>(0, 0) = cv::Vec4b(0, 0, 255, 255);
  obs_source_t *picture = host().createPicture(failing);
  // Image similarity on: a failed frame is not taken as done, so the still picture is retried.
  obs_source_t *filter = addFilter(picture, {{"temporal_smooth_factor", 0.0},
                                             {"contour_filter", 0.0},
                                             {"smooth_contour", 0.0},
                                             {"refine_edges", false}});
  host().show(picture);

  ASSERT_TRUE(waitUntil([] { return log().countStartingWith("ONNXRuntime Exception: ") >= 3; }))
      << "every tick tries again and logs";
  EXPECT_FALSE(record(filter)->noNetwork);
  // The previous mask (the first one, all background) stays.
  const cv::Mat mask = publishedMask(filter);
  EXPECT_EQ(cv::countNonZero(mask != 255), 0);

  // A frame the network can run gets its mask on the next computing tick.
  cv::Mat runs = solid(40, 24, 0);
  runs.at<cv::Vec4b>(0, 0) = cv::Vec4b(0, 0, 254, 255);
  sorrelcut::test::Host::setPicture(picture, runs);
  cv::Mat expected(24, 40, CV_8UC1, cv::Scalar(255));
  expected.at<uint8_t>(0, 0) = 0;
  EXPECT_TRUE(sameMask(waitForMask(picture, filter, expected), expected));
}

// --- settings changes on a still picture ------------------------------------------------------

// A still picture's mask is computed until it settles and then skipped as similar; an update
// that changes what the mask would be must get the next tick to compute it again, from scratch.
struct StillChangeCase {
  const char *name;
  std::vector<Setting> change;
  bool recomputes;
};

void PrintTo(const StillChangeCase &c, std::ostream *out) {
  *out << c.name;
}

class StillPictureChange : public SegmentationTest,
                           public ::testing::WithParamInterface<StillChangeCase> {};

// The settings of the filter after `values`, as the tick's clean-up reads them.
MaskSettings maskSettingsOf(const std::vector<Setting> &values) {
  SettingsRef settings(values);
  obs_data_t *all = obs_get_source_defaults(FILTER_ID);
  obs_data_apply(all, settings.data);
  MaskSettings mask;
  mask.enableThreshold = obs_data_get_bool(all, "enable_threshold");
  mask.threshold = static_cast<float>(obs_data_get_double(all, "threshold"));
  mask.temporalSmoothFactor =
      static_cast<float>(obs_data_get_double(all, "temporal_smooth_factor"));
  mask.contourFilter = static_cast<float>(obs_data_get_double(all, "contour_filter"));
  mask.smoothContour = static_cast<float>(obs_data_get_double(all, "smooth_contour"));
  mask.feather = static_cast<float>(obs_data_get_double(all, "feather"));
  mask.refineEdges = obs_data_get_bool(all, "refine_edges");
  obs_data_release(all);
  return mask;
}

TEST_P(StillPictureChange, ReachesTheMaskOnTheNextFramesWhenItChangesTheMask) {
  const StillChangeCase &c = GetParam();
  start(ALL_SEGMENTATION_NETWORKS);
  // Temporal blend 0.5 and nothing else of the clean-up, the similarity skip on (default).
  const std::vector<Setting> initial = {{"temporal_smooth_factor", 0.5},
                                        {"contour_filter", 0.0},
                                        {"smooth_contour", 0.0},
                                        {"refine_edges", false},
                                        {"feather", 0.0}};
  obs_source_t *picture = host().createPicture(solid(40, 24, 0)); // all background
  obs_source_t *filter = addFilter(picture, initial);
  host().show(picture);
  ASSERT_TRUE(sameMask(waitForMask(picture, filter, cv::Mat(24, 40, CV_8UC1, cv::Scalar(255))),
                       cv::Mat(24, 40, CV_8UC1, cv::Scalar(255))));

  // Then a still picture of three bands of red (the MediaPipe network's confidence) and blue
  // (the RMBG network's): its mask settles on the picture's own (the blend with the
  // all-background one fades), and from then on every frame is skipped as similar.
  cv::Mat bands = solid(40, 24, 30, 0, 200);
  bands.colRange(14, 27).setTo(cv::Scalar(30, 0, 100, 255));
  bands.colRange(27, 40).setTo(cv::Scalar(100, 0, 200, 255));
  sorrelcut::test::Host::setPicture(picture, bands);
  const MaskSettings before = maskSettingsOf(initial);
  auto freshMask = [](const cv::Mat &frame, const MaskSettings &settings, bool rmbg) {
    cv::Mat confidence;
    cv::extractChannel(frame, confidence, rmbg ? 0 : 2);
    cv::Mat mask = settings.enableThreshold ? thresholdMask(confidence, settings.threshold)
                                            : softMask(confidence);
    cv::Mat noHistory;
    MaskBuffers buffers;
    return cleanMask(mask, noHistory, settings, frame, buffers).clone();
  };
  // Settled: within two levels of the picture's own mask (the blend's last trace).
  const cv::Mat fresh = freshMask(bands, before, false);
  cv::Mat settledMask;
  ASSERT_TRUE(waitUntil([&] {
    host().renderFrames(picture, 1);
    settledMask = publishedMask(filter);
    return settledMask.size() == fresh.size() && cv::norm(settledMask, fresh, cv::NORM_INF) <= 2;
  }));
  host().renderFrames(picture, 5);
  ASSERT_TRUE(sameMask(publishedMask(filter), settledMask)) << "the still picture was computed";

  // A few pixels of the middle band cross the network's threshold: a picture so close to the
  // last one that it is skipped, whose own mask is another one. The mask stays as it was, until
  // an update makes the filter compute it.
  cv::Mat nudged = bands.clone();
  nudged(cv::Rect(18, 10, 3, 3)).setTo(cv::Scalar(30, 0, 130, 255));
  sorrelcut::test::Host::setPicture(picture, nudged);
  host().renderFrames(picture, 5);
  ASSERT_TRUE(sameMask(publishedMask(filter), settledMask)) << "the nudged picture was computed";

  std::vector<Setting> after = initial;
  after.insert(after.end(), c.change.begin(), c.change.end());
  update(filter, c.change);

  cv::Mat expected = settledMask;
  if (c.recomputes) {
    // The mask of the new settings from the network's output alone: a blend with a mask made
    // under other settings would not be what the settings say.
    bool rmbg = false;
    for (const Setting &s : c.change)
      rmbg = rmbg || (s.kind == Setting::String && s.s == "models/bria_rmbg_1_4_qint8.onnx");
    expected = freshMask(nudged, maskSettingsOf(after), rmbg);
    ASSERT_FALSE(sameMask(expected, settledMask)) << "the case cannot show a new computation";
    EXPECT_TRUE(sameMask(waitForMask(picture, filter, expected), expected)) << c.name;
  }
  host().renderFrames(picture, 5);
  EXPECT_TRUE(sameMask(publishedMask(filter), expected)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Changes, StillPictureChange,
    ::testing::Values(
        StillChangeCase{"threshold", {{"threshold", 0.25}}, true},
        StillChangeCase{"enable_threshold", {{"enable_threshold", false}}, true},
        StillChangeCase{"contour_filter", {{"contour_filter", 0.05}}, true},
        StillChangeCase{"smooth_contour", {{"smooth_contour", 0.5}}, true},
        StillChangeCase{"feather", {{"feather", 0.5}}, true},
        StillChangeCase{"refine_edges", {{"refine_edges", true}}, true},
        StillChangeCase{"temporal_smooth_factor", {{"temporal_smooth_factor", 0.85}}, true},
        StillChangeCase{"network", {{"model_select", "models/bria_rmbg_1_4_qint8.onnx"}}, true},
        StillChangeCase{"thread_count", {{"numThreads", 2}}, true},
        // Settings of the drawing and of the skipping leave the mask as it is.
        StillChangeCase{"blur", {{"blur_background", 5}}, false},
        StillChangeCase{
            "focal_blur",
            {{"enable_focal_blur", true}, {"blur_focus_point", 0.4}, {"blur_focus_depth", 0.2}},
            false},
        StillChangeCase{"every_x_frames", {{"mask_every_x_frames", 2}}, false},
        StillChangeCase{"similarity_threshold", {{"image_similarity_threshold", 40.0}}, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(MaskPipeline, SimilaritySwitchedOffAndOnAgainComparesWithTheLastComputedFrame) {
  start();
  const std::vector<Setting> bare = {{"temporal_smooth_factor", 0.0},
                                     {"contour_filter", 0.0},
                                     {"smooth_contour", 0.0},
                                     {"feather", 0.0}};
  const cv::Mat person(24, 40, CV_8UC1, cv::Scalar(0));
  const cv::Mat background(24, 40, CV_8UC1, cv::Scalar(255));
  obs_source_t *picture = host().createPicture(solid(40, 24, 200)); // all person
  obs_source_t *filter = addFilter(picture, bare);
  host().show(picture);
  ASSERT_TRUE(sameMask(waitForMask(picture, filter, person), person));

  // Similarity off: the all-background picture is computed, though the test's reference is
  // still the all-person one.
  update(filter, {{"enable_image_similarity", false}});
  sorrelcut::test::Host::setPicture(picture, solid(40, 24, 0));
  ASSERT_TRUE(sameMask(waitForMask(picture, filter, background), background));
  // The all-person picture again, not computed yet: the counter passes over the next 299 ticks.
  update(filter, {{"enable_image_similarity", false}, {"mask_every_x_frames", 300}});
  sorrelcut::test::Host::setPicture(picture, solid(40, 24, 200));
  host().renderFrames(picture, 5);
  ASSERT_TRUE(sameMask(publishedMask(filter), background));

  // Similarity on again, computing on every tick: the picture is what the reference of the
  // switched-off test showed, but not what the published mask was computed from.
  update(filter, {{"enable_image_similarity", true}, {"mask_every_x_frames", 1}});
  EXPECT_TRUE(sameMask(waitForMask(picture, filter, person), person));
}

// --- updates racing the graphics thread -------------------------------------------------------

TEST(UpdateRace, UpdatesWhileTheHostTicksAndRenders) {
  // Settings changes as the host makes them: obs_source_update, which libobs applies in its next
  // video tick on the graphics thread, while frames of changing size render and the scene
  // leaves and re-enters the program. (Handed to the graphics thread to call: the host
  // synchronises the source's settings object with that thread through atomics of its own,
  // which a thread checker cannot see in an uninstrumented libobs.)
  log().clear();
  DataFolder data(ALL_SEGMENTATION_NETWORKS);
  HostOptions options;
  options.dataPath = data.root().string();
  Host host(options);
  obs_module_set_pointer(host.module());

  obs_source_t *picture = host.createPicture(solid(64, 48, 200));
  // The network in the tick: the update itself rebuilds the session, on the graphics thread (the
  // worker's updates race in test_inference_worker).
  SettingsRef initial({{"enable_image_similarity", false}, {"async_inference", false}});
  obs_source_t *filter = host.addFilter(picture, FILTER_ID, initial.data);
  host.show(picture);
  host.renderFrames(picture, 2);

  const std::vector<std::vector<Setting>> variants = {
      {{"model_select", "models/mediapipe.onnx"}, {"threshold", 0.3}, {"blur_background", 3}},
      {{"model_select", "models/selfie_segmentation.onnx"}, {"enable_threshold", false}},
      {{"model_select", "models/rvm_mobilenetv3_fp32.onnx"},
       {"numThreads", 2},
       {"enable_focal_blur", true},
       {"blur_background", 2}},
      {{"model_select", "models/mediapipe.onnx"}, {"feather", 0.5}, {"mask_every_x_frames", 2}},
      {{"model_select", "models/SINet_Softmax_simple.onnx"}, {"temporal_smooth_factor", 0.5}},
      {{"model_select", "models/mediapipe.onnx"}, {"smooth_contour", 1.0}, {"contour_filter", 0.2}},
  };
  // Every variant twice, with three deactivations, each update waited for (the line saying
  // what it changed, and for another network the last option line or its failure) while new
  // frame sizes render: the stage surfaces, masks and textures change size meanwhile. The
  // number of rounds, not the time, is fixed.
  for (size_t round = 0; round < 2 * variants.size(); ++round) {
    const int finished = SegmentationTest::networksFinished();
    const int changed = log().countStartingWith("Background filter updated: ");
    SettingsRef settings(variants[round % variants.size()]);
    const SegmentationTest::UpdateEffect effect = SegmentationTest::effectOf(filter, settings.data);
    ASSERT_TRUE(effect.changes) << "round " << round;
    host.onGraphicsThread([&] { obs_source_update(filter, settings.data); });
    sorrelcut::test::Host::setPicture(picture,
                                      solid(64 + 16 * (round % 3), 48 + 8 * (round % 2), 200));
    ASSERT_TRUE(waitUntil([&] {
      host.renderFrames(picture, 1);
      return log().countStartingWith("Background filter updated: ") > changed &&
             (!effect.otherNetwork || SegmentationTest::networksFinished() > finished);
    })) << "round "
        << round;
    if (round % 4 == 3) {
      host.show(nullptr); // deactivate
      host.renderFrames(picture, 1);
      host.show(picture); // activate
    }
  }

  // And back to the network of the first variant, frames running.
  for (const char *model : {"models/selfie_segmentation.onnx", "models/mediapipe.onnx"}) {
    SettingsRef settings{Setting("model_select", model)};
    host.onGraphicsThread([&] { obs_source_update(filter, settings.data); });
    host.renderFrames(picture, 3);
  }

  EXPECT_FALSE(static_cast<sorrelcut_filter *>(obs_obj_get_data(filter))->noNetwork);
  std::string exceptions;
  for (const auto &line : log().pluginLines())
    if (line.rfind("ONNXRuntime Exception", 0) == 0)
      exceptions += line + "\n";
  EXPECT_EQ(exceptions, "");
  EXPECT_FALSE(host.renderFrames(picture, 3).empty());
  obs_module_set_pointer(nullptr);
}

// --- Edge refinement ----------------------------------------------------------------------

namespace {

// A sharp person mask at 640 x 360, 255 on the person: head, neck, a torso with square
// shoulders down to the bottom edge and a raised arm beside it, each feature and each gap at
// least three cells of the network's 8-pixel grid wide.
cv::Mat sharpPerson() {
  cv::Mat person = cv::Mat::zeros(360, 640, CV_8UC1);
  cv::circle(person, {320, 100}, 48, cv::Scalar(255), cv::FILLED, cv::LINE_8);
  person(cv::Rect(300, 140, 40, 40)).setTo(255);
  person(cv::Rect(190, 175, 260, 185)).setTo(255);
  person(cv::Rect(498, 90, 56, 270)).setTo(255);
  cv::circle(person, {526, 80}, 34, cv::Scalar(255), cv::FILLED, cv::LINE_8);
  return person;
}

// How far the mask's person (0 in `mask`) strays from the sharp one: the largest distance of a
// misplaced pixel from the nearest pixel of its true kind's opposite, so 1 means every
// misplaced pixel touches the sharp edge. Also the misplaced pixels' mean distance.
struct BoundaryError {
  double largest = 0.0, mean = 0.0;
};
BoundaryError boundaryError(const cv::Mat &mask, const cv::Mat &sharp) {
  const cv::Mat person = mask == 0;
  cv::Mat insideDistance, outsideDistance;
  // Distance of each person pixel to the background, of each background pixel to the person.
  cv::distanceTransform(sharp, insideDistance, cv::DIST_L2, cv::DIST_MASK_PRECISE);
  cv::distanceTransform(~sharp, outsideDistance, cv::DIST_L2, cv::DIST_MASK_PRECISE);
  BoundaryError error;
  double sum = 0.0;
  int count = 0;
  for (int y = 0; y < sharp.rows; ++y)
    for (int x = 0; x < sharp.cols; ++x) {
      const bool truth = sharp.at<uint8_t>(y, x) != 0;
      if (truth == (person.at<uint8_t>(y, x) != 0))
        continue;
      const double d = truth ? insideDistance.at<float>(y, x) : outsideDistance.at<float>(y, x);
      error.largest = std::max(error.largest, d);
      sum += d;
      ++count;
    }
  error.mean = count ? sum / count : 0.0;
  return error;
}

struct EdgeCase {
  const char *name;
  bool refine;
  bool async;
  bool imageSource = false; // the picture shown by the host's own Image source
};

class RefinedEdges : public SegmentationTest, public testing::WithParamInterface<EdgeCase> {};

} // namespace

// The network sees the frame on an 8-pixel grid (mediapipe_box8.onnx gives the sharp mask
// box-filtered down to 80 x 45); with every other setting at its default, the refined mask at
// the frame's size puts the person's edge back where the picture has it, on the network's
// thread and in the tick alike, while the bilinear path leaves corners and curves several
// pixels off.
TEST_P(RefinedEdges, FollowTheEdgesOfAHighContrastPicture) {
  const EdgeCase &c = GetParam();
  start({{"models/mediapipe.onnx", "mediapipe_box8.onnx"}}, {}, c.imageSource);
  const cv::Mat sharp = sharpPerson();
  cv::Mat source(sharp.size(), CV_8UC4, cv::Scalar(30, 30, 30, 255));
  source.setTo(cv::Scalar(220, 220, 220, 255), sharp);
  obs_source_t *picture = nullptr;
  if (c.imageSource) {
    const std::string file = (data().root() / "sharp-person.png").string();
    ASSERT_TRUE(cv::imwrite(file, source));
    picture = host().createImageSource(file);
  } else {
    picture = host().createPicture(source);
  }
  obs_source_t *filter =
      addFilter(picture, {{"refine_edges", c.refine}, {"async_inference", c.async}});
  host().show(picture);
  cv::Mat mask;
  ASSERT_TRUE(waitUntil([&] {
    host().renderFrames(picture, 1);
    mask = publishedMask(filter);
    return !mask.empty() && cv::countNonZero(mask) < static_cast<int>(mask.total());
  })) << "no mask of the person";
  ASSERT_EQ(mask.size(), sharp.size());

  const BoundaryError error = boundaryError(mask, sharp);
  RecordProperty("largest_boundary_error", std::to_string(error.largest));
  RecordProperty("mean_boundary_error", std::to_string(error.mean));
  std::printf("%s: boundary error at most %.2f px, mean %.2f px, %d pixels misplaced\n", c.name,
              error.largest, error.mean, cv::countNonZero((mask == 0) != sharp));
  if (c.refine)
    EXPECT_LE(error.largest, 1.0);
  else
    EXPECT_GE(error.largest, 3.0);
}

INSTANTIATE_TEST_SUITE_P(MaskPipeline, RefinedEdges,
                         testing::Values(EdgeCase{"Refined", true, false},
                                         EdgeCase{"RefinedBesideTheVideo", true, true},
                                         EdgeCase{"RefinedOnTheImageSource", true, true, true},
                                         EdgeCase{"Bilinear", false, false},
                                         EdgeCase{"BilinearOnTheImageSource", false, true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

namespace {

struct CardRefinementCase {
  const char *name;
  double smoothContour; // 0: the refined levels; above 0: the binary mask
  double feather;
  bool atFrameSize; // the refined mask drawn at the frame's size first, as for the blur
};

class RefinedOnTheCard : public SegmentationTest,
                         public testing::WithParamInterface<CardRefinementCase> {};

} // namespace

// The compositing applies the refinement's coefficients to the frame's own luminance (and
// binarises and feathers the result on the card); the mask it composites with is the
// processor's refinement of the same mask from the whole frame (GuidedUpsampler, then
// featherMask) within 1 level, the binary mask with hardly a pixel flipped: only where the
// refined level lies within a hair of the half, which the coefficients fitted against the
// network's copy of the frame instead of the whole frame can move across it.
TEST_P(RefinedOnTheCard, EqualsTheProcessorsRefinementOfTheWholeFrame) {
  const CardRefinementCase &c = GetParam();
  start({{"models/mediapipe.onnx", "mediapipe_box8.onnx"}});
  const cv::Mat sharp = sharpPerson();
  cv::Mat source(sharp.size(), CV_8UC4, cv::Scalar(40, 60, 50, 255));
  source.setTo(cv::Scalar(200, 210, 230, 255), sharp);
  // Some texture on both sides, so that the luminance varies inside the windows too.
  for (int y = 0; y < source.rows; y += 7)
    source.row(y) -= cv::Scalar(20, 20, 20, 0);
  obs_source_t *picture = host().createPicture(source);
  obs_source_t *filter =
      addFilter(picture, {{"smooth_contour", c.smoothContour}, {"feather", c.feather}});
  host().show(picture);
  cv::Mat card;
  ASSERT_TRUE(waitUntil([&] {
    host().renderFrames(picture, 1);
    card = compositedMask(host(), filter, c.atFrameSize);
    return !card.empty() && card.size() == sharp.size() &&
           cv::countNonZero(card) < static_cast<int>(card.total());
  })) << "no refined mask of the person";
  host().renderFrames(picture, 2); // the picture is still: every mask is the same
  card = compositedMask(host(), filter, c.atFrameSize);

  cv::Mat mask;
  {
    sorrelcut_filter *tf = record(filter);
    std::lock_guard<std::mutex> lock(tf->outputLock);
    ASSERT_FALSE(tf->maskRefinement.coefficients.empty()) << "the compositing does not refine";
    ASSERT_LT(tf->backgroundMask.cols, source.cols) << "a mask of the frame's size";
    mask = tf->backgroundMask.clone();
  }
  cv::Mat processor, dilated;
  GuidedUpsampler().upsample(mask, source, processor, c.smoothContour > 0.0);
  featherMask(processor, static_cast<float>(c.feather), dilated);
  ASSERT_EQ(processor.size(), card.size());
  cv::Mat difference;
  cv::absdiff(processor, card, difference);
  double largest = 0.0;
  cv::minMaxLoc(difference, nullptr, &largest);
  const int differing = cv::countNonZero(difference);
  const int beyondOne = cv::countNonZero(difference > 1);
  RecordProperty("pixels_differing", std::to_string(differing));
  std::printf("%s: %d of %d pixels differ from the processor's refinement, %d by more than 1 "
              "level, by at most %.0f\n",
              c.name, differing, static_cast<int>(card.total()), beyondOne, largest);
  if (c.smoothContour > 0.0 && c.feather == 0.0)
    EXPECT_LE(differing, static_cast<int>(card.total() / 2000)) << "binary pixels flipped";
  else
    EXPECT_LE(beyondOne, static_cast<int>(card.total() / 2000));
}

INSTANTIATE_TEST_SUITE_P(MaskPipeline, RefinedOnTheCard,
                         testing::Values(CardRefinementCase{"Levels", 0.0, 0.0, false},
                                         CardRefinementCase{"Binary", 0.5, 0.0, false},
                                         CardRefinementCase{"BinaryAtTheFramesSize", 0.5, 0.0,
                                                            true},
                                         CardRefinementCase{"BinaryFeathered", 0.5, 0.5, false},
                                         CardRefinementCase{"LevelsFeathered", 0.0, 1.0, false}),
                         [](const auto &info) { return std::string(info.param.name); });
