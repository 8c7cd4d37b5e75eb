// The enhancement filter's full-resolution detail: what turning the network's picture into the
// texture of the detail costs the step that makes the picture (the squeeze of the frame to the
// network's 320 x 180 and the luma there), per source frame size. And what the network's view of
// a partly transparent frame costs (its colours multiplied by alpha at full size, squeezed, laid
// over their mean): "network_view/SIZE/cut_out", a frame whose left half is transparent; an
// opaque frame costs only the squeeze the inference run makes anyway.

#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include "bench-cases.h"
#include "bench-support.h"
#include "enhancement/enhance-gain.h"
#include "enhancement/enhance-input.h"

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
    benchmark::RegisterBenchmark(
        ("network_view/" + size.name + "/cut_out").c_str(),
        [size](benchmark::State &state) {
          std::vector<cv::Mat> frames;
          for (const cv::Mat &frame : movingFrames(size.size())) {
            frames.push_back(frame.clone());
            cv::Mat &cut = frames.back();
            cut(cv::Rect(0, 0, cut.cols / 2, cut.rows)).setTo(cv::Scalar::all(0));
          }
          size_t next = 0;
          for (auto _ : state) {
            cv::Mat view = enhanceNetworkView(frames[next], cv::Size(320, 180));
            benchmark::DoNotOptimize(view.data);
            next = (next + 1) % frames.size();
          }
        })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
}

} // namespace sorrelcut::bench
