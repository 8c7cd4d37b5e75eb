#pragma once

// URetinex-Net (low-light enhancement): the picture channel-first into input 0 and the
// enhancement ratio 5.0 into input 1; every input is fed and every output fetched, the picture
// is read channel-first from output 0.

#include "inference/models/Model.h"

class ModelURetinex : public ModelBCHW {
public:
  ~ModelURetinex() override = default;

  void populateInputOutputNames(const std::unique_ptr<Ort::Session> &session, Names &inputNames,
                                Names &outputNames) override {
    allNames(session, 0, inputNames, outputNames);
  }

  // Shapes exactly as the network declares them: open dimensions stay -1.
  bool populateInputOutputShapes(const std::unique_ptr<Ort::Session> &session, Shapes &inputDims,
                                 Shapes &outputDims) override {
    allShapes(session, 0, inputDims, outputDims);
    return true;
  }

  void loadInputToTensor(const cv::Mat &preprocessedImage, uint32_t, uint32_t,
                         Buffers &inputTensorValues) override {
    copyIntoBuffer(preprocessedImage, inputTensorValues.at(0));
    inputTensorValues.at(1).at(0) = 5.0f;
  }

  // Needs the ratio input, and a picture input without open dimensions.
  bool validateShapes(const Shapes &inputDims, const Shapes &outputDims,
                      std::string &reason) override {
    if (inputDims.size() < 2) {
      reason = "it has " + std::to_string(inputDims.size()) +
               " input, URetinex needs 2 (picture and ratio)";
      return false;
    }
    return ModelBCHW::validateShapes(inputDims, outputDims, reason);
  }
};
