#pragma once

// RMBG: channel-first in, one mask plane out at the input's height and width (the network
// leaves them open in its output shape).

#include "models/Model.h"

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

  OutputLayout outputLayout() const override { return {4, 1, 1, "[batch, 1, height, width]"}; }
};
