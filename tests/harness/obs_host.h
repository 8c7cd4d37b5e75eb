#pragma once

// A real libobs host without a window, for tests and the demo.
//
//   sorrelcut::test::Host host;                     // starts libobs, loads the plug-in
//   auto *picture = host.createPicture(bgra);       // a source showing a BGRA cv::Mat
//   auto *filter = host.addFilter(picture, "sorrelcut_segmentation", settings);
//   host.show(picture);                             // output channel 0: the source is active
//   cv::Mat out = host.renderFrames(picture, 5);    // 5 frames of the host's own loop
//
// Frames are driven by the host's graphics thread: renderFrames waits for it to run its tick
// and render N times, and the read-back happens inside the host's own render pass, so a test
// never ticks or renders a filter concurrently with the host.
//
// Needs an X display (DISPLAY); the test command starts Xvfb when there is none.

#include <obs.h>

#include <opencv2/core.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace sorrelcut::test {

// The host's log, captured from the moment the Host starts.
class LogCapture {
public:
  struct Line {
    int level;
    std::string text;
  };

  std::vector<Line> lines() const;
  // Lines that begin with "[obs-sorrelcut] ", with that prefix removed.
  std::vector<std::string> pluginLines() const;
  // How many plug-in lines are exactly `text` (without the prefix).
  int count(const std::string &text) const;
  bool contains(const std::string &text) const { return count(text) > 0; }
  // Number of plug-in lines that begin with `prefix`.
  int countStartingWith(const std::string &prefix) const;
  // Waits until a plug-in line equal to `text` appears.
  bool waitFor(const std::string &text, std::chrono::milliseconds timeout);
  void clear();

  void add(int level, std::string text);

private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Line> lines_;
};

LogCapture &log();

struct HostOptions {
  // Load the plug-in module (the built obs-sorrelcut.so with the data folder of the source
  // tree, or `dataPath` when set).
  bool loadPlugin = true;
  std::string pluginPath;
  std::string dataPath;
  // Write this config.ini into the module's configuration folder before the plug-in loads;
  // empty writes none. The default turns the update check off, so no test reaches out.
  std::string configIni = "[config]\ncheck_for_updates=false\n";
  uint32_t width = 320;
  uint32_t height = 240;
};

class Host {
public:
  explicit Host(const HostOptions &options = HostOptions());
  ~Host();
  Host(const Host &) = delete;
  Host &operator=(const Host &) = delete;

  // The module's configuration folder (module_config_path/obs-sorrelcut), fresh per Host.
  std::filesystem::path moduleConfigDir() const;
  obs_module_t *module() const { return module_; }

  // A source that draws `bgra` (CV_8UC4) at its size. setPicture changes it (also its size;
  // an empty matrix gives a 0 x 0 source). The source is released by the Host.
  obs_source_t *createPicture(const cv::Mat &bgra, const char *name = "picture");
  static void setPicture(obs_source_t *picture, const cv::Mat &bgra);

  // Creates the filter `id` with `settings` (may be null) and attaches it to `target`.
  obs_source_t *addFilter(obs_source_t *target, const char *id, obs_data_t *settings = nullptr,
                          const char *name = "filter");

  // Puts `source` on output channel 0 (activates it and its filters), or clears the channel.
  void show(obs_source_t *source);

  // Waits for `frames` frames of the host's graphics loop (each ticks every source, then
  // renders), reading `source` back (with its filters) as BGRA in the last one.
  cv::Mat renderFrames(obs_source_t *source, int frames = 1);

  // Runs `fn` on the graphics thread inside the next frame's render pass.
  void onGraphicsThread(std::function<void()> fn);

private:
  static void drawCallback(void *param, uint32_t cx, uint32_t cy);
  void draw();

  std::filesystem::path tempDir_;
  obs_module_t *module_ = nullptr;
  std::vector<obs_source_t *> sources_;

  std::mutex mutex_;
  std::condition_variable frameDone_;
  obs_source_t *captureSource_ = nullptr;
  int captureRemaining_ = 0;
  uint64_t queued_ = 0;
  uint64_t executed_ = 0;
  cv::Mat captured_;
  std::vector<std::function<void()>> pending_;
  gs_texrender_t *texrender_ = nullptr;
  gs_stagesurf_t *stagesurf_ = nullptr;
};

// Folder of the built plug-in and of the source tree's data folder, from the build.
std::string builtPluginPath();
std::string sourceDataPath();

} // namespace sorrelcut::test
