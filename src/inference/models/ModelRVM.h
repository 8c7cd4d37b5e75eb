#pragma once

// Robust Video Matting: a recurrent network. Inputs: the source picture [1, 3, 192, 320], four
// recurrent states at the size the network works at (the source scaled by the downsample ratio)
// and the ratio; fetched outputs (output 0, the foreground, is not fetched): the matte
// [1, 1, 192, 320] and the four new states, which become the next run's state inputs. A new
// session starts from zero state.

#include <algorithm>

#include "inference/models/Model.h"

// The sizes the adapter fixes. The network's own downsample ratio: its encoder and recurrent
// decoder work on the source scaled by it, by default 240 x 144, and its guided-filter refiner
// brings the matte back to the source's 320 x 192. At 0.75 a run takes about three fifths of one at
// 1 with the same masks; below about 0.7 the network takes in the background behind the person
// (docs/robust_video_matting.md).
namespace rvm_sizes {

constexpr float DOWNSAMPLE_RATIO = 0.75f;
constexpr int64_t SOURCE_HEIGHT = 192;
constexpr int64_t SOURCE_WIDTH = 320;

struct Level {
  int64_t channels; // of the state input; the source's is the network's
  int64_t height;
  int64_t width;
};

// The size the network works at at `ratio`: the graph truncates the scaled size.
constexpr int64_t scaled(int64_t size, float ratio) {
  return int64_t(float(size) * ratio);
}
// Half of `size`, rounded up, `times` times: the sizes of the encoder's strided stages.
constexpr int64_t halved(int64_t size, int times) {
  return times == 0 ? size : halved((size + 1) / 2, times - 1);
}
constexpr Level state(int64_t channels, int level, float ratio) {
  return {channels, halved(scaled(SOURCE_HEIGHT, ratio), level),
          halved(scaled(SOURCE_WIDTH, ratio), level)};
}

} // namespace rvm_sizes

class ModelRVM : public ModelBCHW {
public:
  // The network at downsample ratio `ratio` (0 < ratio <= 1; anything else is taken as the
  // adapter's own, DOWNSAMPLE_RATIO): the states' sizes follow from it.
  explicit ModelRVM(float ratio = DOWNSAMPLE_RATIO)
      : ratio_(ratio > 0.f && ratio <= 1.f ? ratio : DOWNSAMPLE_RATIO),
        levels_{Level{3, rvm_sizes::SOURCE_HEIGHT, rvm_sizes::SOURCE_WIDTH},
                rvm_sizes::state(16, 1, ratio_), rvm_sizes::state(20, 2, ratio_),
                rvm_sizes::state(40, 3, ratio_), rvm_sizes::state(64, 4, ratio_)} {}
  ~ModelRVM() override = default;

  float downsampleRatio() const { return ratio_; }

  void populateInputOutputNames(const std::unique_ptr<Ort::Session> &session, Names &inputNames,
                                Names &outputNames) override {
    allNames(session, 1, inputNames, outputNames);
  }

  // Shapes as the network declares them, with batch, height and width fixed for a 320 x 192
  // source and the ratio; channel counts stay the network's. Dimensions a shape lacks are left out
  // (such networks are refused by validateShapes).
  bool populateInputOutputShapes(const std::unique_ptr<Ort::Session> &session, Shapes &inputDims,
                                 Shapes &outputDims) override {
    allShapes(session, 1, inputDims, outputDims);

    for (size_t i = 0; i < STATE_COUNT + 1; ++i) {
      const Level &level = levels_[i];
      // Source and states on the input side; the state inputs also fix their channel count.
      if (i < inputDims.size())
        overwrite(inputDims[i], level.height, level.width, i == 0 ? -1 : level.channels);
      if (i < outputDims.size())
        overwrite(outputDims[i], level.height, level.width, -1);
    }
    return true;
  }

  void loadInputToTensor(const cv::Mat &preprocessedImage, uint32_t, uint32_t,
                         Buffers &inputTensorValues) override {
    copyIntoBuffer(preprocessedImage, inputTensorValues.at(0));
    inputTensorValues.at(RATIO_INPUT).at(0) = ratio_;
  }

  // The states this run produced become the next run's; the buffers keep their storage.
  void assignOutputToInput(Buffers &outputTensorValues, Buffers &inputTensorValues) override {
    for (size_t i = 1; i <= STATE_COUNT; ++i) {
      const std::vector<float> &state = outputTensorValues.at(i);
      std::vector<float> &next = inputTensorValues.at(i);
      std::copy_n(state.begin(), std::min(state.size(), next.size()), next.begin());
    }
  }

  bool validateShapes(const Shapes &inputDims, const Shapes &outputDims,
                      std::string &reason) override {
    if (inputDims.size() < STATE_COUNT + 2 || outputDims.size() < STATE_COUNT + 1) {
      reason = "it has " + std::to_string(inputDims.size()) + " inputs and " +
               std::to_string(outputDims.size()) +
               " outputs after output 0; the matting network needs 6 inputs (source, four "
               "recurrent states, downsample ratio) and 5 outputs after output 0 (matte, four "
               "recurrent states)";
      return false;
    }
    for (size_t i = 0; i <= STATE_COUNT; ++i) {
      if (inputDims[i].size() != 4 || outputDims[i].size() != 4) {
        reason = "input " + std::to_string(i) + " " + shapeText(inputDims[i]) + " or output " +
                 std::to_string(i + 1) + " " + shapeText(outputDims[i]) +
                 " does not have 4 dimensions";
        return false;
      }
    }
    for (size_t i = 1; i <= STATE_COUNT; ++i) {
      if (elementCount(inputDims[i]) != elementCount(outputDims[i])) {
        reason = "recurrent state " + std::to_string(i) + " goes out as " +
                 shapeText(outputDims[i]) + " but comes back in as " + shapeText(inputDims[i]);
        return false;
      }
    }
    return ModelBCHW::validateShapes(inputDims, outputDims, reason);
  }

  // The matte, the first fetched output (output 0 is not fetched).
  OutputLayout outputLayout() const override {
    return {4, 1, 1, "[batch, 1, height, width]", "output 1"};
  }

  // A person far from the camera is lost in the whole frame at its input size: it zooms. At 3 x
  // the input size, a crop of a quarter of the frame still has three quarters of the input's
  // resolution.
  uint32_t zoomDetail() const override { return 3; }

  static constexpr float DOWNSAMPLE_RATIO = rvm_sizes::DOWNSAMPLE_RATIO;

private:
  static constexpr size_t STATE_COUNT = 4;
  static constexpr size_t RATIO_INPUT = 5;

  using Level = rvm_sizes::Level;
  float ratio_;
  // Source, then the four states, each at half the height and width of the one before, starting
  // at half the size the network works at.
  Level levels_[STATE_COUNT + 1];

  // Batch 1 and the given height and width; `channels` when not -1.
  static void overwrite(Shape &shape, int64_t height, int64_t width, int64_t channels) {
    const int64_t values[4] = {1, channels, height, width};
    for (size_t d = 0; d < 4 && d < shape.size(); ++d)
      if (d != 1 || channels != -1)
        shape[d] = values[d];
  }
};
