#pragma once

// The benchmark families and the names of their cases. Each register function adds its cases
// to Google Benchmark; main runs them and relates their times in the ratio table.

#include <string>

namespace sorrelcut::bench {

// Ort::Session::Run of each shipped segmentation network (or each other one), 1, 2 and 4
// threads.
void registerSessionBenchmarks(bool segmentation);
std::string bareRunCase(const std::string &network, int threads);
// The same run once per 33 ms frame (with the pool threads spinning between steps as the
// runtime's default has them, or not as the plug-in's sessions); its processor time per run is
// recorded as the case name followed by ":cpu".
std::string pacedRunCase(const std::string &network, int threads, bool spinning = false);

// runFilterModelInference (conversions, adapter, run) per segmentation network (or each other
// one) and frame size.
void registerInferenceBenchmarks(bool segmentation);
std::string inferenceCase(const std::string &network, const std::string &frameSize);

// The similarity test: the plug-in's PSNR, the library's, and a frame copy for scale.
void registerSimilarityBenchmarks();
std::string similarityCase(const std::string &implementation, const std::string &frameSize);
std::string frameCopyCase(const std::string &frameSize);

// The enhancement filter's gain for full-resolution detail (enhance-gain.h) over a frame of
// each size, for a 320 x 180 network.
void registerDetailGainBenchmarks();
std::string detailGainCase(const std::string &frameSize);

// The segmentation filter's clean-up of the network output (default settings, feather 0.5,
// soft mode), whole computing and skipped ticks, and one instance's memory over `ticks` ticks.
void registerMaskBenchmarks();
void registerTickBenchmarks();
void registerMemoryBenchmark(int ticks);
std::string maskCleanupCase(const std::string &variant, const std::string &frameSize);
std::string tickCase(const std::string &kind, const std::string &frameSize);

} // namespace sorrelcut::bench
