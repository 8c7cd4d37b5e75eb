#pragma once

// MediaPipe: channel-last in, channel-last out with two
// channels (background, person); channel 1 is the mask, already 0 to 1.

#include "inference/models/Model.h"

class ModelMediaPipe : public Model {
public:
  ~ModelMediaPipe() override = default;

  void postprocessOutput(cv::Mat &outputImage) override {
    std::vector<cv::Mat> channels;
    cv::split(outputImage, channels);
    outputImage = channels[1];
  }

  cv::Mat getNetworkOutput(const Shapes &outputDims, Buffers &outputTensorValues) override {
    const Shape &shape = outputDims.at(0);
    return viewOver(outputTensorValues.at(0), shape.at(1), shape.at(2), 2);
  }

  OutputLayout outputLayout() const override { return {4, 3, 2, "[batch, height, width, 2]"}; }
};
