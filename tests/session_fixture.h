#pragma once

// Real inference sessions in the test process: a headless host whose plug-in data folder is
// the build tree's test networks (tools/make_test_networks.py), the test copy of the plug-in's
// units pointed at that module (so obs_find_module_file finds the networks), and one filter
// record made the way the filters make theirs.

#include <gtest/gtest.h>

#include <onnxruntime_cxx_api.h>

#include <opencv2/core.hpp>

#include <memory>
#include <string>
#include <vector>

#include "inference/FilterData.h"
#include "base/consts.h"
#include "inference/models/Model.h"
#include "obs_host.h"
#include "inference/ort-session-utils.h"

extern "C" void obs_module_set_pointer(obs_module_t *module);

namespace sorrelcut::test {

// The folder holding models/ with the test networks and their manifest.
inline std::string testDataPath() {
  return SORRELCUT_TEST_DATA_DIR;
}

class SessionTest : public ::testing::Test {
protected:
  void SetUp() override {
    HostOptions options;
    options.dataPath = dataPath();
    host_ = std::make_unique<Host>(options);
    obs_module_set_pointer(host_->module());
    ASSERT_TRUE(ortApiAvailable());
    tf = create_filter_record<filter_data>();
    tf->env = sharedOrtEnv();
    log().clear(); // the host's start-up lines
  }

  void TearDown() override {
    destroy_filter_record(tf);
    tf = nullptr;
    obs_module_set_pointer(nullptr);
    host_.reset();
  }

  // The plug-in data folder the host is started with.
  virtual std::string dataPath() const { return testDataPath(); }

  // Gives the record a new adapter and a session on `file` (relative to the data folder).
  int createSession(std::unique_ptr<Model> adapter, const std::string &file,
                    const char *device = USEGPU_CPU, uint32_t threads = 1) {
    tf->model = std::move(adapter);
    return createOrtSession(tf, {file, device, threads});
  }

  // Plug-in log lines at `level`, without the prefix.
  static std::vector<std::string> linesAt(int level) {
    std::vector<std::string> result;
    const std::string prefix = "[obs-sorrelcut] ";
    for (const auto &line : log().lines())
      if (line.level == level && line.text.compare(0, prefix.size(), prefix) == 0)
        result.push_back(line.text.substr(prefix.size()));
    return result;
  }

  Host &host() { return *host_; }

  filter_data *tf = nullptr;

private:
  std::unique_ptr<Host> host_;
};

// A BGRA frame whose red, green and blue values are given per pixel; alpha 255.
template <typename Fn>
cv::Mat makeFrame(int width, int height, Fn rgbAt) {
  cv::Mat frame(height, width, CV_8UC4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const cv::Vec3b rgb = rgbAt(x, y);
      frame.at<cv::Vec4b>(y, x) = cv::Vec4b(rgb[2], rgb[1], rgb[0], 255);
    }
  }
  return frame;
}

// Largest absolute difference of two 8-bit matrices of the same size and type, or 256 when
// they differ in size or type.
inline int maxDifference(const cv::Mat &a, const cv::Mat &b) {
  if (a.size() != b.size() || a.type() != b.type())
    return 256;
  if (a.empty())
    return 0;
  cv::Mat difference;
  cv::absdiff(a, b, difference);
  double largest = 0;
  cv::minMaxLoc(difference.reshape(1), nullptr, &largest);
  return static_cast<int>(largest);
}

} // namespace sorrelcut::test
