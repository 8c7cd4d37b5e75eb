#pragma once

// Model adapters: everything that differs from one network to the next (which inputs and
// outputs are used, their layout, how the frame is scaled before it goes in and how the result
// is read back) lives here, so the session code can treat every network alike.
//
// Adapters hold no data: every buffer, shape and name belongs to the filter instance's record
// and is handed in by reference. Shape and buffer operations run inside session creation (the
// update thread); the per-frame operations run inside the tick. The record's owner keeps the
// two apart.
//
// `Model` suits channel-last networks ([batch, height, width, channels]); `ModelBCHW` suits
// channel-first ones ([batch, channels, height, width]). The picture handed to
// prepareInputToNetwork is always RGB, 32-bit float, values 0 to 255, at the network's input
// size; what postprocessOutput hands back is meant to lie in 0 to 1 (the caller multiplies by
// 255 and saturates to 8 bits).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include <opencv2/core.hpp>

// Interleaved (height x width x channels) to planar: one row holding channel 0's plane, then
// channel 1's, and so on, each plane height x width elements of the source's element type.
static inline void hwc_to_chw(const cv::Mat &src, cv::Mat &dst) {
  std::vector<cv::Mat> channels;
  cv::split(src, channels);
  for (auto &channel : channels)
    channel = channel.reshape(1, 1);
  cv::hconcat(channels, dst);
}

// Planar to interleaved: `src` (height x width x C, 32-bit float) is taken as C consecutive
// planes of height x width floats, which are merged into `dst` as C interleaved channels of a
// height x width matrix. `dst` may be `src` itself; it then gets new storage.
static inline void chw_to_hwc_32f(const cv::Mat &src, cv::Mat &dst) {
  CV_Assert(src.depth() == CV_32F && src.isContinuous());
  if (src.empty()) {
    dst = cv::Mat(src.rows, src.cols, src.type());
    return;
  }
  const cv::Mat flat = src.reshape(1, 1);
  const int planeSize = src.rows * src.cols;
  std::vector<cv::Mat> planes;
  planes.reserve(static_cast<size_t>(src.channels()));
  for (int i = 0; i < src.channels(); ++i)
    planes.emplace_back(src.rows, src.cols, CV_32F,
                        const_cast<float *>(flat.ptr<float>()) + i * planeSize);
  cv::Mat merged;
  cv::merge(planes, merged);
  dst = merged;
}

class Model {
public:
  using Shape = std::vector<int64_t>;
  using Shapes = std::vector<Shape>;
  using Buffers = std::vector<std::vector<float>>;
  using Names = std::vector<Ort::AllocatedStringPtr>;
  using Tensors = std::vector<Ort::Value>;

  virtual ~Model() = default;

  // Names fed and fetched by each run, in order: input 0 and output 0.
  virtual void populateInputOutputNames(const std::unique_ptr<Ort::Session> &session,
                                        Names &inputNames, Names &outputNames);
  // Shapes of input 0 and output 0 with open dimensions (-1) resolved to 1. False (with a log
  // line) when either has fewer than 3 dimensions.
  virtual bool populateInputOutputShapes(const std::unique_ptr<Ort::Session> &session,
                                         Shapes &inputDims, Shapes &outputDims);
  // One zeroed float buffer per shape and one tensor viewing it (no copy).
  virtual void allocateTensorBuffers(const Shapes &inputDims, const Shapes &outputDims,
                                     Buffers &outputTensorValues, Buffers &inputTensorValues,
                                     Tensors &inputTensor, Tensors &outputTensor);
  // Width and height of the picture the network takes, in pixels.
  virtual void getNetworkInputSize(const Shapes &inputDims, uint32_t &inputWidth,
                                   uint32_t &inputHeight);
  virtual void prepareInputToNetwork(cv::Mat &resizedImage, cv::Mat &preprocessedImage);
  virtual void postprocessOutput(cv::Mat &outputImage);
  // Copies the prepared picture into input buffer 0 without changing its storage.
  virtual void loadInputToTensor(const cv::Mat &preprocessedImage, uint32_t inputWidth,
                                 uint32_t inputHeight, Buffers &inputTensorValues);
  // A view (no copy) over output buffer 0.
  virtual cv::Mat getNetworkOutput(const Shapes &outputDims, Buffers &outputTensorValues);
  // Hands state from this run's outputs to the next run's inputs (recurrent networks).
  virtual void assignOutputToInput(Buffers &outputTensorValues, Buffers &inputTensorValues);
  virtual void runNetworkInference(const std::unique_ptr<Ort::Session> &session,
                                   const Names &inputNames, const Names &outputNames,
                                   const Tensors &inputTensor, Tensors &outputTensor);

  // Called by session creation after the shapes were read and before any buffer is made: true
  // when the per-frame operations of this adapter stay inside the buffers these shapes give and
  // the first fetched output has the layout the adapter reads (outputLayout), so that every
  // frame gives a result.
  // Otherwise false, with `reason` saying what the network lacks (no log line of its own).
  virtual bool validateShapes(const Shapes &inputDims, const Shapes &outputDims,
                              std::string &reason);

  // How getNetworkOutput and postprocessOutput read the first fetched output: its number of
  // dimensions, which of them holds the channels and how many it must hold (0: any), the layout
  // spelled out for the log, e.g. "[batch, height, width, 1]", and the output's name there.
  struct OutputLayout {
    size_t dimensions;
    size_t channelAxis;
    int64_t channels;
    const char *text;
    const char *output = "output 0";
  };
  virtual OutputLayout outputLayout() const;

  // How many times its input size the frame is read back at for this network: above 1 for a
  // segmentation network that also runs on a crop around a person seen small (person-zoom.h),
  // which needs the crop's own detail; 1 for the others.
  virtual uint32_t zoomDetail() const { return 1; }

  // Number of floats in a buffer for `shape`: the product of its positive dimensions (an
  // empty shape gives 1).
  static size_t elementCount(const Shape &shape);
  // "[1, 3, 192, 320]"
  static std::string shapeText(const Shape &shape);

protected:
  // A matrix view over `buffer`; throws std::out_of_range instead of making a view that
  // reaches past the buffer's end or has no valid channel count.
  static cv::Mat viewOver(std::vector<float> &buffer, int64_t rows, int64_t cols, int64_t channels);
  // Replaces the contents of `buffer` with the elements of `image` (32-bit float, in element
  // order) keeping its storage; throws std::out_of_range when the counts differ.
  static void copyIntoBuffer(const cv::Mat &image, std::vector<float> &buffer);
  // True when the first fetched output, of `shape`, has `layout`, with every dimension at least
  // 1; otherwise false with `reason`.
  static bool hasOutputLayout(const Shape &shape, const OutputLayout &layout, std::string &reason);

  // Every input of the session and its outputs from `firstOutput` on, in session order: the
  // names (allocated with the runtime's default allocator) and the shapes as declared.
  static void allNames(const std::unique_ptr<Ort::Session> &session, size_t firstOutput,
                       Names &inputNames, Names &outputNames) {
    Ort::AllocatorWithDefaultOptions allocator;
    inputNames.clear();
    outputNames.clear();
    for (size_t i = 0; i < session->GetInputCount(); ++i)
      inputNames.push_back(session->GetInputNameAllocated(i, allocator));
    for (size_t i = firstOutput; i < session->GetOutputCount(); ++i)
      outputNames.push_back(session->GetOutputNameAllocated(i, allocator));
  }
  static void allShapes(const std::unique_ptr<Ort::Session> &session, size_t firstOutput,
                        Shapes &inputDims, Shapes &outputDims) {
    inputDims.clear();
    outputDims.clear();
    for (size_t i = 0; i < session->GetInputCount(); ++i)
      inputDims.push_back(session->GetInputTypeInfo(i).GetTensorTypeAndShapeInfo().GetShape());
    for (size_t i = firstOutput; i < session->GetOutputCount(); ++i)
      outputDims.push_back(session->GetOutputTypeInfo(i).GetTensorTypeAndShapeInfo().GetShape());
  }
};

class ModelBCHW : public Model {
public:
  ~ModelBCHW() override = default;

  void getNetworkInputSize(const Shapes &inputDims, uint32_t &inputWidth,
                           uint32_t &inputHeight) override;
  void prepareInputToNetwork(cv::Mat &resizedImage, cv::Mat &preprocessedImage) override;
  void postprocessOutput(cv::Mat &outputImage) override;
  void loadInputToTensor(const cv::Mat &preprocessedImage, uint32_t inputWidth,
                         uint32_t inputHeight, Buffers &inputTensorValues) override;
  cv::Mat getNetworkOutput(const Shapes &outputDims, Buffers &outputTensorValues) override;

  bool validateShapes(const Shapes &inputDims, const Shapes &outputDims,
                      std::string &reason) override;
  // A channel-first RGB picture; the mask adapters derived from this class replace it.
  OutputLayout outputLayout() const override { return {4, 1, 3, "[batch, 3, height, width]"}; }
};
