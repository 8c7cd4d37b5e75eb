// The model adapters end to end: real sessions on the tiny networks of make_test_networks.py,
// each computing a known function of its input, run through runFilterModelInference. A layout,
// channel or scaling mistake of an adapter shows as a different picture. Also the planar and
// interleaved helpers, and the guards that keep adapters inside their buffers.

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <array>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <utility>
#include <stdexcept>
#include <string>
#include <vector>

#include "inference/models/Model.h"
#include "inference/models/ModelMediapipe.h"
#include "inference/models/ModelPPHumanSeg.h"
#include "inference/models/ModelRMBG.h"
#include "inference/models/ModelRVM.h"
#include "inference/models/ModelSINET.h"
#include "inference/models/ModelSelfie.h"
#include "inference/models/ModelTBEFN.h"
#include "inference/models/ModelTCMonoDepth.h"
#include "inference/models/ModelURetinex.h"
#include "inference/models/ModelZeroDCE.h"
#include "session_fixture.h"

using namespace sorrelcut::test;

namespace {

// Five levels whose min-max normalised values (0, 0.2, 0.4, 0.8, 1) times 255 are whole
// numbers, so rounding never decides a test.
constexpr std::array<uint8_t, 5> LEVELS = {0, 51, 102, 204, 255};

// Red, green and blue follow different patterns in x and y, so reading the wrong channel, a
// transposed picture or planes as interleaved values gives a different result.
cv::Mat patternFrame(int width, int height) {
  return makeFrame(width, height, [](int x, int y) {
    return cv::Vec3b(LEVELS[(x + 2 * y) % 5], LEVELS[(3 * x + y + 1) % 5],
                     LEVELS[(2 * x + 3 * y + 2) % 5]);
  });
}

// Channel `c` (0 red, 1 green, 2 blue) of a BGRA frame.
cv::Mat channelOf(const cv::Mat &bgra, int c) {
  cv::Mat plane;
  cv::extractChannel(bgra, plane, 2 - c);
  return plane;
}

// (v - min) / (max - min) * 255 over the whole plane, rounded; all 0 when the plane is flat.
cv::Mat normalised(const cv::Mat &plane8u) {
  cv::Mat values;
  plane8u.convertTo(values, CV_64F);
  double low = 0, high = 0;
  cv::minMaxLoc(values, &low, &high);
  cv::Mat result;
  const double scale = high > low ? 255.0 / (high - low) : 0.0;
  values.convertTo(result, CV_8U, scale, -low * scale);
  return result;
}

// An 8-bit plane times `factor`, rounded to nearest.
cv::Mat scaledBy(const cv::Mat &plane8u, double factor) {
  cv::Mat result;
  plane8u.convertTo(result, CV_8U, factor);
  return result;
}

cv::Mat rgbPicture(const cv::Mat &r, const cv::Mat &g, const cv::Mat &b) {
  cv::Mat picture;
  cv::merge(std::vector<cv::Mat>{r, g, b}, picture);
  return picture;
}

struct AdapterCase {
  const char *name;
  std::function<std::unique_ptr<Model>()> adapter;
  const char *file;
  int width; // the network's input size: the frame goes in unresized
  int height;
  // What the 8-bit result must be for `frame` (BGRA at the input size).
  std::function<cv::Mat(const cv::Mat &frame)> expected;
  // Largest difference allowed from `expected` at the input size: 0 unless the network's result
  // falls on a half step, which float rounding sends either way.
  int tolerance = 0;
};

template <typename Adapter>
std::function<std::unique_ptr<Model>()> make() {
  return [] { return std::make_unique<Adapter>(); };
}

const AdapterCase ADAPTER_CASES[] = {
    {"SINet", make<ModelSINET>(), "models/SINet_Softmax_simple.onnx", 320, 320,
     [](const cv::Mat &f) { return channelOf(f, 0); }},
    {"MediaPipe", make<ModelMediaPipe>(), "models/mediapipe.onnx", 40, 24,
     [](const cv::Mat &f) { return channelOf(f, 0); }},
    {"Selfie", make<ModelSelfie>(), "models/selfie_segmentation.onnx", 36, 20,
     [](const cv::Mat &f) { return normalised(channelOf(f, 2)); }},
    {"PPHumanSeg", make<ModelPPHumanSeg>(), "models/pphumanseg_fp32.onnx", 30, 18,
     [](const cv::Mat &f) { return normalised(channelOf(f, 0)); }},
    // The first run after a session creation, with zero recurrent state: R times the ratio
    // (102 x 0.75 = 76.5 is a half step).
    {"RVM", make<ModelRVM>(), "models/rvm_mobilenetv3_fp32.onnx", 320, 192,
     [](const cv::Mat &f) { return scaledBy(channelOf(f, 0), ModelRVM::DOWNSAMPLE_RATIO); }, 1},
    {"TCMonoDepth", make<ModelTCMonoDepth>(), "models/tcmonodepth_tcsmallnet_192x320.onnx", 320,
     192,
     [](const cv::Mat &f) {
       cv::Mat clipped = cv::min(channelOf(f, 0), 128);
       return normalised(clipped);
     }},
    {"RMBG", make<ModelRMBG>(), "models/bria_rmbg_1_4_qint8.onnx", 40, 24,
     [](const cv::Mat &f) { return channelOf(f, 2); }},
    {"TBEFN", make<ModelTBEFN>(), "models/tbefn_fp32.onnx", 40, 24,
     [](const cv::Mat &f) {
       return rgbPicture(channelOf(f, 1), channelOf(f, 2), channelOf(f, 0));
     }},
    {"ZeroDCE", make<ModelZeroDCE>(), "models/zero_dce_180x320.onnx", 320, 180,
     [](const cv::Mat &f) {
       return rgbPicture(channelOf(f, 2), channelOf(f, 1), channelOf(f, 0));
     }},
    {"URetinex", make<ModelURetinex>(), "models/uretinex_net_180x320.onnx", 320, 180,
     [](const cv::Mat &f) {
       return rgbPicture(channelOf(f, 2), channelOf(f, 0), channelOf(f, 1));
     }},
    {"SGLLIE", make<ModelBCHW>(), "models/semantic_guided_llie_180x324.onnx", 324, 180,
     [](const cv::Mat &f) {
       return rgbPicture(255 - channelOf(f, 0), 255 - channelOf(f, 1), 255 - channelOf(f, 2));
     }},
};

// Test names and failure messages show the case's name.
void PrintTo(const AdapterCase &c, std::ostream *out) {
  *out << c.name;
}

std::string caseName(const testing::TestParamInfo<AdapterCase> &info) {
  return info.param.name;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Planar and interleaved layouts

TEST(Layout, HwcToChwPutsTheRedPlaneFirst) {
  const cv::Mat frame = patternFrame(320, 192);
  cv::Mat rgb;
  cv::cvtColor(frame, rgb, cv::COLOR_BGRA2RGB);
  cv::Mat values;
  rgb.convertTo(values, CV_32F);

  cv::Mat planar;
  hwc_to_chw(values, planar);

  ASSERT_EQ(planar.rows, 1);
  ASSERT_EQ(planar.cols, 3 * 192 * 320);
  ASSERT_EQ(planar.type(), CV_32FC1);
  for (int c = 0; c < 3; ++c) {
    const cv::Mat plane(192, 320, CV_32F, planar.ptr<float>() + c * 192 * 320);
    cv::Mat expected;
    channelOf(frame, c).convertTo(expected, CV_32F);
    EXPECT_EQ(cv::norm(plane, expected, cv::NORM_INF), 0.0) << "plane " << c;
  }
}

TEST(Layout, ChwToHwcTurnsConsecutivePlanesIntoChannels) {
  // Storage: plane 0 (all 0.25) then plane 1 (its element index).
  cv::Mat planar(320, 320, CV_32FC2);
  float *data = planar.ptr<float>();
  const int planeSize = 320 * 320;
  for (int i = 0; i < planeSize; ++i) {
    data[i] = 0.25f;
    data[planeSize + i] = static_cast<float>(i);
  }

  cv::Mat interleaved;
  chw_to_hwc_32f(planar, interleaved);

  ASSERT_EQ(interleaved.size(), cv::Size(320, 320));
  ASSERT_EQ(interleaved.type(), CV_32FC2);
  std::vector<cv::Mat> channels;
  cv::split(interleaved, channels);
  EXPECT_EQ(cv::countNonZero(channels[0] != 0.25f), 0);
  for (const auto &[row, col] :
       std::initializer_list<std::pair<int, int>>{{0, 0}, {0, 319}, {1, 0}, {200, 17}, {319, 319}})
    EXPECT_EQ(channels[1].at<float>(row, col), static_cast<float>(row * 320 + col));
}

// ---------------------------------------------------------------------------------------------
// Scaling of the picture before it goes in (values 0 to 255 in, red, green, blue)

struct PreparationCase {
  const char *name;
  std::function<std::unique_ptr<Model>()> adapter;
  bool planar;
  // What red values 0, 128 and 255 become (green and blue get the same treatment, with their
  // own constants for SINet).
  std::function<float(float value, int channel)> scaled;
};

void PrintTo(const PreparationCase &c, std::ostream *out) {
  *out << c.name;
}

const PreparationCase PREPARATION_CASES[] = {
    {"Model", make<ModelMediaPipe>(), false, [](float v, int) { return v / 255.0f; }},
    {"ModelBCHW", make<ModelBCHW>(), true, [](float v, int) { return v / 255.0f; }},
    {"SINet", make<ModelSINET>(), true,
     [](float v, int c) {
       const float mean[] = {102.890434f, 111.25247f, 126.91212f};
       const float scale[] = {16047.8946f, 16019.4519f, 16920.704775f};
       return (v - mean[c]) / scale[c];
     }},
    // 256, not 255: -1 to about 0.992.
    {"PPHumanSeg", make<ModelPPHumanSeg>(), true,
     [](float v, int) { return (v / 256.0f - 0.5f) / 0.5f; }},
    {"TCMonoDepth", make<ModelTCMonoDepth>(), true, [](float v, int) { return v; }},
};

class Preparation : public testing::TestWithParam<PreparationCase> {};

TEST_P(Preparation, ScalesEachChannelAndLaysItOut) {
  const PreparationCase &c = GetParam();
  // One row of three pixels: channel values 0, 128, 255 shifted per channel.
  cv::Mat resized(1, 3, CV_32FC3);
  for (int x = 0; x < 3; ++x)
    for (int ch = 0; ch < 3; ++ch)
      resized.at<cv::Vec3f>(0, x)[ch] = std::min(255.0f, 128.0f * x + ch);
  const cv::Mat original = resized.clone();
  cv::Mat prepared;
  c.adapter()->prepareInputToNetwork(resized, prepared);
  ASSERT_EQ(prepared.total() * prepared.channels(), 9u);
  ASSERT_EQ(prepared.depth(), CV_32F);
  const float *values = prepared.ptr<float>();
  for (int x = 0; x < 3; ++x) {
    for (int ch = 0; ch < 3; ++ch) {
      const float expected = c.scaled(original.at<cv::Vec3f>(0, x)[ch], ch);
      const float actual = c.planar ? values[ch * 3 + x] : values[x * 3 + ch];
      EXPECT_NEAR(actual, expected, 1e-6f * std::max(1.0f, std::abs(expected)))
          << "pixel " << x << " channel " << ch;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Adapters, Preparation, testing::ValuesIn(PREPARATION_CASES),
                         [](const testing::TestParamInfo<PreparationCase> &info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------------------------
// Each adapter through a real session and runFilterModelInference

class AdapterThroughRun : public SessionTest, public testing::WithParamInterface<AdapterCase> {};

TEST_P(AdapterThroughRun, GivesTheNetworksResultInTheAdaptersLayoutAndScale) {
  const AdapterCase &c = GetParam();
  ASSERT_EQ(createSession(c.adapter(), c.file), OBS_SORRELCUT_SESSION_SUCCESS);
  // Names, shapes, buffers and tensors agree in number on each side.
  EXPECT_EQ(tf->inputNames.size(), tf->inputDims.size());
  EXPECT_EQ(tf->inputNames.size(), tf->inputTensorValues.size());
  EXPECT_EQ(tf->inputNames.size(), tf->inputTensor.size());
  EXPECT_EQ(tf->outputNames.size(), tf->outputDims.size());
  EXPECT_EQ(tf->outputNames.size(), tf->outputTensorValues.size());
  EXPECT_EQ(tf->outputNames.size(), tf->outputTensor.size());

  const cv::Mat frame = patternFrame(c.width, c.height);
  cv::Mat output;
  ASSERT_TRUE(runFilterModelInference(tf, frame, output));

  const cv::Mat expected = c.expected(frame);
  EXPECT_EQ(output.size(), expected.size());
  EXPECT_EQ(output.type(), expected.type());
  EXPECT_LE(maxDifference(output, expected), c.tolerance);
}

// A frame of another size is squeezed to the network's input (aspect ratio not kept) and the
// result comes back at the network's output size.
TEST_P(AdapterThroughRun, SqueezesAFullHdFrameToTheNetworkSize) {
  const AdapterCase &c = GetParam();
  ASSERT_EQ(createSession(c.adapter(), c.file), OBS_SORRELCUT_SESSION_SUCCESS);
  const cv::Mat frame = patternFrame(1920, 1080);
  cv::Mat output;
  ASSERT_TRUE(runFilterModelInference(tf, frame, output));

  cv::Mat squeezed;
  cv::resize(frame, squeezed, cv::Size(c.width, c.height), 0, 0, cv::INTER_LINEAR);
  const cv::Mat expected = c.expected(squeezed);
  ASSERT_EQ(output.size(), expected.size());
  ASSERT_EQ(output.type(), expected.type());
  // Resizing BGRA here and RGB in the run rounds alike, but normalisation may move a value by
  // one step.
  EXPECT_LE(maxDifference(output, expected), 1 + c.tolerance);
}

// Session buffers and tensors are made once: their storage stays put from run to run, and each
// tensor is a view over the buffer of its index.
TEST_P(AdapterThroughRun, KeepsBuffersAndTensorsFromRunToRun) {
  const AdapterCase &c = GetParam();
  ASSERT_EQ(createSession(c.adapter(), c.file), OBS_SORRELCUT_SESSION_SUCCESS);

  auto storage = [](std::vector<std::vector<float>> &buffers, std::vector<Ort::Value> &tensors) {
    std::vector<std::pair<const float *, size_t>> result;
    for (size_t i = 0; i < buffers.size(); ++i) {
      EXPECT_EQ(tensors[i].GetTensorMutableData<float>(), buffers[i].data()) << "tensor " << i;
      result.emplace_back(buffers[i].data(), buffers[i].size());
    }
    return result;
  };
  const auto inputs = storage(tf->inputTensorValues, tf->inputTensor);
  const auto outputs = storage(tf->outputTensorValues, tf->outputTensor);

  cv::Mat output;
  for (int run = 0; run < 3; ++run) {
    ASSERT_TRUE(runFilterModelInference(tf, patternFrame(c.width + run, c.height), output));
    EXPECT_EQ(storage(tf->inputTensorValues, tf->inputTensor), inputs) << "run " << run;
    EXPECT_EQ(storage(tf->outputTensorValues, tf->outputTensor), outputs) << "run " << run;
  }
}

INSTANTIATE_TEST_SUITE_P(Adapters, AdapterThroughRun, testing::ValuesIn(ADAPTER_CASES), caseName);

// ---------------------------------------------------------------------------------------------
// Output values into the 8-bit mask

// The MediaPipe adapter with its network fed a chosen constant instead of the frame: channel 1
// of the network's output is that value, channel 0 is 1 minus it.
class ModelMediaPipeFedConstant : public ModelMediaPipe {
public:
  explicit ModelMediaPipeFedConstant(float value) : value_(value) {}
  void prepareInputToNetwork(cv::Mat &resizedImage, cv::Mat &preprocessedImage) override {
    preprocessedImage = cv::Mat(resizedImage.size(), CV_32FC3, cv::Scalar::all(value_));
  }

private:
  float value_;
};

struct MaskValueCase {
  float channel1;
  int mask;
};

void PrintTo(const MaskValueCase &c, std::ostream *out) {
  *out << c.channel1 << " -> " << c.mask;
}

class MediaPipeMaskValue : public SessionTest, public testing::WithParamInterface<MaskValueCase> {};

TEST_P(MediaPipeMaskValue, ReadsChannelOneTimes255RoundedAndSaturated) {
  const MaskValueCase &c = GetParam();
  ASSERT_EQ(createSession(std::make_unique<ModelMediaPipeFedConstant>(c.channel1),
                          "models/mediapipe.onnx"),
            OBS_SORRELCUT_SESSION_SUCCESS);
  cv::Mat mask;
  ASSERT_TRUE(runFilterModelInference(tf, patternFrame(40, 24), mask));
  ASSERT_EQ(mask.size(), cv::Size(40, 24));
  ASSERT_EQ(mask.type(), CV_8UC1);
  double low = 0, high = 0;
  cv::minMaxLoc(mask, &low, &high);
  EXPECT_EQ(low, c.mask);
  EXPECT_EQ(high, c.mask);
}

INSTANTIATE_TEST_SUITE_P(Values, MediaPipeMaskValue,
                         testing::Values(MaskValueCase{0.25f, 64}, // 63.75
                                         MaskValueCase{0.5f, 128}, MaskValueCase{1.0f, 255},
                                         MaskValueCase{0.0f, 0}, MaskValueCase{-0.5f, 0},
                                         MaskValueCase{1.7f, 255}));

// Min-max normalisation has no range to stretch in a flat output: the mask is all 0.
class FlatOutput : public SessionTest, public testing::WithParamInterface<AdapterCase> {};

TEST_P(FlatOutput, BecomesAnAllZeroMask) {
  const AdapterCase &c = GetParam();
  ASSERT_EQ(createSession(c.adapter(), c.file), OBS_SORRELCUT_SESSION_SUCCESS);
  const cv::Mat frame =
      makeFrame(c.width, c.height, [](int, int) { return cv::Vec3b(150, 150, 150); });
  cv::Mat mask;
  ASSERT_TRUE(runFilterModelInference(tf, frame, mask));
  ASSERT_EQ(mask.size(), cv::Size(c.width, c.height));
  EXPECT_EQ(cv::countNonZero(mask), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Normalising, FlatOutput,
    testing::Values(AdapterCase{"Selfie", make<ModelSelfie>(), "models/selfie_segmentation.onnx",
                                36, 20, nullptr},
                    AdapterCase{"PPHumanSeg", make<ModelPPHumanSeg>(),
                                "models/pphumanseg_fp32.onnx", 30, 18, nullptr},
                    AdapterCase{"TCMonoDepth", make<ModelTCMonoDepth>(),
                                "models/tcmonodepth_tcsmallnet_192x320.onnx", 320, 192, nullptr}),
    caseName);

// 0.25 reaches the 8-bit conversion through the Selfie network's normalisation: blue values 0,
// 1 and 4 normalise to 0, 0.25 and 1.
TEST_F(SessionTest, SelfieQuarterOfTheRangeBecomes64) {
  ASSERT_EQ(createSession(std::make_unique<ModelSelfie>(), "models/selfie_segmentation.onnx"),
            OBS_SORRELCUT_SESSION_SUCCESS);
  const cv::Mat frame = makeFrame(36, 20, [](int x, int) {
    return cv::Vec3b(200, 10, static_cast<uint8_t>(x < 12 ? 0 : x < 24 ? 1 : 4));
  });
  cv::Mat mask;
  ASSERT_TRUE(runFilterModelInference(tf, frame, mask));
  EXPECT_EQ(mask.at<uint8_t>(5, 0), 0);
  EXPECT_EQ(mask.at<uint8_t>(5, 12), 64);
  EXPECT_EQ(mask.at<uint8_t>(5, 35), 255);
}

// ---------------------------------------------------------------------------------------------
// Matting network: recurrent state and downsample ratio

class MattingTest : public SessionTest {
protected:
  const char *file = "models/rvm_mobilenetv3_fp32.onnx";
  // The test network: mask = min(R * ratio + 10 * (run - 1), 255) for the run-th run of a
  // session, within one step (R * 0.75 falls on half steps).
  static cv::Mat expectedMask(const cv::Mat &frame, int run) {
    cv::Mat mask =
        scaledBy(channelOf(frame, 0), ModelRVM::DOWNSAMPLE_RATIO) + cv::Scalar(10.0 * (run - 1));
    return mask;
  }
};

TEST_F(MattingTest, CarriesTheStateFromRunToRunAndANewSessionStartsFromZero) {
  const cv::Mat frame = patternFrame(320, 192);
  cv::Mat mask;
  for (int session = 0; session < 2; ++session) {
    ASSERT_EQ(createSession(std::make_unique<ModelRVM>(), file), OBS_SORRELCUT_SESSION_SUCCESS);
    for (int run = 1; run <= 4; ++run) {
      ASSERT_TRUE(runFilterModelInference(tf, frame, mask));
      EXPECT_LE(maxDifference(mask, expectedMask(frame, run)), 1)
          << "session " << session << " run " << run;
    }
  }
}

TEST_F(MattingTest, FeedsItsRatioAndTheFrameAt320By192) {
  ASSERT_EQ(createSession(std::make_unique<ModelRVM>(), file), OBS_SORRELCUT_SESSION_SUCCESS);
  ASSERT_EQ(tf->inputTensorValues.size(), 6u);
  ASSERT_EQ(tf->inputTensorValues[5].size(), 1u); // the ratio input has shape [1]
  EXPECT_EQ(tf->inputTensorValues[5][0], 0.0f);

  uint32_t width = 0, height = 0;
  tf->model->getNetworkInputSize(tf->inputDims, width, height);
  EXPECT_EQ(width, 320u);
  EXPECT_EQ(height, 192u);

  cv::Mat mask;
  for (int run = 1; run <= 2; ++run) {
    ASSERT_TRUE(runFilterModelInference(tf, patternFrame(1920, 1080), mask));
    EXPECT_EQ(tf->inputTensorValues[5][0], 0.75f);
    EXPECT_EQ(mask.size(), cv::Size(320, 192));
    EXPECT_EQ(mask.type(), CV_8UC1);
  }
}

TEST_F(MattingTest, FetchesTheMatteAndFourStatesWithFixedSizes) {
  ASSERT_EQ(createSession(std::make_unique<ModelRVM>(), file), OBS_SORRELCUT_SESSION_SUCCESS);
  const std::vector<std::string> inputs = {"src", "r1i", "r2i", "r3i", "r4i", "downsample_ratio"};
  const std::vector<std::string> outputs = {"pha", "r1o", "r2o", "r3o", "r4o"};
  ASSERT_EQ(tf->inputNames.size(), inputs.size());
  ASSERT_EQ(tf->outputNames.size(), outputs.size());
  for (size_t i = 0; i < inputs.size(); ++i)
    EXPECT_EQ(tf->inputNames[i].get(), inputs[i]);
  for (size_t i = 0; i < outputs.size(); ++i)
    EXPECT_EQ(tf->outputNames[i].get(), outputs[i]);

  // The states at the size the network works at, 240 x 144 (ratio 0.75), halved four times.
  const Model::Shapes inputDims = {{1, 3, 192, 320}, {1, 16, 72, 120}, {1, 20, 36, 60},
                                   {1, 40, 18, 30},  {1, 64, 9, 15},   {1}};
  const Model::Shapes outputDims = {
      {1, 1, 192, 320}, {1, 16, 72, 120}, {1, 20, 36, 60}, {1, 40, 18, 30}, {1, 64, 9, 15}};
  EXPECT_EQ(tf->inputDims, inputDims);
  EXPECT_EQ(tf->outputDims, outputDims);
  // The four state hand-overs copy these many floats each.
  for (size_t i = 1; i <= 4; ++i)
    EXPECT_EQ(tf->inputTensorValues[i].size(), tf->outputTensorValues[i].size());
  EXPECT_EQ(tf->outputTensorValues[1].size(), 138240u);
  EXPECT_EQ(tf->outputTensorValues[2].size(), 43200u);
  EXPECT_EQ(tf->outputTensorValues[3].size(), 21600u);
  EXPECT_EQ(tf->outputTensorValues[4].size(), 8640u);
}

// ---------------------------------------------------------------------------------------------
// Shapes particular adapters set or read

TEST_F(SessionTest, RmbgSizesItsOutputFromTheInput) {
  ASSERT_EQ(createSession(std::make_unique<ModelRMBG>(), "models/bria_rmbg_1_4_qint8.onnx"),
            OBS_SORRELCUT_SESSION_SUCCESS);
  EXPECT_EQ(tf->outputDims.at(0), (Model::Shape{1, 1, 24, 40}));
  EXPECT_EQ(tf->outputTensorValues.at(0).size(), 960u);
  EXPECT_EQ(log().count("Allocated 960 sized float-array for output 0"), 1);
}

TEST_F(SessionTest, UretinexFeedsBothInputsWithRatioFiveInEveryRun) {
  ASSERT_EQ(createSession(std::make_unique<ModelURetinex>(), "models/uretinex_net_180x320.onnx"),
            OBS_SORRELCUT_SESSION_SUCCESS);
  ASSERT_EQ(tf->inputNames.size(), 2u);
  EXPECT_STREQ(tf->inputNames[0].get(), "input_low_img");
  EXPECT_STREQ(tf->inputNames[1].get(), "ratio");
  ASSERT_EQ(tf->outputNames.size(), 2u);
  EXPECT_STREQ(tf->outputNames[0].get(), "enhanced");
  EXPECT_STREQ(tf->outputNames[1].get(), "illumination");
  EXPECT_EQ(tf->inputDims, (Model::Shapes{{1, 3, 180, 320}, {1}}));
  EXPECT_EQ(tf->outputDims, (Model::Shapes{{1, 3, 180, 320}, {1, 1, 180, 320}}));
  ASSERT_EQ(tf->inputTensorValues.size(), 2u);
  EXPECT_EQ(tf->inputTensorValues[1].size(), 1u);
  EXPECT_EQ(tf->outputTensorValues[1].size(), 180u * 320u);

  const cv::Mat frame = patternFrame(320, 180);
  cv::Mat picture;
  for (int run = 0; run < 2; ++run) {
    tf->inputTensorValues[1][0] = 0.0f; // a ratio left at 0 would give a black picture
    ASSERT_TRUE(runFilterModelInference(tf, frame, picture));
    EXPECT_EQ(tf->inputTensorValues[1][0], 5.0f);
    EXPECT_EQ(maxDifference(picture, rgbPicture(channelOf(frame, 2), channelOf(frame, 0),
                                                channelOf(frame, 1))),
              0);
  }
  // The illumination output is computed too: the largest of the three input channels.
  cv::Mat rgb[3] = {channelOf(frame, 0), channelOf(frame, 1), channelOf(frame, 2)};
  cv::Mat largest = cv::max(cv::max(rgb[0], rgb[1]), rgb[2]);
  const cv::Mat illumination(180, 320, CV_32F, tf->outputTensorValues[1].data());
  cv::Mat illumination8u;
  illumination.convertTo(illumination8u, CV_8U, 255.0);
  EXPECT_EQ(maxDifference(illumination8u, largest), 0);
}

TEST_F(SessionTest, ZeroDceReadsAChannelLastOutputWithoutBatch) {
  ASSERT_EQ(createSession(std::make_unique<ModelZeroDCE>(), "models/zero_dce_180x320.onnx"),
            OBS_SORRELCUT_SESSION_SUCCESS);
  EXPECT_EQ(tf->outputDims.at(0), (Model::Shape{180, 320, 3}));
  cv::Mat picture;
  ASSERT_TRUE(runFilterModelInference(tf, patternFrame(320, 180), picture));
  EXPECT_EQ(picture.size(), cv::Size(320, 180));
  EXPECT_EQ(picture.type(), CV_8UC3);
}

// Zero-DCE's reading takes the first three dimensions as height, width and channels, whatever
// follows; values outside 0 to 1 pass the adapter unchanged.
TEST(AdapterReading, ZeroDceTakesTheFirstThreeDimensionsAndKeepsValues) {
  ModelZeroDCE adapter;
  Model::Buffers buffers = {std::vector<float>(1 * 3 * 4 * 5, 0.0f)};
  buffers[0][0] = -0.5f;
  buffers[0][1] = 1.5f;
  cv::Mat image = adapter.getNetworkOutput({{1, 3, 4, 5}}, buffers);
  EXPECT_EQ(image.rows, 1);
  EXPECT_EQ(image.cols, 3);
  EXPECT_EQ(image.channels(), 4);
  EXPECT_EQ(image.ptr<float>(), buffers[0].data());
  adapter.postprocessOutput(image);
  EXPECT_EQ(image.ptr<float>()[0], -0.5f);
  EXPECT_EQ(image.ptr<float>()[1], 1.5f);
  EXPECT_THROW(adapter.getNetworkOutput({{180, 320}}, buffers), std::out_of_range);
}

TEST(AdapterReading, TbefnReadsBatchHeightWidthChannels) {
  ModelTBEFN adapter;
  Model::Buffers buffers = {std::vector<float>(1 * 24 * 40 * 3, 0.5f)};
  cv::Mat image = adapter.getNetworkOutput({{1, 24, 40, 3}}, buffers);
  EXPECT_EQ(image.size(), cv::Size(40, 24));
  EXPECT_EQ(image.type(), CV_32FC3);
  EXPECT_EQ(image.ptr<float>(), buffers[0].data());
  EXPECT_THROW(adapter.getNetworkOutput({{1, 24, 40}}, buffers), std::out_of_range);
}

// ---------------------------------------------------------------------------------------------
// Guards: no adapter reads or writes outside the buffers it has

TEST(AdapterGuards, ChannelFirstLoadOfAnotherSizeLeavesTheBufferAlone) {
  ModelBCHW adapter;
  Model::Buffers inputs = {std::vector<float>(240, 7.0f)}; // [1, 1, 12, 20]
  const float *storage = inputs[0].data();
  cv::Mat picture(12, 20, CV_32FC3, cv::Scalar::all(0.5));
  cv::Mat planar;
  adapter.prepareInputToNetwork(picture, planar); // 720 floats
  EXPECT_THROW(adapter.loadInputToTensor(planar, 20, 12, inputs), std::out_of_range);
  EXPECT_EQ(inputs[0].data(), storage);
  EXPECT_EQ(inputs[0].size(), 240u);
  EXPECT_EQ(std::count(inputs[0].begin(), inputs[0].end(), 7.0f), 240);
}

TEST(AdapterGuards, ChannelLastLoadOfAnotherSizeFailsWithoutWriting) {
  ModelMediaPipe adapter;
  Model::Buffers inputs = {std::vector<float>(24 * 40 * 3, 7.0f)};
  const cv::Mat wrongSize(20, 40, CV_32FC3, cv::Scalar::all(0.5));
  EXPECT_THROW(adapter.loadInputToTensor(wrongSize, 40, 24, inputs), cv::Exception);
  // A view larger than the buffer is never made.
  EXPECT_THROW(adapter.loadInputToTensor(wrongSize, 40, 25, inputs), std::out_of_range);
  EXPECT_EQ(inputs[0].size(), 24u * 40u * 3u);
  EXPECT_EQ(std::count(inputs[0].begin(), inputs[0].end(), 7.0f), 24 * 40 * 3);
}

TEST(AdapterGuards, ReadersNeverViewPastTheOutputBuffer) {
  Model::Buffers small = {std::vector<float>(2 * 100 * 100)};
  ModelSINET sinet;
  EXPECT_THROW(sinet.getNetworkOutput({{1, 2, 100, 100}}, small), std::out_of_range);
  ModelMediaPipe mediapipe;
  Model::Buffers oneChannel = {std::vector<float>(24 * 40)};
  EXPECT_THROW(mediapipe.getNetworkOutput({{1, 24, 40, 1}}, oneChannel), std::out_of_range);
  // No channel dimension: a 0-channel matrix type would mean 512 channels to the image library.
  ModelBCHW bchw;
  Model::Buffers some = {std::vector<float>(400)};
  EXPECT_THROW(bchw.getNetworkOutput({{1, 0, 20, 20}}, some), std::out_of_range);
}

TEST(AdapterGuards, MattingStateHandOverKeepsTheInputStorage) {
  ModelRVM adapter;
  Model::Buffers outputs = {{},
                            std::vector<float>(8, 1.0f),
                            std::vector<float>(4, 2.0f),
                            std::vector<float>(2, 3.0f),
                            std::vector<float>(1, 4.0f)};
  Model::Buffers inputs = {{},
                           std::vector<float>(8, 0.0f),
                           std::vector<float>(6, 0.0f), // longer than its state output
                           std::vector<float>(1, 0.0f), // shorter than its state output
                           std::vector<float>(1, 0.0f),
                           {0.0f}};
  std::vector<const float *> storage;
  for (auto &buffer : inputs)
    storage.push_back(buffer.data());
  adapter.assignOutputToInput(outputs, inputs);
  for (size_t i = 0; i < inputs.size(); ++i)
    EXPECT_EQ(inputs[i].data(), storage[i]) << "input " << i;
  EXPECT_EQ(inputs[1], std::vector<float>(8, 1.0f));
  EXPECT_EQ(inputs[2], (std::vector<float>{2, 2, 2, 2, 0, 0}));
  EXPECT_EQ(inputs[3], std::vector<float>(1, 3.0f));
  EXPECT_EQ(inputs[4], std::vector<float>(1, 4.0f));
}
