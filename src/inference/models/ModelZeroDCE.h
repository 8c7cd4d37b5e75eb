#pragma once

// Zero-DCE (low-light enhancement): channel-first in, a channel-last picture without batch
// dimension out, values meant as 0 to 1 (anything outside is clipped by the 8-bit conversion).

#include "inference/models/Model.h"

class ModelZeroDCE : public ModelBCHW {
public:
  ~ModelZeroDCE() override = default;

  void postprocessOutput(cv::Mat &) override {}

  // [height, width, channels]; further dimensions are ignored.
  cv::Mat getNetworkOutput(const Shapes &outputDims, Buffers &outputTensorValues) override {
    const Shape &shape = outputDims.at(0);
    return viewOver(outputTensorValues.at(0), shape.at(0), shape.at(1), shape.at(2));
  }

  OutputLayout outputLayout() const override { return {3, 2, 3, "[height, width, 3]"}; }
};
