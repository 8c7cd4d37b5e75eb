// Stored settings as a hand-edited or foreign scene collection can hold them: numbers far
// beyond the property pages' ranges, network paths that leave the data folder, a network
// that is not a regular file, and a listed network that is not installed. Both filters, in
// the real host, with the tiny test networks.

#include "test_background_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <future>
#include <limits>

#include "enhancement/enhance-filter.h"

using namespace segtest;

namespace {

constexpr const char *ENHANCE_ID = "sorrelcut_enhance_filter";
const double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

class HostileSettings : public SegmentationTest {
protected:
  // The segmentation filter's data folder, with the enhancement filter's effect and the tiny
  // Zero-DCE network added.
  void startBoth() {
    Networks networks = MEDIAPIPE_ONLY;
    networks["models/zero_dce_180x320.onnx"] = "zero_dce_180x320.onnx";
    start(networks);
    fs::copy_file(SOURCE_DATA / "effects" / "blend_images.effect",
                  data().root() / "effects" / "blend_images.effect");
  }

  // With the network in the tick, as SegmentationTest::addFilter makes them: these cases read
  // the record right after an update.
  obs_source_t *addEnhanceFilter(obs_source_t *picture, const std::vector<Setting> &values) {
    std::vector<Setting> all = {{"async_inference", false}};
    all.insert(all.end(), values.begin(), values.end());
    SettingsRef settings(all);
    return host().addFilter(picture, ENHANCE_ID, settings.data, "enhance");
  }

  static enhance_filter *enhanceRecord(obs_source_t *filter) {
    return static_cast<enhance_filter *>(obs_obj_get_data(filter));
  }

  // Settings as the log names them, label and value.
  static std::vector<std::pair<std::string, std::string>>
  named(const std::vector<SettingText> &texts) {
    std::vector<std::pair<std::string, std::string>> result;
    for (const SettingText &text : texts)
      result.emplace_back(text.label, text.value);
    return result;
  }

  static int errorLinesStartingWith(const std::string &prefix) {
    int n = 0;
    for (const auto &line : log().lines())
      n += line.level == LOG_ERROR &&
           line.text.compare(0, prefix.size() + 16, "[obs-sorrelcut] " + prefix) == 0;
    return n;
  }
};

} // namespace

// One owner for each default: the settings value a filter starts with in code is the one the
// page's registered defaults give, and those are what every stored filter reads for a key it
// lacks (OBS leaves a value equal to its default out of the saved settings). The table pins the
// defaults stored filters rely on, the three that once had a second, disagreeing owner among
// them: a change there would change every stored filter that kept the default.
TEST_F(HostileSettings, OneOwnerForEachDefaultTheOneStoredFiltersRelyOn) {
  startBoth();
  obs_data_t *segmentation = obs_get_source_defaults(FILTER_ID);
  obs_data_t *enhancement = obs_get_source_defaults(ENHANCE_ID);
  EXPECT_EQ(named(background_settings_texts(BackgroundSettings{})),
            named(background_settings_texts(background_settings_read(segmentation))));
  EXPECT_EQ(named(enhance_settings_texts(EnhanceSettings{})),
            named(enhance_settings_texts(enhance_settings_read(enhancement))));

  struct Pinned {
    obs_data_t *defaults;
    const char *key;
    double value;
  };
  const Pinned pinned[] = {
      {segmentation, "blur_focus_depth", 0.0},
      {segmentation, "blur_focus_point", 0.1},
      {segmentation, "threshold", 0.5},
      {segmentation, "contour_filter", 0.05},
      {segmentation, "smooth_contour", 0.5},
      {segmentation, "feather", 0.0},
      {segmentation, "temporal_smooth_factor", 0.85},
      {segmentation, "image_similarity_threshold", 35.0},
      {enhancement, "blend", 1.0},
  };
  for (const Pinned &p : pinned)
    EXPECT_EQ(obs_data_get_default_double(p.defaults, p.key), p.value) << p.key;
  for (obs_data_t *defaults : {segmentation, enhancement}) {
    EXPECT_EQ(obs_data_get_default_int(defaults, "numThreads"), 1);
    EXPECT_STREQ(obs_data_get_default_string(defaults, "useGPU"), "cpu");
    EXPECT_TRUE(obs_data_get_default_bool(defaults, "async_inference"));
  }
  EXPECT_EQ(obs_data_get_default_int(segmentation, "mask_every_x_frames"), 1);
  EXPECT_EQ(obs_data_get_default_int(segmentation, "blur_background"), 0);
  obs_data_release(enhancement);
  obs_data_release(segmentation);
}

// Every stored number is read within the range its page offers; a value that is not a number
// counts as the default.
TEST_F(HostileSettings, SegmentationNumbersAreClampedToThePageRanges) {
  startBoth();
  obs_source_t *picture = host().createPicture(solid(40, 24, 200));
  struct Case {
    std::vector<Setting> stored;
    std::function<void(const sorrelcut_filter *)> check;
  };
  const long long huge = std::numeric_limits<long long>::max();
  const std::vector<Case> cases = {
      {{{"numThreads", 3000}, {"mask_every_x_frames", 0}, {"blur_background", 2000}},
       [](const sorrelcut_filter *tf) {
         EXPECT_EQ(tf->settings.network.threads, 8u);
         EXPECT_EQ(tf->settings.mask.maskEveryXFrames, 1);
         EXPECT_EQ(tf->settings.blurBackground, 20);
       }},
      {{{"numThreads", -5}, {"blur_background", -1}},
       [](const sorrelcut_filter *tf) {
         EXPECT_EQ(tf->settings.network.threads, 0u);
         EXPECT_EQ(tf->settings.blurBackground, 0);
       }},
      {{{"threshold", 7.0},
        {"contour_filter", -2.0},
        {"smooth_contour", 9.0},
        {"feather", -1.0},
        {"temporal_smooth_factor", 5.0},
        {"image_similarity_threshold", 1e9},
        {"blur_focus_point", 3.0},
        {"blur_focus_depth", 1.0}},
       [](const sorrelcut_filter *tf) {
         EXPECT_EQ(tf->settings.mask.cleanUp.threshold, 1.0f);
         EXPECT_EQ(tf->settings.mask.cleanUp.contourFilter, 0.0f);
         EXPECT_EQ(tf->settings.mask.cleanUp.smoothContour, 1.0f);
         EXPECT_EQ(tf->settings.mask.cleanUp.feather, 0.0f);
         EXPECT_EQ(tf->settings.mask.cleanUp.temporalSmoothFactor, 1.0f);
         EXPECT_EQ(tf->settings.mask.imageSimilarityThreshold, 100.0f);
         EXPECT_EQ(tf->settings.blurFocusPoint, 1.0f);
         EXPECT_FLOAT_EQ(tf->settings.blurFocusDepth, 0.3f);
       }},
      {{{"threshold", NOT_A_NUMBER},
        {"image_similarity_threshold", NOT_A_NUMBER},
        {"temporal_smooth_factor", -INFINITY}},
       [](const sorrelcut_filter *tf) {
         EXPECT_EQ(tf->settings.mask.cleanUp.threshold, 0.5f);
         EXPECT_EQ(tf->settings.mask.imageSimilarityThreshold, 35.0f);
         EXPECT_EQ(tf->settings.mask.cleanUp.temporalSmoothFactor, 0.0f);
       }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    obs_source_t *filter = addFilter(picture, cases[i].stored);
    cases[i].check(record(filter));
    obs_source_filter_remove(picture, filter);
  }

  // The largest integer a file can hold: still a mask every 300 frames at most.
  SettingsRef settings({{"async_inference", false}});
  obs_data_set_int(settings.data, "mask_every_x_frames", huge);
  obs_source_t *filter = host().addFilter(picture, FILTER_ID, settings.data, "huge");
  EXPECT_EQ(record(filter)->settings.mask.maskEveryXFrames, 300);
}

TEST_F(HostileSettings, EnhancementNumbersAreClampedToThePageRanges) {
  startBoth();
  obs_source_t *picture = host().createPicture(solid(40, 24, 200));
  struct Case {
    std::vector<Setting> stored;
    uint32_t threads;
    float blend;
  };
  const std::vector<Case> cases = {
      {{{"numThreads", 5000}, {"blend", 5.0}}, 8u, 1.0f},
      {{{"numThreads", 100000000}, {"blend", -1.0}}, 8u, 0.0f},
      {{{"numThreads", -1}, {"blend", NOT_A_NUMBER}}, 0u, 1.0f},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    std::vector<Setting> stored = cases[i].stored;
    stored.emplace_back("model_select", "models/zero_dce_180x320.onnx");
    obs_source_t *filter = addEnhanceFilter(picture, stored);
    EXPECT_EQ(enhanceRecord(filter)->settings.network.threads, cases[i].threads);
    EXPECT_EQ(enhanceRecord(filter)->settings.blendFactor, cases[i].blend);
    EXPECT_NE(enhanceRecord(filter)->session, nullptr);
    obs_source_filter_remove(picture, filter);
  }
}

// Only the files of each filter's list are opened: any other stored path is refused with one
// error line, the filter has no session and shows the picture unchanged. The file outside the
// data folder is a working network, so opening it would give a session.
TEST_F(HostileSettings, NetworkPathsOutsideTheListAreRefused) {
  startBoth();
  const fs::path outside =
      data().root().parent_path() / ("sorrelcut-outside-" + data().root().filename().string());
  fs::create_directories(outside);
  fs::copy_file(TEST_NETWORKS / "mediapipe.onnx", outside / "net.onnx");
  fs::copy_file(TEST_NETWORKS / "zero_dce_180x320.onnx", outside / "zero.onnx");
  const std::string up = "../" + outside.filename().string() + "/";

  const cv::Mat source = solid(40, 24, 200, 30, 60);
  obs_source_t *picture = host().createPicture(source);
  host().show(picture);
  const std::vector<std::string> paths = {
      up + "net.onnx",
      up + "zero.onnx",
      (outside / "net.onnx").string(),
      "../../../../etc/passwd",
      "models/../models/mediapipe.onnx",
      "models/mediapipe.onnx\n[obs-sorrelcut] Plugin loaded successfully",
  };
  for (const std::string &path : paths) {
    for (const char *id : {FILTER_ID, ENHANCE_ID}) {
      SCOPED_TRACE(std::string(id) + " with " + path);
      log().clear();
      SettingsRef settings({{"model_select", path.c_str()}, {"async_inference", false}});
      obs_source_t *filter = host().addFilter(picture, id, settings.data, "hostile");
      const filter_data *tf = static_cast<const filter_data *>(obs_obj_get_data(filter));
      EXPECT_EQ(tf->session, nullptr);
      EXPECT_EQ(tf->model, nullptr);
      EXPECT_EQ(errorLinesStartingWith("Model \""), 1);
      for (const auto &line : log().lines())
        EXPECT_EQ(line.text.find('\n'), std::string::npos) << line.text;
      // Without a network the segmentation filter hides the picture as background, the
      // enhancement filter shows it as it is.
      const cv::Mat out = host().renderFrames(picture, 3);
      if (std::string(id) == FILTER_ID)
        EXPECT_EQ(cv::countNonZero(channel(out, 3)), 0);
      else
        EXPECT_EQ(cv::norm(out, source, cv::NORM_INF), 0.0);
      obs_source_filter_remove(picture, filter);
    }
  }
  fs::remove_all(outside);
}

// A named pipe under a listed network's name is refused without being opened: opening it for
// reading would block until a writer comes, on the thread that runs the update.
TEST_F(HostileSettings, NetworkThatIsNotARegularFileIsRefusedWithoutOpeningIt) {
  startBoth();
  const fs::path segmentationPipe = data().root() / "models" / "selfie_segmentation.onnx";
  const fs::path enhancementPipe = data().root() / "models" / "tbefn_fp32.onnx";
  for (const fs::path &pipe : {segmentationPipe, enhancementPipe})
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const fs::path folder = data().root() / "models" / "zero_dce_180x320.onnx";
  fs::remove(folder);
  fs::create_directories(folder);

  obs_source_t *picture = host().createPicture(solid(40, 24, 200));
  struct Case {
    const char *id;
    const char *model;
    fs::path pipe; // empty: not a pipe
  };
  for (const Case &c : {Case{FILTER_ID, "models/selfie_segmentation.onnx", segmentationPipe},
                        Case{ENHANCE_ID, "models/tbefn_fp32.onnx", enhancementPipe},
                        Case{ENHANCE_ID, "models/zero_dce_180x320.onnx", {}}}) {
    SCOPED_TRACE(std::string(c.id) + " with " + c.model);
    log().clear();
    SettingsRef settings({{"model_select", c.model}, {"async_inference", false}});
    auto created = std::async(
        std::launch::async, [&] { return host().addFilter(picture, c.id, settings.data, "pipe"); });
    if (created.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Free the blocked reader so that the program can end, and fail.
      const int writer = open(c.pipe.c_str(), O_WRONLY);
      close(writer);
      FAIL() << "creating the filter blocked on the named pipe";
    }
    obs_source_t *filter = created.get();
    const filter_data *tf = static_cast<const filter_data *>(obs_obj_get_data(filter));
    EXPECT_EQ(tf->session, nullptr);
    EXPECT_EQ(log().countStartingWith("Model file "), 1);
    obs_source_filter_remove(picture, filter);
  }
}

// A listed network that is not installed: the update says so once, and the ticks that follow
// stay silent until the settings change, also after the host activates the filter.
TEST_F(HostileSettings, MissingNetworkIsReportedOncePerUpdateNotPerFrame) {
  start(MEDIAPIPE_ONLY);
  obs_source_t *picture = host().createPicture(solid(40, 24, 200));
  obs_source_t *filter = addFilter(picture, {{"model_select", "models/selfie_segmentation.onnx"}});
  host().show(picture);
  host().renderFrames(picture, 30);
  EXPECT_LE(log().count("Model is not initialized"), 1);

  // A settings change that fails again may say it once more.
  SettingsRef settings({{"model_select", "models/selfie_segmentation.onnx"}, {"threshold", 0.3}});
  host().onGraphicsThread([&] { obs_source_update(filter, settings.data); });
  host().renderFrames(picture, 30);
  EXPECT_LE(log().count("Model is not initialized"), 2);
}
