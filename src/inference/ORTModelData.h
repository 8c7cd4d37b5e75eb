#pragma once

// The inference part of a filter instance's record: the session of the current network and
// the buffers its tensors are views over. Buffers and tensors are rebuilt together, only by
// session creation, and never reallocated while the tensors exist.

#include <cstdint>
#include <memory>
#include <vector>

#include <onnxruntime_cxx_api.h>

struct ORTModelData {
  std::unique_ptr<Ort::Session> session;
  // The process's one runtime environment (sharedOrtEnv), in which every session is created;
  // not owned, it outlives every record. Null when the runtime could not make it.
  Ort::Env *env = nullptr;
  // Names fed and fetched by each run, in order; each freed through the allocator it came from.
  std::vector<Ort::AllocatedStringPtr> inputNames;
  std::vector<Ort::AllocatedStringPtr> outputNames;
  // One float tensor per name, each a view over the buffer of the same index below.
  std::vector<Ort::Value> inputTensor;
  std::vector<Ort::Value> outputTensor;
  std::vector<std::vector<int64_t>> inputDims;
  std::vector<std::vector<int64_t>> outputDims;
  std::vector<std::vector<float>> outputTensorValues;
  std::vector<std::vector<float>> inputTensorValues;

  // Tensors go before the session that computes them.
  ~ORTModelData() {
    inputTensor.clear();
    outputTensor.clear();
    session.reset();
  }
};
