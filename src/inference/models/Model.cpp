/*
 * Default steps that take a picture through an ONNX Runtime session: read the names and shapes,
 * check them, allocate float buffers with tensors over them, fill the input, run, and view the
 * output as a matrix. The shapes drive all of it: open dimensions are fixed first, and the element
 * counts then size the buffers. Tensors and output matrices borrow the buffers' memory, so a
 * buffer must neither be resized nor destroyed while one of them is in use. The Model versions
 * read shapes as height, width, channels; the ModelBCHW versions do the same work for
 * channel-first networks.
 */
#include "inference/models/Model.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include <obs-module.h>

#include "base/plugin-support.h"

namespace {

// Open dimensions (-1) become 1: the session's buffers then have a fixed size.
void resolveOpenDimensions(Model::Shape &shape) {
  // Only -1 is replaced, so [-1, 192, 256, 3] becomes [1, 192, 256, 3]; a 0 stays and is refused
  // later by validateShapes.
  for (auto &dimension : shape)
    if (dimension == -1)
      dimension = 1;
}

} // namespace

// Dimensions of zero or less are skipped, not multiplied: [-1, 4, 0, 3] gives 12, and an empty
// shape gives 1. A caller that needs the true size must refuse such dimensions first, as
// validateShapes does.
size_t Model::elementCount(const Shape &shape) {
  size_t count = 1;
  for (const int64_t dimension : shape)
    if (dimension > 0)
      count *= static_cast<size_t>(dimension);
  return count;
}

std::string Model::shapeText(const Shape &shape) {
  std::ostringstream text;
  text << '[';
  for (size_t i = 0; i < shape.size(); ++i)
    text << (i ? ", " : "") << shape[i];
  text << ']';
  return text.str();
}

// The returned matrix owns no pixels: it points into `buffer`, and writing through it changes the
// buffer.
cv::Mat Model::viewOver(std::vector<float> &buffer, int64_t rows, int64_t cols, int64_t channels) {
  // Checked before the casts below, since cv::Mat takes int sizes and a matrix type holds at most
  // CV_CN_MAX channels. Zero rows or columns pass and give an empty view.
  if (rows < 0 || cols < 0 || channels < 1 || channels > CV_CN_MAX || rows > INT32_MAX ||
      cols > INT32_MAX)
    throw std::out_of_range("cannot view a buffer as " + std::to_string(rows) + " x " +
                            std::to_string(cols) + " x " + std::to_string(channels));
  const auto needed =
      static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols) * static_cast<uint64_t>(channels);
  // A larger buffer is accepted and only its start is viewed: 2 x 2 x 3 needs 12 floats, so a
  // buffer of 16 leaves the last 4 out.
  if (needed > buffer.size())
    throw std::out_of_range("a view of " + std::to_string(rows) + " x " + std::to_string(cols) +
                            " x " + std::to_string(channels) + " floats exceeds the buffer of " +
                            std::to_string(buffer.size()));
  return cv::Mat(static_cast<int>(rows), static_cast<int>(cols),
                 CV_MAKETYPE(CV_32F, static_cast<int>(channels)), buffer.data());
}

void Model::copyIntoBuffer(const cv::Mat &image, std::vector<float> &buffer) {
  // The rows are read through float pointers below, which would misread the bytes of any other
  // depth.
  CV_Assert(image.depth() == CV_32F);
  // Only the total number of floats is compared, not rows, columns or channels, so a planar and an
  // interleaved picture are both accepted.
  const size_t count = image.total() * static_cast<size_t>(image.channels());
  if (count != buffer.size())
    throw std::out_of_range("the prepared picture has " + std::to_string(count) +
                            " floats, input buffer 0 holds " + std::to_string(buffer.size()));
  if (image.isContinuous()) {
    std::copy_n(image.ptr<float>(), count, buffer.begin());
    return;
  }
  // A matrix with gaps between its rows is packed row by row: with 4 columns and 3 channels a row
  // has 12 floats, and row 2 starts at float 24 of the buffer.
  const size_t rowCount = static_cast<size_t>(image.cols) * static_cast<size_t>(image.channels());
  for (int row = 0; row < image.rows; ++row)
    std::copy_n(image.ptr<float>(row), rowCount,
                buffer.begin() + static_cast<ptrdiff_t>(row * rowCount));
}

bool Model::hasOutputLayout(const Shape &shape, const OutputLayout &layout, std::string &reason) {
  // The number of dimensions is compared first, so that the channel axis is only looked up in a
  // shape of the expected length. A layout with 0 channels accepts any channel count. `reason` is
  // written only on refusal.
  if (shape.size() != layout.dimensions ||
      (layout.channels != 0 && shape[layout.channelAxis] != layout.channels)) {
    reason =
        std::string(layout.output) + " " + shapeText(shape) + " is not laid out as " + layout.text;
    return false;
  }
  // An empty output would give an empty result on every frame.
  for (const int64_t dimension : shape) {
    if (dimension <= 0) {
      reason =
          std::string(layout.output) + " " + shapeText(shape) + " has an open or empty dimension";
      return false;
    }
  }
  return true;
}

// Only input 0 and output 0 are used, so each list ends with one name and a run feeds and fetches
// one tensor. The session must have at least one of each.
void Model::populateInputOutputNames(const std::unique_ptr<Ort::Session> &session,
                                     Names &inputNames, Names &outputNames) {
  Ort::AllocatorWithDefaultOptions allocator;
  inputNames.clear();
  outputNames.clear();
  inputNames.push_back(session->GetInputNameAllocated(0, allocator));
  outputNames.push_back(session->GetOutputNameAllocated(0, allocator));
}

// Leaves one shape in each list, even when it returns false for a shape that is too short.
bool Model::populateInputOutputShapes(const std::unique_ptr<Ort::Session> &session,
                                      Shapes &inputDims, Shapes &outputDims) {
  inputDims.clear();
  outputDims.clear();
  inputDims.emplace_back();
  outputDims.emplace_back();

  outputDims[0] = session->GetOutputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
  resolveOpenDimensions(outputDims[0]);
  inputDims[0] = session->GetInputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
  resolveOpenDimensions(inputDims[0]);

  if (inputDims[0].size() < 3 || outputDims[0].size() < 3) {
    obs_log(LOG_ERROR, "Input or output tensor dims are < 3. input = %d, output = %d",
            static_cast<int>(inputDims[0].size()), static_cast<int>(outputDims[0].size()));
    return false;
  }
  return true;
}

void Model::allocateTensorBuffers(const Shapes &inputDims, const Shapes &outputDims,
                                  Buffers &outputTensorValues, Buffers &inputTensorValues,
                                  Tensors &inputTensor, Tensors &outputTensor) {
  // Tensors go first: they are views over the buffers.
  outputTensor.clear();
  outputTensorValues.clear();
  inputTensor.clear();
  inputTensorValues.clear();

  const Ort::MemoryInfo memoryInfo =
      Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);

  // The outer lists never reallocate while tensors are made, so no buffer moves either way;
  // reserving keeps that obvious.
  inputTensorValues.reserve(inputDims.size());
  inputTensor.reserve(inputDims.size());
  for (size_t i = 0; i < inputDims.size(); ++i) {
    // [1, 192, 256, 3] gives 147456 floats. The shapes should have passed validateShapes, because
    // elementCount skips dimensions that are not positive.
    const size_t count = elementCount(inputDims[i]);
    inputTensorValues.emplace_back(count, 0.0f);
    obs_log(LOG_INFO, "Allocated %d sized float-array for input %d", static_cast<int>(count),
            static_cast<int>(i));
    // The tensor wraps these floats without copying them, so whatever is written into the buffer
    // later is what the next run reads.
    inputTensor.push_back(Ort::Value::CreateTensor<float>(
        memoryInfo, inputTensorValues[i].data(), count, inputDims[i].data(), inputDims[i].size()));
  }

  outputTensorValues.reserve(outputDims.size());
  outputTensor.reserve(outputDims.size());
  for (size_t i = 0; i < outputDims.size(); ++i) {
    const size_t count = elementCount(outputDims[i]);
    outputTensorValues.emplace_back(count, 0.0f);
    obs_log(LOG_INFO, "Allocated %d sized float-array for output %d", static_cast<int>(count),
            static_cast<int>(i));
    // Wrapped in the same way: a run writes its result straight into outputTensorValues[i].
    outputTensor.push_back(Ort::Value::CreateTensor<float>(memoryInfo, outputTensorValues[i].data(),
                                                           count, outputDims[i].data(),
                                                           outputDims[i].size()));
  }
}

void Model::getNetworkInputSize(const Shapes &inputDims, uint32_t &inputWidth,
                                uint32_t &inputHeight) {
  // [batch, height, width, channels]; shorter shapes are refused by validateShapes.
  const Shape &shape = inputDims.at(0);
  // A size of 0 x 0 makes the count needed in validateShapes 0, which is refused there.
  if (shape.size() < 3) {
    inputWidth = inputHeight = 0;
    return;
  }
  inputWidth = static_cast<uint32_t>(shape[2]);
  inputHeight = static_cast<uint32_t>(shape[1]);
}

// Scales 0..255 to 0..1 into a second matrix and leaves `resizedImage` as it was, unlike the
// channel-first version.
void Model::prepareInputToNetwork(cv::Mat &resizedImage, cv::Mat &preprocessedImage) {
  preprocessedImage = resizedImage / 255.0;
}

void Model::postprocessOutput(cv::Mat &) {
  // Every adapter replaces this or inherits the channel-first one; the output stays as read.
}

void Model::loadInputToTensor(const cv::Mat &preprocessedImage, uint32_t inputWidth,
                              uint32_t inputHeight, Buffers &inputTensorValues) {
  // The view shares the storage of input buffer 0, so the copy below lands where the input tensor
  // reads.
  cv::Mat view = viewOver(inputTensorValues.at(0), inputHeight, inputWidth, 3);
  // copyTo would quietly give `view` new storage for a picture of another size or type.
  CV_Assert(preprocessedImage.size() == view.size() && preprocessedImage.type() == view.type());
  preprocessedImage.copyTo(view);
}

// The matrix shows the output buffer itself, so the next run overwrites it; clone it to keep a
// result. The batch dimension is ignored and only the first picture is viewed. A shape with fewer
// than 4 dimensions throws.
cv::Mat Model::getNetworkOutput(const Shapes &outputDims, Buffers &outputTensorValues) {
  const Shape &shape = outputDims.at(0);
  return viewOver(outputTensorValues.at(0), shape.at(1), shape.at(2), shape.at(3));
}

// By default nothing is carried from an output into an input; both sets of buffers stay unchanged.
void Model::assignOutputToInput(Buffers &, Buffers &) {}

void Model::runNetworkInference(const std::unique_ptr<Ort::Session> &session,
                                const Names &inputNames, const Names &outputNames,
                                const Tensors &inputTensor, Tensors &outputTensor) {
  // Returns normally without running, so the output buffers keep whatever they held before.
  if (inputNames.empty() || outputNames.empty() || inputTensor.empty() || outputTensor.empty()) {
    obs_log(LOG_INFO, "Skip network inference. Inputs or outputs are null.");
    return;
  }
  // The runtime reads as many tensors as there are names.
  if (inputTensor.size() < inputNames.size() || outputTensor.size() < outputNames.size())
    throw std::out_of_range("the session has " + std::to_string(inputTensor.size()) + " of " +
                            std::to_string(inputNames.size()) + " input tensors and " +
                            std::to_string(outputTensor.size()) + " of " +
                            std::to_string(outputNames.size()) + " output tensors");

  // The runtime takes plain C strings; these pointers are borrowed from the name lists, which must
  // stay unchanged until the run returns.
  std::vector<const char *> inputs;
  inputs.reserve(inputNames.size());
  for (const auto &name : inputNames)
    inputs.push_back(name.get());
  std::vector<const char *> outputs;
  outputs.reserve(outputNames.size());
  for (const auto &name : outputNames)
    outputs.push_back(name.get());

  // The output tensors already exist, so the runtime fills them in place instead of allocating new
  // ones.
  session->Run(Ort::RunOptions{nullptr}, inputs.data(), inputTensor.data(), inputs.size(),
               outputs.data(), outputTensor.data(), outputs.size());
}

bool Model::validateShapes(const Shapes &inputDims, const Shapes &outputDims, std::string &reason) {
  if (inputDims.empty() || outputDims.empty()) {
    reason = "it has no input or no output to use";
    return false;
  }
  const Shape &input = inputDims[0];
  // Must come before the size check: it makes the casts to unsigned and elementCount, which skips
  // such dimensions, meaningful.
  for (const int64_t dimension : input) {
    if (dimension <= 0) {
      reason = "input 0 " + shapeText(input) + " has an open or empty dimension";
      return false;
    }
  }
  uint32_t width = 0;
  uint32_t height = 0;
  getNetworkInputSize(inputDims, width, height);
  // For [1, 192, 256, 3] both counts are 147456. With 4 channels the shape holds 196608 floats and
  // is refused, as is a batch of 2, because exactly one 3-channel picture is loaded per run.
  const uint64_t needed = 3ull * width * height;
  if (needed == 0 || needed != elementCount(input)) {
    reason = "input 0 " + shapeText(input) + " holds " + std::to_string(elementCount(input)) +
             " floats, a 3-channel picture of " + std::to_string(width) + " x " +
             std::to_string(height) + " needs " + std::to_string(needed);
    return false;
  }
  return hasOutputLayout(outputDims[0], outputLayout(), reason);
}

Model::OutputLayout Model::outputLayout() const {
  // Four dimensions with the channels last, at index 3; the 0 leaves the channel count open.
  return {4, 3, 0, "[batch, height, width, channels]"};
}

void ModelBCHW::getNetworkInputSize(const Shapes &inputDims, uint32_t &inputWidth,
                                    uint32_t &inputHeight) {
  // [batch, channels, height, width]; shorter shapes are refused by validateShapes.
  const Shape &shape = inputDims.at(0);
  if (shape.size() < 4) {
    inputWidth = inputHeight = 0;
    return;
  }
  inputWidth = static_cast<uint32_t>(shape[3]);
  inputHeight = static_cast<uint32_t>(shape[2]);
}

void ModelBCHW::prepareInputToNetwork(cv::Mat &resizedImage, cv::Mat &preprocessedImage) {
  // Divides in place, so the caller's picture holds the scaled values afterwards and must not be
  // scaled again.
  resizedImage /= 255.0;
  hwc_to_chw(resizedImage, preprocessedImage);
}

void ModelBCHW::postprocessOutput(cv::Mat &outputImage) {
  // Same size and type: copyTo writes the interleaved result back into the output buffer.
  cv::Mat interleaved;
  // The reordering goes through a matrix of its own, since writing in place would overwrite floats
  // not yet read.
  chw_to_hwc_32f(outputImage, interleaved);
  interleaved.copyTo(outputImage);
}

// The width and height are not needed: copyIntoBuffer compares only the float count, so the matrix
// may have whatever rows and columns the planar conversion gave it.
void ModelBCHW::loadInputToTensor(const cv::Mat &preprocessedImage, uint32_t, uint32_t,
                                  Buffers &inputTensorValues) {
  copyIntoBuffer(preprocessedImage, inputTensorValues.at(0));
}

cv::Mat ModelBCHW::getNetworkOutput(const Shapes &outputDims, Buffers &outputTensorValues) {
  const Shape &shape = outputDims.at(0);
  // Size and type are those of an interleaved picture, but the floats still lie in planes until
  // postprocessOutput reorders them. For [1, 2, 4, 5] the view is 4 x 5 with 2 channels, and the
  // first 20 floats all belong to channel 0.
  return viewOver(outputTensorValues.at(0), shape.at(2), shape.at(3), shape.at(1));
}

bool ModelBCHW::validateShapes(const Shapes &inputDims, const Shapes &outputDims,
                               std::string &reason) {
  // Catches short shapes ahead of the base check, which would only report a picture of 0 x 0. An
  // empty list falls through to the base, which has its own reason for it.
  if (!inputDims.empty() && inputDims[0].size() < 4) {
    reason = "input 0 " + shapeText(inputDims[0]) + " has " + std::to_string(inputDims[0].size()) +
             " dimensions, a channel-first picture needs 4";
    return false;
  }
  return Model::validateShapes(inputDims, outputDims, reason);
}
