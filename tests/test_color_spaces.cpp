// Both filters and the colour spaces of the real headless host: the space each reports for the
// pictures it is put on, what it draws over a picture of a high dynamic range (nothing of its
// own: the enhancement filter passes it through unchanged, the segmentation filter draws it as
// all background), what it draws into a high-precision target (the 8-bit result, in linear
// light), and on an HDR canvas, where scenes are of a high dynamic range too.
//
// The networks compute simple functions of the frame (tools/make_test_networks.py): the
// segmentation one marks a fixed rectangle as person whenever the frame is not all black, the
// enhancement one swaps red and blue; so the expected output follows from the input.

#include <gtest/gtest.h>

#include <obs-module.h>
#include <graphics/graphics.h>
#include <media-io/video-io.h>
#include <util/platform.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "inference/FilterData.h"
#include "obs_host.h"

using sorrelcut::test::Host;
using sorrelcut::test::HostOptions;
using sorrelcut::test::log;

namespace fs = std::filesystem;

namespace {

constexpr const char *SEGMENTATION_ID = "sorrelcut_segmentation_filter";
constexpr const char *ENHANCE_ID = "sorrelcut_enhance_filter";

const fs::path NETWORKS = SORRELCUT_SOURCE_KINDS_NETWORKS;
const fs::path SOURCE_DATA = fs::path(SORRELCUT_SOURCE_DIR) / "data";

// The input size of the Zero-DCE test network: the enhancement filter's copy of a frame of this
// size is the frame itself.
constexpr int WIDTH = 320;
constexpr int HEIGHT = 180;

// The person rectangle of mediapipe_region.onnx, in cells of its 40 x 24 grid, at WIDTH x HEIGHT.
const cv::Rect PERSON(10 * WIDTH / 40, 6 * HEIGHT / 24, 20 * WIDTH / 40, 12 * HEIGHT / 24);

const char *const HIGH_RANGE_LINE = ": the picture has a high dynamic range; ";
const char *const STANDARD_AGAIN_LINE =
    ": the picture has a standard dynamic range again; filtered";

// A plug-in data folder of its own: the locale and effects of data/, the region network as the
// MediaPipe network and the Zero-DCE test network under its own name.
class DataFolder {
public:
  DataFolder() {
    char pattern[] = "/tmp/sorrelcut-color-spaces-XXXXXX";
    if (!mkdtemp(pattern))
      throw std::runtime_error("cannot create a data folder");
    root_ = pattern;
    fs::copy(SOURCE_DATA / "locale", root_ / "locale", fs::copy_options::recursive);
    fs::copy(SOURCE_DATA / "effects", root_ / "effects", fs::copy_options::recursive);
    fs::create_directories(root_ / "models");
    fs::copy_file(NETWORKS / "mediapipe_region.onnx", root_ / "models" / "mediapipe.onnx");
    fs::copy_file(NETWORKS / "zero_dce_180x320.onnx", root_ / "models" / "zero_dce_180x320.onnx");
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

enum class Filter { Segmentation, Enhancement };

const char *filterId(Filter filter) {
  return filter == Filter::Segmentation ? SEGMENTATION_ID : ENHANCE_ID;
}

// The region network with every clean-up step off, so that the mask is the rectangle scaled to
// the frame; or the Zero-DCE test network fully blended.
obs_data_t *filterSettings(Filter filter) {
  obs_data_t *settings = obs_data_create();
  if (filter == Filter::Segmentation) {
    obs_data_set_string(settings, "model_select", "models/mediapipe.onnx");
    obs_data_set_double(settings, "temporal_smooth_factor", 0.0);
    obs_data_set_double(settings, "contour_filter", 0.0);
    obs_data_set_double(settings, "smooth_contour", 0.0);
    obs_data_set_bool(settings, "refine_edges", false);
    obs_data_set_double(settings, "feather", 0.0);
    obs_data_set_bool(settings, "enable_image_similarity", false);
  } else {
    // The network's picture itself, not scaled by the source's detail.
    obs_data_set_string(settings, "model_select", "models/zero_dce_180x320.onnx");
    obs_data_set_double(settings, "blend", 1.0);
    obs_data_set_bool(settings, "full_resolution_detail", false);
  }
  obs_data_set_bool(settings, "async_inference", false);
  return settings;
}

// Every level of every channel somewhere, and different in each channel so that a swap shows.
cv::Mat levelsPicture() {
  cv::Mat bgra(HEIGHT, WIDTH, CV_8UC4);
  for (int y = 0; y < HEIGHT; ++y)
    for (int x = 0; x < WIDTH; ++x)
      bgra.at<cv::Vec4b>(y, x) = cv::Vec4b(static_cast<uint8_t>((x + 3 * y) % 256),
                                           static_cast<uint8_t>((5 * x + y) % 256),
                                           static_cast<uint8_t>(255 - x % 256), 255);
  return bgra;
}

// A picture of a high dynamic range: linear values up to 6 times the white of a standard range,
// red first, opaque.
cv::Mat brightPicture() {
  cv::Mat rgba(HEIGHT, WIDTH, CV_32FC4);
  for (int y = 0; y < HEIGHT; ++y)
    for (int x = 0; x < WIDTH; ++x)
      rgba.at<cv::Vec4f>(y, x) =
          cv::Vec4f(6.0f * x / WIDTH, 0.25f + 3.0f * y / HEIGHT, 0.5f + 1.5f * ((x + y) % 2), 1.0f);
  return rgba;
}

// The same picture of a standard range: every value below 1.
cv::Mat dimPicture() {
  cv::Mat rgba = brightPicture();
  cv::Mat scaled;
  rgba.convertTo(scaled, CV_32F, 1.0 / 8.0);
  // A plain loop: forEach would run on OpenCV's thread pool, whose hand-over the thread checker
  // cannot see.
  for (int y = 0; y < scaled.rows; ++y)
    for (int x = 0; x < scaled.cols; ++x)
      scaled.at<cv::Vec4f>(y, x)[3] = 1.0f;
  return scaled;
}

double srgbEncoded(double linear) {
  return linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
}

// A linear picture (CV_32FC4, red first) in 8-bit sRGB encoding, BGRA.
cv::Mat encoded(const cv::Mat &rgba) {
  cv::Mat bgra(rgba.size(), CV_8UC4);
  for (int y = 0; y < rgba.rows; ++y)
    for (int x = 0; x < rgba.cols; ++x) {
      const cv::Vec4f p = rgba.at<cv::Vec4f>(y, x);
      bgra.at<cv::Vec4b>(y, x) = cv::Vec4b(cv::saturate_cast<uint8_t>(255.0 * srgbEncoded(p[2])),
                                           cv::saturate_cast<uint8_t>(255.0 * srgbEncoded(p[1])),
                                           cv::saturate_cast<uint8_t>(255.0 * srgbEncoded(p[0])),
                                           cv::saturate_cast<uint8_t>(255.0 * p[3]));
    }
  return bgra;
}

// Largest difference of two pictures of the same type and size; infinite otherwise.
double largestDifference(const cv::Mat &a, const cv::Mat &b) {
  if (a.size() != b.size() || a.type() != b.type())
    return HUGE_VAL;
  return cv::norm(a, b, cv::NORM_INF);
}

// Largest difference between a floating-point picture and its expected values, relative to
// them (a 16-bit float holds 11 significant bits).
double largestRelativeDifference(const cv::Mat &actual, const cv::Mat &expected) {
  if (actual.size() != expected.size() || actual.type() != expected.type())
    return HUGE_VAL;
  cv::Mat difference, scale;
  cv::absdiff(actual, expected, difference);
  scale = cv::abs(expected) + 1e-3;
  cv::divide(difference, scale, difference);
  return cv::norm(difference, cv::NORM_INF);
}

// The plug-in's lines that say the picture's range changed, for the filter named `name`.
int rangeLines(const std::string &name, const char *line) {
  return log().countStartingWith(name + line);
}

struct ColourSpaceTest : public ::testing::Test {
  void start(const HostOptions &extra = HostOptions()) {
    log().clear();
    data_ = std::make_unique<DataFolder>();
    HostOptions options = extra;
    options.width = WIDTH;
    options.height = HEIGHT;
    options.dataPath = data_->root().string();
    host_ = std::make_unique<Host>(options);
  }
  void TearDown() override {
    host_.reset();
    data_.reset();
  }

  obs_source_t *addFilter(obs_source_t *target, Filter filter, const char *name = "ours") {
    obs_data_t *settings = filterSettings(filter);
    obs_source_t *source = host_->addFilter(target, filterId(filter), settings, name);
    obs_data_release(settings);
    return source;
  }

  // The space `source` reports to a caller that prefers `preferred`, asked on the graphics
  // thread, where the host asks.
  gs_color_space spaceOf(obs_source_t *source, const std::vector<gs_color_space> &preferred) {
    gs_color_space space = GS_CS_SRGB;
    host_->onGraphicsThread(
        [&] { space = obs_source_get_color_space(source, preferred.size(), preferred.data()); });
    return space;
  }

  // Frames until two in a row show the same picture with the filter's result in it.
  cv::Mat settled(obs_source_t *source, const std::function<bool(const cv::Mat &)> &ready) {
    cv::Mat last;
    for (int frame = 0; frame < 300; ++frame) {
      cv::Mat next = host_->renderFrames(source, 1);
      if (ready(next) && largestDifference(next, last) == 0.0)
        return next;
      last = next;
    }
    ADD_FAILURE() << "the filter's output did not settle in 300 frames";
    return last;
  }

  std::unique_ptr<DataFolder> data_;
  std::unique_ptr<Host> host_;
};

// The filter's result over an 8-bit BGRA picture: the region kept and the rest transparent, or
// red and blue swapped.
cv::Mat filtered(Filter filter, const cv::Mat &bgra) {
  cv::Mat result = bgra.clone();
  if (filter == Filter::Segmentation) {
    cv::Mat outside(bgra.size(), CV_8UC1, cv::Scalar(255));
    outside(PERSON).setTo(0);
    result.setTo(cv::Scalar::all(0), outside);
  } else {
    cv::cvtColor(bgra, result, cv::COLOR_BGRA2RGBA);
  }
  return result;
}

// Where the segmentation filter's mask, scaled from the network's grid, is certain: a cell away
// from the rectangle's edges each way.
cv::Mat certain(Filter filter) {
  cv::Mat where(HEIGHT, WIDTH, CV_8UC1, cv::Scalar(255));
  if (filter == Filter::Segmentation) {
    const int cell = WIDTH / 40;
    cv::rectangle(where, PERSON, cv::Scalar(0), 2 * cell + 1);
  }
  return where;
}

double largestDifferenceWhere(const cv::Mat &a, const cv::Mat &b, const cv::Mat &where) {
  if (a.size() != b.size() || a.type() != b.type())
    return HUGE_VAL;
  return cv::norm(a, b, cv::NORM_INF, where);
}

// A uniform 10-bit frame (P010, BT.709 full range) of the encoded colour red, green, blue (0 to
// 1) with transfer `trc`, as a camera delivers it: the sRGB curve of a standard range, or PQ of
// a high dynamic range.
struct TenBitFrame {
  std::vector<uint16_t> luma, chroma;
  obs_source_frame frame = {};

  TenBitFrame(double red, double green, double blue, video_trc trc) {
    const double y = 0.2126 * red + 0.7152 * green + 0.0722 * blue;
    const double cb = (blue - y) / 1.8556 + 0.5;
    const double cr = (red - y) / 1.5748 + 0.5;
    auto level = [](double v) {
      return static_cast<uint16_t>(std::lround(std::clamp(v, 0.0, 1.0) * 1023.0) << 6);
    };
    luma.assign(static_cast<size_t>(WIDTH) * HEIGHT, level(y));
    chroma.resize(static_cast<size_t>(WIDTH) * HEIGHT / 2);
    for (size_t i = 0; i < chroma.size(); i += 2) {
      chroma[i] = level(cb);
      chroma[i + 1] = level(cr);
    }
    frame.data[0] = reinterpret_cast<uint8_t *>(luma.data());
    frame.data[1] = reinterpret_cast<uint8_t *>(chroma.data());
    frame.linesize[0] = frame.linesize[1] = WIDTH * 2;
    frame.width = WIDTH;
    frame.height = HEIGHT;
    frame.format = VIDEO_FORMAT_P010;
    frame.full_range = true;
    frame.trc = static_cast<uint8_t>(trc);
    video_format_get_parameters_for_format(VIDEO_CS_709, VIDEO_RANGE_FULL, VIDEO_FORMAT_P010,
                                           frame.color_matrix, frame.color_range_min,
                                           frame.color_range_max);
  }

  // Hands the frame to `source` (the host copies it before it returns).
  void push(obs_source_t *source) {
    frame.timestamp = os_gettime_ns();
    obs_source_output_video(source, &frame);
  }
};

class EachFilter : public ColourSpaceTest, public testing::WithParamInterface<Filter> {};

std::string filterName(const testing::TestParamInfo<Filter> &info) {
  return info.param == Filter::Segmentation ? "Segmentation" : "Enhancement";
}

} // namespace

// The filter works on 8-bit sRGB pictures and says so for every picture of a standard range,
// 8-bit or high-precision, whatever its caller prefers; over a picture of a high dynamic range it
// draws nothing of its own and reports the picture's space. The host draws it in linear light.
TEST_P(EachFilter, ReportsTheSpaceItDrawsIn) {
  start();
  EXPECT_EQ(obs_get_source_output_flags(filterId(GetParam())),
            static_cast<uint32_t>(OBS_SOURCE_VIDEO | OBS_SOURCE_SRGB));

  struct Case {
    const char *name;
    gs_color_space pictureSpace; // GS_CS_SRGB for the 8-bit picture
    bool floating;
    gs_color_space reported;
  };
  const Case cases[] = {
      {"8-bit sRGB", GS_CS_SRGB, false, GS_CS_SRGB},
      {"high-precision sRGB", GS_CS_SRGB_16F, true, GS_CS_SRGB},
      {"extended range", GS_CS_709_EXTENDED, true, GS_CS_709_EXTENDED},
      {"scRGB", GS_CS_709_SCRGB, true, GS_CS_709_SCRGB},
  };
  const std::vector<std::vector<gs_color_space>> preferences = {
      {GS_CS_SRGB},
      {GS_CS_SRGB_16F},
      {GS_CS_709_EXTENDED},
      {GS_CS_709_SCRGB},
      {GS_CS_SRGB, GS_CS_SRGB_16F, GS_CS_709_EXTENDED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    obs_source_t *picture = c.floating ? host_->createFloatPicture(dimPicture(), c.pictureSpace)
                                       : host_->createPicture(levelsPicture());
    obs_source_t *filter = addFilter(picture, GetParam());
    host_->show(picture);
    host_->renderFrames(picture, 2);
    for (const auto &preferred : preferences)
      EXPECT_EQ(spaceOf(filter, preferred), c.reported)
          << "asked with " << preferred.size() << " preferred spaces, the first " << preferred[0];
  }
}

// Over a picture of a high dynamic range the enhancement filter shows the picture exactly as the
// host shows it without the filter, its values above the standard white included, and the
// segmentation filter shows nothing; each says so once. Back on a picture of a standard range it
// says so once more and filters again.
TEST_P(EachFilter, LeavesAPictureOfAHighDynamicRangeAloneAndSaysSoOnce) {
  const Filter which = GetParam();
  start();
  obs_source_t *picture = host_->createFloatPicture(brightPicture(), GS_CS_709_EXTENDED);
  obs_source_t *unfiltered =
      host_->createFloatPicture(brightPicture(), GS_CS_709_EXTENDED, "unfiltered");
  addFilter(picture, which);
  host_->show(picture);

  const cv::Mat shown = host_->renderFramesIn(picture, GS_CS_709_EXTENDED, 3);
  const cv::Mat expected = host_->renderFramesIn(unfiltered, GS_CS_709_EXTENDED, 1);
  double brightest = 0.0;
  cv::minMaxLoc(expected.reshape(1), nullptr, &brightest);
  ASSERT_GT(brightest, 5.0) << "the host clipped the picture itself";
  if (which == Filter::Enhancement)
    EXPECT_LE(largestRelativeDifference(shown, expected), 1e-3);
  else
    EXPECT_EQ(cv::countNonZero(shown.reshape(1)), 0) << "the picture is not all background";

  // Drawn into an 8-bit target the host maps the range down, as for the picture itself.
  const cv::Mat shownSrgb = host_->renderFrames(picture, 2);
  const cv::Mat expectedSrgb = host_->renderFrames(unfiltered, 1);
  if (which == Filter::Enhancement)
    EXPECT_EQ(largestDifference(shownSrgb, expectedSrgb), 0.0);
  else
    EXPECT_EQ(cv::countNonZero(shownSrgb.reshape(1)), 0);

  EXPECT_EQ(rangeLines("ours", HIGH_RANGE_LINE), 1);
  EXPECT_EQ(rangeLines("ours", STANDARD_AGAIN_LINE), 0);

  // A picture of a standard range again, in the same source.
  Host::setFloatPicture(picture, dimPicture(), GS_CS_SRGB);
  const cv::Mat input = encoded(dimPicture());
  const cv::Mat where = certain(which);
  const cv::Mat again = settled(picture, [&](const cv::Mat &out) {
    return largestDifferenceWhere(out, filtered(which, input), where) <= 1.0;
  });
  EXPECT_LE(largestDifferenceWhere(again, filtered(which, input), where), 1.0);
  EXPECT_EQ(rangeLines("ours", HIGH_RANGE_LINE), 1);
  EXPECT_EQ(rangeLines("ours", STANDARD_AGAIN_LINE), 1);
  EXPECT_TRUE(log().errors().empty());
}

// The filter's 8-bit result reaches a high-precision target in linear light: encoded again it is
// what an 8-bit target shows, within a level; the copy of the frame the enhancement network reads
// is the picture itself, byte for byte.
TEST_P(EachFilter, DrawsIntoAHighPrecisionTargetInLinearLight) {
  const Filter which = GetParam();
  start();
  const cv::Mat input = levelsPicture();
  obs_source_t *picture = host_->createPicture(input);
  obs_source_t *filter = addFilter(picture, which);
  host_->show(picture);

  const cv::Mat where = certain(which);
  const cv::Mat shown = settled(picture, [&](const cv::Mat &out) {
    return largestDifferenceWhere(out, filtered(which, input), where) <= 1.0;
  });
  EXPECT_LE(largestDifferenceWhere(shown, filtered(which, input), where), 1.0);

  const cv::Mat precise = host_->renderFramesIn(picture, GS_CS_SRGB_16F, 2);
  EXPECT_LE(largestDifference(encoded(precise), shown), 1.0);

  if (which == Filter::Enhancement) {
    auto *tf = static_cast<filter_data *>(obs_obj_get_data(filter));
    std::lock_guard<std::mutex> lock(tf->inputBGRALock);
    EXPECT_EQ(largestDifference(tf->inputBGRA, input), 0.0) << "the frame the network reads";
  }
}

// A camera's 10-bit frames: of a standard range (the host converts them to linear values in a
// high-precision texture) the filter shows as the source shows them, filtered; of a high dynamic
// range (PQ) it leaves alone.
TEST_P(EachFilter, FiltersTenBitFramesOfAStandardRangeAndLeavesPqFramesAlone) {
  const Filter which = GetParam();
  start();
  struct Case {
    const char *name;
    video_trc trc;
    gs_color_space space;
  };
  for (const Case &c : {Case{"sRGB curve", VIDEO_TRC_SRGB, GS_CS_SRGB_16F},
                        Case{"PQ", VIDEO_TRC_PQ, GS_CS_709_EXTENDED}}) {
    SCOPED_TRACE(c.name);
    log().clear();
    TenBitFrame frame(0.8, 0.45, 0.2, c.trc);
    obs_source_t *camera = host_->createAsyncPicture(c.name);
    obs_source_t *filter = addFilter(camera, which, c.name);
    host_->show(camera);
    // Read back in the source's own space with the host's linear drawing on, as a scene draws
    // it: the 10-bit frames in 8-bit sRGB encoding, the PQ ones as linear values.
    const bool high = c.space == GS_CS_709_EXTENDED;
    auto frames = [&](int count) {
      cv::Mat out;
      for (int i = 0; i < count; ++i) {
        frame.push(camera);
        out = host_->renderFramesIn(camera, c.space, 1);
      }
      return high ? out : encoded(out);
    };
    // As the source shows itself, with the filter switched off.
    obs_source_set_enabled(filter, false);
    const cv::Mat unfiltered = frames(5);
    ASSERT_FALSE(unfiltered.empty());
    const gs_color_space preferred[] = {GS_CS_SRGB, GS_CS_SRGB_16F, GS_CS_709_EXTENDED};
    gs_color_space space = GS_CS_SRGB;
    host_->onGraphicsThread([&] { space = obs_source_get_color_space(camera, 3, preferred); });
    ASSERT_EQ(space, c.space);
    obs_source_set_enabled(filter, true);

    const cv::Mat where = certain(which);
    cv::Mat shown;
    for (int i = 0; i < 100; ++i) {
      shown = frames(1);
      if (high || largestDifferenceWhere(shown, filtered(which, unfiltered), where) <= 1.0)
        break;
    }
    if (high && which == Filter::Enhancement)
      EXPECT_LE(largestRelativeDifference(shown, unfiltered), 1e-3);
    else if (high)
      EXPECT_EQ(cv::countNonZero(shown.reshape(1)), 0);
    else
      EXPECT_LE(largestDifferenceWhere(shown, filtered(which, unfiltered), where), 1.0)
          << "filtered " << shown.at<cv::Vec4b>(HEIGHT / 2, WIDTH / 2) << " of "
          << unfiltered.at<cv::Vec4b>(HEIGHT / 2, WIDTH / 2);
    EXPECT_EQ(rangeLines(c.name, HIGH_RANGE_LINE), c.space == GS_CS_709_EXTENDED ? 1 : 0);
  }
  EXPECT_TRUE(log().errors().empty());
}

INSTANTIATE_TEST_SUITE_P(ColourSpaces, EachFilter,
                         testing::Values(Filter::Segmentation, Filter::Enhancement), filterName);

// On an HDR canvas (10-bit output in BT.2100 PQ) a scene is of a high dynamic range, and the
// filter leaves it alone; a source of a standard range is filtered as on any canvas. Skipped
// where the host refuses such a canvas.
TEST_P(EachFilter, OnAnHdrCanvasLeavesScenesAloneAndFiltersPictures) {
  const Filter which = GetParam();
  HostOptions options;
  options.outputFormat = VIDEO_FORMAT_I010;
  options.colorspace = VIDEO_CS_2100_PQ;
  try {
    start(options);
  } catch (const std::exception &e) {
    GTEST_SKIP() << "this host cannot make an HDR canvas: " << e.what();
  }
  const cv::Mat input = levelsPicture();
  obs_source_t *inScene = host_->createPicture(input, "in scene");
  obs_source_t *scene = host_->createScene(inScene, "scene");
  obs_source_t *alone = host_->createPicture(input, "alone");
  obs_source_t *unfilteredScene =
      host_->createScene(host_->createPicture(input, "reference"), "unfiltered scene");
  addFilter(scene, which, "on the scene");
  obs_source_t *onPicture = addFilter(alone, which, "on the picture");
  host_->show(scene);

  EXPECT_EQ(spaceOf(scene, {GS_CS_709_EXTENDED}), GS_CS_709_EXTENDED);
  const cv::Mat shown = host_->renderFramesIn(scene, GS_CS_709_EXTENDED, 3);
  const cv::Mat expected = host_->renderFramesIn(unfilteredScene, GS_CS_709_EXTENDED, 1);
  if (which == Filter::Enhancement)
    EXPECT_LE(largestRelativeDifference(shown, expected), 1e-3);
  else
    EXPECT_EQ(cv::countNonZero(shown.reshape(1)), 0);
  EXPECT_EQ(rangeLines("on the scene", HIGH_RANGE_LINE), 1);

  host_->show(alone);
  EXPECT_EQ(spaceOf(onPicture, {GS_CS_709_EXTENDED}), GS_CS_SRGB);
  const cv::Mat where = certain(which);
  settled(alone, [&](const cv::Mat &out) {
    return largestDifferenceWhere(out, filtered(which, input), where) <= 1.0;
  });
  const cv::Mat hdr = host_->renderFramesIn(alone, GS_CS_709_EXTENDED, 2);
  EXPECT_LE(largestDifferenceWhere(encoded(hdr), filtered(which, input), where), 1.0);
  EXPECT_EQ(rangeLines("on the picture", HIGH_RANGE_LINE), 0);
  EXPECT_TRUE(log().errors().empty());
}
