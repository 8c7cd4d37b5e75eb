#pragma once

// TCMonoDepth: a depth network used as a person mask; channel-first input with the unscaled
// values 0 to 255, one depth plane out, min-max normalised (near is high).

#include "inference/models/Model.h"

class ModelTCMonoDepth : public ModelBCHW {
public:
  ~ModelTCMonoDepth() override = default;

  void prepareInputToNetwork(cv::Mat &resizedImage, cv::Mat &preprocessedImage) override {
    hwc_to_chw(resizedImage, preprocessedImage);
  }

  // A single plane needs no reordering. An output with no range becomes all 0.
  void postprocessOutput(cv::Mat &outputImage) override {
    cv::normalize(outputImage, outputImage, 1.0, 0.0, cv::NORM_MINMAX);
  }

  OutputLayout outputLayout() const override { return {4, 1, 1, "[batch, 1, height, width]"}; }
};
