#pragma once

// One shipped network's session with everything else taken away: made with the plug-in's own CPU
// options (makeSessionOptions: all graph optimisations, inter-op and intra-op thread counts
// equal, pool threads that do not spin) and fed
// pre-made tensors over pre-filled buffers, so run() is Ort::Session::Run alone. Shared by the
// bare-run benchmarks and the host profile.

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>
#include <onnxruntime_session_options_config_keys.h>

#include <opencv2/core.hpp>

#include "bench-support.h"
#include "base/consts.h"
#include "inference/models/Model.h"
#include "inference/models/ModelRVM.h"
#include "inference/ort-env.h"
#include "inference/ort-session-utils.h"

namespace sorrelcut::bench {

struct BareSession {
  Ort::Env env = makePrivateOrtEnv(ORT_LOGGING_LEVEL_ERROR, "sorrelcut-bench");
  std::unique_ptr<Ort::Session> session;
  Model::Names inputNameStore;
  Model::Names outputNameStore;
  std::vector<const char *> inputNames;
  std::vector<const char *> outputNames;
  std::vector<std::vector<float>> buffers;
  std::vector<Ort::Value> inputs;
  std::vector<Ort::Value> outputs;

  // The names and shapes fed and fetched are those the network's adapter gives the plug-in's
  // runs (Robust Video Matting: its recurrent states at full size, output 0 not fetched).
  // `spinning`: the pool threads spin between steps as the runtime's default has them (for
  // comparison only; the plug-in's sessions never do).
  BareSession(const Network &network, int threads, bool spinning = false) {
    Ort::SessionOptions options = makeSessionOptions(USEGPU_CPU, static_cast<uint32_t>(threads));
    if (spinning)
      options.AddConfigEntry(kOrtSessionOptionsConfigAllowIntraOpSpinning, "1");
    const std::string path = dataFile(network.modelSelection);
    session = std::make_unique<Ort::Session>(env, path.c_str(), options);

    const std::unique_ptr<Model> adapter = network.makeAdapter();
    Model::Shapes inputDims, outputDims;
    adapter->populateInputOutputNames(session, inputNameStore, outputNameStore);
    if (!adapter->populateInputOutputShapes(session, inputDims, outputDims))
      throw std::runtime_error("unusable shapes in " + path);

    const Ort::MemoryInfo memory =
        Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);
    cv::RNG rng(1);
    auto makeTensor = [&](const Model::Shape &shape, bool fill) {
      size_t count = 1;
      for (int64_t dimension : shape)
        count *= size_t(std::max<int64_t>(dimension, 1));
      std::vector<float> &buffer = buffers.emplace_back(count, 0.0f);
      if (fill && count == 1) {
        buffer[0] = ModelRVM::DOWNSAMPLE_RATIO; // a single value: Robust Video Matting's ratio
      } else if (fill) {
        for (float &value : buffer)
          value = rng.uniform(0.0f, 1.0f); // a picture (or recurrent state) scaled to 0..1
      }
      return Ort::Value::CreateTensor<float>(memory, buffer.data(), buffer.size(), shape.data(),
                                             shape.size());
    };
    buffers.reserve(inputDims.size() + outputDims.size());
    for (size_t i = 0; i < inputDims.size(); i++) {
      inputNames.push_back(inputNameStore.at(i).get());
      inputs.push_back(makeTensor(inputDims[i], true));
    }
    for (size_t i = 0; i < outputDims.size(); i++) {
      outputNames.push_back(outputNameStore.at(i).get());
      outputs.push_back(makeTensor(outputDims[i], false));
    }
  }

  void run() {
    session->Run(Ort::RunOptions{nullptr}, inputNames.data(), inputs.data(), inputs.size(),
                 outputNames.data(), outputs.data(), outputs.size());
  }
};

} // namespace sorrelcut::bench
