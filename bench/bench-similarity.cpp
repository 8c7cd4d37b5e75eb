// The similarity test of the tick: PSNR of the last computed frame against the new one, with
// the plug-in's exact fast PSNR and with the library's cv::PSNR (same value, see
// test_image_similarity), and, for scale, what copying one frame costs.

#include <benchmark/benchmark.h>

#include "bench-cases.h"
#include "bench-support.h"
#include "segmentation/image-similarity.h"

namespace sorrelcut::bench {

std::string similarityCase(const std::string &implementation, const std::string &frameSize) {
  return "similarity/" + implementation + "/" + frameSize;
}

std::string frameCopyCase(const std::string &frameSize) {
  return "frame_copy/" + frameSize;
}

void registerSimilarityBenchmarks() {
  using Psnr = double (*)(const cv::Mat &, const cv::Mat &);
  const std::pair<const char *, Psnr> implementations[] = {
      {"imagePSNR", [](const cv::Mat &a, const cv::Mat &b) { return imagePSNR(a, b, 255.0); }},
      {"cv::PSNR", [](const cv::Mat &a, const cv::Mat &b) { return cv::PSNR(a, b, 255.0); }},
  };
  // Each iteration compares the next pair of neighbouring frames: from 1920 x 1080 on, the
  // frames together exceed the last-level cache, as a stream's frames do.
  for (const FrameSize &size : frameSizes()) {
    for (const auto &[name, psnr] : implementations) {
      benchmark::RegisterBenchmark(similarityCase(name, size.name).c_str(),
                                   [size, psnr = psnr](benchmark::State &state) {
                                     const std::vector<cv::Mat> &frames = movingFrames(size.size());
                                     double value = 0;
                                     size_t next = 0;
                                     for (auto _ : state) {
                                       value =
                                           psnr(frames[next], frames[(next + 1) % frames.size()]);
                                       benchmark::DoNotOptimize(value);
                                       next = (next + 1) % frames.size();
                                     }
                                     state.counters["dB"] = value;
                                   })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
    // Into a matrix that already has the size, as a reused buffer would be.
    benchmark::RegisterBenchmark(frameCopyCase(size.name).c_str(),
                                 [size](benchmark::State &state) {
                                   const std::vector<cv::Mat> &frames = movingFrames(size.size());
                                   cv::Mat copy = frames[0].clone();
                                   size_t next = 0;
                                   for (auto _ : state) {
                                     frames[next].copyTo(copy);
                                     benchmark::ClobberMemory();
                                     next = (next + 1) % frames.size();
                                   }
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
}

} // namespace sorrelcut::bench
