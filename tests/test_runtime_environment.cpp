// One inference runtime environment for the whole process: filters of both kinds created and
// destroyed on two threads at once, while the host renders, each get their session. With an
// environment per filter, a filter created while the last other one is destroyed could find the
// runtime half torn down ("Only one instance of LoggingManager ...") and stayed without
// inference.

#include <gtest/gtest.h>

#include <obs.h>

#include <opencv2/core.hpp>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "obs_host.h"
#include "segmentation/background-settings.h"

using namespace sorrelcut::test;
namespace fs = std::filesystem;

namespace {

const fs::path SOURCE_DATA = SORRELCUT_SOURCE_DIR "/data";
const fs::path TEST_NETWORKS = SORRELCUT_TEST_DATA_DIR "/models";

constexpr const char *SEGMENTATION_NETWORK = "models/mediapipe.onnx";
constexpr const char *ENHANCEMENT_NETWORK = "models/zero_dce_180x320.onnx";

// The plug-in's effects and locale with the tiny test networks under the names the filters
// offer, so a session takes a few milliseconds and the cycles race often.
class DataFolder {
public:
  DataFolder() {
    root_ = fs::temp_directory_path() / ("sorrelcut-environment-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "models");
    fs::copy(SOURCE_DATA / "effects", root_ / "effects", fs::copy_options::recursive);
    fs::copy(SOURCE_DATA / "locale", root_ / "locale", fs::copy_options::recursive);
    for (const char *network : {SEGMENTATION_NETWORK, ENHANCEMENT_NETWORK})
      fs::copy_file(TEST_NETWORKS / fs::path(network).filename(), root_ / network);
  }
  ~DataFolder() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  std::string path() const { return root_.string(); }

private:
  fs::path root_;
};

// Two threads take turns: in each turn one of them releases its filter while the other creates
// a new one, so that the teardown of the only filter (which the host runs on its own task
// thread) meets the creation of the next one, turn after turn.
class Turns {
public:
  // Waits until both threads have arrived at the same turn.
  void meet() {
    std::unique_lock<std::mutex> lock(mutex_);
    const int turn = turn_;
    if (++arrived_ == 2) {
      arrived_ = 0;
      ++turn_;
      changed_.notify_all();
      return;
    }
    changed_.wait(lock, [&] { return turn_ != turn; });
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  int turn_ = 0;
};

// Creates and adds `cycles` filters of `filterId` on `network` to `target`, one at a time, each
// removed and released in the turn after its creation; `first` creates in the even turns, the
// other thread in the odd ones.
void churn(obs_source_t *target, const char *filterId, const char *network, int cycles, bool first,
           Turns &turns) {
  obs_data_t *settings = obs_data_create();
  obs_data_set_string(settings, "model_select", network);
  // Sessions made inside create, on the two threads at once (a worker would drop the session of
  // a filter destroyed before it got to it).
  obs_data_set_bool(settings, "async_inference", false);
  obs_source_t *filter = nullptr;
  for (int cycle = 0; cycle < 2 * cycles; ++cycle) {
    turns.meet();
    if ((cycle % 2 == 0) == first) {
      filter = obs_source_create_private(filterId, filterId, settings);
      obs_source_filter_add(target, filter);
    } else if (filter) {
      obs_source_filter_remove(target, filter);
      obs_source_release(filter);
      filter = nullptr;
    }
  }
  if (filter) {
    obs_source_filter_remove(target, filter);
    obs_source_release(filter);
  }
  obs_data_release(settings);
}

} // namespace

TEST(RuntimeEnvironment, FiltersMadeAndDestroyedOnTwoThreadsAllGetTheirSession) {
  // Filters of each kind. With an environment per filter, 1 to 29 creations of each kind failed
  // in every run.
  constexpr int CYCLES = 1000;
  const DataFolder data;
  HostOptions options;
  options.dataPath = data.path();
  Host host(options);
  // A source per thread, each on an output channel of its own: a filter is never the target of
  // another one that is being removed.
  const cv::Mat pixels(36, 64, CV_8UC4, cv::Scalar(40, 90, 160, 255));
  obs_source_t *segmented = host.createPicture(pixels, "segmented");
  obs_source_t *enhanced = host.createPicture(pixels, "enhanced");
  host.show(segmented);
  obs_set_output_source(1, enhanced);
  host.renderFrames(segmented, 2);
  log().clear();

  Turns turns;
  std::thread segmentation(churn, segmented, "sorrelcut_segmentation_filter", SEGMENTATION_NETWORK,
                           CYCLES, true, std::ref(turns));
  std::thread enhancement(churn, enhanced, "sorrelcut_enhance_filter", ENHANCEMENT_NETWORK, CYCLES,
                          false, std::ref(turns));
  segmentation.join();
  enhancement.join();
  host.renderFrames(segmented, 2);
  obs_set_output_source(1, nullptr);

  // Every filter's session logs the shape of its network's input once, and nothing failed.
  EXPECT_EQ(log().countStartingWith(std::string("Model ") + SEGMENTATION_NETWORK + " input 0:"),
            CYCLES);
  EXPECT_EQ(log().countStartingWith(std::string("Model ") + ENHANCEMENT_NETWORK + " input 0:"),
            CYCLES);
  std::vector<std::string> errors;
  for (const auto &line : log().lines())
    if (line.level == LOG_ERROR)
      errors.push_back(line.text);
  EXPECT_EQ(errors, std::vector<std::string>{});
}

// The runtime's usage events stay off: its Linux build keeps them, with a device identifier,
// under ~/.cache/Microsoft/DeveloperTools and uploads them to Microsoft's collector unless told
// not to. Both filters make their sessions and run the shipped networks; the home folder stays
// empty. Whatever would write under the XDG folders writes under the home folder here. Mesa's
// shader cache (~/.cache/mesa_shader_cache, written by Mesa 25 and later) is the graphics
// driver's, not the plug-in's: it is switched off, so that every file found is one of ours or
// the runtime's.
TEST(RuntimeEnvironment, KeepsNoUsageRecordsInTheUsersHome) {
  const fs::path home =
      fs::temp_directory_path() / ("sorrelcut-environment-home-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  ASSERT_EQ(setenv("HOME", home.c_str(), 1), 0);
  for (const char *variable : {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                               "XDG_STATE_HOME", "ORT_DISABLE_TELEMETRY"})
    ASSERT_EQ(unsetenv(variable), 0) << variable;
  ASSERT_EQ(setenv("MESA_SHADER_CACHE_DISABLE", "true", 1), 0);
  {
    Host host; // the source tree's data, with the shipped networks
    log().clear();
    const cv::Mat pixels(180, 320, CV_8UC4, cv::Scalar(40, 90, 160, 255));
    obs_source_t *picture = host.createPicture(pixels);
    host.addFilter(picture, "sorrelcut_segmentation_filter");
    host.addFilter(picture, "sorrelcut_enhance_filter");
    host.show(picture);
    // Until both sessions are made and have run: how many frames that takes depends on the
    // machine (a loaded one under a sanitizer takes seconds for Robust Video Matting's).
    const auto bothMade = [] {
      return log().countStartingWith("Model models/rvm_mobilenetv3_fp32.onnx input 0:") >= 1 &&
             log().countStartingWith("Model models/tbefn_fp32.onnx input 0:") >= 1;
    };
    for (int i = 0; i < 60 && !bothMade(); ++i)
      host.renderFrames(picture, 30);
    host.renderFrames(picture, 30);
    // The default network keeps up: it starts on Robust Video Matting (and builds it again at
    // a smaller ratio should the machine be too slow for it).
    EXPECT_GE(log().countStartingWith("Model models/rvm_mobilenetv3_fp32.onnx input 0:"), 1);
    EXPECT_EQ(log().countStartingWith("Model models/tbefn_fp32.onnx input 0:"), 1);
  }
  std::vector<std::string> left;
  for (const auto &entry : fs::recursive_directory_iterator(home))
    left.push_back(entry.path().string());
  EXPECT_EQ(left, std::vector<std::string>{});
  fs::remove_all(home);
}
