// What the segmentation filter draws, read back from the real host: the background made
// transparent, replaced by the Kawase-blurred picture or by the focal-blurred one, and the
// source passed through whenever the filter cannot composite.

#include "test_background_fixture.h"

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

using namespace segtest;

namespace {

// A 40 x 24 picture (the MediaPipe test network's size, so the mask is the red channel at the
// frame's size): a person rectangle of red 255 on a background of random colours with red
// below 100.
cv::Mat personOnNoise(const cv::Rect &person, uint64_t seed = 5) {
  cv::Mat picture(24, 40, CV_8UC4);
  cv::RNG rng(seed);
  rng.fill(picture, cv::RNG::UNIFORM, 0, 256);
  cv::Mat red = channel(picture, 2) * (100.0 / 255.0);
  cv::insertChannel(red, picture, 2);
  cv::insertChannel(cv::Mat(24, 40, CV_8UC1, cv::Scalar(255)), picture, 3);
  picture(person).setTo(cv::Scalar(30, 140, 255, 255));
  return picture;
}

// The host's Kawase passes on the processor. Pass i samples (i + 0.5) pixels away diagonally;
// each sample lands between four texels (clamped at the borders) and is their mean. The plain
// pass takes the mean of its four samples. The focal pass (`focal` set) weighs each sample by
// the background mask at its position (also the mean of four texels), keeps the pixel where
// all four lie on the person, and blends the result over the pixel by `weight(i, x, y)`. Every
// pass is rounded to 8 bits, as the render target stores it.
struct KawaseModel {
  explicit KawaseModel(int count) : passes(count) {}
  int passes;
  std::function<double(int pass, int x, int y)> weight = [](int, int, int) { return 1.0; };
  cv::Mat focal; // background mask (8-bit, 255 = background) of the focal passes
};

cv::Mat kawaseOnProcessor(const cv::Mat &bgra, const KawaseModel &model) {
  cv::Mat current = bgra.clone();
  const int w = bgra.cols;
  const int h = bgra.rows;
  auto at = [&](int x, int y) {
    return cv::Point(std::clamp(x, 0, w - 1), std::clamp(y, 0, h - 1));
  };
  // Mean of the 2 x 2 texels from (x0, y0) of channel c (c = -1: the mask, 0..1).
  auto corner = [&](const cv::Mat &m, int x0, int y0, int c) {
    double sum = 0.0;
    for (const cv::Point p : {at(x0, y0), at(x0 + 1, y0), at(x0, y0 + 1), at(x0 + 1, y0 + 1)})
      sum += c < 0 ? m.at<uint8_t>(p) / 255.0 : m.at<cv::Vec4b>(p)[c];
    return sum / 4.0;
  };
  for (int i = 0; i < model.passes; ++i) {
    cv::Mat next = current.clone();
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const double weight = model.weight(i, x, y);
        if (weight <= 0.0)
          continue;
        for (int c = 0; c < 4; ++c) {
          double sum = 0.0;
          double total = 0.0;
          for (int sx : {-1, 1})
            for (int sy : {-1, 1}) {
              const int x0 = sx > 0 ? x + i : x - i - 1;
              const int y0 = sy > 0 ? y + i : y - i - 1;
              const double sampleWeight =
                  model.focal.empty() ? 1.0 : corner(model.focal, x0, y0, -1);
              sum += corner(current, x0, y0, c) * sampleWeight;
              total += sampleWeight;
            }
          const double own = current.at<cv::Vec4b>(y, x)[c];
          const double blurred = total < 0.001 ? own : sum / total;
          next.at<cv::Vec4b>(y, x)[c] = cv::saturate_cast<uint8_t>(own + (blurred - own) * weight);
        }
      }
    current = next;
  }
  return current;
}

// Largest per-channel difference of the colour channels over the pixels where `where` is set.
double colourDifference(const cv::Mat &a, const cv::Mat &b, const cv::Mat &where) {
  cv::Mat ac, bc;
  cv::cvtColor(a, ac, cv::COLOR_BGRA2BGR);
  cv::cvtColor(b, bc, cv::COLOR_BGRA2BGR);
  return cv::norm(ac, bc, cv::NORM_INF, where);
}

// Mean per-channel difference of the colour channels over the pixels where `where` is set.
double meanColourDifference(const cv::Mat &a, const cv::Mat &b, const cv::Mat &where) {
  cv::Mat ac, bc, diff;
  cv::cvtColor(a, ac, cv::COLOR_BGRA2BGR);
  cv::cvtColor(b, bc, cv::COLOR_BGRA2BGR);
  cv::absdiff(ac, bc, diff);
  const cv::Scalar means = cv::mean(diff, where);
  return (means[0] + means[1] + means[2]) / 3.0;
}

// Each pass is stored in an 8-bit render target, and the graphics backend need not round
// those results to nearest (Mesa's software rasteriser, here, comes out about half a level
// higher per pass). The comparison allows one level per pass at most and 0.6 on average, far
// below what one pass more or less changes in noise.
void expectKawase(const cv::Mat &shown, const cv::Mat &expected, const cv::Mat &where, int passes) {
  EXPECT_LE(colourDifference(shown, expected, where), passes);
  EXPECT_LE(meanColourDifference(shown, expected, where), 0.6 * passes);
}

class Render : public SegmentationTest {
protected:
  // Renders until the filter composites with a computed mask (two frames after its first
  // tick with a frame), then returns one more frame.
  cv::Mat settled(obs_source_t *picture, obs_source_t *filter, const cv::Mat &expectedMask) {
    EXPECT_TRUE(sameMask(waitForMask(picture, filter, expectedMask), expectedMask));
    return host().renderFrames(picture, 2);
  }
};

} // namespace

TEST_F(Render, BackgroundTransparentPersonKept) {
  start();
  const cv::Rect person(8, 4, 14, 16);
  const cv::Mat source = personOnNoise(person);
  obs_source_t *picture = host().createPicture(source);
  obs_source_t *filter = addFilter(picture, rawMask());
  host().show(picture);
  const cv::Mat mask = channel(source, 2) < 127;
  const cv::Mat shown = settled(picture, filter, mask);

  ASSERT_EQ(shown.size(), source.size());
  const cv::Mat alpha = channel(shown, 3);
  EXPECT_EQ(cv::countNonZero(alpha(person) != 255), 0) << "person opaque";
  EXPECT_EQ(cv::countNonZero((alpha != 0) & mask), 0) << "background transparent";
  EXPECT_EQ(colourDifference(shown, source, ~mask), 0.0) << "person's colours unchanged";
}

TEST_F(Render, SoftMaskSmallerThanThePictureIsSampledInNormalisedCoordinates) {
  start();
  // 160 x 96, left 70 columns person, the rest background; the soft mask stays 40 x 24.
  cv::Mat source = solid(160, 96, 0, 80, 40);
  source.colRange(0, 72).setTo(cv::Scalar(40, 80, 255, 255));
  obs_source_t *picture = host().createPicture(source);
  obs_source_t *filter = addFilter(picture, rawMask({{"enable_threshold", false}}));
  host().show(picture);
  cv::Mat expectedMask(24, 40, CV_8UC1, cv::Scalar(255));
  expectedMask.colRange(0, 18).setTo(0);
  const cv::Mat shown = settled(picture, filter, expectedMask);

  const cv::Mat alpha = channel(shown, 3);
  // Away from the edge (mask texels 17 and 18, picture columns 66 to 78) the picture is
  // opaque on the left, transparent on the right, over its whole height.
  EXPECT_EQ(cv::countNonZero(alpha.colRange(0, 66) != 255), 0);
  EXPECT_EQ(cv::countNonZero(alpha.colRange(78, 160) != 0), 0);
  for (int x = 66; x < 77; ++x)
    EXPECT_GE(alpha.at<uint8_t>(48, x), alpha.at<uint8_t>(48, x + 1)) << x;
}

// Up to two passes the blur runs at the frame's size, pass by pass (more passes run on reduced
// copies, test_background_blur.cpp); like the focal passes, the even ones sample the background
// only.
TEST_F(Render, BlurredBackgroundIsTheKawaseBlurredPicture) {
  start();
  const cv::Rect person(14, 6, 12, 12);
  const cv::Mat source = personOnNoise(person);
  obs_source_t *picture = host().createPicture(source);
  constexpr int passes = 2;
  obs_source_t *filter = addFilter(picture, rawMask({{"blur_background", passes}}));
  host().show(picture);
  const cv::Mat mask = channel(source, 2) < 127;
  const cv::Mat shown = settled(picture, filter, mask);

  KawaseModel model(passes);
  model.focal = mask;
  const cv::Mat blurred = kawaseOnProcessor(source, model);
  expectKawase(shown, blurred, mask, passes);
  KawaseModel onePassLess(passes - 1);
  onePassLess.focal = mask;
  EXPECT_GT(colourDifference(kawaseOnProcessor(source, onePassLess), blurred, mask), 6.0)
      << "one pass less would show";
  EXPECT_GT(colourDifference(kawaseOnProcessor(source, KawaseModel(passes)), blurred, mask), 6.0)
      << "the person's colours would show";
  EXPECT_GT(colourDifference(source, blurred, mask), 40.0) << "the blur changes the noise";
  EXPECT_EQ(colourDifference(shown, source, ~mask), 0.0) << "person sharp";
  EXPECT_EQ(cv::countNonZero(channel(shown, 3) != 255), 0) << "opaque everywhere";
}

TEST_F(Render, FocalBlurGivesTheBackgroundMorePassesFurtherFromTheFocus) {
  start();
  const cv::Rect person(14, 6, 12, 12);
  const cv::Mat source = personOnNoise(person);
  obs_source_t *picture = host().createPicture(source);
  // Two passes, which run at the frame's size pass by pass.
  constexpr int passes = 2;
  // Focus at the bottom edge, sharp band up to a tenth of the height: rows 22 and 23 (heights
  // 0.06 and 0.02) are in it; above, a pixel at height d gets 2 (d - 0.1) / 0.9 passes.
  obs_source_t *filter = addFilter(picture, rawMask({{"blur_background", passes},
                                                     {"enable_focal_blur", true},
                                                     {"blur_focus_point", 0.0},
                                                     {"blur_focus_depth", 0.1}}));
  host().show(picture);
  const cv::Mat mask = channel(source, 2) < 127;
  const cv::Mat shown = settled(picture, filter, mask);

  KawaseModel focal(passes);
  focal.focal = mask;
  focal.weight = [&](int i, int, int y) {
    const double height = 1.0 - (y + 0.5) / source.rows;
    const double share = std::clamp((height - 0.1) / 0.9, 0.0, 1.0);
    return std::clamp(share * passes - i, 0.0, 1.0);
  };
  const cv::Mat expected = kawaseOnProcessor(source, focal);
  expectKawase(shown, expected, mask, passes);
  EXPECT_EQ(colourDifference(shown, source, ~mask), 0.0) << "person sharp";

  cv::Mat bottom = cv::Mat::zeros(mask.size(), CV_8UC1);
  bottom.rowRange(22, 24).setTo(255);
  cv::Mat top = cv::Mat::zeros(mask.size(), CV_8UC1);
  top.rowRange(0, 3).setTo(255);
  EXPECT_EQ(colourDifference(shown, source, bottom & mask), 0.0) << "the sharp band";
  EXPECT_GT(colourDifference(shown, source, top & mask), 40.0) << "the far end";

  // Only background is sampled: the person's red (255) does not reach the blurred background,
  // whose red stays below 100; the plain passes do carry it over.
  cv::Mat shownRed = channel(shown, 2);
  double reddest = 0.0;
  cv::minMaxLoc(shownRed, nullptr, &reddest, nullptr, nullptr, mask);
  EXPECT_LE(reddest, 100.0);
  cv::minMaxLoc(channel(kawaseOnProcessor(source, KawaseModel(passes)), 2), nullptr, &reddest,
                nullptr, nullptr, mask);
  EXPECT_GT(reddest, 120.0);
}

TEST_F(Render, FocalBlurLeavesTheSharpBandAsItIs) {
  start();
  const cv::Rect person(14, 6, 12, 12);
  const cv::Mat source = personOnNoise(person);
  obs_source_t *picture = host().createPicture(source);
  // The widest band the page offers, half height 0.3 around the middle: the rows from 0.2 to
  // 0.8 of the height are not blurred at all.
  obs_source_t *filter = addFilter(picture, rawMask({{"blur_background", 6},
                                                     {"enable_focal_blur", true},
                                                     {"blur_focus_point", 0.5},
                                                     {"blur_focus_depth", 0.3}}));
  host().show(picture);
  const cv::Mat shown = settled(picture, filter, channel(source, 2) < 127);
  const cv::Range band(6, 18); // of 24 rows: 4.8 to 19.2, with a margin
  EXPECT_EQ(cv::norm(shown.rowRange(band), source.rowRange(band), cv::NORM_INF), 0.0);
  EXPECT_GT(cv::norm(shown.rowRange(0, 2), source.rowRange(0, 2), cv::NORM_INF), 0.0)
      << "outside the band the background is blurred";
}

struct PassThroughCase {
  const char *name;
  Effects effects;
  std::vector<Setting> settings;
  bool deactivate;
};

void PrintTo(const PassThroughCase &c, std::ostream *out) {
  *out << c.name;
}

class PassThrough : public Render, public ::testing::WithParamInterface<PassThroughCase> {};

TEST_P(PassThrough, ShowsTheSourceUnchanged) {
  const PassThroughCase &c = GetParam();
  start(MEDIAPIPE_ONLY, c.effects);
  const cv::Mat source = personOnNoise(cv::Rect(8, 4, 14, 16));
  obs_source_t *picture = host().createPicture(source);
  obs_source_t *filter = addFilter(picture, rawMask(c.settings));
  host().show(picture);
  host().renderFrames(picture, 4);
  if (c.deactivate) {
    host().show(nullptr);
    ASSERT_TRUE(waitUntil([&] { return record(filter)->inactive.load(); }));
  }
  const cv::Mat shown = host().renderFrames(picture, 3);
  ASSERT_EQ(shown.size(), source.size());
  EXPECT_EQ(cv::norm(shown, source, cv::NORM_INF), 0.0);
  EXPECT_EQ(log().count("Failed to create alpha texture"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PassThrough,
    ::testing::Values(
        PassThroughCase{"deactivated", {}, {}, true},
        PassThroughCase{"compositing_effect_missing", {false, true}, {}, false},
        PassThroughCase{
            "compositing_effect_missing_with_blur", {false, true}, {{"blur_background", 4}}, false},
        // Not a pass-through: the compositing runs, with the unblurred picture as background.
        PassThroughCase{"blur_effect_missing", {true, false}, {{"blur_background", 4}}, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Render, SourceWithoutSizeIsPassedOverAndComesBack) {
  start();
  const cv::Rect person(8, 4, 14, 16);
  const cv::Mat source = personOnNoise(person);
  obs_source_t *picture = host().createPicture(source);
  obs_source_t *filter = addFilter(picture, rawMask());
  host().show(picture);
  const cv::Mat mask = channel(source, 2) < 127;
  settled(picture, filter, mask);

  sorrelcut::test::Host::setPicture(picture, cv::Mat());
  EXPECT_TRUE(host().renderFrames(picture, 4).empty());
  EXPECT_EQ(log().count("Failed to create alpha texture"), 0);

  sorrelcut::test::Host::setPicture(picture, source);
  const cv::Mat shown = host().renderFrames(picture, 4);
  ASSERT_EQ(shown.size(), source.size());
  EXPECT_EQ(cv::countNonZero((channel(shown, 3) != 0) & mask), 0);
}

TEST_F(Render, FollowsASourceThatChangesSize) {
  start();
  obs_source_t *picture = nullptr;
  obs_source_t *filter = nullptr;
  // Person on the left third, background elsewhere; odd sizes too (rows of the one-channel mask
  // texture then are not a multiple of four bytes).
  for (const cv::Size size :
       {cv::Size(40, 24), cv::Size(61, 37), cv::Size(120, 72), cv::Size(33, 19)}) {
    cv::Mat source = solid(size.width, size.height, 0, 120, 60);
    source.colRange(0, size.width / 3).setTo(cv::Scalar(20, 90, 255, 255));
    if (!picture) {
      picture = host().createPicture(source);
      filter = addFilter(picture, rawMask());
      host().show(picture);
    } else {
      sorrelcut::test::Host::setPicture(picture, source);
    }
    // A computed mask of the new size (the first one of a new filter is all background).
    ASSERT_TRUE(waitUntil([&] {
      const cv::Mat mask = publishedMask(filter);
      return mask.size() == size && mask.at<uint8_t>(size.height / 2, 0) == 0;
    })) << size;
    const cv::Mat shown = host().renderFrames(picture, 3);
    ASSERT_EQ(shown.size(), size);
    const cv::Mat alpha = channel(shown, 3);
    // The network sees the frame at 40 x 24, so the edge is known to about a network pixel.
    const int third = size.width / 3;
    const int margin = size.width / 40 + 3;
    EXPECT_EQ(cv::countNonZero(alpha.colRange(0, third - margin) != 255), 0) << size;
    EXPECT_EQ(cv::countNonZero(alpha.colRange(third + margin, size.width) != 0), 0) << size;
  }
}

namespace {

// The hand-traced outline of the person in the astronaut picture (tests/data), filled with
// pixel centres at +0.5 as the outline's coordinates define them.
cv::Mat astronautOutline() {
  std::ifstream in(std::string(SORRELCUT_SOURCE_DIR) + "/tests/data/astronaut_person_polygon.json");
  std::stringstream text;
  text << in.rdbuf();
  const std::string json = text.str();
  const std::string vertices = json.substr(json.find("\"vertices\""));
  const std::regex pair(R"(\[\s*(-?[0-9.]+)\s*,\s*(-?[0-9.]+)\s*\])");
  constexpr int shift = 4;
  std::vector<cv::Point> points;
  for (auto it = std::sregex_iterator(vertices.begin(), vertices.end(), pair);
       it != std::sregex_iterator(); ++it) {
    const double x = std::stod((*it)[1]) - 0.5;
    const double y = std::stod((*it)[2]) - 0.5;
    points.emplace_back(cvRound(x * (1 << shift)), cvRound(y * (1 << shift)));
  }
  cv::Mat outline = cv::Mat::zeros(512, 512, CV_8UC1);
  const std::vector<std::vector<cv::Point>> polygons = {points};
  cv::fillPoly(outline, polygons, cv::Scalar(255), cv::LINE_8, shift);
  return outline;
}

} // namespace

TEST(ShippedNetwork, MediaPipeCutsTheAstronautOutOfHerBackground) {
  const std::string photo = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
  const cv::Mat rgb = cv::imread(photo, cv::IMREAD_COLOR);
  ASSERT_FALSE(rgb.empty()) << photo;
  cv::Mat source;
  cv::cvtColor(rgb, source, cv::COLOR_BGR2BGRA);

  // The data folder of the source tree, with the shipped networks, and the filter's defaults but
  // for the network.
  Host host;
  obs_source_t *picture = host.createPicture(source);
  SettingsRef settings({{"model_select", MODEL_MEDIAPIPE}});
  obs_source_t *filter = host.addFilter(picture, FILTER_ID, settings.data);
  host.show(picture);
  ASSERT_TRUE(waitUntil([&] {
    host.renderFrames(picture, 1);
    sorrelcut_filter *tf = static_cast<sorrelcut_filter *>(obs_obj_get_data(filter));
    std::lock_guard<std::mutex> lock(tf->outputLock);
    return !tf->backgroundMask.empty() && cv::countNonZero(tf->backgroundMask != 255) > 0;
  }));
  const cv::Mat shown = host.renderFrames(picture, 3);

  const cv::Mat person = channel(shown, 3) > 127;
  const cv::Mat truth = astronautOutline();
  const double overlap = cv::countNonZero(person & truth);
  const double either = cv::countNonZero(person | truth);
  EXPECT_GE(overlap / either, 0.9) << "IoU of the kept picture with the traced person";
}

namespace {

struct RealNetwork {
  const char *name;
  const char *file;
};

class RefinedOutline : public testing::TestWithParam<RealNetwork> {};

// The composited mask's person (0) as a 0/255 matrix, once `frames` frames have been computed.
cv::Mat personAfterFrames(Host &host, obs_source_t *picture, obs_source_t *filter, int frames) {
  for (int i = 0; i < frames; ++i)
    host.renderFrames(picture, 1);
  return compositedMask(host, filter) == 0;
}

} // namespace

// The shipped networks on the astronaut picture through the filter, each once with the refined
// upsampling and once with the bilinear one (every other setting at its default, every frame
// computed, so the recurrent network's state settles as in the matting test): at the picture's
// own size the refined person matches the traced outline as well or better. "As well" allows
// two tenths of a percent of IoU, about 0.1 pixels of the outline's length on average, well below
// the precision of the hand-traced outline itself (Robust Video Matting's refined person lies
// 0.1 % below its bilinear one after 8 frames); where the bilinear edge is already within a
// pixel (Selfie's 256 x 256 on this 512 x 512 picture) the refinement moves it onto edges of the
// picture that the tracing did not follow exactly, either way.
TEST_P(RefinedOutline, KeepsOrImprovesTheIoUWithTheTracedOutline) {
  const RealNetwork &network = GetParam();
  const std::string model = std::string(SORRELCUT_SOURCE_DIR) + "/data/" + network.file;
  // Set-up makes every shipped network (Robust Video Matting's file among them): a missing one
  // is a failure, not a case to pass over.
  ASSERT_TRUE(fs::exists(model)) << model << " is not installed: run scripts/setup.sh";
  const std::string photo = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
  const cv::Mat rgb = cv::imread(photo, cv::IMREAD_COLOR);
  ASSERT_FALSE(rgb.empty()) << photo;
  cv::Mat source;
  cv::cvtColor(rgb, source, cv::COLOR_BGR2BGRA);
  const cv::Mat truth = astronautOutline();

  Host host;
  double iou[2] = {0.0, 0.0};
  for (const bool refine : {false, true}) {
    obs_source_t *picture = host.createPicture(source);
    SettingsRef settings({{"model_select", network.file},
                          {"refine_edges", refine},
                          {"enable_image_similarity", false},
                          {"async_inference", false}});
    obs_source_t *filter = host.addFilter(picture, FILTER_ID, settings.data);
    host.show(picture);
    const cv::Mat person = personAfterFrames(host, picture, filter, 8);
    ASSERT_EQ(person.size(), truth.size());
    iou[refine] = cv::countNonZero(person & truth) / double(cv::countNonZero(person | truth));
  }
  RecordProperty("iou_bilinear", std::to_string(iou[0]));
  RecordProperty("iou_refined", std::to_string(iou[1]));
  std::printf("%s: IoU with the traced outline, bilinear %.4f, refined %.4f\n", network.file,
              iou[0], iou[1]);
  EXPECT_GE(iou[1], iou[0] - 0.002);
}

INSTANTIATE_TEST_SUITE_P(ShippedNetworks, RefinedOutline,
                         testing::Values(RealNetwork{"MediaPipe", "models/mediapipe.onnx"},
                                         RealNetwork{"Selfie", "models/selfie_segmentation.onnx"},
                                         RealNetwork{"RobustVideoMatting",
                                                     "models/rvm_mobilenetv3_fp32.onnx"}),
                         [](const auto &info) { return std::string(info.param.name); });
