#pragma once

// The segmentation filter in a real headless host, with a plug-in data folder assembled in the
// build tree: the locale and effects of data/ and tiny test networks installed under the file
// names of the filter's model list.
//
// The networks (tools/make_test_networks.py, tests/make_mask_failure_network.py) compute simple
// functions of the frame, so every mask is known in advance; the MediaPipe one, for instance,
// gives a mask equal to the red channel of a 40 x 24 frame.

#include <gtest/gtest.h>

#include <obs.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/profiled-scope.h"
#include "segmentation/background-filter.h"
#include "obs_host.h"

extern "C" void obs_module_set_pointer(obs_module_t *module);

namespace segtest {

namespace fs = std::filesystem;
using sorrelcut::test::Host;
using sorrelcut::test::HostOptions;
using sorrelcut::test::log;

constexpr const char *FILTER_ID = "sorrelcut_segmentation_filter";

inline const fs::path SOURCE_DATA = fs::path(SORRELCUT_SOURCE_DIR) / "data";
inline const fs::path TEST_NETWORKS = SORRELCUT_SEGMENTATION_NETWORKS;

// Installed file (relative to the data folder) -> file of the test networks' folder.
using Networks = std::map<std::string, std::string>;

inline const Networks MEDIAPIPE_ONLY = {{"models/mediapipe.onnx", "mediapipe.onnx"}};
// The shipped networks: Robust Video Matting, the default of new filters, MediaPipe, that of
// settings stored by earlier releases without a network, and Selfie Segmentation, the default
// of new filters before.
inline const Networks DEFAULT_NETWORKS = {
    {"models/mediapipe.onnx", "mediapipe.onnx"},
    {"models/selfie_segmentation.onnx", "selfie_segmentation.onnx"},
    {"models/rvm_mobilenetv3_fp32.onnx", "rvm_mobilenetv3_fp32.onnx"},
};
inline const Networks ALL_SEGMENTATION_NETWORKS = {
    {"models/SINet_Softmax_simple.onnx", "SINet_Softmax_simple.onnx"},
    {"models/mediapipe.onnx", "mediapipe.onnx"},
    {"models/selfie_segmentation.onnx", "selfie_segmentation.onnx"},
    {"models/pphumanseg_fp32.onnx", "pphumanseg_fp32.onnx"},
    {"models/rvm_mobilenetv3_fp32.onnx", "rvm_mobilenetv3_fp32.onnx"},
    {"models/tcmonodepth_tcsmallnet_192x320.onnx", "tcmonodepth_tcsmallnet_192x320.onnx"},
    {"models/bria_rmbg_1_4_qint8.onnx", "bria_rmbg_1_4_qint8.onnx"},
};

struct Effects {
  bool compositing = true;
  bool blur = true;
};

// A plug-in data folder of its own, removed with the object.
class DataFolder {
public:
  explicit DataFolder(const Networks &networks, Effects effects = {}) {
    char pattern[] = "/tmp/sorrelcut-segmentation-data-XXXXXX";
    if (!mkdtemp(pattern))
      throw std::runtime_error("cannot create a data folder");
    root_ = pattern;
    fs::copy(SOURCE_DATA / "locale", root_ / "locale", fs::copy_options::recursive);
    fs::create_directories(root_ / "effects");
    if (effects.compositing)
      fs::copy_file(SOURCE_DATA / "effects" / "mask_alpha_filter.effect",
                    root_ / "effects" / "mask_alpha_filter.effect");
    if (effects.blur)
      fs::copy_file(SOURCE_DATA / "effects" / "kawase_blur.effect",
                    root_ / "effects" / "kawase_blur.effect");
    // Included by both effects.
    fs::copy_file(SOURCE_DATA / "effects" / "focal_blur_share.effect",
                  root_ / "effects" / "focal_blur_share.effect");
    for (const auto &[installed, testFile] : networks) {
      fs::create_directories((root_ / installed).parent_path());
      fs::copy_file(TEST_NETWORKS / testFile, root_ / installed);
    }
  }
  ~DataFolder() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  DataFolder(const DataFolder &) = delete;
  DataFolder &operator=(const DataFolder &) = delete;

  const fs::path &root() const { return root_; }

private:
  fs::path root_;
};

// Settings objects built in one expression: settings({{"threshold", 0.5}, {"model_select", ...}}).
struct Setting {
  enum Kind { Bool, Int, Double, String } kind;
  const char *key;
  bool b = false;
  long long i = 0;
  double d = 0.0;
  std::string s;
  Setting(const char *k, bool v) : kind(Bool), key(k), b(v) {}
  Setting(const char *k, int v) : kind(Int), key(k), i(v) {}
  Setting(const char *k, double v) : kind(Double), key(k), d(v) {}
  Setting(const char *k, const char *v) : kind(String), key(k), s(v) {}
};

struct SettingsRef {
  obs_data_t *data = obs_data_create();
  SettingsRef(std::initializer_list<Setting> values) : SettingsRef(std::vector<Setting>(values)) {}
  explicit SettingsRef(const std::vector<Setting> &values) {
    for (const auto &v : values) {
      switch (v.kind) {
      case Setting::Bool:
        obs_data_set_bool(data, v.key, v.b);
        break;
      case Setting::Int:
        obs_data_set_int(data, v.key, v.i);
        break;
      case Setting::Double:
        obs_data_set_double(data, v.key, v.d);
        break;
      case Setting::String:
        obs_data_set_string(data, v.key, v.s.c_str());
        break;
      }
    }
  }
  ~SettingsRef() { obs_data_release(data); }
  SettingsRef(const SettingsRef &) = delete;
  SettingsRef &operator=(const SettingsRef &) = delete;
};

// Settings that leave every clean-up step off, so the published mask is the network's output
// thresholded (or inverted) and nothing else: no temporal blend, contour filter, smoothing,
// edge refinement (the plain bilinear resize) or feathering, and no similarity skip.
inline std::vector<Setting> rawMask(std::vector<Setting> more = {}) {
  std::vector<Setting> values = {
      {"temporal_smooth_factor", 0.0}, {"contour_filter", 0.0}, {"smooth_contour", 0.0},
      {"refine_edges", false},         {"feather", 0.0},        {"enable_image_similarity", false},
  };
  values.insert(values.end(), more.begin(), more.end());
  return values;
}

// A picture of one colour, BGRA.
inline cv::Mat solid(int width, int height, int red, int green = 0, int blue = 0, int alpha = 255) {
  return cv::Mat(height, width, CV_8UC4, cv::Scalar(blue, green, red, alpha));
}

// One channel of a picture (0 blue, 1 green, 2 red, 3 alpha for BGRA).
inline cv::Mat channel(const cv::Mat &bgra, int index) {
  cv::Mat c;
  cv::extractChannel(bgra, c, index);
  return c;
}

// Calls `fn` on the graphics thread once per frame, after the frame's ticks and before the
// output channel is rendered (the host calls its draw callbacks first), until destroyed.
class FrameProbe {
public:
  explicit FrameProbe(std::function<void()> fn) : fn_(std::move(fn)) {
    obs_add_main_render_callback(callback, this);
  }
  ~FrameProbe() { obs_remove_main_render_callback(callback, this); }
  FrameProbe(const FrameProbe &) = delete;
  FrameProbe &operator=(const FrameProbe &) = delete;

private:
  static void callback(void *param, uint32_t, uint32_t) { static_cast<FrameProbe *>(param)->fn_(); }
  std::function<void()> fn_;
};

// The mask the filter's renders composite with, at its own size (8-bit, one channel, 255 =
// background): the published mask, or, for a mask whose edges the compositing refines (its
// coefficients published with it), the refined mask at the frame's size as the compositing
// effect computes it. That one is drawn by the filter's own effect, with the parameters its
// render sets, over the target's picture drawn unfiltered: "DrawWithoutBlur" leaves alpha 255
// minus the mask on an opaque picture. From the test's thread or the graphics thread between
// two frames. With `atFrameSize` the refined mask is drawn at the
// frame's size first, as for the blur (a feathered one always is). Empty before the first
// computation.
inline cv::Mat compositedMask(Host &host, obs_source_t *filter, bool atFrameSize = false) {
  auto *tf = static_cast<sorrelcut_filter *>(obs_obj_get_data(filter));
  {
    std::lock_guard<std::mutex> lock(tf->outputLock);
    if (tf->backgroundMask.empty() || tf->maskRefinement.coefficients.empty())
      return tf->backgroundMask.clone();
  }
  cv::Mat mask;
  auto draw = [&] {
    obs_source_t *target = obs_filter_get_target(filter);
    const uint32_t width = target ? obs_source_get_base_width(target) : 0;
    const uint32_t height = target ? obs_source_get_base_height(target) : 0;
    if (!tf->compositing.effect || width == 0 || height == 0)
      return;
    auto drawInto = [&](gs_texrender_t *target, const std::function<void()> &draw) {
      return sorrelcut::test::drawIntoTexrender(target, width, height, draw);
    };
    gs_texrender_t *picture = gs_texrender_create(GS_RGBA, GS_ZS_NONE);
    gs_texrender_t *output = gs_texrender_create(GS_RGBA, GS_ZS_NONE);
    gs_stagesurf_t *surface = gs_stagesurface_create(width, height, GS_RGBA);
    if (drawInto(picture, [&] { obs_source_skip_video_filter(filter); })) {
      gs_texture_t *frame = gs_texrender_get_texture(picture);
      if (bindCompositingMask(tf, tf->compositing, frame, width, height, atFrameSize) &&
          drawInto(output, [&] {
            // As the host binds the texture of an sRGB-aware filter: decoded as it is sampled.
            gs_effect_set_texture_srgb(tf->compositing.image, frame);
            while (gs_effect_loop(tf->compositing.effect, "DrawWithoutBlur"))
              gs_draw_sprite(frame, 0, width, height);
          })) {
        gs_stage_texture(surface, gs_texrender_get_texture(output));
        uint8_t *pixels = nullptr;
        uint32_t linesize = 0;
        if (gs_stagesurface_map(surface, &pixels, &linesize)) {
          const cv::Mat drawn(int(height), int(width), CV_8UC4, pixels, linesize);
          cv::extractChannel(drawn, mask, 3);
          mask = 255 - mask;
          gs_stagesurface_unmap(surface);
        }
      }
    }
    gs_stagesurface_destroy(surface);
    gs_texrender_destroy(output);
    gs_texrender_destroy(picture);
  };
  // Drawn right away by a caller on the graphics thread (a FrameProbe), between two frames.
  if (gs_get_context())
    draw();
  else
    host.onGraphicsThread(draw);
  return mask;
}

inline bool waitUntil(const std::function<bool()> &condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class SegmentationTest : public ::testing::Test {
protected:
  void TearDown() override {
    obs_module_set_pointer(nullptr);
    host_.reset();
    data_.reset();
  }

  // Starts the host with a data folder holding `networks` and the effects chosen; with
  // `hostModules` the host's own sources (the Image source among them) can be made too;
  // `pluginPath` loads another build of the module than the plug-in's.
  void start(const Networks &networks = DEFAULT_NETWORKS, Effects effects = {},
             bool hostModules = false, const std::string &pluginPath = "") {
    // The log capture lives as long as the program, which may run several cases.
    log().clear();
    data_ = std::make_unique<DataFolder>(networks, effects);
    HostOptions options;
    options.dataPath = data_->root().string();
    options.loadHostModules = hostModules;
    options.pluginPath = pluginPath;
    host_ = std::make_unique<Host>(options);
    // The test program's own copy of the plug-in's units finds data files through this module.
    obs_module_set_pointer(host_->module());
  }

  Host &host() { return *host_; }
  const DataFolder &data() const { return *data_; }

  // With the network in the tick unless `values` say otherwise: these cases pin what one tick
  // does to the next frame (the worker has cases of its own). With the MediaPipe test network
  // unless `values` name another: its mask is the red channel of the frame.
  obs_source_t *addFilter(obs_source_t *picture, const std::vector<Setting> &values = {}) {
    std::vector<Setting> all = {{"async_inference", false},
                                {"model_select", "models/mediapipe.onnx"}};
    all.insert(all.end(), values.begin(), values.end());
    SettingsRef settings(all);
    return host_->addFilter(picture, FILTER_ID, settings.data);
  }

  // Masks the segmentation filters of this host have published since it started, as the host's
  // profiler counts them (any thread: a snapshot of the profiler).
  uint64_t masksPublished() const { return host_->profiledCalls(PROFILE_MASK_PUBLISHED); }

  static sorrelcut_filter *record(obs_source_t *filter) {
    return static_cast<sorrelcut_filter *>(obs_obj_get_data(filter));
  }

  // Applies settings through the host and waits until the filter's update has run to its end:
  // the line saying what it changed, and for another network the option table (its last line)
  // or a failed session; an update that changes nothing, once the host has run it.
  // The settings are handed over on the host's graphics thread, where it runs the update: the
  // host synchronises its settings object with that thread through atomics of its own, which a
  // thread checker cannot see in an uninstrumented libobs.
  void update(obs_source_t *filter, const std::vector<Setting> &values) {
    SettingsRef settings(values);
    const UpdateEffect effect = effectOf(filter, settings.data);
    const int changed = log().countStartingWith("Background filter updated: ");
    const int finished = networksFinished();
    host_->onGraphicsThread([&] { obs_source_update(filter, settings.data); });
    // The host runs the update in the filter's next tick.
    host_->onGraphicsThread([] {});
    host_->onGraphicsThread([] {});
    ASSERT_TRUE(waitUntil([&] {
      return (!effect.changes ||
              log().countStartingWith("Background filter updated: ") > changed) &&
             (!effect.otherNetwork || networksFinished() > finished);
    })) << "the filter's update did not finish";
  }

public:
  // What applying `values` to the filter's settings does, as the filter reads settings.
  struct UpdateEffect {
    bool changes;      // any setting the filter reads changes
    bool otherNetwork; // the network's file, device or thread count changes
  };
  static UpdateEffect effectOf(obs_source_t *filter, obs_data_t *values) {
    obs_data_t *current = obs_source_get_settings(filter);
    obs_data_t *next = obs_data_create();
    background_settings_defaults(next);
    obs_data_apply(next, current);
    obs_data_apply(next, values);
    const BackgroundSettings before = background_settings_read(current);
    const BackgroundSettings after = background_settings_read(next);
    obs_data_release(next);
    obs_data_release(current);
    return {
        !changed_settings_text(background_settings_texts(before), background_settings_texts(after))
             .empty(),
        before.network != after.network};
  }

  // New networks in place (the option table's last line) or failed.
  static int networksFinished() {
    return log().countStartingWith("  Model file path: ") +
           log().countStartingWith("Failed to create ONNXRuntime session. Error code: ");
  }

protected:
  // A copy of the mask the renders composite with (compositedMask: refined at the frame's size
  // when the compositing refines it); empty before the first tick that found a frame.
  cv::Mat publishedMask(obs_source_t *filter) { return compositedMask(*host_, filter); }

  // Waits (driving frames) until the published mask equals `expected`; returns the last mask.
  cv::Mat waitForMask(obs_source_t *picture, obs_source_t *filter, const cv::Mat &expected,
                      int maxFrames = 60) {
    cv::Mat mask;
    for (int i = 0; i < maxFrames; ++i) {
      host_->renderFrames(picture, 1);
      mask = publishedMask(filter);
      if (sameMask(mask, expected))
        return mask;
    }
    return mask;
  }

  static bool sameMask(const cv::Mat &a, const cv::Mat &b) {
    return a.size() == b.size() && a.type() == b.type() && cv::countNonZero(a != b) == 0;
  }

  // The class name of the record's adapter ("" for none), read under the record's model lock.
  static std::string adapterName(obs_source_t *filter) {
    sorrelcut_filter *tf = record(filter);
    std::lock_guard<std::mutex> lock(tf->network.mutex);
    if (!tf->model)
      return "";
    const Model &model = *tf->model;
    std::string name = typeid(model).name();
    // Itanium names of classes at namespace scope: the length, then the name.
    size_t digits = 0;
    while (digits < name.size() && isdigit(static_cast<unsigned char>(name[digits])))
      ++digits;
    return name.substr(digits);
  }

  static const Ort::Session *sessionOf(obs_source_t *filter) {
    sorrelcut_filter *tf = record(filter);
    std::lock_guard<std::mutex> lock(tf->network.mutex);
    return tf->session.get();
  }

private:
  std::unique_ptr<DataFolder> data_;
  std::unique_ptr<Host> host_;
};

} // namespace segtest
