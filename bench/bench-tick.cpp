// The segmentation filter's own per-frame work, on a record made by its create callback with
// the settings defaults (mediapipe.onnx, one thread) unless a case says otherwise:
//
// - mask clean-up: from the network's 8-bit output to the published mask (threshold or
//   inversion, temporal blend, contour filter, smoothing; with the edges refined the fit of
//   the refinement's coefficients against the copy at the network's input size, which the
//   compositing applies on the card, otherwise the resize to the frame, binarisation and
//   feathering; the swap into the record), and the processor's refinement of a whole frame;
// - a computing tick: a frame that differs from the last one (moving content), through the
//   similarity test, the network and the clean-up;
// - a computing tick whose frame differs only a little everywhere (noise), so that the
//   similarity test reads most of the frame before it decides;
// - a skipped tick: a frame that the similarity test finds unchanged (the last computed frame
//   with sensor-like noise of one grey level);
// - memory: one filter instance's peak and its growth over many ticks.
//
// Frames are handed over as the render's read-back does: a matrix of its own for each frame
// (made before the timed region) put into inputBGRA under its lock.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <malloc.h>
#include <mutex>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "host/profiled-scope.h"
#include "segmentation/background-filter.h"
#include "bench-cases.h"
#include "bench-support.h"
#include "segmentation/guided-filter.h"
#include "segmentation/mask-computation.h"
#include "segmentation/mask-pipeline.h"
#include "filter/obs-utils.h"
#include "obs_host.h"
#include "inference/ort-session-utils.h"

namespace sorrelcut::bench {

namespace {

struct FilterDeleter {
  void operator()(sorrelcut_filter *filter) const { sorrelcut_filter_info.destroy(filter); }
};
using Filter = std::unique_ptr<sorrelcut_filter, FilterDeleter>;

// A record of the segmentation filter with the defaults and `adjust` applied to its settings.
// Its source is a picture source of the host that nothing draws the filter on: the host does
// not tick this record, so the benchmark thread is its only caller.
Filter makeFilter(const std::function<void(obs_data_t *)> &adjust = {}) {
  sorrelcut::test::Host &h = host();
  static obs_source_t *source =
      h.createPicture(cv::Mat(16, 16, CV_8UC4, cv::Scalar::all(0)), "bench-filter-source");
  obs_data_t *settings = obs_data_create();
  background_settings_defaults(settings);
  // The tick that runs the network itself, unless `adjust` puts it on the worker.
  obs_data_set_bool(settings, "async_inference", false);
  if (adjust) {
    adjust(settings);
  }
  Filter filter(static_cast<sorrelcut_filter *>(sorrelcut_filter_info.create(settings, source)));
  obs_data_release(settings);
  // With the worker the session is built there: wait for it.
  while (filter && !filter->worker->idle())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!filter || !filter->model) {
    throw std::runtime_error("the segmentation filter has no session");
  }
  return filter;
}

void publishFrame(sorrelcut_filter *filter, const cv::Mat &frame) {
  std::lock_guard<std::mutex> lock(filter->inputBGRALock);
  filter->inputBGRA = frame;
  filter->inputBGRAInfo = {frame.size(), filter->frameCount};
}

// Matrices of their own for each frame, so no two frames share pixels.
std::vector<cv::Mat> ownCopies(const std::vector<cv::Mat> &frames) {
  std::vector<cv::Mat> copies;
  for (const cv::Mat &frame : frames) {
    copies.push_back(frame.clone());
  }
  return copies;
}

// The last computed frame with one grey level of noise: PSNR about 51 dB, well above the
// similarity threshold.
std::vector<cv::Mat> stillFrames(const cv::Mat &frame, int count) {
  std::vector<cv::Mat> frames;
  for (int i = 0; i < count; i++) {
    cv::Mat noise(frame.size(), frame.type());
    cv::RNG(uint64_t(i + 1)).fill(noise, cv::RNG::UNIFORM, 0, 2);
    cv::Mat noisy;
    cv::add(frame, noise, noisy);
    frames.push_back(noisy);
  }
  return frames;
}

struct MaskCase {
  std::string name;
  std::function<void(obs_data_t *)> adjust;
};

std::vector<MaskCase> maskCases() {
  return {
      {"default", {}},
      {"bilinear", [](obs_data_t *s) { obs_data_set_bool(s, "refine_edges", false); }},
      {"feather0.5", [](obs_data_t *s) { obs_data_set_double(s, "feather", 0.5); }},
      {"soft", [](obs_data_t *s) { obs_data_set_bool(s, "enable_threshold", false); }},
  };
}

} // namespace

std::string maskCleanupCase(const std::string &variant, const std::string &frameSize) {
  return "mask_cleanup/" + variant + "/" + frameSize;
}

std::string tickCase(const std::string &kind, const std::string &frameSize) {
  return "tick/" + kind + "/" + frameSize;
}

void registerMaskBenchmarks() {
  for (const FrameSize &size : frameSizes()) {
    for (const MaskCase &maskCase : maskCases()) {
      benchmark::RegisterBenchmark(
          maskCleanupCase(maskCase.name, size.name).c_str(),
          [size, maskCase](benchmark::State &state) {
            Filter filter = makeFilter(maskCase.adjust);
            // The network's outputs for the moving frames, made once.
            const std::vector<cv::Mat> frames = movingFrames(size.size());
            std::vector<cv::Mat> outputs;
            for (const cv::Mat &frame : frames) {
              cv::Mat output;
              runFilterModelInference(filter.get(), frame, output);
              outputs.push_back(output);
            }
            // The jobs of the frames, with the copies at the network's input size that the
            // render reads back, made once.
            uint32_t copyWidth = 0, copyHeight = 0;
            networkCopySize(filter.get(), copyWidth, copyHeight);
            std::vector<MaskJob> jobs;
            for (const cv::Mat &frame : frames) {
              MaskJob job;
              cv::resize(frame, job.frame, cv::Size(int(copyWidth), int(copyHeight)), 0, 0,
                         cv::INTER_LINEAR);
              job.frameSize = frame.size();
              job.settings = filter->settings.mask;
              jobs.push_back(job);
            }
            MaskComputation computation;
            size_t next = 0;
            for (auto _ : state) {
              // As the step does it: the threshold and the clean-up into the computation's
              // buffers (with the edges refined, at the mask's size with the refinement's
              // coefficients fitted against the copy; otherwise finished at the frame's size),
              // published by a swap.
              cv::Mat &cleaned = computation.cleanUp(outputs[next], jobs[next]);
              {
                std::lock_guard<std::mutex> lock(filter->outputLock);
                std::swap(filter->backgroundMask, cleaned);
                std::swap(filter->maskRefinement.coefficients, computation.coefficients());
              }
              next = (next + 1) % outputs.size();
            }
          })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }

  // The processor's edge refinement of a whole frame alone (GuidedUpsampler::upsample, the
  // reference that the compositing's refinement on the card is tested against), from
  // MediaPipe's smoothed 256 x 144 mask to the frame, binary: on the moving frames, whose person
  // edges put a band of the frame through the computed path.
  for (const FrameSize &size : frameSizes()) {
    benchmark::RegisterBenchmark(("mask_step/refine_edges/" + size.name).c_str(),
                                 [size](benchmark::State &state) {
                                   Filter filter = makeFilter();
                                   const std::vector<cv::Mat> frames = movingFrames(size.size());
                                   std::vector<cv::Mat> masks;
                                   for (const cv::Mat &frame : frames) {
                                     cv::Mat output;
                                     runFilterModelInference(filter.get(), frame, output);
                                     const MaskSettings &cleanUp = filter->settings.mask.cleanUp;
                                     cv::Mat mask = thresholdMask(output, cleanUp.threshold);
                                     contourFilter(mask, cleanUp.contourFilter);
                                     smoothMask(mask, cleanUp.smoothContour);
                                     masks.push_back(mask);
                                   }
                                   GuidedUpsampler upsampler;
                                   cv::Mat frameMask;
                                   size_t next = 0;
                                   for (auto _ : state) {
                                     upsampler.upsample(masks[next], frames[next], frameMask, true);
                                     benchmark::DoNotOptimize(frameMask.data);
                                     next = (next + 1) % masks.size();
                                   }
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }

  // The contour filter alone, at the network's output size: on the thresholded outputs of each
  // shipped segmentation network for the moving frames, and on a mask strewn with specks of
  // both kinds (2 % of the pixels flipped at random), its worst case in practice.
  struct ContourCase {
    std::string name;
    std::function<std::vector<cv::Mat>()> masks;
  };
  std::vector<ContourCase> contourCases;
  for (const Network &network : shippedNetworks()) {
    if (!network.segmentation)
      continue;
    contourCases.push_back(
        {network.name, [network] {
           Filter filter = makeFilter([&](obs_data_t *s) {
             obs_data_set_string(s, "model_select", network.modelSelection.c_str());
           });
           std::vector<cv::Mat> masks;
           for (const cv::Mat &frame : movingFrames(frameSizes()[0].size())) {
             cv::Mat output;
             runFilterModelInference(filter.get(), frame, output);
             masks.push_back(thresholdMask(output, filter->settings.mask.cleanUp.threshold));
           }
           return masks;
         }});
  }
  contourCases.push_back({"speckled_256x144", [] {
                            cv::Mat mask(144, 256, CV_8UC1, cv::Scalar(0));
                            mask.colRange(0, 64).setTo(255);
                            mask.colRange(192, 256).setTo(255);
                            cv::Mat noise(mask.size(), CV_8UC1);
                            cv::RNG(11).fill(noise, cv::RNG::UNIFORM, 0, 100);
                            mask.setTo(255, noise == 0);
                            mask.setTo(0, noise == 1);
                            return std::vector<cv::Mat>{mask};
                          }});
  for (const ContourCase &contourCase : contourCases) {
    benchmark::RegisterBenchmark(("mask_step/contour_filter/" + contourCase.name).c_str(),
                                 [contourCase](benchmark::State &state) {
                                   const std::vector<cv::Mat> masks = contourCase.masks();
                                   cv::Mat mask;
                                   size_t next = 0;
                                   for (auto _ : state) {
                                     masks[next].copyTo(mask);
                                     contourFilter(mask, 0.05f);
                                     benchmark::DoNotOptimize(mask.data);
                                     next = (next + 1) % masks.size();
                                   }
                                 })
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  }
}

namespace {

// Ticks over `frames` in turn, counting full-frame matrix allocations.
void tickOver(benchmark::State &state, sorrelcut_filter *filter, const std::vector<cv::Mat> &frames,
              cv::Size size) {
  LargeMatAllocationCounter allocations(size_t(size.width) * size_t(size.height));
  size_t next = 0;
  for (auto _ : state) {
    publishFrame(filter, frames[next]);
    sorrelcut_filter_info.video_tick(filter, 0.0f);
    next = (next + 1) % frames.size();
  }
  state.counters["frame_allocs_per_tick"] =
      double(allocations.count()) / double(state.iterations());
}

// Frames of one picture, each with its own Gaussian noise: neighbouring frames differ by a
// PSNR of about 34.7 dB, just below the similarity threshold, so the similarity test has to
// read most of each frame before it knows.
std::vector<cv::Mat> noisyFrames(const cv::Mat &frame, int count) {
  std::vector<cv::Mat> frames;
  for (int i = 0; i < count; i++) {
    cv::Mat noise(frame.size(), CV_16SC4);
    cv::RNG(uint64_t(100 + i)).fill(noise, cv::RNG::NORMAL, 0.0, 3.8);
    cv::Mat noisy;
    cv::add(frame, noise, noisy, cv::noArray(), CV_8U);
    frames.push_back(noisy);
  }
  return frames;
}

} // namespace

void registerTickBenchmarks() {
  for (const FrameSize &size : frameSizes()) {
    benchmark::RegisterBenchmark(tickCase("computing", size.name).c_str(),
                                 [size](benchmark::State &state) {
                                   Filter filter = makeFilter();
                                   tickOver(state, filter.get(),
                                            ownCopies(movingFrames(size.size())), size.size());
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();

    benchmark::RegisterBenchmark(
        tickCase("computing_near_threshold", size.name).c_str(),
        [size](benchmark::State &state) {
          Filter filter = makeFilter();
          tickOver(state, filter.get(), noisyFrames(movingFrames(size.size())[0], 6), size.size());
        })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();

    // The graphics thread's tick with the network beside the video: it hands the newest frame
    // to the worker, which runs the network meanwhile (compare with the bare run of
    // inference/...): the tick's cost should not depend on the network.
    benchmark::RegisterBenchmark(
        tickCase("handing_over", size.name).c_str(),
        [size](benchmark::State &state) {
          Filter filter =
              makeFilter([](obs_data_t *s) { obs_data_set_bool(s, "async_inference", true); });
          const uint64_t runs = host().profiledCalls(PROFILE_NETWORK_RUN);
          tickOver(state, filter.get(), ownCopies(movingFrames(size.size())), size.size());
          state.counters["runs_beside"] = double(host().profiledCalls(PROFILE_NETWORK_RUN) - runs);
        })
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();

    benchmark::RegisterBenchmark(tickCase("skipped", size.name).c_str(),
                                 [size](benchmark::State &state) {
                                   Filter filter = makeFilter();
                                   const cv::Mat computed = movingFrames(size.size())[0].clone();
                                   publishFrame(filter.get(), computed);
                                   sorrelcut_filter_info.video_tick(filter.get(), 0.0f);
                                   tickOver(state, filter.get(), stillFrames(computed, 2),
                                            size.size());
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
}

namespace {

struct InstanceMemory {
  double peakMiB = 0;   // highest resident size during the instance's life, above the start
  double growthMiB = 0; // resident size after the last tick minus after the warm-up
  int warmUpTicks = 0;
  uint64_t frameAllocations = 0; // full-frame matrices allocated after the warm-up
  bool buffersKept = false;      // the session's buffers never moved
  bool peakReset = false;
};

// One filter instance from creation through `ticks` ticks of a stream (a stretch of motion,
// then a still stretch, over and over) to its destruction.
InstanceMemory measureInstance(cv::Size size, int ticks, const std::vector<cv::Mat> &moving,
                               const std::vector<cv::Mat> &still) {
  InstanceMemory result;
  // Freed memory the allocator still holds would hide the instance's own.
  malloc_trim(0);
  const MemoryUsage before = memoryUsage();
  result.peakReset = resetPeakMemory();
  Filter filter = makeFilter();
  const float *inputBuffer = filter->inputTensorValues.at(0).data();
  const float *outputBuffer = filter->outputTensorValues.at(0).data();
  auto tick = [&](int i) {
    const int phase = i % 40;
    const cv::Mat &frame =
        phase < 24 ? moving[size_t(phase) % moving.size()] : still[size_t(phase) % still.size()];
    publishFrame(filter.get(), frame);
    sorrelcut_filter_info.video_tick(filter.get(), 0.0f);
  };
  result.warmUpTicks = std::min(200, ticks);
  for (int i = 0; i < result.warmUpTicks; i++) {
    tick(i);
  }
  const MemoryUsage warm = memoryUsage();
  LargeMatAllocationCounter allocations(size_t(size.width) * size_t(size.height));
  for (int i = result.warmUpTicks; i < ticks; i++) {
    tick(i);
  }
  result.frameAllocations = allocations.count();
  const MemoryUsage after = memoryUsage();
  result.buffersKept = filter->inputTensorValues.at(0).data() == inputBuffer &&
                       filter->outputTensorValues.at(0).data() == outputBuffer;
  result.peakMiB = after.peakResidentMiB - before.residentMiB;
  result.growthMiB = after.residentMiB - warm.residentMiB;
  return result;
}

} // namespace

void registerMemoryBenchmark(int ticks) {
  const FrameSize size = referenceFrameSize();
  benchmark::RegisterBenchmark(
      ("memory/filter_instance/" + size.name).c_str(),
      [size, ticks](benchmark::State &state) {
        // Frames first, so they are not counted as the instance's.
        const std::vector<cv::Mat> moving = ownCopies(movingFrames(size.size()));
        const std::vector<cv::Mat> still = stillFrames(moving.back(), 2);
        for (auto _ : state) {
          // A first instance, made and released unmeasured: the runtime sets itself up once
          // per process, and that is not the instance's cost.
          measureInstance(size.size(), std::min(200, ticks), moving, still);
          const InstanceMemory instance = measureInstance(size.size(), ticks, moving, still);
          state.counters["peak_MiB"] = instance.peakMiB;
          state.counters["growth_MiB"] = instance.growthMiB;
          state.counters["frame_allocs"] = double(instance.frameAllocations);
          char line[512];
          std::snprintf(line, sizeof line,
                        "memory at %s: peak of one filter instance %.1f MiB above the process "
                        "before it%s; resident growth from tick %d to tick %d: %.2f MiB; "
                        "full-frame matrix allocations in those ticks: %llu; session buffers %s",
                        size.name.c_str(), instance.peakMiB,
                        instance.peakReset ? "" : " (peak not resettable)", instance.warmUpTicks,
                        ticks, instance.growthMiB, (unsigned long long)instance.frameAllocations,
                        instance.buffersKept ? "never reallocated" : "REALLOCATED");
          noteFigure(line);
        }
      })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Repetitions(1)
      ->UseRealTime();
}

} // namespace sorrelcut::bench
