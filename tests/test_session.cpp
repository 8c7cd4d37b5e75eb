// Session creation and the inference run on real ONNX Runtime sessions: every result code with
// its log line, the shape rules, the log of names and shapes, networks the adapters refuse
// because their shapes would make them read or write outside the buffers, the TensorRT device
// on a runtime without it, and what a record without session does.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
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

const std::string MEDIAPIPE = "models/mediapipe.onnx";

cv::Mat uniformFrame(int width, int height, uint8_t red) {
  return makeFrame(width, height, [red](int, int) { return cv::Vec3b(red, 30, 60); });
}

// The runtime's own message for a session on `path` (what createOrtSession must log).
std::string sessionFailureMessage(Ort::Env &env, const std::string &path) {
  try {
    Ort::SessionOptions options;
    Ort::Session session(env, path.c_str(), options);
  } catch (const Ort::Exception &e) {
    return e.what();
  }
  return "(the runtime created the session)";
}

} // namespace

// ---------------------------------------------------------------------------------------------
// A record before any session

TEST(FilterRecord, StartsEmptyAndReleasesOnlyWhatExists) {
  filter_data *tf = create_filter_record<filter_data>();
  EXPECT_EQ(tf->session, nullptr);
  EXPECT_EQ(tf->env, nullptr);
  EXPECT_EQ(tf->model, nullptr);
  EXPECT_EQ(tf->source, nullptr);
  EXPECT_EQ(tf->texrender, nullptr);
  EXPECT_EQ(tf->readback.surfaceCount(), 0);
  EXPECT_EQ(tf->networkInputSize.load(), 0u);
  EXPECT_TRUE(tf->inputBGRA.empty());
  EXPECT_FALSE(tf->inactive.load());
  EXPECT_TRUE(tf->inputTensorValues.empty());
  EXPECT_TRUE(tf->modelFilepath.empty());
  destroy_filter_record(tf);
}

TEST_F(SessionTest, RunWithoutSessionReportsNothingRunAndLeavesTheOutput) {
  cv::Mat output(4, 4, CV_8UC1, cv::Scalar(9));
  const uint8_t *pixels = output.data;
  EXPECT_FALSE(runFilterModelInference(tf, uniformFrame(40, 24, 10), output));
  tf->model = std::make_unique<ModelMediaPipe>(); // an adapter alone is not enough
  EXPECT_FALSE(runFilterModelInference(tf, uniformFrame(40, 24, 10), output));
  EXPECT_EQ(output.data, pixels);
  EXPECT_EQ(cv::countNonZero(output != 9), 0);
}

// ---------------------------------------------------------------------------------------------
// Result codes and their log lines

TEST_F(SessionTest, NoAdapterGivesCode2AndTouchesNothing) {
  EXPECT_EQ(createOrtSession(tf, {MEDIAPIPE, USEGPU_CPU}), OBS_SORRELCUT_SESSION_NO_ADAPTER);
  EXPECT_EQ(linesAt(LOG_ERROR), std::vector<std::string>{"Model object is not initialized"});
  EXPECT_EQ(tf->session, nullptr);
  EXPECT_TRUE(tf->modelFilepath.empty());
  EXPECT_TRUE(tf->inputNames.empty());
}

TEST_F(SessionTest, MissingNetworkFileGivesCode1AndKeepsThePreviousSession) {
  ASSERT_EQ(createSession(std::make_unique<ModelMediaPipe>(), MEDIAPIPE),
            OBS_SORRELCUT_SESSION_SUCCESS);
  const Ort::Session *previous = tf->session.get();
  const std::string previousPath = tf->modelFilepath;
  EXPECT_EQ(previousPath, testDataPath() + "/" + MEDIAPIPE);
  log().clear();

  EXPECT_EQ(createSession(std::make_unique<ModelMediaPipe>(), "models/not_shipped.onnx"),
            OBS_SORRELCUT_SESSION_NO_MODEL_FILE);
  EXPECT_EQ(linesAt(LOG_ERROR),
            std::vector<std::string>{
                "Unable to get model filename models/not_shipped.onnx from plugin."});
  EXPECT_EQ(tf->session.get(), previous);
  EXPECT_EQ(tf->modelFilepath, previousPath);
}

// Files that are not networks: the runtime's message, the previous session kept, the new path
// already stored.
class UnloadableFile : public SessionTest, public testing::WithParamInterface<const char *> {};

TEST_P(UnloadableFile, GivesCode5WithTheRuntimesMessage) {
  ASSERT_EQ(createSession(std::make_unique<ModelMediaPipe>(), MEDIAPIPE),
            OBS_SORRELCUT_SESSION_SUCCESS);
  const Ort::Session *previous = tf->session.get();
  log().clear();

  const std::string file = GetParam();
  const std::string path = testDataPath() + "/" + file;
  EXPECT_EQ(createSession(std::make_unique<ModelMediaPipe>(), file),
            OBS_SORRELCUT_SESSION_RUNTIME_ERROR);
  const std::string message = sessionFailureMessage(*tf->env, path);
  EXPECT_NE(message.find(file), std::string::npos) << message;
  EXPECT_EQ(linesAt(LOG_ERROR), std::vector<std::string>{message});
  EXPECT_EQ(tf->session.get(), previous);
  EXPECT_EQ(tf->modelFilepath, path);
}

INSTANTIATE_TEST_SUITE_P(NotNetworks, UnloadableFile,
                         testing::Values("models/empty.onnx", "models/random_bytes.onnx"));

// The runtime here is CPU-only: TensorRT is not among its providers, so a session asked for on
// TensorRT (a setting saved where it was installed, or written by a tool) runs on the CPU, with
// one line saying so, instead of leaving the filter without a network.
TEST_F(SessionTest, TensorrtWhereTheRuntimeLacksItRunsOnTheCpuWithOneLine) {
  const std::vector<std::string> providers = Ort::GetAvailableProviders();
  ASSERT_EQ(std::count(providers.begin(), providers.end(), "TensorrtExecutionProvider"), 0)
      << "this runtime has the TensorRT provider";
  EXPECT_TRUE(deviceAvailable(USEGPU_CPU));
  EXPECT_FALSE(deviceAvailable(USEGPU_TENSORRT));
  EXPECT_FALSE(deviceAvailable("cuda"));

  EXPECT_EQ(createSession(std::make_unique<ModelMediaPipe>(), MEDIAPIPE, USEGPU_TENSORRT),
            OBS_SORRELCUT_SESSION_SUCCESS);
  EXPECT_NE(tf->session, nullptr);
  EXPECT_EQ(linesAt(LOG_ERROR), std::vector<std::string>{});
  const std::vector<std::string> info = linesAt(LOG_INFO);
  EXPECT_EQ(std::count(info.begin(), info.end(),
                       "Inference device tensorrt is not available in this ONNX Runtime; using "
                       "the CPU"),
            1);
}

// A device the runtime does not know (a value written by a tool) makes a CPU session too. "cpu"
// with 0 threads leaves the count to the runtime.
TEST_F(SessionTest, OtherDevicesAndThreadCountsMakeWorkingSessions) {
  const std::vector<std::pair<const char *, uint32_t>> cases = {
      {USEGPU_CPU, 0}, {USEGPU_CPU, 4}, {"sequential", 0}};
  for (const auto &[device, threads] : cases) {
    EXPECT_EQ(createSession(std::make_unique<ModelMediaPipe>(), MEDIAPIPE, device, threads),
              OBS_SORRELCUT_SESSION_SUCCESS)
        << device << " " << threads;
    cv::Mat mask;
    ASSERT_TRUE(runFilterModelInference(tf, uniformFrame(40, 24, 102), mask));
    EXPECT_EQ(mask.at<uint8_t>(3, 3), 102);
  }
}

// A network run once per frame would otherwise leave the runtime's pool threads spinning
// between its runs, each of them busy for most of every frame (the paced_run benchmark shows the
// processor time per run); the filters' sessions on every device let them block instead.
TEST(SessionOptions, PoolThreadsBlockInsteadOfSpinningOnEveryDevice) {
  const std::vector<std::pair<const char *, uint32_t>> cases = {
      {USEGPU_CPU, 1}, {USEGPU_CPU, 4}, {USEGPU_TENSORRT, 0}, {"sequential", 0}};
  for (const auto &[device, threads] : cases) {
    // Not const: ONNX Runtime 1.21's GetConfigEntryOrDefault is a non-const member.
    Ort::SessionOptions options = makeSessionOptions(device, threads);
    EXPECT_EQ(options.GetConfigEntryOrDefault("session.intra_op.allow_spinning", "1"), "0")
        << device << " " << threads;
  }
}

TEST_F(SessionTest, OutputOfTwoDimensionsGivesCode3AndNoBuffers) {
  EXPECT_EQ(createSession(std::make_unique<ModelBCHW>(), "models/broken_output_2d.onnx"),
            OBS_SORRELCUT_SESSION_BAD_SHAPES);
  EXPECT_EQ(linesAt(LOG_ERROR),
            (std::vector<std::string>{"Input or output tensor dims are < 3. input = 4, output = 2",
                                      "Unable to get model input and output shapes"}));
  EXPECT_TRUE(tf->inputTensorValues.empty());
  EXPECT_TRUE(tf->outputTensorValues.empty());
  EXPECT_TRUE(tf->inputTensor.empty());
  EXPECT_EQ(log().countStartingWith("Allocated "), 0);
  EXPECT_NE(tf->session, nullptr); // the new session stays; the filters run nothing on it
}

// ---------------------------------------------------------------------------------------------
// Networks the adapters refuse: one log line naming the file and what it lacks, code 3, no
// buffers.

struct RefusalCase {
  const char *name;
  std::function<std::unique_ptr<Model>()> adapter;
  const char *file;
  const char *reason;
};

template <typename Adapter>
std::function<std::unique_ptr<Model>()> make() {
  return [] { return std::make_unique<Adapter>(); };
}

class RefusedNetwork : public SessionTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedNetwork, IsRefusedWithCode3AndOneLine) {
  const RefusalCase &c = GetParam();
  EXPECT_EQ(createSession(c.adapter(), c.file), OBS_SORRELCUT_SESSION_BAD_SHAPES);
  EXPECT_EQ(linesAt(LOG_ERROR), std::vector<std::string>{std::string("Model ") + c.file +
                                                         " cannot be used: " + c.reason});
  EXPECT_TRUE(tf->inputTensorValues.empty());
  EXPECT_TRUE(tf->outputTensorValues.empty());
  EXPECT_TRUE(tf->inputTensor.empty());
  EXPECT_TRUE(tf->outputTensor.empty());
}

const RefusalCase REFUSAL_CASES[] = {
    {"SinetOutputBelow2x320x320", make<ModelSINET>(), "models/broken_sinet_small_output.onnx",
     "output 0 [1, 2, 100, 100] holds 20000 floats, the mask is read from 2 x 320 x 320 = 204800"},
    {"MattingWithThreeInputs", make<ModelRVM>(), "models/broken_rvm_three_inputs.onnx",
     "it has 3 inputs and 3 outputs after output 0; the matting network needs 6 inputs (source, "
     "four recurrent states, downsample ratio) and 5 outputs after output 0 (matte, four "
     "recurrent states)"},
    {"UretinexWithOneInput", make<ModelURetinex>(), "models/broken_uretinex_one_input.onnx",
     "it has 1 input, URetinex needs 2 (picture and ratio)"},
    {"UretinexWithOpenDimensions", make<ModelURetinex>(), "models/uretinex_open_dims.onnx",
     "input 0 [-1, 3, -1, -1] has an open or empty dimension"},
    {"ChannelFirstWithOneChannel", make<ModelBCHW>(), "models/broken_one_channel_input.onnx",
     "input 0 [1, 1, 12, 20] holds 240 floats, a 3-channel picture of 20 x 12 needs 720"},
    {"ChannelFirstWithThreeDimensions", make<ModelBCHW>(), "models/broken_input_3d.onnx",
     "input 0 [3, 12, 20] has 3 dimensions, a channel-first picture needs 4"},
    // A channel-first network given to a channel-last adapter: [1, 3, 12, 20] read as 12 wide
    // and 3 high.
    {"ChannelFirstNetworkForChannelLastAdapter", make<ModelMediaPipe>(),
     "models/output_zero_dim.onnx",
     "input 0 [1, 3, 12, 20] holds 720 floats, a 3-channel picture of 12 x 3 needs 108"},

    // Element types: every input fed and every output fetched must be float32, as the buffers.
    {"Uint8Input", make<ModelMediaPipe>(), "models/broken_uint8_input.onnx",
     "input 0 (input_rgb) holds uint8 values, the network must take and give float32 tensors"},
    {"Int8Input", make<ModelSelfie>(), "models/broken_int8_input.onnx",
     "input 0 (pixels) holds int8 values, the network must take and give float32 tensors"},
    {"Float64SecondOutputFetchedByUretinex", make<ModelURetinex>(),
     "models/broken_float64_output.onnx",
     "output 1 (illumination) holds float64 values, the network must take and give float32 "
     "tensors"},

    // The output each adapter reads: number of dimensions and channels, nothing empty. Most
    // cases give an adapter a test network made for another one.
    {"SelfieWithRank3Output", make<ModelSelfie>(), "models/broken_selfie_rank3_output.onnx",
     "output 0 [1, 20, 36] is not laid out as [batch, height, width, 1]"},
    {"SelfieWithThreeChannels", make<ModelSelfie>(), "models/broken_selfie_three_channels.onnx",
     "output 0 [1, 20, 36, 3] is not laid out as [batch, height, width, 1]"},
    {"SelfieWithTwoChannels", make<ModelSelfie>(), "models/mediapipe.onnx",
     "output 0 [1, 24, 40, 2] is not laid out as [batch, height, width, 1]"},
    {"MediaPipeWithOneChannel", make<ModelMediaPipe>(), "models/selfie_segmentation.onnx",
     "output 0 [1, 20, 36, 1] is not laid out as [batch, height, width, 2]"},
    {"PPHumanSegWithChannelFirstOutput", make<ModelPPHumanSeg>(),
     "models/tcmonodepth_tcsmallnet_192x320.onnx",
     "output 0 [1, 1, 192, 320] is not laid out as [batch, height, width, 2]"},
    {"SinetWithOnePlane", make<ModelSINET>(), "models/tcmonodepth_tcsmallnet_192x320.onnx",
     "output 0 [1, 1, 192, 320] is not laid out as [batch, 2, height, width]"},
    {"MattingWithThreeChannelMatte", make<ModelRVM>(), "models/broken_rvm_three_channel_matte.onnx",
     "output 1 [1, 3, 192, 320] is not laid out as [batch, 1, height, width]"},
    {"DepthWithChannelLastOutput", make<ModelTCMonoDepth>(), "models/tbefn_fp32.onnx",
     "output 0 [1, 24, 40, 3] is not laid out as [batch, 1, height, width]"},
    {"RmbgWithThreeChannels", make<ModelRMBG>(), "models/semantic_guided_llie_180x324.onnx",
     "output 0 [1, 3, 180, 324] is not laid out as [batch, 1, height, width]"},
    {"TbefnWithoutBatch", make<ModelTBEFN>(), "models/zero_dce_180x320.onnx",
     "output 0 [180, 320, 3] is not laid out as [batch, height, width, 3]"},
    {"ZeroDceWithBatch", make<ModelZeroDCE>(), "models/tbefn_fp32.onnx",
     "output 0 [1, 24, 40, 3] is not laid out as [height, width, 3]"},
    {"ChannelFirstPictureWithOneChannel", make<ModelBCHW>(),
     "models/tcmonodepth_tcsmallnet_192x320.onnx",
     "output 0 [1, 1, 192, 320] is not laid out as [batch, 3, height, width]"},
    {"EmptyOutput", make<ModelBCHW>(), "models/output_zero_dim.onnx",
     "output 0 [1, 3, 0, 20] has an open or empty dimension"},

    // Declared sizes beyond the bounds, refused before any buffer is made.
    {"HugeInput", make<ModelMediaPipe>(), "models/huge_input.onnx",
     "input 0 [1, 12000, 12000, 3] holds more than 67108864 values (4096 x 4096 x 4), the most "
     "one tensor may hold"},
    {"HugeOutput", make<ModelMediaPipe>(), "models/huge_output.onnx",
     "output 0 [1, 12000, 12000, 2] holds more than 67108864 values (4096 x 4096 x 4), the most "
     "one tensor may hold"},
    {"HugeSession", make<ModelURetinex>(), "models/huge_uretinex.onnx",
     "its inputs and outputs hold 150994945 values, more than the 134217728 a session may hold"},
};

void PrintTo(const RefusalCase &c, std::ostream *out) {
  *out << c.file;
}

std::string refusalName(const testing::TestParamInfo<RefusalCase> &info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Shapes, RefusedNetwork, testing::ValuesIn(REFUSAL_CASES), refusalName);

// Only the outputs an adapter fetches need to be float32: MediaPipe reads output 0 alone.
TEST_F(SessionTest, OutputsNotFetchedMayHoldOtherTypes) {
  ASSERT_EQ(
      createSession(std::make_unique<ModelMediaPipe>(), "models/mediapipe_int64_extra_output.onnx"),
      OBS_SORRELCUT_SESSION_SUCCESS);
  cv::Mat mask;
  ASSERT_TRUE(runFilterModelInference(tf, uniformFrame(40, 24, 153), mask));
  EXPECT_EQ(mask.size(), cv::Size(40, 24));
  EXPECT_EQ(mask.at<uint8_t>(5, 7), 153);
}

// URetinex keeps the network's open dimensions in its shapes (the base adapters resolve them).
TEST_F(SessionTest, UretinexKeepsOpenDimensionsInItsShapes) {
  EXPECT_EQ(createSession(std::make_unique<ModelURetinex>(), "models/uretinex_open_dims.onnx"),
            OBS_SORRELCUT_SESSION_BAD_SHAPES);
  EXPECT_EQ(tf->inputDims.at(0), (Model::Shape{-1, 3, -1, -1}));
  EXPECT_EQ(tf->outputDims.at(1), (Model::Shape{-1, 1, -1, -1}));
}

// ---------------------------------------------------------------------------------------------
// Shape rules and the log of names and shapes

// Through the RMBG adapter, which reads a one-channel channel-first output and resolves the
// shapes as the base adapter does before it copies height and width from the input.
TEST_F(SessionTest, OpenDimensionsBecomeOne) {
  ASSERT_EQ(createSession(std::make_unique<ModelRMBG>(), "models/open_dims.onnx"),
            OBS_SORRELCUT_SESSION_SUCCESS);
  EXPECT_EQ(tf->inputDims.at(0), (Model::Shape{1, 3, 1, 1}));
  EXPECT_EQ(tf->outputDims.at(0), (Model::Shape{1, 1, 1, 1}));
  EXPECT_EQ(tf->inputTensorValues.at(0).size(), 3u);
  EXPECT_EQ(tf->outputTensorValues.at(0).size(), 1u);
  EXPECT_EQ(
      log().count("Model models/open_dims.onnx input 0: name input shape (4 dim) 1 x 3 x 1 x 1"),
      1);
  EXPECT_EQ(log().count("Allocated 3 sized float-array for input 0"), 1);
  EXPECT_EQ(log().count("Allocated 1 sized float-array for output 0"), 1);

  // The whole frame squeezed to one pixel: its red value, shifted by RMBG's mean (205 / 255 -
  // 0.5 is 77.5 / 255).
  cv::Mat mask;
  ASSERT_TRUE(runFilterModelInference(tf, uniformFrame(64, 48, 205), mask));
  ASSERT_EQ(mask.size(), cv::Size(1, 1));
  EXPECT_NEAR(mask.at<uint8_t>(0, 0), 77.5, 0.5);
}

// A network with such an output is refused (RefusedNetwork below): it gives an empty result on
// every frame.
TEST_F(SessionTest, ZeroDimensionGetsABufferOfTheOtherDimensions) {
  Model::Buffers outputs, inputs;
  Model::Tensors inputTensors, outputTensors;
  ModelBCHW().allocateTensorBuffers({{1, 3, 12, 20}}, {{1, 3, 0, 20}}, outputs, inputs,
                                    inputTensors, outputTensors);
  ASSERT_EQ(outputs.at(0).size(), 60u);
  EXPECT_EQ(log().count("Allocated 60 sized float-array for output 0"), 1);
  EXPECT_EQ(outputTensors.at(0).GetTensorTypeAndShapeInfo().GetShape(),
            (std::vector<int64_t>{1, 3, 0, 20}));
}

TEST_F(SessionTest, LogsEveryFedAndFetchedShapeAndBuffer) {
  ASSERT_EQ(createSession(std::make_unique<ModelRVM>(), "models/rvm_mobilenetv3_fp32.onnx"),
            OBS_SORRELCUT_SESSION_SUCCESS);
  const std::string prefix = "Model models/rvm_mobilenetv3_fp32.onnx ";
  const std::vector<std::string> expected = {
      prefix + "input 0: name src shape (4 dim) 1 x 3 x 192 x 320",
      prefix + "input 1: name r1i shape (4 dim) 1 x 16 x 72 x 120",
      prefix + "input 2: name r2i shape (4 dim) 1 x 20 x 36 x 60",
      prefix + "input 3: name r3i shape (4 dim) 1 x 40 x 18 x 30",
      prefix + "input 4: name r4i shape (4 dim) 1 x 64 x 9 x 15",
      prefix + "input 5: name downsample_ratio shape (1 dim) 1 x 0 x 0 x 0",
      prefix + "output 0: name pha shape (4 dim) 1 x 1 x 192 x 320",
      prefix + "output 1: name r1o shape (4 dim) 1 x 16 x 72 x 120",
      prefix + "output 2: name r2o shape (4 dim) 1 x 20 x 36 x 60",
      prefix + "output 3: name r3o shape (4 dim) 1 x 40 x 18 x 30",
      prefix + "output 4: name r4o shape (4 dim) 1 x 64 x 9 x 15",
      "Allocated 184320 sized float-array for input 0",
      "Allocated 138240 sized float-array for input 1",
      "Allocated 43200 sized float-array for input 2",
      "Allocated 21600 sized float-array for input 3",
      "Allocated 8640 sized float-array for input 4",
      "Allocated 1 sized float-array for input 5",
      "Allocated 61440 sized float-array for output 0",
      "Allocated 138240 sized float-array for output 1",
      "Allocated 43200 sized float-array for output 2",
      "Allocated 21600 sized float-array for output 3",
      "Allocated 8640 sized float-array for output 4",
  };
  EXPECT_EQ(linesAt(LOG_INFO), expected);
  EXPECT_TRUE(linesAt(LOG_ERROR).empty());
}

// A new session rebuilds names, shapes, buffers and tensors for the new network.
TEST_F(SessionTest, ANewSessionRebuildsEverythingForTheNewNetwork) {
  ASSERT_EQ(createSession(std::make_unique<ModelRVM>(), "models/rvm_mobilenetv3_fp32.onnx"),
            OBS_SORRELCUT_SESSION_SUCCESS);
  ASSERT_EQ(createSession(std::make_unique<ModelMediaPipe>(), MEDIAPIPE),
            OBS_SORRELCUT_SESSION_SUCCESS);
  ASSERT_EQ(tf->inputNames.size(), 1u);
  EXPECT_STREQ(tf->inputNames[0].get(), "input_rgb");
  EXPECT_EQ(tf->inputDims, (Model::Shapes{{1, 24, 40, 3}}));
  EXPECT_EQ(tf->outputDims, (Model::Shapes{{1, 24, 40, 2}}));
  ASSERT_EQ(tf->inputTensorValues.size(), 1u);
  EXPECT_EQ(tf->inputTensorValues[0].size(), 2880u);
  ASSERT_EQ(tf->outputTensor.size(), 1u);
  EXPECT_EQ(tf->outputTensor[0].GetTensorMutableData<float>(), tf->outputTensorValues[0].data());
  cv::Mat mask;
  ASSERT_TRUE(runFilterModelInference(tf, uniformFrame(40, 24, 204), mask));
  EXPECT_EQ(mask.at<uint8_t>(0, 0), 204);
}

// ---------------------------------------------------------------------------------------------
// The network run itself

TEST_F(SessionTest, RunWithEmptyListsLogsTheSkipAndLeavesTheOutputs) {
  ASSERT_EQ(createSession(std::make_unique<ModelMediaPipe>(), MEDIAPIPE),
            OBS_SORRELCUT_SESSION_SUCCESS);
  std::fill(tf->outputTensorValues[0].begin(), tf->outputTensorValues[0].end(), 0.5f);
  log().clear();
  Model::Names noNames;
  tf->model->runNetworkInference(tf->session, noNames, tf->outputNames, tf->inputTensor,
                                 tf->outputTensor);
  Model::Tensors noTensors;
  tf->model->runNetworkInference(tf->session, tf->inputNames, tf->outputNames, tf->inputTensor,
                                 noTensors);
  EXPECT_EQ(log().count("Skip network inference. Inputs or outputs are null."), 2);
  EXPECT_EQ(std::count(tf->outputTensorValues[0].begin(), tf->outputTensorValues[0].end(), 0.5f),
            static_cast<long>(tf->outputTensorValues[0].size()));
}

// A run with more names than tensors would make the runtime read past the tensor list.
TEST_F(SessionTest, RunWithFewerTensorsThanNamesThrows) {
  ASSERT_EQ(createSession(std::make_unique<ModelURetinex>(), "models/uretinex_net_180x320.onnx"),
            OBS_SORRELCUT_SESSION_SUCCESS);
  tf->inputTensor.pop_back();
  EXPECT_THROW(tf->model->runNetworkInference(tf->session, tf->inputNames, tf->outputNames,
                                              tf->inputTensor, tf->outputTensor),
               std::out_of_range);
}
