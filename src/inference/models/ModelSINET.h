#pragma once

// SINet: channel-first input normalised by a per-channel mean and scale; the output is two
// 320 x 320 planes (background, person) of which plane 1 is the mask.

#include "inference/models/Model.h"

class ModelSINET : public ModelBCHW {
public:
  ~ModelSINET() override = default;

  void prepareInputToNetwork(cv::Mat &resizedImage, cv::Mat &preprocessedImage) override {
    // Red, green, blue. The network sees small values around 0 (about -0.0075 to 0.0095).
    cv::subtract(resizedImage, cv::Scalar(102.890434, 111.25247, 126.91212), resizedImage);
    cv::divide(resizedImage, cv::Scalar(16047.8946, 16019.4519, 16920.704775), resizedImage);
    hwc_to_chw(resizedImage, preprocessedImage);
  }

  void postprocessOutput(cv::Mat &outputImage) override {
    cv::Mat interleaved;
    chw_to_hwc_32f(outputImage, interleaved);
    std::vector<cv::Mat> planes;
    cv::split(interleaved, planes);
    outputImage = planes[1];
  }

  // The mask is read as 320 x 320 x 2 whatever the network declares.
  cv::Mat getNetworkOutput(const Shapes &, Buffers &outputTensorValues) override {
    return viewOver(outputTensorValues.at(0), MASK_SIZE, MASK_SIZE, 2);
  }

  bool validateShapes(const Shapes &inputDims, const Shapes &outputDims,
                      std::string &reason) override {
    if (!ModelBCHW::validateShapes(inputDims, outputDims, reason))
      return false;
    const size_t needed = 2 * MASK_SIZE * MASK_SIZE;
    if (elementCount(outputDims[0]) < needed) {
      reason = "output 0 " + shapeText(outputDims[0]) + " holds " +
               std::to_string(elementCount(outputDims[0])) + " floats, the mask is read from 2 x " +
               std::to_string(MASK_SIZE) + " x " + std::to_string(MASK_SIZE) + " = " +
               std::to_string(needed);
      return false;
    }
    return true;
  }

  OutputLayout outputLayout() const override { return {4, 1, 2, "[batch, 2, height, width]"}; }

private:
  static constexpr size_t MASK_SIZE = 320;
};
