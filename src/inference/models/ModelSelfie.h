#pragma once

// Selfie segmentation: channel-last in, one channel-last channel out, min-max normalised.

#include "inference/models/Model.h"

class ModelSelfie : public Model {
public:
  ~ModelSelfie() override = default;

  // An output with no range (all values equal) becomes all 0.
  void postprocessOutput(cv::Mat &outputImage) override {
    cv::normalize(outputImage, outputImage, 1.0, 0.0, cv::NORM_MINMAX);
  }

  OutputLayout outputLayout() const override { return {4, 3, 1, "[batch, height, width, 1]"}; }
};
