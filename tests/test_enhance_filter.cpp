// The enhancement filter in a real headless host with real inference sessions: settings and
// the network each one selects, the blend of the enhanced picture over the source, when the
// session is rebuilt, failures that pass the picture through, and an update racing the
// graphics thread.

#include <gtest/gtest.h>

#include <obs-module.h>
#include <graphics/graphics.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "base/consts.h"
#include "enhancement/enhance-filter.h"
#include "enhancement/enhance-gain.h"
#include "enhancement/enhance-input.h"
#include "inference/models/ModelTBEFN.h"
#include "inference/models/ModelURetinex.h"
#include "inference/models/ModelZeroDCE.h"
#include "obs_host.h"

using sorrelcut::test::Host;
using sorrelcut::test::HostOptions;
using sorrelcut::test::log;

extern "C" void obs_module_set_pointer(obs_module_t *module);

namespace fs = std::filesystem;

namespace {

constexpr const char *FILTER_ID = "sorrelcut_enhance_filter";
constexpr const char *SEGMENTATION_FILTER_ID = "sorrelcut_segmentation_filter";

// The tiny networks of tools/make_test_networks.py, generated into the build tree.
const fs::path TEST_NETWORKS = SORRELCUT_ENHANCE_TEST_NETWORKS;
const fs::path SOURCE_DATA = fs::path(SORRELCUT_SOURCE_DIR) / "data";

// A data folder of the plug-in in the build tree: the locale (and effects) of the source tree
// and test networks installed under the names the filter looks for.
class DataFolder {
public:
  DataFolder(const std::map<std::string, std::string> &networks, bool withEffects = true) {
    const auto *test = testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::path(SORRELCUT_BINARY_DIR) / "tests" / "enhance-data" /
            sanitize(std::string(test->test_suite_name()) + "." + test->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "models");
    fs::copy(SOURCE_DATA / "locale", root_ / "locale", fs::copy_options::recursive);
    if (withEffects)
      fs::copy(SOURCE_DATA / "effects", root_ / "effects", fs::copy_options::recursive);
    for (const auto &[installed, testFile] : networks)
      fs::copy_file(TEST_NETWORKS / testFile, root_ / installed);
  }
  ~DataFolder() { fs::remove_all(root_); }
  DataFolder(const DataFolder &) = delete;
  DataFolder &operator=(const DataFolder &) = delete;

  void write(const std::string &relativePath, const std::string &text) const {
    std::FILE *file = std::fopen((root_ / relativePath).c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(text.c_str(), file);
    std::fclose(file);
  }

  HostOptions options() const {
    HostOptions options;
    options.dataPath = root_.string();
    return options;
  }

private:
  static std::string sanitize(std::string name) {
    for (char &c : name)
      if (c == '/')
        c = '_';
    return name;
  }
  fs::path root_;
};

// Every enhancement network of the test set under its own file name.
const std::map<std::string, std::string> ALL_TEST_NETWORKS = {
    {MODEL_ENHANCE_TBEFN, "tbefn_fp32.onnx"},
    {MODEL_ENHANCE_URETINEX, "uretinex_net_180x320.onnx"},
    {MODEL_ENHANCE_SGLLIE, "semantic_guided_llie_180x324.onnx"},
    {MODEL_ENHANCE_ZERODCE, "zero_dce_180x320.onnx"},
};

// Settings with the network in the tick: most cases here pin what one tick does to the next
// frame. The worker's cases (test_inference_worker.cpp) and the default instance below have it
// beside the video.
struct Settings {
  obs_data_t *data = obs_data_create();
  Settings() { obs_data_set_bool(data, "async_inference", false); }
  ~Settings() { obs_data_release(data); }
  Settings &set(const char *key, bool value) {
    obs_data_set_bool(data, key, value);
    return *this;
  }
  Settings &set(const char *key, const char *value) {
    obs_data_set_string(data, key, value);
    return *this;
  }
  Settings &set(const char *key, int value) {
    obs_data_set_int(data, key, value);
    return *this;
  }
  Settings &set(const char *key, double value) {
    obs_data_set_double(data, key, value);
    return *this;
  }
};

enhance_filter *recordOf(obs_source_t *filter) {
  return static_cast<enhance_filter *>(obs_obj_get_data(filter));
}

cv::Mat uniformPicture(int width, int height, const cv::Scalar &bgra) {
  return cv::Mat(height, width, CV_8UC4, bgra);
}

double maxDifference(const cv::Mat &a, const cv::Mat &b) {
  return cv::norm(a, b, cv::NORM_INF);
}

cv::Mat enhancedPicture(enhance_filter *tf) {
  std::lock_guard<std::mutex> lock(tf->outputLock);
  return tf->outputBGRA.clone();
}

// Renders frames until the tick has stored an enhanced picture, then two more, so that the
// last frame returned is drawn with it.
cv::Mat renderUntilEnhanced(Host &host, obs_source_t *picture, enhance_filter *tf) {
  for (int frame = 0; frame < 300 && enhancedPicture(tf).empty(); ++frame)
    host.renderFrames(picture, 1);
  EXPECT_FALSE(enhancedPicture(tf).empty()) << "no enhanced picture after 300 frames";
  return host.renderFrames(picture, 2);
}

// Applies `settings` through the host and lets it run the update (the host defers a video
// source's update to its next tick). Handed over on the graphics thread: the host's own hand-over
// from another thread synchronises through atomics that ThreadSanitizer cannot see in libobs.
void updateFilter(Host &host, obs_source_t *picture, obs_source_t *filter,
                  const Settings &settings) {
  host.onGraphicsThread([&] { obs_source_update(filter, settings.data); });
  host.renderFrames(picture, 2);
}

int sessionsCreatedFor(const std::string &modelFile) {
  return log().countStartingWith("Model " + modelFile + " input 0: ");
}

int errorLines() {
  int n = 0;
  for (const auto &line : log().lines())
    n += line.level == LOG_ERROR;
  return n;
}

std::string dynamicTypeOf(const Model *model) {
  return model ? typeid(*model).name() : "(none)";
}

// Each case looks at its own log lines only, also when several run in one process.
class ClearLogAtTestStart : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo &) override { log().clear(); }
};
const bool logClearedPerTest = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new ClearLogAtTestStart);
  return true;
}();

// Source colour used with the test networks: every pixel B 40, G 120, R 200.
const cv::Scalar SOURCE_BGRA(40, 120, 200, 255);

// A photograph that none of the shipped networks was trained on (scikit-image's coffee
// picture, 600 x 400).
const std::string COFFEE = "/usr/lib/python3/dist-packages/skimage/data/coffee.png";

cv::Mat photographBGRA(const std::string &path) {
  const cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
  cv::Mat bgra;
  if (!bgr.empty())
    cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
  return bgra;
}

// The picture with its colour channels scaled by `scale` (an under-exposed frame), alpha kept.
cv::Mat darkened(const cv::Mat &bgra, double scale) {
  cv::Mat dark;
  bgra.convertTo(dark, CV_8U, scale);
  cv::Mat alpha(bgra.size(), CV_8UC1, cv::Scalar(255));
  cv::insertChannel(alpha, dark, 3);
  return dark;
}

// Mean of B, G and R over the picture, 0..255.
double meanBrightness(const cv::Mat &bgra) {
  const cv::Scalar m = cv::mean(bgra);
  return (m[0] + m[1] + m[2]) / 3.0;
}

// How far the picture's overall tint is from the reference's: the largest change of one
// channel's share of the mean colour, max over B, G, R of |m_c / mean(m) - r_c / mean(r)|.
double colourCast(const cv::Mat &bgra, const cv::Mat &referenceBGRA) {
  const cv::Scalar m = cv::mean(bgra);
  const cv::Scalar r = cv::mean(referenceBGRA);
  const double mMean = (m[0] + m[1] + m[2]) / 3.0;
  const double rMean = (r[0] + r[1] + r[2]) / 3.0;
  double cast = 0.0;
  for (int c = 0; c < 3; ++c)
    cast = std::max(cast, std::abs(m[c] / mMean - r[c] / rMean));
  return cast;
}

} // namespace

TEST(EnhanceFilter, NewInstanceSelectsTbefnOnCpuAndBrightensOutOfTheBox) {
  Host host; // the source tree's data, with the shipped networks
  const cv::Mat original = photographBGRA(COFFEE);
  ASSERT_FALSE(original.empty()) << COFFEE;
  const cv::Mat source = darkened(original, 0.25);
  obs_source_t *picture = host.createPicture(source);
  obs_source_t *filter = host.addFilter(picture, FILTER_ID);
  host.show(picture);

  obs_data_t *settings = obs_source_get_settings(filter);
  EXPECT_STREQ(obs_data_get_string(settings, "model_select"), "models/tbefn_fp32.onnx");
  EXPECT_STREQ(obs_data_get_string(settings, "useGPU"), "cpu");
  EXPECT_EQ(obs_data_get_int(settings, "numThreads"), 1);
  EXPECT_DOUBLE_EQ(obs_data_get_double(settings, "blend"), 1.0);
  EXPECT_TRUE(obs_data_get_bool(settings, "async_inference"));
  EXPECT_TRUE(obs_data_get_bool(settings, "full_resolution_detail"));
  obs_data_release(settings);

  enhance_filter *tf = recordOf(filter);
  ASSERT_NE(tf, nullptr);
  EXPECT_TRUE(tf->settings.asyncInference);
  // The first enhanced picture: the worker has built the session (the only writer of the
  // network's fields below) and run it.
  const cv::Mat out = renderUntilEnhanced(host, picture, tf);
  EXPECT_EQ(tf->settings.network.model, MODEL_ENHANCE_TBEFN);
  EXPECT_EQ(tf->settings.network.device, USEGPU_CPU);
  EXPECT_EQ(tf->settings.network.threads, 1u);
  EXPECT_EQ(tf->network.built, tf->network.requested());
  EXPECT_FLOAT_EQ(tf->settings.blendFactor, 1.0f);
  EXPECT_TRUE(tf->settings.fullResolutionDetail);
  EXPECT_FALSE(tf->inactive);
  EXPECT_EQ(dynamicTypeOf(tf->model.get()), typeid(ModelTBEFN).name());
  EXPECT_EQ(sessionsCreatedFor(MODEL_ENHANCE_TBEFN), 1);

  // The shipped TBEFN network brightens the dark frame.
  EXPECT_GT(meanBrightness(out), meanBrightness(source) + 50.0);
  EXPECT_EQ(errorLines(), 0);

  // The property page has no "not installed" line.
  obs_properties_t *props = obs_source_properties(filter);
  EXPECT_FALSE(obs_property_visible(obs_properties_get(props, "model_missing")));
  obs_properties_destroy(props);
}

TEST(EnhanceFilter, ChosenNetworkThatIsNotInstalledPassesThroughAndThePageSaysSo) {
  std::map<std::string, std::string> networks = ALL_TEST_NETWORKS;
  networks.erase(MODEL_ENHANCE_SGLLIE);
  DataFolder data(networks);
  Host host(data.options());
  const cv::Mat source = uniformPicture(64, 48, SOURCE_BGRA);
  obs_source_t *picture = host.createPicture(source);
  obs_source_t *filter =
      host.addFilter(picture, FILTER_ID, Settings().set("model_select", MODEL_ENHANCE_SGLLIE).data);
  host.show(picture);

  enhance_filter *tf = recordOf(filter);
  ASSERT_NE(tf, nullptr);
  EXPECT_EQ(tf->settings.network.model, MODEL_ENHANCE_SGLLIE);
  EXPECT_EQ(tf->model, nullptr) << "an adapter without a session must not stay";

  const cv::Mat out = host.renderFrames(picture, 30);
  EXPECT_EQ(maxDifference(out, source), 0.0);
  EXPECT_TRUE(enhancedPicture(tf).empty());
  // Reported once at the update, not on every frame.
  EXPECT_EQ(
      log().count(
          "Unable to get model filename models/semantic_guided_llie_180x324.onnx from plugin."),
      1);
  EXPECT_EQ(errorLines(), 1);

  // The property page says so under the model list.
  obs_properties_t *props = obs_source_properties(filter);
  obs_property_t *missing = obs_properties_get(props, "model_missing");
  ASSERT_NE(missing, nullptr);
  EXPECT_TRUE(obs_property_visible(missing));
  EXPECT_EQ(obs_property_get_type(missing), OBS_PROPERTY_TEXT);
  EXPECT_EQ(obs_property_text_type(missing), OBS_TEXT_INFO);
  const std::string text = obs_property_description(missing);
  EXPECT_NE(text.find("semantic_guided_llie_180x324.onnx"), std::string::npos) << text;
  // The folder named is the user's own (the data folder may be the system's); the enhancement
  // filter opens a file put there once its network is chosen again.
  EXPECT_EQ(text, "The network file semantic_guided_llie_180x324.onnx is not installed. Put it "
                  "into your folder " +
                      (host.moduleConfigDir() / "models").string() +
                      ", then choose another network and this one again.");
  // The list offers it after the installed networks, marked, and keeps it as the choice.
  obs_property_t *list = obs_properties_get(props, "model_select");
  ASSERT_EQ(obs_property_list_item_count(list), 4u);
  EXPECT_STREQ(obs_property_list_item_string(list, 3), MODEL_ENHANCE_SGLLIE);
  EXPECT_STREQ(obs_property_list_item_name(list, 3), "Semantic-Guided LLIE (not installed)");
  EXPECT_STREQ(obs_property_list_item_string(list, 2), MODEL_ENHANCE_ZERODCE);
  obs_properties_destroy(props);
}

TEST(EnhanceFilter, PropertyPageOffersTheSettingsInOrderWithTheBannerLast) {
  DataFolder data(ALL_TEST_NETWORKS);
  Host host(data.options());
  obs_source_t *picture = host.createPicture(uniformPicture(32, 24, SOURCE_BGRA));
  obs_source_t *filter = host.addFilter(picture, FILTER_ID, Settings().data);

  obs_properties_t *props = obs_source_properties(filter);
  std::vector<std::string> names;
  for (obs_property_t *p = obs_properties_first(props); p; obs_property_next(&p))
    names.push_back(obs_property_name(p));
  EXPECT_EQ(names, (std::vector<std::string>{"blend", "full_resolution_detail", "numThreads",
                                             "model_select", "model_missing", "useGPU",
                                             "async_inference", "info"}));
  // The default network is installed here: no "not installed" line.
  EXPECT_FALSE(obs_property_visible(obs_properties_get(props, "model_missing")));

  obs_property_t *blend = obs_properties_get(props, "blend");
  EXPECT_DOUBLE_EQ(obs_property_float_min(blend), 0.0);
  EXPECT_DOUBLE_EQ(obs_property_float_max(blend), 1.0);
  EXPECT_DOUBLE_EQ(obs_property_float_step(blend), 0.05);
  obs_property_t *threads = obs_properties_get(props, "numThreads");
  EXPECT_EQ(obs_property_int_min(threads), 0);
  EXPECT_EQ(obs_property_int_max(threads), 8);
  EXPECT_EQ(obs_property_int_step(threads), 1);

  struct Item {
    std::string label, value;
    bool operator==(const Item &o) const { return label == o.label && value == o.value; }
  };
  auto items = [&](const char *name) {
    std::vector<Item> result;
    obs_property_t *list = obs_properties_get(props, name);
    for (size_t i = 0; i < obs_property_list_item_count(list); ++i)
      result.push_back(
          {obs_property_list_item_name(list, i), obs_property_list_item_string(list, i)});
    return result;
  };
  const auto models = items("model_select");
  ASSERT_EQ(models.size(), 4u);
  EXPECT_EQ(models[0].value, MODEL_ENHANCE_TBEFN);
  EXPECT_EQ(models[1].value, MODEL_ENHANCE_URETINEX);
  EXPECT_EQ(models[2].value, MODEL_ENHANCE_SGLLIE);
  EXPECT_EQ(models[3].value, MODEL_ENHANCE_ZERODCE);
  const auto devices = items("useGPU");
  // The runtime here is CPU-only: TensorRT is not offered.
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].value, USEGPU_CPU);
  // Every text of the page comes from the locale, and is what the page shows.
  auto localeText = [&](const char *key) {
    const char *text = nullptr;
    EXPECT_TRUE(obs_module_get_locale_string(host.module(), key, &text)) << "no text for " << key;
    return std::string(text ? text : key);
  };
  const std::pair<const char *, std::string> labels[] = {
      {"EffectStrengh", obs_property_description(blend)},
      {"FullResolutionDetail",
       obs_property_description(obs_properties_get(props, "full_resolution_detail"))},
      {"NumThreads", obs_property_description(threads)},
      {"EnhancementModel", obs_property_description(obs_properties_get(props, "model_select"))},
      {"EnhancementModelHelp",
       obs_property_long_description(obs_properties_get(props, "model_select"))},
      {"InferenceDevice", obs_property_description(obs_properties_get(props, "useGPU"))},
      {"TBEFN", models[0].label},
      {"URETINEX", models[1].label},
      {"SGLLIE", models[2].label},
      {"ZERODCE", models[3].label},
      {"CPU", devices[0].label},
      {"EnhancePortrait", obs_source_get_display_name(FILTER_ID)},
  };
  for (const auto &[key, shown] : labels)
    EXPECT_EQ(shown, localeText(key)) << key;
  localeText("ModelFileMissing");

  // The "not installed" line follows the choice in the model list.
  obs_property_t *missing = obs_properties_get(props, "model_missing");
  obs_property_t *modelList = obs_properties_get(props, "model_select");
  struct Choice {
    const char *file;
    bool missing;
  };
  for (const Choice &choice :
       {Choice{"models/not_installed.onnx", true}, Choice{MODEL_ENHANCE_ZERODCE, false}}) {
    SCOPED_TRACE(choice.file);
    Settings chosen;
    chosen.set("model_select", choice.file);
    EXPECT_TRUE(obs_property_modified(modelList, chosen.data));
    EXPECT_EQ(obs_property_visible(missing), choice.missing);
    if (choice.missing) {
      EXPECT_NE(std::string(obs_property_description(missing)).find("not_installed.onnx"),
                std::string::npos);
    }
  }

  obs_property_t *info = obs_properties_get(props, "info");
  EXPECT_EQ(obs_property_text_type(info), OBS_TEXT_INFO);
  EXPECT_NE(std::string(obs_property_description(info)).find("Sorrelcut</a> (0.1.0) by "),
            std::string::npos);
  obs_properties_destroy(props);
}

// Each network of the list gets its own adapter (files outside the list are refused:
// test_hostile_settings). The picture at strength 1 is what the network makes of the source.
struct NetworkCase {
  const char *modelFile;
  std::string adapter;
  cv::Scalar enhancedBGRA; // of the source colour SOURCE_BGRA
};

void PrintTo(const NetworkCase &c, std::ostream *os) {
  *os << c.modelFile;
}

// "models/zero_dce_180x320.onnx" -> "zero_dce_180x320"
std::string networkName(const testing::TestParamInfo<NetworkCase> &info) {
  std::string name = fs::path(info.param.modelFile).stem().string();
  for (char &ch : name)
    if (!isalnum(static_cast<unsigned char>(ch)))
      ch = '_';
  return name;
}

class EnhanceNetworks : public testing::TestWithParam<NetworkCase> {};

TEST_P(EnhanceNetworks, GetTheirAdapterAndDrawTheirPicture) {
  const NetworkCase &c = GetParam();
  DataFolder data(ALL_TEST_NETWORKS);
  Host host(data.options());
  const cv::Mat source = uniformPicture(96, 54, SOURCE_BGRA);
  obs_source_t *picture = host.createPicture(source);
  obs_source_t *filter =
      host.addFilter(picture, FILTER_ID, Settings().set("model_select", c.modelFile).data);
  host.show(picture);

  enhance_filter *tf = recordOf(filter);
  EXPECT_EQ(dynamicTypeOf(tf->model.get()), c.adapter);
  EXPECT_EQ(tf->settings.network.model, c.modelFile);
  EXPECT_EQ(sessionsCreatedFor(c.modelFile), 1);

  const cv::Mat out = renderUntilEnhanced(host, picture, tf);
  EXPECT_LE(maxDifference(out, uniformPicture(96, 54, c.enhancedBGRA)), 1.0)
      << "centre pixel " << out.at<cv::Vec4b>(27, 48);
  EXPECT_EQ(errorLines(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    EnhanceFilter, EnhanceNetworks,
    testing::Values(
        // TBEFN test network: (R, G, B) = (G, B, R) of the source
        NetworkCase{MODEL_ENHANCE_TBEFN, typeid(ModelTBEFN).name(), {200, 40, 120, 255}},
        // Zero-DCE: (B, G, R)
        NetworkCase{MODEL_ENHANCE_ZERODCE, typeid(ModelZeroDCE).name(), {200, 120, 40, 255}},
        // URetinex: (B, R, G)
        NetworkCase{MODEL_ENHANCE_URETINEX, typeid(ModelURetinex).name(), {120, 200, 40, 255}},
        // SGLLIE: 255 minus each channel
        NetworkCase{MODEL_ENHANCE_SGLLIE, typeid(ModelBCHW).name(), {215, 135, 55, 255}}),
    networkName);

// The blend over the source: strength 0 is the source itself, 1 the enhanced picture, and
// between the two a linear mix of the stored values.
TEST(EnhanceFilter, BlendMixesSourceAndEnhancedPictureByTheStrength) {
  DataFolder data(ALL_TEST_NETWORKS);
  Host host(data.options());
  const cv::Mat source = uniformPicture(64, 36, SOURCE_BGRA);
  obs_source_t *picture = host.createPicture(source);
  obs_source_t *filter = host.addFilter(picture, FILTER_ID,
                                        Settings().set("model_select", MODEL_ENHANCE_ZERODCE).data);
  host.show(picture);
  enhance_filter *tf = recordOf(filter);
  renderUntilEnhanced(host, picture, tf);

  const cv::Mat enhanced = uniformPicture(64, 36, cv::Scalar(200, 120, 40, 255)); // (B, G, R)
  for (const double blend : {1.0, 0.0, 0.5, 0.25, 0.9, 0.0}) {
    SCOPED_TRACE("blend " + std::to_string(blend));
    updateFilter(host, picture, filter, Settings().set("blend", blend));
    const cv::Mat out = host.renderFrames(picture, 2);
    cv::Mat expected;
    cv::addWeighted(enhanced, blend, source, 1.0 - blend, 0.0, expected);
    // Strength 0 shows the source exactly.
    EXPECT_LE(maxDifference(out, expected), blend == 0.0 ? 0.0 : 1.0)
        << "pixel " << out.at<cv::Vec4b>(18, 32);
  }
}

// The shipped Zero-DCE network over a dark picture, blended at several strengths.
TEST(EnhanceFilter, ShippedZeroDceBrightensADarkPictureByTheBlendStrength) {
  const fs::path shipped = SOURCE_DATA / MODEL_ENHANCE_ZERODCE;
  ASSERT_TRUE(fs::exists(shipped)) << shipped << " is not in the source tree";

  HostOptions options;
  options.dataPath = SOURCE_DATA.string();
  Host host(options);
  // A dark picture with some structure: ramps of different slopes per channel, values 8 to 70.
  cv::Mat dark(180, 320, CV_8UC4);
  for (int y = 0; y < dark.rows; ++y)
    for (int x = 0; x < dark.cols; ++x)
      dark.at<cv::Vec4b>(y, x) = cv::Vec4b(static_cast<uint8_t>(8 + x * 40 / 320),
                                           static_cast<uint8_t>(10 + (x + y) * 60 / 500),
                                           static_cast<uint8_t>(12 + y * 58 / 180), 255);
  obs_source_t *picture = host.createPicture(dark);
  obs_source_t *filter = host.addFilter(picture, FILTER_ID,
                                        Settings().set("model_select", MODEL_ENHANCE_ZERODCE).data);
  host.show(picture);
  enhance_filter *tf = recordOf(filter);
  ASSERT_NE(tf->model, nullptr);

  renderUntilEnhanced(host, picture, tf);
  const cv::Mat enhanced = enhancedPicture(tf);
  ASSERT_EQ(enhanced.size(), cv::Size(320, 180)) << "the enhanced picture keeps the network size";
  ASSERT_EQ(enhanced.type(), CV_8UC4);
  const double darkMean = cv::mean(dark)[0] + cv::mean(dark)[1] + cv::mean(dark)[2];
  const cv::Scalar enhancedMeans = cv::mean(enhanced);
  EXPECT_GT(enhancedMeans[0] + enhancedMeans[1] + enhancedMeans[2], 1.5 * darkMean);

  struct BlendCase {
    double blend;
    double weight; // of the enhanced picture in the expected result
  };
  for (const BlendCase &c : {BlendCase{1.0, 1.0}, BlendCase{0.0, 0.0}, BlendCase{0.5, 0.5}}) {
    SCOPED_TRACE("blend " + std::to_string(c.blend));
    updateFilter(host, picture, filter, Settings().set("blend", c.blend));
    EXPECT_FLOAT_EQ(tf->settings.blendFactor, static_cast<float>(c.blend));
    // The picture stays the same: only the blend changes from here on.
    const cv::Mat out = host.renderFrames(picture, 2);
    cv::Mat expected;
    cv::addWeighted(enhanced, c.weight, dark, 1.0 - c.weight, 0.0, expected);
    EXPECT_LE(maxDifference(out, expected), 2.0);
    if (c.blend == 0.0) {
      EXPECT_EQ(maxDifference(out, dark), 0.0);
    }
  }
  EXPECT_EQ(sessionsCreatedFor(MODEL_ENHANCE_ZERODCE), 1);
  EXPECT_EQ(errorLines(), 0);
}

// Every shipped network through the filter, on a photograph none of them was trained on,
// under-exposed to a quarter as a dark camera frame would be: it is brightened without a tint.
// The networks trained to leave well-lit frames alone (all but Zero-DCE, whose exposure target
// lifts them) keep the photograph as it is near its own brightness. Figures of each network on
// this picture: docs/enhancement_networks.md and docs/zero_dce.md.
struct ShippedEnhancerCase {
  const char *name;
  const char *modelFile;
  std::string adapter;
  cv::Size networkSize;    // of the enhanced picture
  double minRise;          // of the mean brightness (0..255) of the dark frame
  double maxCast;          // colourCast against the photograph
  double maxWellLitChange; // of the photograph's mean brightness (0..255); < 0: not checked
};

void PrintTo(const ShippedEnhancerCase &c, std::ostream *os) {
  *os << c.modelFile;
}

class ShippedEnhancer : public testing::TestWithParam<ShippedEnhancerCase> {};

TEST_P(ShippedEnhancer, BrightensAnUnderExposedPhotographWithoutATint) {
  const ShippedEnhancerCase &c = GetParam();
  ASSERT_TRUE(fs::exists(SOURCE_DATA / c.modelFile)) << c.modelFile << " is not shipped";
  const cv::Mat original = photographBGRA(COFFEE);
  ASSERT_FALSE(original.empty()) << COFFEE;
  const cv::Mat dark = darkened(original, 0.25);

  Host host; // the source tree's data
  obs_source_t *picture = host.createPicture(dark);
  obs_source_t *filter =
      host.addFilter(picture, FILTER_ID, Settings().set("model_select", c.modelFile).data);
  host.show(picture);
  enhance_filter *tf = recordOf(filter);
  EXPECT_EQ(dynamicTypeOf(tf->model.get()), c.adapter);

  const cv::Mat out = renderUntilEnhanced(host, picture, tf);
  EXPECT_EQ(enhancedPicture(tf).size(), c.networkSize);
  const double rise = meanBrightness(out) - meanBrightness(dark);
  const double cast = colourCast(out, original);
  std::printf("%s: mean brightness %.1f -> %.1f, colour cast %.3f\n", c.name, meanBrightness(dark),
              meanBrightness(out), cast);
  EXPECT_GE(rise, c.minRise);
  EXPECT_LE(cast, c.maxCast);

  if (c.maxWellLitChange >= 0.0) {
    host.setPicture(picture, original);
    host.renderFrames(picture, 10); // the tick enhances the new picture
    const cv::Mat wellLit = host.renderFrames(picture, 2);
    std::printf("%s: well lit %.1f -> %.1f, colour cast %.3f\n", c.name, meanBrightness(original),
                meanBrightness(wellLit), colourCast(wellLit, original));
    EXPECT_LE(std::abs(meanBrightness(wellLit) - meanBrightness(original)), c.maxWellLitChange);
    EXPECT_LE(colourCast(wellLit, original), c.maxCast);
  }
  EXPECT_EQ(errorLines(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    EnhanceFilter, ShippedEnhancer,
    testing::Values(ShippedEnhancerCase{"TBEFN", MODEL_ENHANCE_TBEFN, typeid(ModelTBEFN).name(),
                                        cv::Size(320, 180), 60.0, 0.15, 30.0},
                    ShippedEnhancerCase{"URetinex", MODEL_ENHANCE_URETINEX,
                                        typeid(ModelURetinex).name(), cv::Size(320, 180), 30.0, 0.3,
                                        20.0},
                    ShippedEnhancerCase{"SGLLIE", MODEL_ENHANCE_SGLLIE, typeid(ModelBCHW).name(),
                                        cv::Size(324, 180), 60.0, 0.3, 64.0},
                    ShippedEnhancerCase{"ZeroDCE", MODEL_ENHANCE_ZERODCE,
                                        typeid(ModelZeroDCE).name(), cv::Size(320, 180), 50.0, 0.35,
                                        -1.0}),
    [](const testing::TestParamInfo<ShippedEnhancerCase> &info) {
      return std::string(info.param.name);
    });

// A sequence of settings changes on one instance, and which of them build a new session.
TEST(EnhanceFilter, OnlyNetworkDeviceAndThreadChangesRebuildTheSession) {
  DataFolder data(ALL_TEST_NETWORKS);
  Host host(data.options());
  obs_source_t *picture = host.createPicture(uniformPicture(64, 36, SOURCE_BGRA));
  obs_source_t *filter = host.addFilter(picture, FILTER_ID,
                                        Settings().set("model_select", MODEL_ENHANCE_ZERODCE).data);
  host.show(picture);
  enhance_filter *tf = recordOf(filter);

  struct Change {
    const char *what;
    Settings settings;
    const char *sessionFile; // whose session is expected new, or null for none
    uint32_t numThreads;
    const char *changed; // what the update's log line says changed; null: no line
  };
  Change changes[] = {
      {"blend alone", {}, nullptr, 1, "Effect Strength 1.000000 -> 0.250000"},
      {"blend back", {}, nullptr, 1, "Effect Strength 0.250000 -> 1.000000"},
      {"thread count", {}, MODEL_ENHANCE_ZERODCE, 2, "Num Threads 1 -> 2"},
      {"thread count 0", {}, MODEL_ENHANCE_ZERODCE, 0, "Num Threads 2 -> 0"},
      {"same values again", {}, nullptr, 0, nullptr},
      {"other network",
       {},
       MODEL_ENHANCE_URETINEX,
       0,
       "Model models/zero_dce_180x320.onnx -> models/uretinex_net_180x320.onnx"},
      {"same file back, other thread count",
       {},
       MODEL_ENHANCE_ZERODCE,
       3,
       "Model models/uretinex_net_180x320.onnx -> models/zero_dce_180x320.onnx, Num Threads 0 -> "
       "3"},
  };
  changes[0].settings.set("blend", 0.25);
  changes[1].settings.set("blend", 1.0);
  changes[2].settings.set("numThreads", 2);
  changes[3].settings.set("numThreads", 0);
  changes[4].settings.set("numThreads", 0).set("blend", 1.0);
  changes[5].settings.set("model_select", MODEL_ENHANCE_URETINEX);
  changes[6].settings.set("model_select", MODEL_ENHANCE_ZERODCE).set("numThreads", 3);

  for (auto &c : changes) {
    SCOPED_TRACE(c.what);
    const Model *adapterBefore = tf->model.get();
    const int zeroDceBefore = sessionsCreatedFor(MODEL_ENHANCE_ZERODCE);
    const int uretinexBefore = sessionsCreatedFor(MODEL_ENHANCE_URETINEX);
    const int linesBefore = log().countStartingWith("Enhancement filter updated");
    updateFilter(host, picture, filter, c.settings);
    // One line for an update that changes something, saying what; none for one that does not.
    EXPECT_EQ(log().countStartingWith("Enhancement filter updated") - linesBefore,
              c.changed ? 1 : 0);
    if (c.changed) {
      EXPECT_EQ(log().count(std::string("Enhancement filter updated: ") + c.changed), 1);
    }
    const int newSessions = sessionsCreatedFor(MODEL_ENHANCE_ZERODCE) - zeroDceBefore +
                            sessionsCreatedFor(MODEL_ENHANCE_URETINEX) - uretinexBefore;
    if (c.sessionFile) {
      EXPECT_EQ(newSessions, 1);
      EXPECT_EQ(tf->settings.network.model, c.sessionFile);
    } else {
      EXPECT_EQ(newSessions, 0);
      EXPECT_EQ(tf->model.get(), adapterBefore) << "the adapter was replaced";
    }
    EXPECT_EQ(tf->settings.network.threads, c.numThreads);
    EXPECT_EQ(tf->network.built, tf->network.requested()) << "the session of the last request";
    ASSERT_NE(tf->model, nullptr);
  }
  EXPECT_EQ(errorLines(), 0);
}

// TensorRT chosen where the runtime lacks it (this one is CPU-only) runs on the CPU: one line
// says so, the session is made again, and the filter goes on enhancing the new frames.
TEST(EnhanceFilter, TensorRtWhereTheRuntimeLacksItRunsOnTheCpu) {
  DataFolder data(ALL_TEST_NETWORKS);
  Host host(data.options());
  obs_source_t *picture = host.createPicture(uniformPicture(64, 36, SOURCE_BGRA));
  obs_source_t *filter = host.addFilter(picture, FILTER_ID,
                                        Settings().set("model_select", MODEL_ENHANCE_ZERODCE).data);
  host.show(picture);
  enhance_filter *tf = recordOf(filter);
  renderUntilEnhanced(host, picture, tf);
  ASSERT_EQ(sessionsCreatedFor(MODEL_ENHANCE_ZERODCE), 1);

  log().clear();
  updateFilter(host, picture, filter, Settings().set("useGPU", "tensorrt"));
  EXPECT_EQ(tf->settings.network.device, USEGPU_TENSORRT);
  ASSERT_NE(tf->model, nullptr);
  EXPECT_EQ(sessionsCreatedFor(MODEL_ENHANCE_ZERODCE), 1) << "after the log was cleared";
  EXPECT_EQ(log().count("Inference device tensorrt is not available in this ONNX Runtime; using "
                        "the CPU"),
            1);
  EXPECT_EQ(errorLines(), 0);

  // New pictures: (B, G, R) of the new colour.
  host.setPicture(picture, uniformPicture(64, 36, cv::Scalar(10, 20, 30, 255)));
  const cv::Mat expected = uniformPicture(64, 36, cv::Scalar(30, 20, 10, 255));
  cv::Mat out;
  for (int frame = 0; frame < 100; ++frame) {
    out = host.renderFrames(picture, 1);
    if (maxDifference(out, expected) <= 1.0)
      break;
  }
  EXPECT_LE(maxDifference(out, expected), 1.0);
}

struct BrokenNetworkCase {
  const char *what;
  const char *modelFile;
  const char *device;
  const char *row; // how the page's missing-file row begins
};

void PrintTo(const BrokenNetworkCase &c, std::ostream *os) {
  *os << c.what;
}

class EnhanceWithoutWorkingNetwork : public testing::TestWithParam<BrokenNetworkCase> {};

TEST_P(EnhanceWithoutWorkingNetwork, ShowsTheSourceAsItIsNow) {
  const BrokenNetworkCase &c = GetParam();
  DataFolder data({{MODEL_ENHANCE_ZERODCE, "zero_dce_180x320.onnx"},
                   // A file that is not a network, and a network the TBEFN adapter cannot read
                   // (three output dimensions instead of four): every run fails.
                   {MODEL_ENHANCE_URETINEX, "random_bytes.onnx"},
                   {MODEL_ENHANCE_TBEFN, "zero_dce_180x320.onnx"}});
  Host host(data.options());
  obs_source_t *picture = host.createPicture(uniformPicture(64, 36, SOURCE_BGRA));
  obs_source_t *filter = host.addFilter(picture, FILTER_ID,
                                        Settings().set("model_select", MODEL_ENHANCE_ZERODCE).data);
  host.show(picture);
  enhance_filter *tf = recordOf(filter);
  const cv::Mat enhanced = renderUntilEnhanced(host, picture, tf);
  ASSERT_LE(maxDifference(enhanced, uniformPicture(64, 36, cv::Scalar(200, 120, 40, 255))), 1.0);

  updateFilter(host, picture, filter,
               Settings().set("model_select", c.modelFile).set("useGPU", c.device));
  // The page says what is wrong with the file: missing, or there but refused by the runtime or
  // the network's adapter (once the rebuild has run).
  const auto pageRow = [&] {
    obs_properties_t *props = obs_source_properties(filter);
    obs_property_t *missing = obs_properties_get(props, "model_missing");
    const std::string text = obs_property_visible(missing) ? obs_property_description(missing) : "";
    obs_properties_destroy(props);
    return text;
  };
  std::string row = pageRow();
  for (int frame = 0; frame < 300 && row.rfind(c.row, 0) != 0; ++frame) {
    host.renderFrames(picture, 1);
    row = pageRow();
  }
  EXPECT_EQ(row.rfind(c.row, 0), 0u) << row;

  // The source moves on: every frame shows it as it is.
  for (const cv::Scalar &colour : {cv::Scalar(10, 20, 30, 255), cv::Scalar(90, 60, 30, 255)}) {
    const cv::Mat source = uniformPicture(64, 36, colour);
    host.setPicture(picture, source);
    EXPECT_EQ(maxDifference(host.renderFrames(picture, 5), source), 0.0);
  }
  EXPECT_TRUE(enhancedPicture(tf).empty()) << "the last enhanced picture is kept";
}

INSTANTIATE_TEST_SUITE_P(
    EnhanceFilter, EnhanceWithoutWorkingNetwork,
    testing::Values(BrokenNetworkCase{"file_missing", MODEL_ENHANCE_SGLLIE, USEGPU_CPU,
                                      "The network file semantic_guided_llie_180x324.onnx is not "
                                      "installed. "},
                    BrokenNetworkCase{"file_not_a_network", MODEL_ENHANCE_URETINEX, USEGPU_CPU,
                                      "The network file uretinex_net_180x320.onnx at "},
                    BrokenNetworkCase{"every_run_fails", MODEL_ENHANCE_TBEFN, USEGPU_CPU,
                                      "The network file tbefn_fp32.onnx at "}),
    [](const testing::TestParamInfo<BrokenNetworkCase> &info) {
      return std::string(info.param.what);
    });

// Deactivated, the filter computes nothing, so it has no picture of the frames it is given:
// it shows them as they are until it is active again.
TEST(EnhanceFilter, DeactivatedInstanceShowsTheSourceAsItIsUntilActiveAgain) {
  DataFolder data(ALL_TEST_NETWORKS);
  Host host(data.options());
  obs_source_t *picture = host.createPicture(uniformPicture(64, 36, SOURCE_BGRA));
  obs_source_t *filter = host.addFilter(picture, FILTER_ID,
                                        Settings().set("model_select", MODEL_ENHANCE_ZERODCE).data);
  host.show(picture);
  enhance_filter *tf = recordOf(filter);
  renderUntilEnhanced(host, picture, tf);

  host.show(nullptr); // off the output: the source and its filters are deactivated
  host.renderFrames(picture, 2);
  EXPECT_TRUE(tf->inactive);

  const cv::Mat newSource = uniformPicture(64, 36, cv::Scalar(10, 20, 30, 255));
  host.setPicture(picture, newSource);
  const cv::Mat out = host.renderFrames(picture, 20);
  EXPECT_EQ(maxDifference(out, newSource), 0.0);
  EXPECT_TRUE(enhancedPicture(tf).empty()) << "a picture was kept or made";

  host.show(picture);
  host.renderFrames(picture, 2);
  EXPECT_FALSE(tf->inactive);
  const cv::Mat expected = uniformPicture(64, 36, cv::Scalar(30, 20, 10, 255));
  cv::Mat again;
  for (int frame = 0; frame < 100; ++frame) {
    again = host.renderFrames(picture, 1);
    if (maxDifference(again, expected) <= 1.0)
      break;
  }
  EXPECT_LE(maxDifference(again, expected), 1.0);
}

// An effect with the blend effect's interface that draws the values the render gives it over
// the whole picture: blue is blendFactor at full scale; the top bit of red marks the technique
// DrawDetail, the next one gainOffset = one 8-bit level (as 64 times it in levels). The filter is
// drawn in linear light, so the values are returned decoded from the sRGB encoding and stored
// encoded as they are.
const char *PROBE_EFFECT = R"(
uniform float4x4 ViewProj;
uniform texture2d image;
uniform texture2d blendimage;
uniform float blendFactor;
uniform float gainOffset;

struct VertData {
	float4 pos : POSITION;
	float2 uv  : TEXCOORD0;
};

VertData VSDefault(VertData v_in)
{
	VertData vert_out;
	vert_out.pos = mul(float4(v_in.pos.xyz, 1.0), ViewProj);
	vert_out.uv  = v_in.uv;
	return vert_out;
}

float srgbDecodedChannel(float u)
{
	float curve = ((((((0.0530942753 * u - 0.242305844) * u + 0.489287061) * u - 0.619322765) * u +
	                 0.785581938) * u + 0.498577369) * u + 0.0342039977) * u + 0.000886691944;
	return (u <= 0.04045) ? (u / 12.92) : curve;
}

// Alpha is 1 from the texture coordinates (0 to 1), so that the shader keeps reading them: a
// program without them has no texture coordinate input, and the host's draw fails.
float4 Probe(VertData v_in, float technique)
{
	return float4(srgbDecodedChannel(technique / 255.0), 0.0, srgbDecodedChannel(blendFactor),
	              saturate(v_in.uv.x + 1.0));
}

float4 PSProbe(VertData v_in) : TARGET
{
	return Probe(v_in, 0.0);
}

float4 PSProbeDetail(VertData v_in) : TARGET
{
	return Probe(v_in, 128.0 + floor(gainOffset * 255.0 * 64.0 + 0.5));
}

technique Draw
{
	pass
	{
		vertex_shader = VSDefault(v_in);
		pixel_shader  = PSProbe(v_in);
	}
}

technique DrawDetail
{
	pass
	{
		vertex_shader = VSDefault(v_in);
		pixel_shader  = PSProbeDetail(v_in);
	}
}
)";

TEST(EnhanceFilter, BlendsTheLatestStrengthWithTheTechniqueOfTheDetailSetting) {
  DataFolder data(ALL_TEST_NETWORKS);
  data.write("effects/blend_images.effect", PROBE_EFFECT);
  Host host(data.options());
  obs_source_t *picture = host.createPicture(uniformPicture(64, 36, SOURCE_BGRA));
  obs_source_t *filter = host.addFilter(picture, FILTER_ID,
                                        Settings().set("model_select", MODEL_ENHANCE_ZERODCE).data);
  host.show(picture);
  enhance_filter *tf = recordOf(filter);
  renderUntilEnhanced(host, picture, tf);
  const int sessions = sessionsCreatedFor(MODEL_ENHANCE_ZERODCE);

  struct Case {
    cv::Size size;
    double blend;
    bool detail; // "Keep full-resolution detail"
  };
  // The enhanced picture stays 320 x 180 throughout.
  for (const Case &c :
       {Case{{64, 36}, 1.0, true}, Case{{1920, 1080}, 0.4, true}, Case{{17, 301}, 0.0, false},
        Case{{320, 180}, 0.8, false}, Case{{1920, 1080}, 0.4, false}, Case{{64, 36}, 1.0, true}}) {
    SCOPED_TRACE(std::to_string(c.size.width) + " x " + std::to_string(c.size.height) +
                 (c.detail ? ", detail" : ", stretched"));
    host.setPicture(picture, uniformPicture(c.size.width, c.size.height, SOURCE_BGRA));
    Settings settings;
    settings.set("blend", c.blend);
    obs_data_set_bool(settings.data, "full_resolution_detail", c.detail);
    updateFilter(host, picture, filter, settings);
    const cv::Mat out = host.renderFrames(picture, 2);
    ASSERT_EQ(out.size(), c.size);
    const cv::Vec4b top = out.at<cv::Vec4b>(0, 0);
    // Drawn over the whole source, whatever its size.
    EXPECT_EQ(maxDifference(out, uniformPicture(c.size.width, c.size.height, cv::Scalar(top))),
              0.0);
    EXPECT_NEAR(top[0], c.blend * 255.0, 0.51);
    // DrawDetail with its offset, or Draw.
    EXPECT_EQ(top[2], c.detail ? 192 : 0);
  }
  EXPECT_EQ(sessionsCreatedFor(MODEL_ENHANCE_ZERODCE), sessions);
}

// Cases in which the filter cannot blend: the source is drawn as it is, and the cause is
// reported at most once however many frames pass.
struct PassThroughCase {
  const char *what;
  std::map<std::string, std::string> networks;
  bool withEffects;
  const char *modelFile;
  const char *errorStart; // the one error line expected, or null for none
};

void PrintTo(const PassThroughCase &c, std::ostream *os) {
  *os << c.what;
}

class EnhancePassThrough : public testing::TestWithParam<PassThroughCase> {};

TEST_P(EnhancePassThrough, DrawsTheSourceAndReportsOnce) {
  const PassThroughCase &c = GetParam();
  DataFolder data(c.networks, c.withEffects);
  Host host(data.options());
  const cv::Mat source = uniformPicture(64, 36, SOURCE_BGRA);
  obs_source_t *picture = host.createPicture(source);
  host.addFilter(picture, FILTER_ID, Settings().set("model_select", c.modelFile).data);
  host.show(picture);

  const cv::Mat out = host.renderFrames(picture, 60);
  EXPECT_EQ(maxDifference(out, source), 0.0);
  std::vector<std::string> errors;
  for (const auto &line : log().lines())
    if (line.level == LOG_ERROR)
      errors.push_back(line.text);
  if (c.errorStart) {
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind(std::string("[obs-sorrelcut] ") + c.errorStart, 0), 0u) << errors[0];
  } else {
    EXPECT_EQ(errors, std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(
    EnhanceFilter, EnhancePassThrough,
    testing::Values(PassThroughCase{"blend effect missing",
                                    {{MODEL_ENHANCE_ZERODCE, "zero_dce_180x320.onnx"}},
                                    false,
                                    MODEL_ENHANCE_ZERODCE,
                                    nullptr},
                    // The TBEFN adapter reads a four-dimension output; this one has three.
                    // Refused at session creation, so no frame fails.
                    PassThroughCase{"network whose output the adapter cannot read",
                                    {{MODEL_ENHANCE_TBEFN, "zero_dce_180x320.onnx"}},
                                    true,
                                    MODEL_ENHANCE_TBEFN,
                                    "Model models/tbefn_fp32.onnx cannot be used: output 0 [180, "
                                    "320, 3] is not laid out as [batch, height, width, 3]"},
                    // A one-channel result cannot be turned into a BGRA picture.
                    PassThroughCase{
                        "one-channel result",
                        {{MODEL_ENHANCE_SGLLIE, "open_dims.onnx"}},
                        true,
                        MODEL_ENHANCE_SGLLIE,
                        "Model models/semantic_guided_llie_180x324.onnx cannot be used: "
                        "output 0 [1, 1, 1, 1] is not laid out as [batch, 3, height, "
                        "width]"},
                    PassThroughCase{"file that is not a network",
                                    {{MODEL_ENHANCE_ZERODCE, "random_bytes.onnx"}},
                                    true,
                                    MODEL_ENHANCE_ZERODCE,
                                    ""}),
    [](const testing::TestParamInfo<PassThroughCase> &info) {
      std::string name = info.param.what;
      for (char &ch : name)
        if (!isalnum(static_cast<unsigned char>(ch)))
          ch = '_';
      return name;
    });

// Updates as the host makes them (obs_source_update, applied in the graphics thread's next
// tick) while that thread ticks and renders the same instance, network changes and the scene
// leaving and re-entering the program among them; ThreadSanitizer builds report any unguarded
// access.
TEST(EnhanceFilter, UpdatesWhileTicksAndRendersRunClean) {
  DataFolder data(ALL_TEST_NETWORKS);
  Host host(data.options());
  obs_module_set_pointer(host.module());
  obs_source_t *picture = host.createPicture(uniformPicture(64, 36, SOURCE_BGRA));
  obs_source_t *filter = host.addFilter(picture, FILTER_ID,
                                        Settings().set("model_select", MODEL_ENHANCE_ZERODCE).data);
  host.show(picture);
  enhance_filter *tf = recordOf(filter);
  renderUntilEnhanced(host, picture, tf);

  const char *networks[] = {MODEL_ENHANCE_ZERODCE, MODEL_ENHANCE_URETINEX, MODEL_ENHANCE_TBEFN};
  constexpr int UPDATES = 24;
  for (int i = 0; i < UPDATES; ++i) {
    Settings settings;
    settings.set("model_select", networks[i % 3])
        .set("numThreads", 1 + i % 2)
        .set("useGPU", "cpu")
        .set("blend", (i % 5) / 4.0);
    // Handed to the graphics thread to call: the host synchronises the source's settings with
    // that thread through atomics of its own, which a thread checker cannot see.
    host.onGraphicsThread([&] { obs_source_update(filter, settings.data); });
    host.renderFrames(picture, 1 + i % 2);
    // The run switch too, as the host flips it when the source leaves and re-enters the output.
    if (i % 4 == 1)
      host.show(nullptr);
    if (i % 4 == 2)
      host.show(picture);
  }
  host.show(picture);

  // The last update chose the TBEFN test network with two threads; beside the video the worker
  // builds it once the runs and rebuilds queued before are done.
  auto built = [&] {
    std::lock_guard<std::mutex> lock(tf->network.mutex);
    return tf->model && tf->network.built == tf->network.requested() &&
           std::filesystem::path(tf->modelFilepath).filename() ==
               std::filesystem::path(networks[(UPDATES - 1) % 3]).filename();
  };
  for (int frame = 0; frame < 1800 && !built(); ++frame)
    host.renderFrames(picture, 1);
  ASSERT_TRUE(built());
  std::lock_guard<std::mutex> lock(tf->network.mutex);
  EXPECT_EQ(dynamicTypeOf(tf->model.get()), typeid(ModelTBEFN).name());
  EXPECT_EQ(errorLines(), 0);
}

TEST(EnhanceFilter, IsRegisteredAsAVideoFilterAfterTheSegmentationFilter) {
  Host host;
  int segmentation = -1;
  int enhancement = -1;
  const char *id = nullptr;
  for (size_t i = 0; obs_enum_filter_types(i, &id); ++i) {
    if (std::strcmp(id, SEGMENTATION_FILTER_ID) == 0)
      segmentation = static_cast<int>(i);
    if (std::strcmp(id, FILTER_ID) == 0)
      enhancement = static_cast<int>(i);
  }
  ASSERT_GE(enhancement, 0);
  EXPECT_GE(segmentation, 0);
  EXPECT_LT(segmentation, enhancement);
  EXPECT_EQ(obs_get_source_output_flags(FILTER_ID) & OBS_SOURCE_VIDEO, OBS_SOURCE_VIDEO);
}

// What the blend effect gets of a result, over 8-bit levels: every pair of a level the network
// saw and a level it made, in each channel (each with its own pattern, so that a channel mix-up
// shows). R, G, B hold the network's levels, A the luma of the frame it saw; with the effect's
// formula a source equal to that frame gives the network's level back, black included.
TEST(DetailGain, CarriesTheNetworksPictureAndTheLumaItSaw) {
  cv::Mat squeezed(256, 256, CV_8UC4);
  cv::Mat enhanced(256, 256, CV_8UC4);
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x) {
      const auto a = static_cast<uint8_t>(y);
      const auto b = static_cast<uint8_t>(x);
      const auto c = static_cast<uint8_t>(255 - y);
      squeezed.at<cv::Vec4b>(y, x) = cv::Vec4b(a, b, c, 17);
      enhanced.at<cv::Vec4b>(y, x) = cv::Vec4b(b, a, c, 200);
    }
  const cv::Mat gain = detailGain(squeezed, enhanced);
  ASSERT_EQ(gain.type(), CV_16FC4);
  ASSERT_EQ(gain.size(), squeezed.size());
  cv::Mat gain32;
  gain.convertTo(gain32, CV_32F);

  double worst = 0.0;
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x) {
      const cv::Vec4f g = gain32.at<cv::Vec4f>(y, x); // R, G, B, luma
      const cv::Vec4b s = squeezed.at<cv::Vec4b>(y, x);
      const cv::Vec4b e = enhanced.at<cv::Vec4b>(y, x);
      const double luma = (0.299 * s[2] + 0.587 * s[1] + 0.114 * s[0]) / 255.0;
      worst = std::max(worst, std::abs(g[3] - luma) * 255.0);
      // The effect at the network's own scale: the source's luma is the one the network saw.
      const double ratio = std::min((luma + DETAIL_GAIN_OFFSET) / (g[3] + DETAIL_GAIN_OFFSET),
                                    1.0 / std::max({g[0], g[1], g[2], DETAIL_GAIN_OFFSET}));
      for (int c = 0; c < 3; ++c) // BGRA channel c is channel 2 - c here
        worst = std::max(worst, std::abs(g[2 - c] * ratio * 255.0 - e[c]));
    }
  // Half-float precision: a relative 2^-11 of values up to 1, of the picture and of the luma the
  // ratio divides by, in 8-bit levels.
  EXPECT_LE(worst, 0.25);

  EXPECT_THROW(detailGain(squeezed, enhanced(cv::Rect(0, 0, 255, 256))), cv::Exception);
  cv::Mat rgb;
  cv::cvtColor(enhanced, rgb, cv::COLOR_BGRA2BGR);
  EXPECT_THROW(detailGain(squeezed, rgb), cv::Exception);
}

// The network's view of a frame: an opaque frame is exactly the inference run's resize; in a
// partly transparent one every pixel is its own colour over the alpha-weighted mean of the
// visible ones, whatever colour the transparent pixels carry.
TEST(EnhanceNetworkView, ShowsTheVisiblePixelsOverTheirOwnMean) {
  cv::Mat frame(360, 640, CV_8UC4);
  cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(256));
  cv::insertChannel(cv::Mat(frame.size(), CV_8UC1, cv::Scalar(255)), frame, 3);
  cv::Mat resized;
  cv::resize(frame, resized, cv::Size(320, 180), 0, 0, cv::INTER_LINEAR);
  EXPECT_EQ(cv::norm(enhanceNetworkView(frame, cv::Size(320, 180)), resized, cv::NORM_INF), 0.0);

  // Left half opaque red-brown (B 40, G 60, R 200), right half transparent, its colour black
  // (as the read-back gives it) or white: the view is the red-brown everywhere.
  for (const cv::Scalar &hidden : {cv::Scalar(0, 0, 0, 0), cv::Scalar(255, 255, 255, 0)}) {
    cv::Mat cut(180, 320, CV_8UC4, hidden);
    cut(cv::Rect(0, 0, 160, 180)).setTo(cv::Scalar(40, 60, 200, 255));
    const cv::Mat view = enhanceNetworkView(cut, cv::Size(80, 45));
    ASSERT_EQ(view.type(), CV_8UC4);
    EXPECT_LE(maxDifference(view, uniformPicture(80, 45, cv::Scalar(40, 60, 200, 255))), 1.0);
  }
  // A half-transparent pixel counts half: a quarter of the frame at alpha 128 in blue, the rest
  // opaque grey 100; mean (0.25 * 0.5 * blue + 0.75 * grey) / (0.25 * 0.5 + 0.75).
  cv::Mat soft(4, 4, CV_8UC4, cv::Scalar(100, 100, 100, 255));
  soft(cv::Rect(0, 0, 2, 2)).setTo(cv::Scalar(255, 0, 0, 128));
  const cv::Mat view = enhanceNetworkView(soft, cv::Size(4, 4));
  const double w = 0.25 * 128.0 / 255.0;
  const double meanBlue = (w * 255.0 + 0.75 * 100.0) / (w + 0.75);
  const double meanRed = (0.75 * 100.0) / (w + 0.75);
  const cv::Vec4b corner = view.at<cv::Vec4b>(0, 0);
  const double uncovered = 127.0 / 255.0;
  EXPECT_NEAR(corner[0], std::round(255.0 * 128.0 / 255.0) + uncovered * meanBlue, 1.0);
  EXPECT_NEAR(corner[2], uncovered * meanRed, 1.0);
  EXPECT_EQ(corner[3], 255);
  EXPECT_EQ(view.at<cv::Vec4b>(3, 3), cv::Vec4b(100, 100, 100, 255));
  // Nothing visible: mid grey.
  EXPECT_EQ(
      maxDifference(enhanceNetworkView(uniformPicture(8, 8, cv::Scalar::all(0)), cv::Size(4, 4)),
                    uniformPicture(4, 4, cv::Scalar(128, 128, 128, 255))),
      0.0);
}

// The blend effect as it was before the full-resolution detail (in linear light, as the host
// draws the filter, converting to and from the sRGB encoding as the filter's effects do): with
// the setting off the filter must draw exactly what it drew.
const char *STRETCH_ONLY_EFFECT = R"(
uniform float4x4 ViewProj;
uniform texture2d image;
uniform texture2d blendimage;
uniform float blendFactor;
uniform float xOffset;
uniform float yOffset;

sampler_state textureSampler {
	Filter   = Linear;
	AddressU = Clamp;
	AddressV = Clamp;
};

struct VertData {
	float4 pos : POSITION;
	float2 uv  : TEXCOORD0;
};

VertData VSDefault(VertData v_in)
{
	VertData vert_out;
	vert_out.pos = mul(float4(v_in.pos.xyz, 1.0), ViewProj);
	vert_out.uv  = v_in.uv;
	return vert_out;
}

float srgbEncodedChannel(float u)
{
	float v = sqrt(sqrt(max(u, 0.0)));
	float curve = (((0.0775509068 * v - 0.324808212) * v + 1.11202551) * v + 0.200516891) * v -
	              0.0652303473;
	float encoded = (u <= 0.0031308) ? (12.92 * u) : curve;
	return floor(encoded * 255.0 + 0.5) / 255.0;
}

float srgbDecodedChannel(float u)
{
	float curve = ((((((0.0530942753 * u - 0.242305844) * u + 0.489287061) * u - 0.619322765) * u +
	                 0.785581938) * u + 0.498577369) * u + 0.0342039977) * u + 0.000886691944;
	return (u <= 0.04045) ? (u / 12.92) : curve;
}

float4 PSBlend(VertData v_in) : TARGET
{
	float4 source = image.Sample(textureSampler, v_in.uv);
	source.rgb = float3(srgbEncodedChannel(source.r), srgbEncodedChannel(source.g),
	                    srgbEncodedChannel(source.b));
	source.rgb *= (source.a > 0.0) ? (1.0 / source.a) : 0.0;
	float4 enhanced = blendimage.Sample(textureSampler, v_in.uv);
	float3 mix = lerp(source.rgb, enhanced.rgb, blendFactor);
	return float4(srgbDecodedChannel(mix.r), srgbDecodedChannel(mix.g), srgbDecodedChannel(mix.b),
	              source.a);
}

technique Draw
{
	pass
	{
		vertex_shader = VSDefault(v_in);
		pixel_shader  = PSBlend(v_in);
	}
}
)";

// A 640 x 360 picture with detail at every scale: a smooth ramp, a fine checkerboard and a few
// sharp edges.
cv::Mat detailedPicture() {
  cv::Mat picture(360, 640, CV_8UC4);
  for (int y = 0; y < picture.rows; ++y)
    for (int x = 0; x < picture.cols; ++x) {
      const int checker = ((x / 2 + y / 2) % 2) * 30;
      const int edge = (x % 97 < 40) ? 60 : 0;
      picture.at<cv::Vec4b>(y, x) =
          cv::Vec4b(static_cast<uint8_t>(20 + checker + x / 8), static_cast<uint8_t>(40 + edge),
                    static_cast<uint8_t>(10 + y / 3 + checker), 255);
    }
  return picture;
}

// Renders until two frames in a row are the same (the enhanced picture has caught up with the
// source and the setting); the last of them.
cv::Mat renderSteady(Host &host, obs_source_t *picture) {
  cv::Mat last = host.renderFrames(picture, 1);
  for (int frame = 0; frame < 300; ++frame) {
    cv::Mat next = host.renderFrames(picture, 1);
    if (maxDifference(next, last) == 0.0)
      return next;
    last = next;
  }
  ADD_FAILURE() << "the output did not settle in 300 frames";
  return last;
}

Settings detailSettings(bool detail, double blend) {
  Settings settings;
  settings.set("model_select", MODEL_ENHANCE_ZERODCE).set("blend", blend);
  obs_data_set_bool(settings.data, "full_resolution_detail", detail);
  return settings;
}

// "Keep full-resolution detail" off draws, byte for byte, what the effect without it drew: the
// enhanced picture stretched over the source. On, the result differs and no gain is kept while
// it is off.
TEST(EnhanceFilter, DetailOffIsTheStretchedBlendByteForByte) {
  const cv::Mat source = detailedPicture();
  cv::Mat stretched;
  {
    DataFolder data(ALL_TEST_NETWORKS);
    data.write("effects/blend_images.effect", STRETCH_ONLY_EFFECT);
    Host host(data.options());
    obs_source_t *picture = host.createPicture(source);
    obs_source_t *filter = host.addFilter(picture, FILTER_ID, detailSettings(false, 0.6).data);
    host.show(picture);
    renderUntilEnhanced(host, picture, recordOf(filter));
    stretched = renderSteady(host, picture);
  }
  DataFolder data(ALL_TEST_NETWORKS);
  Host host(data.options());
  obs_source_t *picture = host.createPicture(source);
  obs_source_t *filter = host.addFilter(picture, FILTER_ID, detailSettings(false, 0.6).data);
  host.show(picture);
  enhance_filter *tf = recordOf(filter);
  renderUntilEnhanced(host, picture, tf);
  const cv::Mat off = renderSteady(host, picture);
  EXPECT_EQ(maxDifference(off, stretched), 0.0);
  {
    std::lock_guard<std::mutex> lock(tf->outputLock);
    EXPECT_TRUE(tf->outputGain.empty());
  }

  updateFilter(host, picture, filter, detailSettings(true, 0.6));
  const cv::Mat on = renderSteady(host, picture);
  EXPECT_GT(maxDifference(on, stretched), 10.0);
  {
    std::lock_guard<std::mutex> lock(tf->outputLock);
    EXPECT_EQ(tf->outputGain.size(), cv::Size(320, 180));
  }
  updateFilter(host, picture, filter, detailSettings(false, 0.6));
  EXPECT_EQ(maxDifference(renderSteady(host, picture), stretched), 0.0);
  EXPECT_EQ(errorLines(), 0);
}

// The detail of a picture scaled by `scale`: variance of the Laplacian of its luma, in floating
// point (an 8-bit luma would add its rounding to a dark picture before the scale amplifies it).
double detailOf(const cv::Mat &bgra, double scale = 1.0) {
  cv::Mat scaled;
  bgra.convertTo(scaled, CV_32F, scale);
  cv::Mat grey;
  cv::cvtColor(scaled, grey, cv::COLOR_BGRA2GRAY);
  cv::Mat laplacian;
  cv::Laplacian(grey, laplacian, CV_32F);
  cv::Scalar mean, deviation;
  cv::meanStdDev(laplacian, mean, deviation);
  return deviation[0] * deviation[0];
}

double brightnessOf(const cv::Mat &bgra) {
  const cv::Scalar m = cv::mean(bgra);
  return (m[0] + m[1] + m[2]) / 3.0;
}

// The shipped Zero-DCE over the held-out photographs of its training (docs/zero_dce.md), at
// 1920 x 1080 and darkened as there. Each output's detail is set against the source's brightened
// by that output's own mean gain: with full-resolution detail the output keeps at least 0.8 of
// it, stretched it keeps far less; the brightness of the two stays within 5 %.
TEST(EnhanceFilter, FullResolutionDetailKeepsTheSourcesDetailAt1080p) {
  const fs::path shipped = SOURCE_DATA / MODEL_ENHANCE_ZERODCE;
  ASSERT_TRUE(fs::exists(shipped)) << shipped << " is not in the source tree";
  HostOptions options;
  options.dataPath = SOURCE_DATA.string();
  options.width = 1920;
  options.height = 1080;
  Host host(options);

  struct Darkening {
    const char *photo;
    double power, scale; // scale * x^power, x from 0 to 1
  };
  const Darkening cases[] = {{"coffee", 1.0, 0.25},  {"coffee", 1.0, 0.12},  {"coffee", 2.0, 0.6},
                             {"chelsea", 1.0, 0.25}, {"chelsea", 1.0, 0.12}, {"chelsea", 2.0, 0.6}};
  obs_source_t *picture = nullptr;
  obs_source_t *filter = nullptr;
  for (const Darkening &c : cases) {
    const std::string name = std::string(c.photo) + " " + std::to_string(c.scale) + " x^" +
                             std::to_string(static_cast<int>(c.power));
    SCOPED_TRACE(name);
    const fs::path file =
        fs::path("/usr/lib/python3/dist-packages/skimage/data") / (std::string(c.photo) + ".png");
    cv::Mat photo = cv::imread(file.string(), cv::IMREAD_COLOR);
    ASSERT_FALSE(photo.empty()) << file << " (python3-skimage)";
    cv::resize(photo, photo, cv::Size(1920, 1080), 0, 0, cv::INTER_CUBIC);
    cv::Mat x;
    photo.convertTo(x, CV_32F, 1.0 / 255.0);
    cv::pow(x, c.power, x);
    cv::Mat dark8;
    x.convertTo(dark8, CV_8U, 255.0 * c.scale); // rounded to 8 bits like a real dark frame
    cv::Mat dark;
    cv::cvtColor(dark8, dark, cv::COLOR_BGR2BGRA);

    if (!picture) {
      picture = host.createPicture(dark);
      filter = host.addFilter(picture, FILTER_ID, detailSettings(false, 1.0).data);
      host.show(picture);
      renderUntilEnhanced(host, picture, recordOf(filter));
    } else {
      host.setPicture(picture, dark);
      updateFilter(host, picture, filter, detailSettings(false, 1.0));
    }
    const cv::Mat stretched = renderSteady(host, picture);
    updateFilter(host, picture, filter, detailSettings(true, 1.0));
    const cv::Mat sharp = renderSteady(host, picture);
    ASSERT_EQ(sharp.size(), cv::Size(1920, 1080));

    const double source = brightnessOf(dark);
    const double brightSharp = brightnessOf(sharp);
    const double brightStretched = brightnessOf(stretched);
    const double keptSharp = detailOf(sharp) / detailOf(dark, brightSharp / source);
    const double keptStretched = detailOf(stretched) / detailOf(dark, brightStretched / source);
    std::printf("%-22s source %6.2f  stretched %6.2f detail %.3f  full-resolution %6.2f detail "
                "%.3f  brightness %+.2f %%\n",
                name.c_str(), source, brightStretched, keptStretched, brightSharp, keptSharp,
                100.0 * (brightSharp / brightStretched - 1.0));
    EXPECT_GT(brightStretched, 1.5 * source) << "the network brightens the frame";
    EXPECT_GE(keptSharp, 0.8);
    EXPECT_LE(keptStretched, 0.3);
    EXPECT_NEAR(brightSharp / brightStretched, 1.0, 0.05);
  }
  EXPECT_EQ(errorLines(), 0);
}
