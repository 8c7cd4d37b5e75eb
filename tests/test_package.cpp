// The plug-in as the Debian package installs it: loaded in the real headless host from a root
// where the package was unpacked (SORRELCUT_PACKAGE_ROOT, set by check_package.sh), with the
// ONNX Runtime the package carries and the networks, effects and locale of its data folder.
// This program links neither the plug-in's units nor the runtime, so the only runtime in the
// process is the one the plug-in's run path finds.

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "astronaut_outline.h"
#include "obs_host.h"

using namespace sorrelcut::test;
namespace fs = std::filesystem;

namespace {

fs::path packageRoot() {
  const char *root = std::getenv("SORRELCUT_PACKAGE_ROOT");
  return root ? fs::path(root) : fs::path();
}

const fs::path PLUGIN_DIR = "usr/lib/x86_64-linux-gnu/obs-plugins";
const fs::path DATA_DIR = "usr/share/obs/obs-plugins/obs-sorrelcut";

// Pixels this far inside the traced outline count as person, this far outside as background:
// the silhouette is smoothed in between.
constexpr int PERSON_MARGIN = 8;
constexpr int BACKGROUND_MARGIN = 16;
// Frames rendered at most while waiting for a filter's first result; the host's loop renders
// them one after the other, so this bounds work, not time.
constexpr int MAX_FRAMES = 600;

HostOptions packagedHost() {
  HostOptions options;
  options.pluginPath = (packageRoot() / PLUGIN_DIR / "obs-sorrelcut.so").string();
  options.dataPath = (packageRoot() / DATA_DIR).string();
  options.width = 512;
  options.height = 512;
  return options;
}

// Files mapped into this process whose name contains `name`.
std::vector<std::string> mappedFiles(const std::string &name) {
  std::ifstream maps("/proc/self/maps");
  std::vector<std::string> files;
  for (std::string line; std::getline(maps, line);) {
    const size_t slash = line.find('/');
    if (slash != std::string::npos && line.find(name, slash) != std::string::npos)
      files.push_back(line.substr(slash));
  }
  return files;
}

class Package : public testing::Test {
protected:
  void SetUp() override {
    if (packageRoot().empty())
      GTEST_SKIP() << "SORRELCUT_PACKAGE_ROOT is not set (tests/check_package.sh sets it)";
  }
};

// What one filter must do to the photograph, from the package's own data folder.
struct FilteredCase {
  const char *name;
  const char *filterId;
  std::function<void(obs_data_t *)> settings;
  // The picture the source shows.
  std::function<cv::Mat()> picture;
  // True when `out` (BGRA, the filtered picture) shows the filter at work; `detail` says why not.
  std::function<bool(const cv::Mat &out, std::string &detail)> done;
};

void PrintTo(const FilteredCase &c, std::ostream *out) {
  *out << c.name;
}

cv::Mat darkened() {
  cv::Mat dark;
  astronautBGRA().convertTo(dark, -1, 0.25);
  cv::Mat alpha(dark.size(), CV_8UC1, cv::Scalar(255));
  cv::insertChannel(alpha, dark, 3);
  return dark;
}

double meanGrey(const cv::Mat &bgra) {
  cv::Mat grey;
  cv::cvtColor(bgra, grey, cv::COLOR_BGRA2GRAY);
  return cv::mean(grey)[0];
}

// The person kept opaque and the background made transparent. The held helmet, which the traced
// outline includes, is left out of the person: not every network counts it as part of her.
bool backgroundRemoved(const cv::Mat &out, std::string &detail) {
  const cv::Mat outline = outlineMask(out.size());
  cv::Mat person, background;
  const cv::Mat square = cv::Mat::ones(3, 3, CV_8UC1);
  cv::erode(outline, person, square, cv::Point(-1, -1), PERSON_MARGIN);
  person &= ~heldHelmet(out.size());
  cv::dilate(outline, background, square, cv::Point(-1, -1), BACKGROUND_MARGIN);
  background = background == 0;
  cv::Mat alpha;
  cv::extractChannel(out, alpha, 3);
  const double opaque =
      cv::countNonZero((alpha >= 240) & person) / double(cv::countNonZero(person));
  const double clear =
      cv::countNonZero((alpha <= 16) & background) / double(cv::countNonZero(background));
  detail = "person opaque " + std::to_string(opaque) + ", background transparent " +
           std::to_string(clear) + " (each at least 0.9)";
  return opaque >= 0.9 && clear >= 0.9;
}

const FilteredCase FILTERED_CASES[] = {
    {"DefaultNetworkRemovesTheBackground", "sorrelcut_segmentation_filter", [](obs_data_t *) {},
     astronautBGRA, backgroundRemoved},
    {"RobustVideoMattingRemovesTheBackground", "sorrelcut_segmentation_filter",
     [](obs_data_t *settings) {
       obs_data_set_string(settings, "model_select", "models/rvm_mobilenetv3_fp32.onnx");
     },
     astronautBGRA, backgroundRemoved},
    {"ZeroDceBrightensADarkPicture", "sorrelcut_enhance_filter",
     [](obs_data_t *settings) {
       obs_data_set_string(settings, "model_select", "models/zero_dce_180x320.onnx");
     },
     darkened,
     [](const cv::Mat &out, std::string &detail) {
       const double ratio = meanGrey(out) / meanGrey(darkened());
       detail = "mean grey " + std::to_string(ratio) + " x the dark picture's (at least 2.5)";
       return ratio >= 2.5;
     }},
};

class PackageFilter : public Package, public testing::WithParamInterface<FilteredCase> {};

} // namespace

TEST_F(Package, LoadsWithTheRuntimeItCarries) {
  Host host(packagedHost());
  ASSERT_NE(host.module(), nullptr);
  EXPECT_EQ(log().count("Plugin loaded successfully (version " SORRELCUT_VERSION ")"), 1);

  const fs::path runtime =
      fs::canonical(packageRoot() / PLUGIN_DIR / "obs-sorrelcut" / "libonnxruntime.so.1");
  const std::vector<std::string> mapped = mappedFiles("libonnxruntime");
  ASSERT_FALSE(mapped.empty()) << "no ONNX Runtime in the process";
  for (const std::string &file : mapped)
    EXPECT_EQ(file, runtime.string());
}

TEST_P(PackageFilter, ShowsItsWork) {
  const FilteredCase &c = GetParam();
  Host host(packagedHost());
  const cv::Mat picture = c.picture();
  ASSERT_EQ(picture.size(), cv::Size(512, 512)) << ASTRONAUT;
  obs_source_t *source = host.createPicture(picture);
  obs_data_t *settings = obs_data_create();
  c.settings(settings);
  host.addFilter(source, c.filterId, settings);
  obs_data_release(settings);
  host.show(source);

  std::string detail;
  bool done = false;
  for (int frames = 0; frames < MAX_FRAMES && !done; frames += 10)
    done = c.done(host.renderFrames(source, 10), detail);
  EXPECT_TRUE(done) << detail;
  std::printf("%s: %s\n", c.name, detail.c_str());
  EXPECT_TRUE(log().errors().empty()) << log().errors().front();
}

INSTANTIATE_TEST_SUITE_P(FromThePackage, PackageFilter, testing::ValuesIn(FILTERED_CASES),
                         [](const testing::TestParamInfo<FilteredCase> &info) {
                           return std::string(info.param.name);
                         });
