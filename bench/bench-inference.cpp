// runFilterModelInference on a record made as the filters make theirs: the adapter of the
// network, a session from createOrtSession with one thread, and BGRA frames of each size. The
// difference to the bare run of the same network is the cost of the conversions (colour,
// resize, float, the adapter's preparation, the 8-bit output).

#include <benchmark/benchmark.h>

#include "bench-cases.h"
#include "bench-support.h"
#include "inference/FilterData.h"
#include "inference/ort-session-utils.h"

namespace sorrelcut::bench {

namespace {

struct RecordDeleter {
  void operator()(filter_data *record) const { destroy_filter_record(record); }
};

std::unique_ptr<filter_data, RecordDeleter> inferenceRecord(const Network &network, int threads) {
  host();
  std::unique_ptr<filter_data, RecordDeleter> record(create_filter_record<filter_data>());
  record->env = sharedOrtEnv();
  record->model = network.makeAdapter();
  const int result =
      createOrtSession(record.get(), {network.modelSelection, USEGPU_CPU, uint32_t(threads)});
  if (result != OBS_SORRELCUT_SESSION_SUCCESS) {
    throw std::runtime_error("no session for " + network.modelSelection + ": code " +
                             std::to_string(result));
  }
  return record;
}

} // namespace

std::string inferenceCase(const std::string &network, const std::string &frameSize) {
  return "inference/" + network + "/" + frameSize;
}

void registerInferenceBenchmarks(bool segmentation) {
  for (const Network &network : shippedNetworks()) {
    if (network.segmentation != segmentation) {
      continue;
    }
    for (const FrameSize &size : frameSizes()) {
      benchmark::RegisterBenchmark(inferenceCase(network.name, size.name).c_str(),
                                   [network, size](benchmark::State &state) {
                                     auto record = inferenceRecord(network, 1);
                                     const std::vector<cv::Mat> &frames = movingFrames(size.size());
                                     cv::Mat output;
                                     size_t next = 0;
                                     runFilterModelInference(record.get(), frames[0], output);
                                     for (auto _ : state) {
                                       runFilterModelInference(record.get(), frames[next], output);
                                       next = (next + 1) % frames.size();
                                     }
                                     state.SetLabel(std::to_string(output.cols) + "x" +
                                                    std::to_string(output.rows) + " output");
                                   })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
}

} // namespace sorrelcut::bench
