#include "inference/ort-session-utils.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>

#include <obs-module.h>

#include <onnxruntime_session_options_config_keys.h>

#include <opencv2/imgproc.hpp>

#include "base/consts.h"
#include "net/network-sources.h"
#include "base/text-utils.h"
#include "host/profiled-scope.h"
#include "inference/ort-env.h"
#include "base/plugin-support.h"

namespace {

// Fetched once when the library loads; null when the runtime lacks the version.
const OrtApi *fetchOrtApi() {
  const OrtApi *api = OrtGetApiBase()->GetApi(SORRELCUT_ORT_API_VERSION);
  if (api)
    Ort::InitApi(api);
  return api;
}

const OrtApi *const ortApi = fetchOrtApi();

const char *elementTypeName(ONNXTensorElementDataType type) {
  switch (type) {
  case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
    return "float32";
  case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8:
    return "uint8";
  case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8:
    return "int8";
  case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16:
    return "uint16";
  case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16:
    return "int16";
  case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
    return "int32";
  case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
    return "int64";
  case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING:
    return "string";
  case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL:
    return "bool";
  case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
    return "float16";
  case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
    return "float64";
  case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32:
    return "uint32";
  case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64:
    return "uint64";
  case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16:
    return "bfloat16";
  default:
    return "other";
  }
}

// Empty when `info` is a float32 tensor, else what it is instead.
std::string notFloatTensor(const Ort::TypeInfo &info) {
  const ONNXType type = info.GetONNXType();
  if (type != ONNX_TYPE_TENSOR)
    return type == ONNX_TYPE_SEQUENCE ? "is a sequence, not a tensor"
           : type == ONNX_TYPE_MAP    ? "is a map, not a tensor"
                                      : "is not a tensor";
  const ONNXTensorElementDataType element = info.GetTensorTypeAndShapeInfo().GetElementType();
  if (element == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
    return {};
  return std::string("holds ") + elementTypeName(element) + " values";
}

bool isAmong(const char *name, const std::vector<Ort::AllocatedStringPtr> &names) {
  for (const auto &candidate : names)
    if (std::strcmp(candidate.get(), name) == 0)
      return true;
  return false;
}

// True when every input fed and every output fetched is a float32 tensor, as the buffers are;
// otherwise false with the first one that is not. Outputs not fetched may be anything.
bool feedsAndFetchesFloats(const Ort::Session &session,
                           const std::vector<Ort::AllocatedStringPtr> &inputNames,
                           const std::vector<Ort::AllocatedStringPtr> &outputNames,
                           std::string &reason) {
  Ort::AllocatorWithDefaultOptions allocator;
  for (size_t i = 0; i < session.GetInputCount(); ++i) {
    const Ort::AllocatedStringPtr name = session.GetInputNameAllocated(i, allocator);
    if (!isAmong(name.get(), inputNames))
      continue;
    const std::string what = notFloatTensor(session.GetInputTypeInfo(i));
    if (!what.empty()) {
      reason = "input " + std::to_string(i) + " (" + name.get() + ") " + what +
               ", the network must take and give float32 tensors";
      return false;
    }
  }
  for (size_t i = 0; i < session.GetOutputCount(); ++i) {
    const Ort::AllocatedStringPtr name = session.GetOutputNameAllocated(i, allocator);
    if (!isAmong(name.get(), outputNames))
      continue;
    const std::string what = notFloatTensor(session.GetOutputTypeInfo(i));
    if (!what.empty()) {
      reason = "output " + std::to_string(i) + " (" + name.get() + ") " + what +
               ", the network must take and give float32 tensors";
      return false;
    }
  }
  return true;
}

// The floats of a buffer for `shape` (its positive dimensions multiplied, as the adapters size
// their buffers), saturated just above `limit` so that no product overflows.
uint64_t valueCount(const Model::Shape &shape, uint64_t limit) {
  uint64_t count = 1;
  for (const int64_t dimension : shape) {
    if (dimension <= 0)
      continue;
    if (static_cast<uint64_t>(dimension) > (limit + 1) / count)
      return limit + 1;
    count *= static_cast<uint64_t>(dimension);
  }
  return count;
}

// True when the buffers these shapes give stay within the bounds of the header.
bool withinSizeBounds(const Model::Shapes &inputDims, const Model::Shapes &outputDims,
                      std::string &reason) {
  uint64_t total = 0;
  for (const auto *side : {&inputDims, &outputDims}) {
    const char *name = side == &inputDims ? "input " : "output ";
    for (size_t i = 0; i < side->size(); ++i) {
      const uint64_t count = valueCount((*side)[i], SORRELCUT_MAX_TENSOR_VALUES);
      if (count > SORRELCUT_MAX_TENSOR_VALUES) {
        reason = name + std::to_string(i) + " " + Model::shapeText((*side)[i]) +
                 " holds more than " + std::to_string(SORRELCUT_MAX_TENSOR_VALUES) +
                 " values (4096 x 4096 x 4), the most one tensor may hold";
        return false;
      }
      total += count;
    }
  }
  if (total > SORRELCUT_MAX_SESSION_VALUES) {
    reason = "its inputs and outputs hold " + std::to_string(total) + " values, more than the " +
             std::to_string(SORRELCUT_MAX_SESSION_VALUES) + " a session may hold";
    return false;
  }
  return true;
}

int dimension(const std::vector<int64_t> &shape, size_t index) {
  return index < shape.size() ? static_cast<int>(shape[index]) : 0;
}

void logShapes(const std::string &model, const char *side,
               const std::vector<Ort::AllocatedStringPtr> &names,
               const std::vector<std::vector<int64_t>> &dims) {
  for (size_t i = 0; i < names.size() && i < dims.size(); ++i) {
    const std::vector<int64_t> &shape = dims[i];
    obs_log(LOG_INFO, "Model %s %s %d: name %s shape (%d dim) %d x %d x %d x %d", model.c_str(),
            side, static_cast<int>(i), names[i].get(), static_cast<int>(shape.size()),
            dimension(shape, 0), dimension(shape, 1), dimension(shape, 2), dimension(shape, 3));
  }
}

// The TensorRT provider's own defaults for the legacy options, on device 0.
OrtTensorRTProviderOptions tensorrtOptions() {
  OrtTensorRTProviderOptions options{};
  options.device_id = 0;
  options.trt_max_partition_iterations = 1000;
  options.trt_min_subgraph_size = 1;
  options.trt_max_workspace_size = size_t{1} << 30;
  return options;
}

// The frame squeezed to the network's input size (the aspect ratio is not kept), as 8-bit RGB:
// bilinear resize of the BGRA frame, then the colour conversion of the small picture.
//
// This gives the same bytes as converting the whole frame first and resizing the result. The
// conversion only drops alpha and swaps red and blue; OpenCV's bilinear resize of 8-bit
// pictures works on every channel alone, with the same weights for all channels and in exact
// integer arithmetic whose vector and scalar code agree, so each channel comes out the same
// with or without its neighbours. The resize reads only the rows it samples, so most of a large
// frame is never touched, and the conversion runs over the network-sized picture.
cv::Mat resizeToNetworkInput(const cv::Mat &imageBGRA, cv::Size inputSize) {
  cv::Mat resizedBGRA;
  cv::resize(imageBGRA, resizedBGRA, inputSize, 0, 0, cv::INTER_LINEAR);
  cv::Mat resizedRGB;
  cv::cvtColor(resizedBGRA, resizedRGB, cv::COLOR_BGRA2RGB);
  return resizedRGB;
}

} // namespace

bool ortApiAvailable() {
  return ortApi != nullptr;
}

namespace {

// The environment of every session, with one arena for the processor's memory that all of them
// draw from (they ask for it with session.use_env_allocators: makeSessionOptions). A session
// with an arena of its own hands the arena's blocks, up to several MiB each, back to the C
// library when an update replaces it. The library keeps such freed memory in its heaps, cut up
// between the blocks that stay in use, and the next session's arena asks it for new blocks, so
// the freed memory the process holds grew with network changes: in the headless host to a
// resident set up to 90 MiB above the shared arena's, and without end, 0.7 MiB a change, where
// one thread builds and runs both filters' sessions (docs/performance.md, "Memory over network
// changes"). The shared arena keeps its blocks and gives them to the next session: the process
// holds the most that the sessions alive at one time have used, whichever networks come and go.
// Where the runtime refuses the shared arena, each session makes its own.
Ort::Env makeInferenceEnv() {
  Ort::Env env = makePrivateOrtEnv(ORT_LOGGING_LEVEL_ERROR, "sorrelcut-inference");
  try {
    const Ort::MemoryInfo processor =
        Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    env.CreateAndRegisterAllocator(processor, nullptr); // the runtime's default arena
  } catch (const Ort::Exception &e) {
    obs_log(LOG_WARNING, "No shared memory arena for the networks' sessions: %s", e.what());
  }
  return env;
}

} // namespace

Ort::Env *sharedOrtEnv() {
  if (!ortApiAvailable())
    return nullptr;
  static Ort::Env env = makeInferenceEnv();
  return &env;
}

bool deviceAvailable(const std::string &device) {
  if (device == USEGPU_CPU)
    return true;
  if (device != USEGPU_TENSORRT || !ortApiAvailable())
    return false;
  try {
    for (const std::string &provider : Ort::GetAvailableProviders())
      if (provider == "TensorrtExecutionProvider")
        return true;
  } catch (const Ort::Exception &) {
  }
  return false;
}

Ort::SessionOptions makeSessionOptions(const std::string &device, uint32_t threads) {
  Ort::SessionOptions options;
  options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  if (device == USEGPU_CPU) {
    options.SetInterOpNumThreads(static_cast<int>(threads));
    options.SetIntraOpNumThreads(static_cast<int>(threads));
  } else {
    options.DisableMemPattern();
    options.SetExecutionMode(ExecutionMode::ORT_SEQUENTIAL);
  }
  // The runtime's pool threads otherwise keep spinning for work after every parallel step and
  // between runs; with a network run once per frame that keeps each of them busy for most of
  // the frame (MediaPipe on 2 threads, one run per 33 ms: 37 ms of processor time per run
  // instead of 3 ms), time that the stream's game and encoder need. Blocked threads wake on
  // the next step instead. One thread has no pool, so nothing changes there.
  options.AddConfigEntry(kOrtSessionOptionsConfigAllowIntraOpSpinning, "0");
  // The processor's memory from the environment's shared arena (sharedOrtEnv), which outlives
  // the session; in an environment without one the session makes its own arena.
  options.AddConfigEntry(kOrtSessionOptionsConfigUseEnvAllocators, "1");
  return options;
}

int createOrtSession(filter_data *tf, const NetworkSlot::Request &request) {
  // Until a session of known input size exists, no copy of the frame is needed.
  tf->networkInputSize = 0;
  tf->networkCopyDetail = 1;
  if (!tf->model) {
    obs_log(LOG_ERROR, "Model object is not initialized");
    return OBS_SORRELCUT_SESSION_NO_ADAPTER;
  }
  if (!ortApiAvailable()) {
    obs_log(LOG_ERROR, "ONNX Runtime %s does not offer API version %u; cannot create a session",
            OrtGetApiBase()->GetVersionString(), SORRELCUT_ORT_API_VERSION);
    return OBS_SORRELCUT_SESSION_RUNTIME_ERROR;
  }
  if (!tf->env) {
    obs_log(LOG_ERROR, "ONNX Runtime environment is not initialized");
    return OBS_SORRELCUT_SESSION_RUNTIME_ERROR;
  }

  // A device this runtime cannot use (a setting saved where TensorRT was installed, or written
  // by a tool) runs on the CPU rather than leaving the filter without a network.
  std::string device = request.device;
  if (!deviceAvailable(device)) {
    obs_log(LOG_INFO, "Inference device %s is not available in this ONNX Runtime; using the CPU",
            device.c_str());
    device = USEGPU_CPU;
  }

  try {
    Ort::SessionOptions sessionOptions = makeSessionOptions(device, request.threads);

    {
      // The data folder's copy, or the one in the user's folder (network-sources.h). The page
      // of a filter that lacks its file offers the file's arrival to it when built again.
      const NetworkFileStatus file = network_file_status(request.model.c_str());
      if (file.state == NetworkFileStatus::State::Missing) {
        note_network_file_lacking(tf->source, request.model);
        obs_log(LOG_ERROR, "Unable to get model filename %s from plugin.", request.model.c_str());
        return OBS_SORRELCUT_SESSION_NO_MODEL_FILE;
      }
      tf->modelFilepath = file.path;
    }
    // A named pipe or a device in the network's place would block the reading thread, a folder
    // fails in the runtime's reader; only a regular file is handed to it (links followed).
    std::error_code statusError;
    if (!std::filesystem::is_regular_file(tf->modelFilepath, statusError)) {
      note_network_file_lacking(tf->source, request.model);
      obs_log(LOG_ERROR, "Model file %s is not a regular file", tf->modelFilepath.c_str());
      return OBS_SORRELCUT_SESSION_NO_MODEL_FILE;
    }

    if (device == USEGPU_TENSORRT)
      sessionOptions.AppendExecutionProvider_TensorRT(tensorrtOptions());

    // A file the runtime refuses, or one not laid out as the network must be, is remembered
    // with its reason, so that the filter's page says it cannot be used and offers what helps
    // (a download where the network has one); the page is rebuilt when that is news.
    const auto refuseFile = [tf, &request](const std::string &why) {
      note_network_file_lacking(tf->source, request.model);
      if (note_network_file_refused(tf->modelFilepath, why) && tf->source)
        obs_source_update_properties(tf->source);
    };
    // The previous session is released once the new one exists.
    try {
      tf->session =
          std::make_unique<Ort::Session>(*tf->env, tf->modelFilepath.c_str(), sessionOptions);
    } catch (const std::exception &e) {
      refuseFile(std::string("ONNX Runtime cannot read it as a network (") +
                 quoted_excerpt(e.what(), 200) + ")");
      throw;
    }

    tf->model->populateInputOutputNames(tf->session, tf->inputNames, tf->outputNames);
    std::string reason;
    const auto refuse = [&] {
      obs_log(LOG_ERROR, "Model %s cannot be used: %s", request.model.c_str(), reason.c_str());
      refuseFile(reason);
      return OBS_SORRELCUT_SESSION_BAD_SHAPES;
    };
    if (!feedsAndFetchesFloats(*tf->session, tf->inputNames, tf->outputNames, reason))
      return refuse();
    if (!tf->model->populateInputOutputShapes(tf->session, tf->inputDims, tf->outputDims)) {
      obs_log(LOG_ERROR, "Unable to get model input and output shapes");
      refuseFile("its input and output shapes cannot be read");
      return OBS_SORRELCUT_SESSION_BAD_SHAPES;
    }
    if (!withinSizeBounds(tf->inputDims, tf->outputDims, reason) ||
        !tf->model->validateShapes(tf->inputDims, tf->outputDims, reason))
      return refuse();
    note_network_file_opened(tf->modelFilepath);
    forget_network_file_lacking(tf->source);

    logShapes(request.model, "input", tf->inputNames, tf->inputDims);
    logShapes(request.model, "output", tf->outputNames, tf->outputDims);

    tf->model->allocateTensorBuffers(tf->inputDims, tf->outputDims, tf->outputTensorValues,
                                     tf->inputTensorValues, tf->inputTensor, tf->outputTensor);
    uint32_t inputWidth = 0;
    uint32_t inputHeight = 0;
    tf->model->getNetworkInputSize(tf->inputDims, inputWidth, inputHeight);
    tf->networkInputSize = (static_cast<uint64_t>(inputWidth) << 32) | inputHeight;
    tf->networkCopyDetail = std::max<uint32_t>(1, tf->model->zoomDetail());
    return OBS_SORRELCUT_SESSION_SUCCESS;
  } catch (const std::exception &e) {
    obs_log(LOG_ERROR, "%s", e.what());
    return OBS_SORRELCUT_SESSION_RUNTIME_ERROR;
  }
}

bool runFilterModelInference(filter_data *tf, const cv::Mat &imageBGRA, cv::Mat &output) {
  if (!tf->session || !tf->model)
    return false;

  uint32_t inputWidth = 0;
  uint32_t inputHeight = 0;
  tf->model->getNetworkInputSize(tf->inputDims, inputWidth, inputHeight);

  const cv::Mat resizedImageRGB = resizeToNetworkInput(
      imageBGRA, cv::Size(static_cast<int>(inputWidth), static_cast<int>(inputHeight)));
  cv::Mat resizedImage;
  resizedImageRGB.convertTo(resizedImage, CV_32F); // values 0 to 255

  cv::Mat preprocessedImage;
  tf->model->prepareInputToNetwork(resizedImage, preprocessedImage);
  tf->model->loadInputToTensor(preprocessedImage, inputWidth, inputHeight, tf->inputTensorValues);
  {
    const ProfiledScope profiled(PROFILE_NETWORK_RUN);
    tf->model->runNetworkInference(tf->session, tf->inputNames, tf->outputNames, tf->inputTensor,
                                   tf->outputTensor);
  }

  cv::Mat outputImage = tf->model->getNetworkOutput(tf->outputDims, tf->outputTensorValues);
  tf->model->assignOutputToInput(tf->outputTensorValues, tf->inputTensorValues);
  tf->model->postprocessOutput(outputImage);

  // 0 to 1 becomes 0 to 255, rounded to nearest and saturated; the channel count stays.
  outputImage.convertTo(output, CV_8U, 255.0);
  return true;
}

int rebuildNetwork(filter_data *tf, const NetworkSlot::Request &request, uint64_t generation,
                   const ModelFactory &factory) {
  std::lock_guard<std::mutex> lock(tf->network.mutex);
  tf->network.built = generation;
  tf->model = factory(request.model);
  if (!tf->model) {
    tf->session.reset();
    obs_log(LOG_ERROR,
            "Model %s is not one of the filter's networks; the picture is shown unfiltered",
            quoted_excerpt(request.model, 256).c_str());
    return OBS_SORRELCUT_NETWORK_NOT_OFFERED;
  }
  // Logs its own failures (also a missing runtime or environment).
  const int result = createOrtSession(tf, request);
  if (result != OBS_SORRELCUT_SESSION_SUCCESS)
    tf->model.reset();
  return result;
}
