// What every shipped enhancement network makes of the picture, through the real filter in the
// headless host, on photographs shown by the host's own Image source, with "Keep full-resolution
// detail" on and off: a cut-out person is judged by what is visible and keeps its alpha, the
// detail adds no colour the network's picture does not have, well-lit frames stay as they are
// (or the property page says that the network lifts them), and a grey frame stays grey.
//
// The photographs are scikit-image's coffee (Rachel Michetti) and chelsea (Stefan van der Walt),
// both CC0, which none of the networks was trained on, and, for the person the segmentation
// filter cuts out, its astronaut (NASA, public domain). The well-lit frames add more photographs
// none of the networks was trained on, from Debian's python3-skimage and opencv-doc. The cases on
// these photographs print their figures on lines that begin with "figure:" (make
// enhance-figures collects them).

#include <gtest/gtest.h>

#include <obs-module.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "base/consts.h"
#include "enhancement/enhance-filter.h"
#include "obs_host.h"

using sorrelcut::test::Host;
using sorrelcut::test::HostOptions;

namespace fs = std::filesystem;

namespace {

constexpr const char *FILTER_ID = "sorrelcut_enhance_filter";
const fs::path SOURCE_DATA = fs::path(SORRELCUT_SOURCE_DIR) / "data";
const fs::path PHOTOGRAPHS = "/usr/lib/python3/dist-packages/skimage/data";
const fs::path OPENCV_SAMPLES = "/usr/share/doc/opencv-doc/examples/data";
const fs::path OPENCV_HTML = "/usr/share/doc/opencv-doc/opencv4/html";

struct Enhancer {
  const char *name;
  const char *file;
  const char *labelKey; // of its item in the network list
  // Trained to keep a well-lit frame as it is; the others lift every frame, and the page's help
  // text says so.
  bool keepsWellLit;
};

void PrintTo(const Enhancer &e, std::ostream *os) {
  *os << e.name;
}

const Enhancer ENHANCERS[] = {
    {"TBEFN", MODEL_ENHANCE_TBEFN, "TBEFN", true},
    {"URetinex", MODEL_ENHANCE_URETINEX, "URETINEX", true},
    {"SGLLIE", MODEL_ENHANCE_SGLLIE, "SGLLIE", false},
    {"ZeroDCE", MODEL_ENHANCE_ZERODCE, "ZERODCE", false},
};

// A photograph at 640 x 360 (squeezed, as a camera frame of that size), 8-bit BGRA.
cv::Mat photographAt(const fs::path &file) {
  const cv::Mat bgr = cv::imread(file.string());
  EXPECT_FALSE(bgr.empty()) << file;
  if (bgr.empty())
    return cv::Mat(360, 640, CV_8UC4, cv::Scalar::all(0));
  cv::Mat resized;
  cv::resize(bgr, resized, cv::Size(640, 360), 0, 0, cv::INTER_AREA);
  cv::Mat bgra;
  cv::cvtColor(resized, bgra, cv::COLOR_BGR2BGRA);
  return bgra;
}

// One of python3-skimage's photographs by its name.
cv::Mat photograph(const char *name) {
  return photographAt(PHOTOGRAPHS / (std::string(name) + ".png"));
}

// scale * x^power on the colour channels (x from 0 to 1), rounded to 8 bits; alpha kept.
cv::Mat exposed(const cv::Mat &bgra, double power, double scale) {
  cv::Mat x;
  bgra.convertTo(x, CV_32F, 1.0 / 255.0);
  cv::pow(x, power, x);
  cv::Mat out;
  x.convertTo(out, CV_8U, 255.0 * scale);
  std::vector<cv::Mat> channels;
  cv::split(bgra, channels);
  cv::insertChannel(channels[3], out, 3);
  return out;
}

cv::Mat alphaOf(const cv::Mat &bgra) {
  cv::Mat alpha;
  cv::extractChannel(bgra, alpha, 3);
  return alpha;
}

// Mean over B, G, R of |a - b| at the pixels of `mask`, in levels.
double meanChange(const cv::Mat &a, const cv::Mat &b, const cv::Mat &mask) {
  cv::Mat difference;
  cv::absdiff(a, b, difference);
  const cv::Scalar m = cv::mean(difference, mask);
  return (m[0] + m[1] + m[2]) / 3.0;
}

double meanLevel(const cv::Mat &bgra) {
  const cv::Scalar m = cv::mean(bgra);
  return (m[0] + m[1] + m[2]) / 3.0;
}

// Pixels whose brightest channel is at 250 or more.
cv::Mat clipped(const cv::Mat &bgra) {
  cv::Mat out(bgra.size(), CV_8UC1);
  for (int y = 0; y < bgra.rows; ++y)
    for (int x = 0; x < bgra.cols; ++x) {
      const cv::Vec4b p = bgra.at<cv::Vec4b>(y, x);
      out.at<uint8_t>(y, x) = std::max({p[0], p[1], p[2]}) >= 250 ? 255 : 0;
    }
  return out;
}

std::string caseName(const Enhancer &e, bool detail) {
  return std::string(e.name) + (detail ? " detail" : " stretched");
}

class EnhancedPicture : public testing::TestWithParam<std::tuple<Enhancer, bool>> {
protected:
  void SetUp() override {
    HostOptions options;
    options.dataPath = SOURCE_DATA.string();
    options.loadHostModules = true;
    host_ = std::make_unique<Host>(options);
    const auto *test = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    std::replace(name.begin(), name.end(), '/', '_');
    folder_ = fs::path(SORRELCUT_BINARY_DIR) / "tests" / "enhanced-picture" / name;
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    host_.reset();
    fs::remove_all(folder_);
  }

  const Enhancer &enhancer() const { return std::get<0>(GetParam()); }
  bool detail() const { return std::get<1>(GetParam()); }
  std::string name() const { return caseName(enhancer(), detail()); }
  Host &host() { return *host_; }

  // The picture written to a PNG file and shown by the host's Image source.
  obs_source_t *imageSource(const cv::Mat &bgra) {
    const fs::path file = folder_ / ("picture" + std::to_string(pictures_++) + ".png");
    EXPECT_TRUE(cv::imwrite(file.string(), bgra));
    return host().createImageSource(file.string());
  }

  // Adds the enhancement filter (strength 1, the network in the tick) to `source`.
  enhance_filter *addEnhancement(obs_source_t *source) {
    obs_data_t *settings = obs_data_create();
    obs_data_set_string(settings, "model_select", enhancer().file);
    obs_data_set_bool(settings, "full_resolution_detail", detail());
    obs_data_set_bool(settings, "async_inference", false);
    obs_data_set_double(settings, "blend", 1.0);
    obs_source_t *filter = host().addFilter(source, FILTER_ID, settings, "enhancement");
    obs_data_release(settings);
    return static_cast<enhance_filter *>(obs_obj_get_data(filter));
  }

  static cv::Mat networkPictureOf(enhance_filter *tf) {
    std::lock_guard<std::mutex> lock(tf->outputLock);
    return tf->outputBGRA.clone();
  }

  // What the host shows of `source` (on the output) once it has settled: two frames alike, after
  // the filter `tf` (if given) has made its first picture.
  cv::Mat settled(obs_source_t *source, enhance_filter *tf = nullptr) {
    for (int frame = 0; frame < 300 && tf && networkPictureOf(tf).empty(); ++frame)
      host().renderFrames(source, 1);
    if (tf) {
      EXPECT_FALSE(networkPictureOf(tf).empty()) << "no enhanced picture after 300 frames";
    }
    cv::Mat last = host().renderFrames(source, 1);
    for (int frame = 0; frame < 300; ++frame) {
      cv::Mat next = host().renderFrames(source, 1);
      if (cv::norm(next, last, cv::NORM_INF) == 0.0)
        return next;
      last = next;
    }
    ADD_FAILURE() << "the picture did not settle in 300 frames";
    return last;
  }

  // What the host shows of the Image source with the enhancement filter once the picture has
  // settled, and the network's own picture.
  cv::Mat enhance(const cv::Mat &bgra, cv::Mat *networkPicture = nullptr) {
    obs_source_t *source = imageSource(bgra);
    enhance_filter *tf = addEnhancement(source);
    host().show(source);
    const cv::Mat out = settled(source, tf);
    if (networkPicture)
      *networkPicture = networkPictureOf(tf);
    host().show(nullptr);
    return out;
  }

  // What the host shows of the Image source without any filter.
  cv::Mat shown(const cv::Mat &bgra) {
    obs_source_t *source = imageSource(bgra);
    host().show(source);
    cv::Mat out = host().renderFrames(source, 2);
    host().show(nullptr);
    return out;
  }

private:
  std::unique_ptr<Host> host_;
  fs::path folder_;
  int pictures_ = 0;
};

std::string paramName(const testing::TestParamInfo<std::tuple<Enhancer, bool>> &info) {
  return std::string(std::get<0>(info.param).name) +
         (std::get<1>(info.param) ? "Detail" : "Stretched");
}

} // namespace

// A cut-out (as the segmentation filter leaves it: an ellipse of the photograph, its edge soft
// over four pixels, the rest transparent) is treated as the visible picture alone. Where the
// network took the transparent part for black, it judged the frame dark and lifted what is
// visible far more than in the whole photograph. The output's alpha is the source's exactly.
TEST_P(EnhancedPicture, CutOutIsJudgedByWhatIsVisibleAndKeepsItsAlpha) {
  for (const char *photo : {"chelsea", "coffee"}) {
    SCOPED_TRACE(photo);
    const cv::Mat whole = photograph(photo);
    cv::Mat inside(whole.size(), CV_8UC1, cv::Scalar(0));
    cv::ellipse(inside, cv::Point(320, 180), cv::Size(150, 150), 0, 0, 360, cv::Scalar(255), -1);
    cv::Mat distance;
    cv::distanceTransform(inside, distance, cv::DIST_L2, cv::DIST_MASK_PRECISE);
    cv::Mat alpha;
    distance.convertTo(alpha, CV_8U, 255.0 / 4.0); // 0 outside, 255 from four pixels in
    cv::Mat cut = whole.clone();
    cut.setTo(cv::Scalar::all(0), alpha == 0);
    cv::insertChannel(alpha, cut, 3);

    const cv::Mat wholeOut = enhance(whole);
    const cv::Mat cutOut = enhance(cut);
    EXPECT_EQ(cv::norm(alphaOf(cutOut), alphaOf(shown(cut)), cv::NORM_INF), 0.0)
        << "the output's alpha is the source's";
    const cv::Mat visible = alpha == 255;
    const double changeWhole = meanChange(wholeOut, whole, visible);
    const double changeCut = meanChange(cutOut, whole, visible);
    const double difference = meanChange(cutOut, wholeOut, visible);
    std::printf("figure: cut-out %s %s: change of the visible pixels %.1f levels (whole "
                "photograph %.1f), cut-out vs whole %.1f\n",
                name().c_str(), photo, changeCut, changeWhole, difference);
    EXPECT_LE(changeCut, changeWhole + 3.0);
    EXPECT_LE(difference, 5.0);
  }
}

// The natural order on one source: the segmentation filter cuts the person out (the shipped
// MediaPipe network on the astronaut photograph of python3-skimage, public domain), then the
// enhancement filter brightens what is left. The person's pixels change about as much as they do
// in the whole photograph, and the output's alpha is the segmentation filter's exactly.
TEST_P(EnhancedPicture, AfterTheSegmentationFilterOnlyThePersonIsJudged) {
  const cv::Mat photo = photograph("astronaut");
  const cv::Mat wholeOut = enhance(photo);

  obs_source_t *source = imageSource(photo);
  obs_data_t *segmentation = obs_data_create();
  obs_data_set_bool(segmentation, "async_inference", false);
  host().addFilter(source, "sorrelcut_segmentation_filter", segmentation, "segmentation");
  obs_data_release(segmentation);
  enhance_filter *tf = addEnhancement(source);
  host().show(source);
  const cv::Mat out = settled(source, tf);
  // The same chain with the enhancement switched off: what the segmentation filter hands on.
  host().onGraphicsThread([tf] { obs_source_set_enabled(tf->source, false); });
  const cv::Mat cut = settled(source);
  host().show(nullptr);

  const cv::Mat visible = alphaOf(cut) == 255;
  const double share = cv::countNonZero(visible) / static_cast<double>(visible.total());
  ASSERT_GT(share, 0.1) << "the person is cut out";
  ASSERT_LT(share, 0.9) << "the background is transparent";
  EXPECT_EQ(cv::norm(alphaOf(out), alphaOf(cut), cv::NORM_INF), 0.0)
      << "the output's alpha is the segmentation filter's";
  const double changeCut = meanChange(out, photo, visible);
  const double changeWhole = meanChange(wholeOut, photo, visible);
  std::printf("%s: after the segmentation filter the person's pixels (%.0f %% of the picture) "
              "change by %.1f levels (whole photograph %.1f)\n",
              name().c_str(), 100.0 * share, changeCut, changeWhole);
  EXPECT_LE(changeCut, changeWhole + 3.0);
}

// Dark frames with sensor-like noise at 1280 x 720, four times the network's size: every output
// pixel has the saturation and hue of the network's picture stretched over the frame (within the
// rounding of 8-bit levels), also where one channel of a dark pixel is near 0.
TEST_P(EnhancedPicture, AddsNoColourTheNetworksPictureDoesNotHave) {
  struct Darkening {
    const char *photo;
    double power, scale;
  };
  cv::RNG rng(2027);
  for (const Darkening &d : {Darkening{"coffee", 1.0, 0.12}, Darkening{"coffee", 2.0, 0.6},
                             Darkening{"chelsea", 1.0, 0.25}, Darkening{"chelsea", 1.0, 0.12}}) {
    const std::string label = std::string(d.photo) + " " + std::to_string(d.scale).substr(0, 4) +
                              " x^" + std::to_string(static_cast<int>(d.power));
    SCOPED_TRACE(label);
    cv::Mat large;
    cv::resize(photograph(d.photo), large, cv::Size(1280, 720), 0, 0, cv::INTER_CUBIC);
    cv::Mat dark = exposed(large, d.power, d.scale);
    // Noise of two levels (standard deviation) per channel, then 8 bits again.
    cv::Mat noise(dark.size(), CV_32FC4);
    rng.fill(noise, cv::RNG::NORMAL, cv::Scalar::all(0.0), cv::Scalar(2.0, 2.0, 2.0, 0.0));
    cv::Mat noisy;
    dark.convertTo(noisy, CV_32F);
    noisy += noise;
    noisy.convertTo(dark, CV_8U);

    cv::Mat network;
    const cv::Mat out = enhance(dark, &network);
    ASSERT_FALSE(network.empty());
    cv::Mat stretched;
    cv::resize(network, stretched, out.size(), 0, 0, cv::INTER_LINEAR);

    // Saturation (max - min) / max of both, where the pixel has a value of 32 levels or more in
    // both (below, one level of rounding moves the saturation by several hundredths), and hue.
    double worstSaturation = 0.0;
    double worstHue = 0.0;
    int compared = 0;
    for (int y = 0; y < out.rows; ++y)
      for (int x = 0; x < out.cols; ++x) {
        const cv::Vec4b o = out.at<cv::Vec4b>(y, x);
        const cv::Vec4b s = stretched.at<cv::Vec4b>(y, x);
        const int oMax = std::max({o[0], o[1], o[2]});
        const int sMax = std::max({s[0], s[1], s[2]});
        if (oMax < 32 || sMax < 32)
          continue;
        ++compared;
        const double oSat = (oMax - std::min({o[0], o[1], o[2]})) / static_cast<double>(oMax);
        const double sSat = (sMax - std::min({s[0], s[1], s[2]})) / static_cast<double>(sMax);
        worstSaturation = std::max(worstSaturation, std::abs(oSat - sSat));
        // The hue where the colour spans 24 levels or more (one level: at most 2.4 degrees).
        if (oMax - std::min({o[0], o[1], o[2]}) < 24 || sMax - std::min({s[0], s[1], s[2]}) < 24)
          continue;
        auto hue = [](const cv::Vec4b &p) {
          return std::atan2(std::sqrt(3.0) * (p[1] - p[0]), 2.0 * p[2] - p[1] - p[0]) * 180.0 /
                 CV_PI;
        };
        double dh = std::abs(hue(o) - hue(s));
        dh = std::min(dh, 360.0 - dh);
        worstHue = std::max(worstHue, dh);
      }
    std::printf("figure: speckles %s %s: %d pixels compared, largest saturation change %.3f, "
                "largest hue change %.1f degrees\n",
                name().c_str(), label.c_str(), compared, worstSaturation, worstHue);
    EXPECT_GT(compared, 10000);
    EXPECT_LE(worstSaturation, 0.08);
    EXPECT_LE(worstHue, 8.0);
  }
}

// Well-lit frames (mean level above 0.4 of full scale): a network trained to keep them keeps
// their mean within 5 % and clips at most 2 % of the pixels that were not clipped; a network that
// lifts every frame does lift them, and the page's help text on the network list says so. Beside
// coffee and chelsea brightened, photographs of every kind at their own exposure, mean levels
// 0.42 to 0.55: grey ones (an office, a man with a camera, a calibration board held up), a
// portrait, a building, a garage. A network that judges a frame by what it sees of it in small
// windows lifts the dark parts of such frames as if the whole frame were dark.
TEST_P(EnhancedPicture, KeepsWellLitFramesOrThePageSaysItLiftsThem) {
  struct Exposure {
    const char *label;
    fs::path file;
    double power, scale;
  };
  const fs::path chelsea = PHOTOGRAPHS / "chelsea.png";
  const fs::path coffee = PHOTOGRAPHS / "coffee.png";
  const Exposure exposures[] = {
      {"chelsea", chelsea, 1.0, 1.0},
      {"chelsea", chelsea, 0.8, 1.0},
      {"coffee", coffee, 0.8, 1.0},
      {"coffee", coffee, 1.0, 1.2},
      {"office (grey)", OPENCV_SAMPLES / "basketball1.png", 1.0, 1.0},
      {"cameraman (grey)", PHOTOGRAPHS / "camera.png", 1.0, 1.0},
      {"board held up (grey)", OPENCV_SAMPLES / "left01.jpg", 1.0, 1.0},
      {"portrait", OPENCV_HTML / "227943776_1.jpg", 1.0, 1.0},
      {"building", OPENCV_SAMPLES / "building.jpg", 1.0, 1.0},
      {"garage", PHOTOGRAPHS / "motorcycle_left.png", 1.0, 1.0},
  };
  double largestRise = 0.0;
  for (const Exposure &e : exposures) {
    const std::string label = std::string(e.label) + " " + std::to_string(e.scale).substr(0, 3) +
                              " x^" + std::to_string(e.power).substr(0, 3);
    SCOPED_TRACE(label);
    const cv::Mat frame = exposed(photographAt(e.file), e.power, e.scale);
    ASSERT_GT(meanLevel(frame), 0.4 * 255.0);
    const cv::Mat out = enhance(frame);
    const double change = meanLevel(out) / meanLevel(frame) - 1.0;
    const double newlyClipped =
        cv::countNonZero(clipped(out) & ~clipped(frame)) / static_cast<double>(frame.total());
    largestRise = std::max(largestRise, change);
    std::printf("figure: well-lit %s %s: mean level %.1f -> %.1f (%+.1f %%), newly clipped "
                "%.2f %%\n",
                name().c_str(), label.c_str(), meanLevel(frame), meanLevel(out), 100.0 * change,
                100.0 * newlyClipped);
    if (enhancer().keepsWellLit) {
      EXPECT_LE(std::abs(change), 0.05);
      EXPECT_LE(newlyClipped, 0.02);
    }
  }
  if (!enhancer().keepsWellLit) {
    // The warning is true, and the page gives it.
    EXPECT_GT(largestRise, 0.05);
    obs_properties_t *props = obs_get_source_properties(FILTER_ID);
    const char *help = obs_property_long_description(obs_properties_get(props, "model_select"));
    ASSERT_NE(help, nullptr);
    const char *label = nullptr;
    ASSERT_TRUE(obs_module_get_locale_string(host().module(), enhancer().labelKey, &label));
    EXPECT_NE(std::string(help).find(label), std::string::npos) << help;
    obs_properties_destroy(props);
  }
}

// Grey photographs at three exposures come out grey: the channel means differ by at most 2
// levels, single pixels by at most 5.
TEST_P(EnhancedPicture, KeepsAGreyFrameGrey) {
  for (const char *photo : {"coffee", "chelsea"})
    for (const double scale : {0.25, 0.5, 1.0}) {
      const std::string label = std::string(photo) + " x " + std::to_string(scale).substr(0, 4);
      SCOPED_TRACE(label);
      cv::Mat grey;
      cv::cvtColor(photograph(photo), grey, cv::COLOR_BGRA2GRAY);
      cv::Mat frame;
      cv::cvtColor(grey, frame, cv::COLOR_GRAY2BGRA);
      frame = exposed(frame, 1.0, scale);
      const cv::Mat out = enhance(frame);
      std::vector<cv::Mat> c;
      cv::split(out, c);
      cv::Mat b, g, r;
      c[0].convertTo(b, CV_32F);
      c[1].convertTo(g, CV_32F);
      c[2].convertTo(r, CV_32F);
      const double meanBR = cv::mean(b - r)[0];
      const double meanGR = cv::mean(g - r)[0];
      const double pixelBR = cv::norm(b - r, cv::NORM_INF);
      const double pixelGR = cv::norm(g - r, cv::NORM_INF);
      std::printf("figure: grey %s %s: mean B - R %+.2f, G - R %+.2f levels; largest per "
                  "pixel %.0f, %.0f\n",
                  name().c_str(), label.c_str(), meanBR, meanGR, pixelBR, pixelGR);
      EXPECT_LE(std::abs(meanBR), 2.0);
      EXPECT_LE(std::abs(meanGR), 2.0);
      EXPECT_LE(pixelBR, 5.0);
      EXPECT_LE(pixelGR, 5.0);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryShippedEnhancer, EnhancedPicture,
                         testing::Combine(testing::ValuesIn(ENHANCERS), testing::Bool()),
                         paramName);
