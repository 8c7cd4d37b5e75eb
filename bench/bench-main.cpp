// sorrelcut-bench: the per-frame path of the segmentation filter, case by case, against its
// floor, the bare session run of the network.
//
//   tests/run-with-display.sh build/bench/sorrelcut-bench [options] [Google Benchmark flags]
//
//   --opencv_threads=N   threads OpenCV may use (default 1: the whole tick on one thread)
//   --memory_ticks=N     ticks of the memory case (default 10000)
//   --markdown=PATH      also write the ratio table as Markdown to PATH
//   --sizes=LIST         frame sizes to run, e.g. 1280x720 (default 1280x720,1920x1080,3840x2160)
//
// After the cases it prints the ratios of each case to the single-thread bare run of
// mediapipe.onnx, per frame size, with the targets. Needs an X display for the headless host
// (the wrapper starts Xvfb when there is none).

#include <benchmark/benchmark.h>

#include <onnxruntime_cxx_api.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include "bench-cases.h"
#include "bench-support.h"
#include "segmentation/image-similarity.h"

namespace sorrelcut::bench {
namespace {

// A run that failed or was skipped has no time to record (Google Benchmark 1.8 folded
// `error_occurred` into `skipped`).
bool runWasSkipped(const benchmark::BenchmarkReporter::Run &run) {
#ifdef SORRELCUT_BENCHMARK_RUN_SKIPPED
  return run.skipped;
#else
  return run.error_occurred;
#endif
}

class RecordingReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      const bool aggregate = run.run_type == Run::RT_Aggregate;
      if (runWasSkipped(run) || (aggregate && run.aggregate_name != "median")) {
        continue;
      }
      const double seconds =
          run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      recordCaseTime(run.run_name.function_name, seconds * 1e3, aggregate);
      const auto cpu = run.counters.find("cpu_ms_per_run");
      if (cpu != run.counters.end())
        recordCaseTime(run.run_name.function_name + ":cpu", cpu->second.value, aggregate);
    }
  }
};

struct RatioRow {
  std::string label;
  std::function<std::string(const std::string &frameSize)> caseName;
  double target; // at 1920 x 1080; 0 for none
};

constexpr const char *kReferenceNetwork = "mediapipe";
constexpr const char *kTargetFrameSize = "1920x1080";

std::vector<RatioRow> ratioRows() {
  return {
      {"runFilterModelInference (conversions + run)",
       [](const std::string &s) { return inferenceCase(kReferenceNetwork, s); }, 0},
      {"similarity test, imagePSNR",
       [](const std::string &s) { return similarityCase("imagePSNR", s); }, 0},
      {"similarity test, cv::PSNR (library)",
       [](const std::string &s) { return similarityCase("cv::PSNR", s); }, 0},
      {"frame copy", [](const std::string &s) { return frameCopyCase(s); }, 0},
      {"mask clean-up, default settings",
       [](const std::string &s) { return maskCleanupCase("default", s); }, 0.3},
      {"mask clean-up, bilinear resize (edge refinement off)",
       [](const std::string &s) { return maskCleanupCase("bilinear", s); }, 0},
      {"edge refinement alone (guided upsampling)",
       [](const std::string &s) { return "mask_step/refine_edges/" + s; }, 0},
      {"mask clean-up, feather 0.5",
       [](const std::string &s) { return maskCleanupCase("feather0.5", s); }, 1.0},
      {"mask clean-up, soft mode", [](const std::string &s) { return maskCleanupCase("soft", s); },
       0},
      {"computing tick (moving content)",
       [](const std::string &s) { return tickCase("computing", s); }, 1.5},
      {"computing tick, frame just below the similarity threshold",
       [](const std::string &s) { return tickCase("computing_near_threshold", s); }, 0},
      {"skipped tick (similar frame)", [](const std::string &s) { return tickCase("skipped", s); },
       0.4},
  };
}

std::string formatRatio(double ratio) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", ratio);
  return text;
}

// The ratio table as Markdown rows: case, one column per frame size (ratio and time), target.
std::string ratioTable(double bareMs) {
  std::ostringstream out;
  out << "| case (ratio to the bare run; ms) |";
  for (const FrameSize &size : frameSizes()) {
    out << " " << size.name << " |";
  }
  out << " target at " << kTargetFrameSize << " |\n|---|";
  for (size_t i = 0; i < frameSizes().size(); i++) {
    out << "---|";
  }
  out << "---|\n";
  out << "| bare run, " << kReferenceNetwork << ", 1 thread | "
      << "1.00 (" << formatRatio(bareMs) << " ms) | (same) | (same) | floor |\n";
  for (const RatioRow &row : ratioRows()) {
    out << "| " << row.label << " |";
    std::string verdict = row.target > 0 ? "≤ " + formatRatio(row.target) : "";
    for (const FrameSize &size : frameSizes()) {
      double ms = 0;
      if (!caseTime(row.caseName(size.name), ms)) {
        out << " — |";
        continue;
      }
      const double ratio = ms / bareMs;
      out << " " << formatRatio(ratio) << " (" << formatRatio(ms) << " ms) |";
      if (row.target > 0 && size.name == kTargetFrameSize) {
        verdict += ratio <= row.target ? ": met" : ": NOT met";
      }
    }
    out << " " << verdict << " |\n";
  }
  return out.str();
}

std::string formatMs(const std::string &caseName) {
  double ms = 0;
  return caseTime(caseName, ms) ? formatRatio(ms) + " ms" : "—";
}

// Bare runs of every network and thread count, and runFilterModelInference per frame size.
std::string networkTables() {
  std::ostringstream out;
  out << "| network: bare session run | 1 thread | 2 threads | 4 threads |\n|---|---|---|---|\n";
  for (const Network &network : shippedNetworks()) {
    out << "| " << network.name << " |";
    for (int threads : {1, 2, 4}) {
      out << " " << formatMs(bareRunCase(network.name, threads)) << " |";
    }
    out << "\n";
  }
  out << "\n| network: one run per 33 ms frame, run time / processor time per run | 1 thread | "
         "2 threads | 4 threads | 2 threads, spinning | 4 threads, spinning |\n"
         "|---|---|---|---|---|---|\n";
  for (const Network &network : shippedNetworks()) {
    out << "| " << network.name << " |";
    for (const auto &[threads, spinning] :
         {std::pair{1, false}, {2, false}, {4, false}, {2, true}, {4, true}}) {
      const std::string name = pacedRunCase(network.name, threads, spinning);
      out << " " << formatMs(name) << " / " << formatMs(name + ":cpu") << " |";
    }
    out << "\n";
  }
  out << "\n| network: runFilterModelInference, 1 thread |";
  for (const FrameSize &size : frameSizes()) {
    out << " " << size.name << " |";
  }
  out << "\n|---|";
  for (size_t i = 0; i < frameSizes().size(); i++) {
    out << "---|";
  }
  out << "\n";
  for (const Network &network : shippedNetworks()) {
    out << "| " << network.name << " |";
    for (const FrameSize &size : frameSizes()) {
      out << " " << formatMs(inferenceCase(network.name, size.name)) << " |";
    }
    out << "\n";
  }
  return out.str();
}

void printRatios(const std::string &markdownPath) {
  std::ostringstream report;
  report << "Machine: " << std::thread::hardware_concurrency() << " cores; OpenCV " << CV_VERSION
         << " with " << cv::getNumThreads() << " thread(s); ONNX Runtime "
         << Ort::GetVersionString()
         << "; PSNR kernel: " << (image_similarity_detail::avx2Available() ? "AVX2" : "SSE2")
         << ".\n"
         << "Frames: " << framePictureSource() << ".\n\n";
  double bareMs = 0;
  if (caseTime(bareRunCase(kReferenceNetwork, 1), bareMs) && bareMs > 0) {
    report << "Ratios to the bare session run of " << kReferenceNetwork
           << ".onnx on one thread (wall-clock time per iteration; medians when repeated):\n\n"
           << ratioTable(bareMs);
  } else {
    report << "No ratios: the case " << bareRunCase(kReferenceNetwork, 1) << " did not run.\n";
  }
  report << "\n" << networkTables();
  if (!notedFigures().empty()) {
    report << "\n";
    for (const std::string &line : notedFigures()) {
      report << "- " << line << "\n";
    }
  }
  std::printf("\n%s", report.str().c_str());
  if (!markdownPath.empty()) {
    std::ofstream(markdownPath) << report.str();
  }
}

// Takes the program's own options out of argv, leaving Google Benchmark's.
struct Options {
  int opencvThreads = 1;
  int memoryTicks = 10000;
  std::string markdownPath;
  std::string sizes;
};

Options takeOptions(int &argc, char **argv) {
  Options options;
  int kept = 1;
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    auto value = [&](const char *name, std::string &out) {
      const std::string prefix = std::string("--") + name + "=";
      if (arg.rfind(prefix, 0) == 0) {
        out = arg.substr(prefix.size());
        return true;
      }
      return false;
    };
    std::string text;
    if (value("opencv_threads", text)) {
      options.opencvThreads = std::stoi(text);
    } else if (value("memory_ticks", text)) {
      options.memoryTicks = std::stoi(text);
    } else if (value("markdown", text)) {
      options.markdownPath = text;
    } else if (value("sizes", text)) {
      options.sizes = text;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return options;
}

} // namespace
} // namespace sorrelcut::bench

int main(int argc, char **argv) {
  using namespace sorrelcut::bench;
  const Options options = takeOptions(argc, argv);
  cv::setNumThreads(options.opencvThreads);
  if (!options.sizes.empty() && !useFrameSizes(options.sizes)) {
    std::fprintf(stderr, "sorrelcut-bench: unknown frame size in --sizes=%s\n",
                 options.sizes.c_str());
    return 1;
  }

  std::vector<std::string> missing;
  shippedNetworks(&missing);
  for (const std::string &file : missing) {
    std::printf("note: %s is not in the data folder; its cases are left out\n", file.c_str());
  }

  // The segmentation filter's cases first; the enhancement network, much heavier, runs last so
  // that what its runs leave behind in the process does not weigh on the others.
  registerSessionBenchmarks(true);
  registerInferenceBenchmarks(true);
  registerSimilarityBenchmarks();
  registerDetailGainBenchmarks();
  registerMaskBenchmarks();
  registerTickBenchmarks();
  registerMemoryBenchmark(options.memoryTicks);
  registerSessionBenchmarks(false);
  registerInferenceBenchmarks(false);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printRatios(options.markdownPath);
  stopHost();
  benchmark::Shutdown();
  return 0;
}
