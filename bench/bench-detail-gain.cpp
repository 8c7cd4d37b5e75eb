// The enhancement filter's full-resolution detail: what turning the network's picture into the
// gain over the frame the network saw costs the step that makes the picture (the squeeze of the
// frame to the network's 320 x 180 and the gain there), per source frame size.

#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include "bench-cases.h"
#include "bench-support.h"
#include "enhance-gain.h"

namespace sorrelcut::bench {

std::string detailGainCase(const std::string &frameSize) {
  return "detail_gain/" + frameSize;
}

void registerDetailGainBenchmarks() {
  for (const FrameSize &size : frameSizes()) {
    benchmark::RegisterBenchmark(detailGainCase(size.name).c_str(),
                                 [size](benchmark::State &state) {
                                   const std::vector<cv::Mat> &frames = movingFrames(size.size());
                                   const cv::Size network(320, 180);
                                   // A stand-in for the network's picture: the frame squeezed and
                                   // brightened.
                                   cv::Mat enhanced;
                                   cv::resize(frames[0], enhanced, network, 0, 0, cv::INTER_AREA);
                                   enhanced.convertTo(enhanced, CV_8U, 2.0, 10.0);
                                   size_t next = 0;
                                   for (auto _ : state) {
                                     cv::Mat gain =
                                         frameDetailGain(frames[next], network, enhanced);
                                     benchmark::DoNotOptimize(gain.data);
                                     next = (next + 1) % frames.size();
                                   }
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
}

} // namespace sorrelcut::bench
