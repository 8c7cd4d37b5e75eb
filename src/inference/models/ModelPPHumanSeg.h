#pragma once

// PP-HumanSeg: channel-first input scaled to about -1 to 1; channel-last output with two
// channels (background, person); channel 1, min-max normalised, is the mask.

#include "inference/models/Model.h"

class ModelPPHumanSeg : public ModelBCHW {
public:
  ~ModelPPHumanSeg() override = default;

  void prepareInputToNetwork(cv::Mat &resizedImage, cv::Mat &preprocessedImage) override {
    // 256, not 255: the values run from -1 to about 0.992, as the network was trained.
    resizedImage = (resizedImage / 256.0 - cv::Scalar::all(0.5)) / 0.5;
    hwc_to_chw(resizedImage, preprocessedImage);
  }

  void postprocessOutput(cv::Mat &outputImage) override {
    std::vector<cv::Mat> channels;
    cv::split(outputImage, channels);
    cv::normalize(channels[1], channels[1], 1.0, 0.0, cv::NORM_MINMAX);
    outputImage = channels[1];
  }

  cv::Mat getNetworkOutput(const Shapes &outputDims, Buffers &outputTensorValues) override {
    const Shape &shape = outputDims.at(0);
    return viewOver(outputTensorValues.at(0), shape.at(1), shape.at(2), 2);
  }

  OutputLayout outputLayout() const override { return {4, 3, 2, "[batch, height, width, 2]"}; }
};
