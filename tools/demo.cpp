// sorrelcut-demo: the segmentation filter at work in a headless OBS host.
//
//   sorrelcut-demo [PICTURE [OUTPUT_FOLDER]]    (PICTURE "" for the default picture)
//
// Shows a photograph of a person (by default the astronaut picture of Debian's python3-skimage)
// as a source, attaches the segmentation filter with the shipped MediaPipe network, and writes
// what the host renders into OUTPUT_FOLDER (default ./sorrelcut-demo-output) as PNG files:
// the background made transparent, blurred, and focal-blurred; a crop of the person's edge with
// "Refine edges" off and on; a crop of the blurred background at the person's edge as the blur
// was when it averaged every pixel and as it is; then a darkened copy of the photograph before
// and after the enhancement filter with the shipped Zero-DCE network.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <obs.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "obs_host.h"

namespace {

namespace fs = std::filesystem;

constexpr const char *DEFAULT_PICTURE = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
constexpr const char *DEFAULT_OUTPUT = "sorrelcut-demo-output";
constexpr const char *FILTER_ID = "sorrelcut_segmentation_filter";

// Frames the host renders after each settings change: the first tick after a change computes
// the mask from the frame the render before it read back, so a few frames are plenty.
constexpr int FRAMES_PER_STEP = 4;

struct Step {
  const char *file;
  const char *what;
  int blurBackground;
  bool focalBlur;
};

constexpr Step STEPS[] = {
    {"transparent.png", "background made transparent", 0, false},
    {"blurred.png", "background blurred (20 Kawase passes)", 20, false},
    {"focal-blurred.png", "background focal-blurred (sharp near the bottom, blurrier upwards)", 20,
     true},
};

cv::Mat loadPicture(const std::string &path) {
  cv::Mat picture = cv::imread(path, cv::IMREAD_UNCHANGED);
  if (picture.empty())
    return picture;
  cv::Mat bgra;
  switch (picture.channels()) {
  case 1:
    cv::cvtColor(picture, bgra, cv::COLOR_GRAY2BGRA);
    break;
  case 3:
    cv::cvtColor(picture, bgra, cv::COLOR_BGR2BGRA);
    break;
  default:
    bgra = picture;
  }
  if (bgra.depth() != CV_8U)
    bgra.convertTo(bgra, CV_8U, 255.0 / 65535.0);
  return bgra;
}

// Share of the picture the filter made transparent (alpha below one half).
double transparentShare(const cv::Mat &bgra) {
  cv::Mat alpha;
  cv::extractChannel(bgra, alpha, 3);
  return static_cast<double>(cv::countNonZero(alpha < 128)) / static_cast<double>(alpha.total());
}

// A photograph darkened like a frame from a camera in a dim room: gamma 2 and a quarter of the
// light, quantised to 8 bits.
cv::Mat darken(const cv::Mat &bgra) {
  cv::Mat light;
  bgra.convertTo(light, CV_32F, 1.0 / 255.0);
  cv::pow(light, 2.0, light);
  cv::Mat dark;
  light.convertTo(dark, CV_8U, 255.0 * 0.25);
  cv::Mat alpha;
  cv::extractChannel(bgra, alpha, 3);
  cv::insertChannel(alpha, dark, 3);
  return dark;
}

double meanBrightness(const cv::Mat &bgra) {
  const cv::Scalar means = cv::mean(bgra);
  return (means[0] + means[1] + means[2]) / 3.0;
}

// The transparent picture over a chequerboard, so that what is cut away shows.
cv::Mat overChequerboard(const cv::Mat &bgra) {
  cv::Mat shown(bgra.size(), CV_8UC3);
  for (int y = 0; y < bgra.rows; ++y)
    for (int x = 0; x < bgra.cols; ++x) {
      const cv::Vec4b pixel = bgra.at<cv::Vec4b>(y, x);
      const double alpha = pixel[3] / 255.0;
      const double board = ((x / 8 + y / 8) % 2) ? 200.0 : 120.0;
      for (int c = 0; c < 3; ++c)
        shown.at<cv::Vec3b>(y, x)[c] =
            cv::saturate_cast<uint8_t>(alpha * pixel[c] + (1 - alpha) * board);
    }
  return shown;
}

// The filter's transparent picture with "Refine edges" off, then on; writes the square of the
// picture where the two differ most, magnified four times, side by side (off left, on right).
// False when it fails.
bool writeEdgeCrops(sorrelcut::test::Host &host, obs_source_t *source, obs_source_t *filter,
                    const fs::path &outputFolder) {
  cv::Mat frames[2];
  for (const bool refine : {false, true}) {
    obs_data_t *change = obs_data_create();
    obs_data_set_int(change, "blur_background", 0);
    obs_data_set_bool(change, "enable_focal_blur", false);
    obs_data_set_bool(change, "refine_edges", refine);
    obs_source_update(filter, change);
    obs_data_release(change);
    frames[refine] = host.renderFrames(source, FRAMES_PER_STEP);
    if (frames[refine].empty())
      return false;
  }
  cv::Mat alpha[2], differs;
  for (int i = 0; i < 2; ++i)
    cv::extractChannel(frames[i], alpha[i], 3);
  cv::absdiff(alpha[0], alpha[1], differs);
  const int side = std::min({96, frames[0].cols, frames[0].rows});
  cv::Mat counts;
  cv::boxFilter(differs > 0, counts, CV_32F, {side, side}, {0, 0}, false, cv::BORDER_CONSTANT);
  cv::Point most;
  cv::minMaxLoc(counts(cv::Rect(0, 0, frames[0].cols - side + 1, frames[0].rows - side + 1)),
                nullptr, nullptr, nullptr, &most);
  const cv::Rect crop(most, cv::Size(side, side));
  cv::Mat sides[2];
  for (int i = 0; i < 2; ++i)
    cv::resize(overChequerboard(frames[i](crop)), sides[i], {}, 4, 4, cv::INTER_NEAREST);
  cv::Mat beforeAfter;
  cv::hconcat(sides[0], sides[1], beforeAfter);
  const fs::path file = outputFolder / "edges-before-after.png";
  if (!cv::imwrite(file.string(), beforeAfter)) {
    std::fprintf(stderr, "sorrelcut-demo: cannot write %s\n", file.c_str());
    return false;
  }
  std::printf("  %-18s the person's edge at (%d, %d), %d x %d pixels magnified 4 times: "
              "\"Refine edges\" off (left) and on (right), %d pixels differ\n",
              file.filename().c_str(), crop.x, crop.y, side, side, cv::countNonZero(differs));
  return true;
}

// Kawase passes as the blur made them before it sampled only the background: `passes` passes at
// the picture's size over every pixel, the person's included (pass i: the mean of four samples
// (i + 0.5) pixels away diagonally, each the mean of the 2 x 2 pixels it falls between).
cv::Mat everyPixelKawase(const cv::Mat &bgra, int passes) {
  cv::Mat current;
  bgra.convertTo(current, CV_32FC4);
  for (int i = 0; i < passes; ++i) {
    cv::Mat padded;
    cv::copyMakeBorder(current, padded, i + 1, i + 1, i + 1, i + 1, cv::BORDER_REPLICATE);
    const cv::Size corners(padded.cols - 1, padded.rows - 1);
    const cv::Mat mean = (padded(cv::Rect({0, 0}, corners)) + padded(cv::Rect({1, 0}, corners)) +
                          padded(cv::Rect({0, 1}, corners)) + padded(cv::Rect({1, 1}, corners))) *
                         0.25;
    const cv::Size size = current.size();
    cv::Mat next = cv::Mat::zeros(size, CV_32FC4);
    for (int x : {0, 2 * i + 1})
      for (int y : {0, 2 * i + 1})
        next += mean(cv::Rect({x, y}, size)) * 0.25;
    next.convertTo(current, CV_8UC4);
    current.convertTo(current, CV_32FC4);
  }
  cv::Mat result;
  current.convertTo(result, CV_8UC4);
  return result;
}

// The background blurred with 20 passes at the person's edge: left as the blur was when it
// averaged every pixel (computed here, composited with the filter's mask, which the
// transparent picture's alpha gives), right as the filter draws it now. Writes the square where
// the two differ most, magnified three times. False when it fails.
bool writeHaloCrops(sorrelcut::test::Host &host, obs_source_t *source, obs_source_t *filter,
                    const cv::Mat &picture, const fs::path &outputFolder) {
  cv::Mat frames[2];
  for (const int passes : {0, 20}) {
    obs_data_t *change = obs_data_create();
    obs_data_set_int(change, "blur_background", passes);
    obs_data_set_bool(change, "enable_focal_blur", false);
    obs_source_update(filter, change);
    obs_data_release(change);
    frames[passes > 0] = host.renderFrames(source, FRAMES_PER_STEP);
    if (frames[passes > 0].empty() || frames[passes > 0].size() != picture.size())
      return false;
  }
  cv::Mat alpha;
  cv::extractChannel(frames[0], alpha, 3);
  cv::Mat backgroundShare;
  cv::Mat(255 - alpha).convertTo(backgroundShare, CV_32F, 1.0 / 255.0);
  cv::Mat share4;
  cv::merge(std::vector<cv::Mat>(4, backgroundShare), share4);
  cv::Mat sharp, blurred;
  picture.convertTo(sharp, CV_32FC4);
  everyPixelKawase(picture, 20).convertTo(blurred, CV_32FC4);
  cv::Mat before;
  cv::Mat(sharp + (blurred - sharp).mul(share4)).convertTo(before, CV_8UC4);
  cv::Mat after = frames[1].clone();
  for (cv::Mat *m : {&before, &after})
    cv::insertChannel(cv::Mat(m->size(), CV_8UC1, cv::Scalar(255)), *m, 3);

  cv::Mat differs;
  cv::absdiff(before, after, differs);
  cv::cvtColor(differs, differs, cv::COLOR_BGRA2GRAY);
  const int side = std::min({128, picture.cols, picture.rows});
  cv::Mat sums;
  cv::boxFilter(differs, sums, CV_32F, {side, side}, {0, 0}, false, cv::BORDER_CONSTANT);
  cv::Point most;
  cv::minMaxLoc(sums(cv::Rect(0, 0, picture.cols - side + 1, picture.rows - side + 1)), nullptr,
                nullptr, nullptr, &most);
  const cv::Rect crop(most, cv::Size(side, side));
  cv::Mat sides[2];
  cv::resize(before(crop), sides[0], {}, 3, 3, cv::INTER_NEAREST);
  cv::resize(after(crop), sides[1], {}, 3, 3, cv::INTER_NEAREST);
  cv::Mat beforeAfter;
  cv::hconcat(sides[0], sides[1], beforeAfter);
  const fs::path file = outputFolder / "blur-before-after.png";
  if (!cv::imwrite(file.string(), beforeAfter)) {
    std::fprintf(stderr, "sorrelcut-demo: cannot write %s\n", file.c_str());
    return false;
  }
  std::printf("  %-18s the blurred background at the person's edge at (%d, %d), %d x %d pixels "
              "magnified 3 times: every pixel averaged (left), the background only (right)\n",
              file.filename().c_str(), crop.x, crop.y, side, side);
  return true;
}

// The darkened photograph through the enhancement filter with the shipped Zero-DCE network at
// full strength; writes the two side by side (before left, after right). False when it fails.
bool writeEnhancedPhotograph(sorrelcut::test::Host &host, const cv::Mat &picture,
                             const fs::path &outputFolder) {
  const fs::path network =
      fs::path(sorrelcut::test::sourceDataPath()) / "models" / "zero_dce_180x320.onnx";
  if (!fs::exists(network)) {
    std::fprintf(stderr, "sorrelcut-demo: %s is not there; no enhancement picture\n",
                 network.c_str());
    return true;
  }
  const cv::Mat dark = darken(picture);
  obs_source_t *source = host.createPicture(dark, "dark photograph");
  obs_data_t *settings = obs_data_create();
  obs_data_set_string(settings, "model_select", "models/zero_dce_180x320.onnx");
  obs_data_set_double(settings, "blend", 1.0);
  host.addFilter(source, "sorrelcut_enhance_filter", settings, "Sorrelcut Enhancement");
  obs_data_release(settings);
  host.show(source);

  // The first frames read the picture back and the ticks after them run the network; the
  // network's result is drawn from the frame after the first run.
  cv::Mat enhanced;
  for (int frame = 0; frame < 60; ++frame) {
    enhanced = host.renderFrames(source, 1);
    if (!enhanced.empty() && cv::norm(enhanced, dark, cv::NORM_INF) > 0)
      break;
  }
  if (enhanced.empty() || cv::norm(enhanced, dark, cv::NORM_INF) == 0) {
    std::fprintf(stderr, "sorrelcut-demo: the enhancement filter left the picture unchanged\n");
    return false;
  }
  enhanced = host.renderFrames(source, 2);

  cv::Mat beforeAfter;
  cv::hconcat(dark, enhanced, beforeAfter);
  const fs::path file = outputFolder / "enhanced-before-after.png";
  if (!cv::imwrite(file.string(), beforeAfter)) {
    std::fprintf(stderr, "sorrelcut-demo: cannot write %s\n", file.c_str());
    return false;
  }
  std::printf("sorrelcut-demo: the photograph darkened, through the enhancement filter (Zero-DCE)\n"
              "  %-18s before and after, mean brightness %.1f -> %.1f of 255\n",
              file.filename().c_str(), meanBrightness(dark), meanBrightness(enhanced));
  return true;
}

} // namespace

int main(int argc, char **argv) {
  // An empty first argument keeps the default picture, so that only the folder can be named.
  const std::string picturePath = argc > 1 && *argv[1] ? argv[1] : DEFAULT_PICTURE;
  const fs::path outputFolder = argc > 2 ? argv[2] : DEFAULT_OUTPUT;
  if (argc > 3) {
    std::fprintf(stderr, "usage: sorrelcut-demo [PICTURE [OUTPUT_FOLDER]]\n");
    return 2;
  }

  const cv::Mat picture = loadPicture(picturePath);
  if (picture.empty()) {
    std::fprintf(stderr, "sorrelcut-demo: cannot read the picture %s\n", picturePath.c_str());
    return 1;
  }
  std::error_code error;
  fs::create_directories(outputFolder, error);
  if (error) {
    std::fprintf(stderr, "sorrelcut-demo: cannot create %s: %s\n", outputFolder.c_str(),
                 error.message().c_str());
    return 1;
  }

  try {
    sorrelcut::test::HostOptions options;
    options.width = static_cast<uint32_t>(picture.cols);
    options.height = static_cast<uint32_t>(picture.rows);
    sorrelcut::test::Host host(options);

    obs_source_t *source = host.createPicture(picture, "photograph");
    obs_data_t *settings = obs_data_create();
    obs_data_set_string(settings, "model_select", "models/mediapipe.onnx");
    obs_source_t *filter = host.addFilter(source, FILTER_ID, settings, "Sorrelcut");
    obs_data_release(settings);
    host.show(source);

    std::printf("sorrelcut-demo: %s (%d x %d) through the segmentation filter (MediaPipe)\n",
                picturePath.c_str(), picture.cols, picture.rows);
    for (const Step &step : STEPS) {
      obs_data_t *change = obs_data_create();
      obs_data_set_int(change, "blur_background", step.blurBackground);
      obs_data_set_bool(change, "enable_focal_blur", step.focalBlur);
      obs_data_set_double(change, "blur_focus_point", 0.05);
      obs_data_set_double(change, "blur_focus_depth", 0.1);
      obs_source_update(filter, change);
      obs_data_release(change);

      const cv::Mat frame = host.renderFrames(source, FRAMES_PER_STEP);
      const fs::path file = outputFolder / step.file;
      if (frame.empty() || !cv::imwrite(file.string(), frame)) {
        std::fprintf(stderr, "sorrelcut-demo: cannot write %s\n", file.c_str());
        return 1;
      }
      std::printf("  %-18s %s", step.file, step.what);
      if (step.blurBackground == 0)
        std::printf(", %.0f%% of the picture transparent", 100.0 * transparentShare(frame));
      std::printf("\n");
    }

    if (!writeEdgeCrops(host, source, filter, outputFolder))
      return 1;
    if (!writeHaloCrops(host, source, filter, picture, outputFolder))
      return 1;
    if (!writeEnhancedPhotograph(host, picture, outputFolder))
      return 1;

    std::vector<std::string> problems;
    for (const auto &line : sorrelcut::test::log().lines())
      if (line.level <= LOG_WARNING && line.text.rfind("[obs-sorrelcut] ", 0) == 0)
        problems.push_back(line.text);
    for (const auto &line : problems)
      std::fprintf(stderr, "%s\n", line.c_str());
  } catch (const std::exception &e) {
    std::fprintf(stderr, "sorrelcut-demo: %s\n", e.what());
    return 1;
  }

  std::printf("sorrelcut-demo: pictures written to %s\n", fs::absolute(outputFolder).c_str());
  return 0;
}
