#pragma once

// A real libobs host without a window, for tests and the demo.
//
//   sorrelcut::test::Host host;                     // starts libobs, loads the plug-in
//   auto *picture = host.createPicture(bgra);       // a source showing a BGRA cv::Mat
//   auto *filter = host.addFilter(picture, "sorrelcut_segmentation_filter", settings);
//   host.show(picture);                             // output channel 0: the source is active
//   cv::Mat out = host.renderFrames(picture, 5);    // 5 frames of the host's own loop
//
// With HostOptions::loadHostModules the host's own modules are loaded too, so tests can use its
// real sources (Image, FreeType 2 text, colour, media, scenes and groups) and filters.
//
// Frames are driven by the host's graphics thread: renderFrames waits for it to run its tick
// and render N times, and the read-back happens inside the host's own render pass, so a test
// never ticks or renders a filter concurrently with the host.
//
// Needs an X display (DISPLAY); the test command starts Xvfb when there is none.

#include <obs.h>
#include <util/profiler.h>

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
  // The host's lines at error level (LOG_ERROR), from any module.
  std::vector<std::string> errors() const;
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
  // Frames per second of the host's graphics loop. It sleeps out what is left of each frame's
  // interval, so a rate above what the machine renders makes it run frame after frame.
  uint32_t fps = 30;
  // Also load the host's own modules of the installed OBS (image-source, text-freetype2,
  // obs-ffmpeg, obs-filters) with their data folders, before the plug-in. See
  // createTextSource for the one that a process can use in one host only.
  bool loadHostModules = false;
  // The canvas's output format and colour space. A 10-bit format (VIDEO_FORMAT_I010, P010) with
  // VIDEO_CS_2100_PQ or HLG gives an HDR canvas, drawn in GS_CS_709_EXTENDED; with an SDR
  // colour space, a high-precision one (GS_CS_SRGB_16F). The Host throws when the host refuses
  // the canvas (obs_reset_video's code in the message).
  video_format outputFormat = VIDEO_FORMAT_BGRA;
  video_colorspace colorspace = VIDEO_CS_SRGB;
};

// How a harness picture draws itself. Custom: with its own effect (OBS_SOURCE_CUSTOM_DRAW),
// whatever the caller has active. HostEffect: with the effect the host hands to its render, as
// the host's Image source does; drawn by the host, that is its default effect, but a caller that
// renders it with no effect active gets nothing drawn.
enum class PictureDraw { Custom, HostEffect };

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
  obs_source_t *createPicture(const cv::Mat &bgra, const char *name = "picture",
                              PictureDraw draw = PictureDraw::Custom);
  static void setPicture(obs_source_t *picture, const cv::Mat &bgra);
  // From the next frame on, the picture shows sequence[i modulo its length] in the i-th frame
  // (its tick takes the next one), so what it shows tells the host frame; all of one size.
  static void setPictureSequence(obs_source_t *picture, const std::vector<cv::Mat> &sequence);
  // How many times the picture's video_render ran in each frame since it was made, one entry
  // per frame whose tick has closed it (oldest first). A picture is ticked once per frame, before
  // the frame's renders.
  static std::vector<int> rendersPerFrame(obs_source_t *picture);

  // A source that draws `rgba` (CV_32FC4, red first, linear values: 1 is the white of a
  // standard range, more is brighter; alpha 1) from a 16-bit floating-point texture, and reports
  // `space` as its colour space whatever its caller prefers, as the host's Image source reports
  // an HDR picture's. setFloatPicture changes both.
  obs_source_t *createFloatPicture(const cv::Mat &rgba, gs_color_space space,
                                   const char *name = "float picture");
  static void setFloatPicture(obs_source_t *picture, const cv::Mat &rgba, gs_color_space space);

  // A source of the harness that delivers frames asynchronously, as a webcam does: each
  // pushFrame hands one BGRA frame to the host (obs_source_output_video, unbuffered, so the
  // newest frame is the one shown).
  obs_source_t *createAsyncPicture(const char *name = "async picture");
  static void pushFrame(obs_source_t *asyncPicture, const cv::Mat &bgra);

  // The host's own sources (HostOptions::loadHostModules). Each is private, released by the
  // Host, and throws when the host cannot create it.
  obs_source_t *createSource(const char *id, obs_data_t *settings = nullptr,
                             const char *name = "source");
  // "image_source" showing a picture file.
  obs_source_t *createImageSource(const std::string &file, const char *name = "image");
  // "text_ft2_source_v2" (the FreeType 2 text source as the host offers it now): `text` in DejaVu
  // Sans of `size` points, in one colour (0xAABBGGRR). Only the first host of a process that makes
  // a text source can make one: the host's text module cannot be used again after it is unloaded
  // (later hosts leave it out, and this throws).
  obs_source_t *createTextSource(const std::string &text, int size, uint32_t colour,
                                 const char *name = "text");
  // "color_source_v3" of one colour (0xAABBGGRR) at width x height.
  obs_source_t *createColourSource(uint32_t colour, uint32_t width, uint32_t height,
                                   const char *name = "colour");
  // "ffmpeg_source" playing a local file, looping or not, decoded on the processor.
  obs_source_t *createMediaSource(const std::string &file, bool looping = true,
                                  const char *name = "media");
  // A scene holding `content` at its top left corner; returns the scene's source (its size is
  // the host's canvas).
  obs_source_t *createScene(obs_source_t *content, const char *name = "scene");
  // A group holding `content`, inside a scene of its own; returns the group's source (its size
  // is that of what it holds).
  obs_source_t *createGroup(obs_source_t *content, const char *name = "group");

  // Creates the filter `id` with `settings` (may be null) and attaches it to `target`, after
  // the filters it has: the host applies a source's filters in the order they were added.
  obs_source_t *addFilter(obs_source_t *target, const char *id, obs_data_t *settings = nullptr,
                          const char *name = "filter");

  // The host's own filters (HostOptions::loadHostModules), attached as addFilter does.
  // Crop/Pad ("crop_filter"): takes the pixels given off each side; negative values add
  // transparent ones.
  obs_source_t *addCropPad(obs_source_t *target, int left, int top, int right, int bottom);
  // Color Correction ("color_filter_v2") turning the hue by `degrees`.
  obs_source_t *addHueShift(obs_source_t *target, double degrees);

  // Puts `source` on output channel 0 (activates it and its filters), or clears the channel.
  void show(obs_source_t *source);

  // Waits for `frames` frames of the host's graphics loop (each ticks every source, then
  // renders), reading `source` back (with its filters) as BGRA in the last one.
  cv::Mat renderFrames(obs_source_t *source, int frames = 1);

  // As renderFrames, read back into a 16-bit floating-point target drawn in colour space
  // `space` (with the host's linear sRGB drawing on, as a scene draws its items): CV_32FC4, red
  // first, linear values.
  cv::Mat renderFramesIn(obs_source_t *source, gs_color_space space, int frames = 1);

  // Calls of the host's profiler entry `name` (profile_start to profile_end, on any thread) that
  // ended since this Host started. The host's profiler runs from the first Host of the process
  // on, as the OBS app runs it from its start; an entry nested in another is counted once the
  // outermost one of its thread has ended.
  uint64_t profiledCalls(const char *name) const;

  // Runs `fn` on the graphics thread inside the next frame's render pass.
  void onGraphicsThread(std::function<void()> fn);

  // Releases every source made here and returns once libobs has destroyed them all, including
  // those their destroys released in turn. The destructor does this before the shutdown.
  void releaseSources();

private:
  static void drawCallback(void *param, uint32_t cx, uint32_t cy);
  void draw();
  cv::Mat captureFloat(obs_source_t *source, gs_color_space space);
  void waitForReleasedSources();

  std::filesystem::path tempDir_;
  profiler_snapshot_t *profileAtStart_ = nullptr;
  obs_module_t *module_ = nullptr;
  bool textModuleLoaded_ = false;
  std::vector<obs_source_t *> sources_;

  std::mutex mutex_;
  std::condition_variable frameDone_;
  obs_source_t *captureSource_ = nullptr;
  int captureRemaining_ = 0;
  bool captureFloat_ = false;
  gs_color_space captureSpace_ = GS_CS_SRGB;
  uint64_t queued_ = 0;
  uint64_t executed_ = 0;
  cv::Mat captured_;
  std::vector<std::function<void()>> pending_;
  gs_texrender_t *texrender_ = nullptr;
  gs_stagesurf_t *stagesurf_ = nullptr;
  gs_texrender_t *floatTexrender_ = nullptr;
  gs_stagesurf_t *floatStagesurf_ = nullptr;
};

// Draws `draw` into `target` at width x height on the graphics thread: cleared to transparent,
// in pixel coordinates, colours written as drawn (no blending). False when the target cannot
// begin.
bool drawIntoTexrender(gs_texrender_t *target, uint32_t width, uint32_t height,
                       const std::function<void()> &draw);

// Harness pictures alive in this process (made and not yet destroyed by libobs).
int livePictures();

// Folder of the built plug-in and of the source tree's data folder, from the build.
std::string builtPluginPath();
std::string sourceDataPath();

// The installed OBS's folders of its own modules and of their data.
constexpr const char *HOST_MODULE_DIR = "/usr/lib/x86_64-linux-gnu/obs-plugins";
constexpr const char *HOST_MODULE_DATA_DIR = "/usr/share/obs/obs-plugins";

} // namespace sorrelcut::test
