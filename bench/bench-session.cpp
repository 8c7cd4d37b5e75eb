// The floor: one run of a shipped network's session with everything else taken away. The
// session is made with the plug-in's own CPU options (all graph optimisations, inter-op and
// intra-op thread counts equal) and fed pre-made tensors over pre-filled buffers, so each
// iteration is Ort::Session::Run alone. It does not depend on the frame size.

#include <benchmark/benchmark.h>

#include <onnxruntime_cxx_api.h>

#include <opencv2/core.hpp>

#include "bench-cases.h"
#include "bench-support.h"

namespace sorrelcut::bench {

namespace {

struct BareSession {
  Ort::Env env{ORT_LOGGING_LEVEL_ERROR, "sorrelcut-bench"};
  std::unique_ptr<Ort::Session> session;
  std::vector<Ort::AllocatedStringPtr> names;
  std::vector<const char *> inputNames;
  std::vector<const char *> outputNames;
  std::vector<std::vector<float>> buffers;
  std::vector<Ort::Value> inputs;
  std::vector<Ort::Value> outputs;

  BareSession(const std::string &path, int threads) {
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    options.SetInterOpNumThreads(threads);
    options.SetIntraOpNumThreads(threads);
    session = std::make_unique<Ort::Session>(env, path.c_str(), options);

    Ort::AllocatorWithDefaultOptions allocator;
    const Ort::MemoryInfo memory =
        Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);
    cv::RNG rng(1);
    auto makeTensor = [&](Ort::TypeInfo info, bool fill) {
      std::vector<int64_t> shape = info.GetTensorTypeAndShapeInfo().GetShape();
      size_t count = 1;
      for (int64_t &dimension : shape) {
        if (dimension < 1) {
          dimension = 1; // open dimensions run at 1, as the adapters read them
        }
        count *= size_t(dimension);
      }
      std::vector<float> &buffer = buffers.emplace_back(count, 0.0f);
      if (fill) {
        for (float &value : buffer) {
          value = rng.uniform(0.0f, 1.0f); // a picture scaled to 0..1
        }
      }
      return Ort::Value::CreateTensor<float>(memory, buffer.data(), buffer.size(), shape.data(),
                                             shape.size());
    };
    buffers.reserve(session->GetInputCount() + session->GetOutputCount());
    for (size_t i = 0; i < session->GetInputCount(); i++) {
      names.push_back(session->GetInputNameAllocated(i, allocator));
      inputNames.push_back(names.back().get());
      inputs.push_back(makeTensor(session->GetInputTypeInfo(i), true));
    }
    for (size_t i = 0; i < session->GetOutputCount(); i++) {
      names.push_back(session->GetOutputNameAllocated(i, allocator));
      outputNames.push_back(names.back().get());
      outputs.push_back(makeTensor(session->GetOutputTypeInfo(i), false));
    }
  }

  void run() {
    session->Run(Ort::RunOptions{nullptr}, inputNames.data(), inputs.data(), inputs.size(),
                 outputNames.data(), outputs.data(), outputs.size());
  }
};

} // namespace

std::string bareRunCase(const std::string &network, int threads) {
  return "bare_run/" + network + "/threads:" + std::to_string(threads);
}

void registerSessionBenchmarks(bool segmentation) {
  for (const Network &network : shippedNetworks()) {
    if (network.segmentation != segmentation) {
      continue;
    }
    for (int threads : {1, 2, 4}) {
      benchmark::RegisterBenchmark(bareRunCase(network.name, threads).c_str(),
                                   [network, threads](benchmark::State &state) {
                                     BareSession bare(dataFile(network.modelSelection), threads);
                                     bare.run(); // first run: lazy allocations of the runtime
                                     for (auto _ : state) {
                                       bare.run();
                                     }
                                     benchmark::DoNotOptimize(bare.buffers.back().data());
                                   })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
}

} // namespace sorrelcut::bench
