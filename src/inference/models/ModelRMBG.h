#pragma once

// RMBG: channel-first in, one mask plane out at the input's height and width (the network
// leaves them open in its output shape).
//
// BRIA trained RMBG-1.4 on pictures scaled to 0 to 1 and shifted by a mean of 0.5 with a
// deviation of 1 (its preprocessing: x / 255 - 0.5 per channel), so its input runs from -0.5 to
// 0.5; its output is already a sigmoid, 0 to 1.

#include "inference/models/Model.h"

class ModelRMBG : public ModelBCHW {
public:
  ~ModelRMBG() override = default;

  // Shapes of fewer than 4 dimensions throw std::out_of_range here.
  bool populateInputOutputShapes(const std::unique_ptr<Ort::Session> &session, Shapes &inputDims,
                                 Shapes &outputDims) override {
    Model::populateInputOutputShapes(session, inputDims, outputDims);
    outputDims.at(0).at(2) = inputDims.at(0).at(2);
    outputDims.at(0).at(3) = inputDims.at(0).at(3);
    return true;
  }

  void prepareInputToNetwork(cv::Mat &resizedImage, cv::Mat &preprocessedImage) override {
    resizedImage = resizedImage / 255.0 - 0.5;
    hwc_to_chw(resizedImage, preprocessedImage);
  }

  OutputLayout outputLayout() const override { return {4, 1, 1, "[batch, 1, height, width]"}; }
};
