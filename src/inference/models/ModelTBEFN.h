#pragma once

// TBEFN (low-light enhancement): channel-first in, channel-last picture out.

#include "inference/models/Model.h"

class ModelTBEFN : public ModelBCHW {
public:
  ~ModelTBEFN() override = default;

  // The network takes its picture divided by 255 and gives the enhanced picture in the same
  // range, 0 to 1, which is what the 8-bit conversion after this step expects: the factor is 1
  // and the picture stays as the network gave it (values outside 0 to 1 are clipped there).
  void postprocessOutput(cv::Mat &) override {}

  // [batch, height, width, channels]
  cv::Mat getNetworkOutput(const Shapes &outputDims, Buffers &outputTensorValues) override {
    const Shape &shape = outputDims.at(0);
    return viewOver(outputTensorValues.at(0), shape.at(1), shape.at(2), shape.at(3));
  }

  OutputLayout outputLayout() const override { return {4, 3, 3, "[batch, height, width, 3]"}; }
};
