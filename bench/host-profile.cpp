// sorrelcut-host-profile: both filters inside the real libobs host, timed by the host's own
// profiler. For every shipped network, in the filter it belongs to, with the network beside the
// video ("async_inference" on) and 1 inference thread, a 1920 x 1080 source is shown for a number
// of frames; the profiler's "tick_sources" (every source's tick on the graphics thread, ours
// among them) and "render_main_texture" (the frame's render, our read-back and compositing among
// it) over those frames are set against the network's bare session run. The check: the median
// tick is at most 0.1 x the bare run. The median, not the mean: on a loaded machine a few ticks
// are stretched by the graphics thread losing its processor, whatever the tick does (the mean
// is printed beside it).
//
//   sorrelcut-host-profile [--frames=N] [--sync]
//   sorrelcut-host-profile --blur [--frames=N]
//   sorrelcut-host-profile --cpu [--frames=N] [--rounds=N]
//   sorrelcut-host-profile --beside [--rounds=N]
//
// --sync also profiles each network with the network in the tick, for comparison. --blur
// profiles the segmentation filter's render instead: MediaPipe beside the video on a still
// picture, the background blurred evenly and focally with 0, 5, 10 and 20 passes, the median
// "render_main_texture" of each (the quietest of three rounds) set against the render without
// blur, with the process's processor time per frame beside it. The check: the render with 20
// passes costs at most 3 x the render without blur. --cpu measures processor time by thread, at
// 1280 x 720, 1920 x 1080 and 3840 x 2160, of the same moving picture with no filter, with the
// host's Color Correction filter, with the segmentation filter (default settings, MediaPipe) and
// with the enhancement filter (Zero-DCE), the cases taking turns over --rounds=N rounds (3), each
// figure the median over them: the plug-in's own processor time per frame (the graphics
// thread's time above the same round's run without filter, plus the filter's worker; the
// software rasteriser's threads left out) against the floor (the bare network run on one thread
// plus one read of the frame), against the paced floor (the bare run once per 33 ms instead) and
// against the floor beside the host (the bare run in this process, started from a frame's render
// while the host draws the picture without filter, each round), and the whole process's time per
// frame above that with Color Correction in the same round. It also sets the network's run
// inside the host (the plug-in's profiler entry "sorrelcut_network_run" around Session::Run, on
// the worker) against those bare runs. For a profiler's recording it prints to standard error
// when each case was measured. --beside times the bare MediaPipe run alone in this process while
// the host draws nothing, the moving picture, or the picture with Color Correction, the run
// started every 33 ms or from a frame's render. Exit code 1 when a check fails. Needs an X
// display (run it through tests/run-with-display.sh).

#include <obs.h>
#include <util/profiler.h>

#include <opencv2/core.hpp>

#include <sys/resource.h>

#include <dirent.h>
#include <fstream>
#include <sstream>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bare-session.h"
#include "bench-support.h"
#include "obs_host.h"

using namespace sorrelcut::bench;

namespace {

// Histogram of one profiler entry: microseconds -> calls.
using Histogram = std::map<uint64_t, uint64_t>;

struct Search {
  const char *name;
  Histogram *histogram;
};

bool collect(void *context, profiler_snapshot_entry_t *entry) {
  auto *search = static_cast<Search *>(context);
  if (std::string(profiler_snapshot_entry_name(entry)) == search->name) {
    profiler_time_entries_t *times = profiler_snapshot_entry_times(entry);
    for (size_t i = 0; i < times->num; i++)
      (*search->histogram)[times->array[i].time_delta] += times->array[i].count;
  }
  profiler_snapshot_enumerate_children(entry, collect, context);
  return true;
}

// The histogram of every entry named `name` in a snapshot taken now.
Histogram snapshotOf(const char *name) {
  Histogram histogram;
  profiler_snapshot_t *snapshot = profile_snapshot_create();
  Search search{name, &histogram};
  profiler_snapshot_enumerate_roots(snapshot, collect, &search);
  profile_snapshot_free(snapshot);
  return histogram;
}

// The calls of `after` that `before` did not have yet.
Histogram since(const Histogram &before, const Histogram &after) {
  Histogram delta;
  for (const auto &[us, count] : after) {
    const auto it = before.find(us);
    const uint64_t earlier = it == before.end() ? 0 : it->second;
    if (count > earlier)
      delta[us] = count - earlier;
  }
  return delta;
}

struct Figures {
  uint64_t calls = 0;
  double meanUs = 0;
  double medianUs = 0;
};

Figures figuresOf(const Histogram &histogram) {
  Figures f;
  double sum = 0;
  for (const auto &[us, count] : histogram) {
    f.calls += count;
    sum += double(us) * double(count);
  }
  if (!f.calls)
    return f;
  f.meanUs = sum / double(f.calls);
  uint64_t seen = 0;
  for (const auto &[us, count] : histogram) {
    seen += count;
    if (2 * seen >= f.calls) {
      f.medianUs = double(us);
      break;
    }
  }
  return f;
}

// Median of `runs` bare session runs of the network on 1 thread, in ms: back to back, or with
// `pause` before each run (33 ms, a 30 fps stream's frame, as the filter's worker runs it: each
// run then starts on the caches that the wait left).
double bareRunMs(const Network &network, int runs,
                 std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  BareSession bare(network, 1);
  bare.run(); // warm-up
  std::vector<double> ms;
  for (int i = 0; i < runs; i++) {
    if (pause.count() > 0)
      std::this_thread::sleep_for(pause);
    const auto start = std::chrono::steady_clock::now();
    bare.run();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

double pacedRunMs(const Network &network, int runs) {
  return bareRunMs(network, runs, std::chrono::milliseconds(33));
}

double loadAverage() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// The frame's render ("render_main_texture") over `frames` frames of one still picture (so the
// network, skipping similar frames, runs once and leaves the processor to the render), and the
// process's processor time per frame (the software rasteriser renders on the process's own
// threads, so this is the rendering work whatever else the machine runs). The frames are driven
// in runs of ten with one read-back at the end of each run, so the figures are mostly the host's
// own render; our filter's read-back of the next frame waits for the work of the frame before,
// so the blur is counted in full.
struct RenderFigures {
  Figures render;
  double processorMsPerFrame = 0;
};

double processorMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (double(usage.ru_utime.tv_sec) + double(usage.ru_stime.tv_sec)) * 1000.0 +
         (double(usage.ru_utime.tv_usec) + double(usage.ru_stime.tv_usec)) / 1000.0;
}

RenderFigures renderFigures(obs_source_t *picture, int frames) {
  sorrelcut::test::Host &h = host();
  h.renderFrames(picture, 20);
  const Histogram before = snapshotOf("render_main_texture");
  const double start = processorMs();
  for (int i = 0; i < frames; i += 10)
    h.renderFrames(picture, 10);
  RenderFigures f;
  f.processorMsPerFrame = (processorMs() - start) / double(frames);
  f.render = figuresOf(since(before, snapshotOf("render_main_texture")));
  return f;
}

struct BlurCase {
  BlurCase(bool withFilter, bool isFocal, int blurPasses)
      : filter(withFilter), focal(isFocal), passes(blurPasses) {}
  bool filter;
  bool focal;
  int passes;
  RenderFigures best; // the round with the smallest median render
  bool measured = false;
};

// The installed shipped network of that name; nothing (and a line saying so) without it.
std::optional<Network> installedNetwork(const char *name) {
  for (const Network &network : shippedNetworks())
    if (network.name == name)
      return network;
  std::printf("%s not installed: nothing to profile\n", name);
  return std::nullopt;
}

// The segmentation filter's render with the background blurred, against the render without
// blur. The cases take turns over `rounds` rounds, and each keeps its quietest round: on a
// loaded machine a round can be slowed down by other work throughout.
bool profileBlur(obs_source_t *picture, int frames, int rounds) {
  const std::optional<Network> mediapipe = installedNetwork("mediapipe");
  if (!mediapipe)
    return false;
  std::vector<BlurCase> cases = {{false, false, 0}, {true, false, 0},  {true, false, 5},
                                 {true, false, 10}, {true, false, 20}, {true, true, 5},
                                 {true, true, 10},  {true, true, 20}};
  for (int round = 0; round < rounds; round++)
    for (BlurCase &c : cases) {
      obs_source_t *filter = nullptr;
      if (c.filter) {
        obs_data_t *settings = obs_data_create();
        obs_data_set_string(settings, "model_select", mediapipe->modelSelection.c_str());
        obs_data_set_int(settings, "numThreads", 1);
        obs_data_set_bool(settings, "async_inference", true);
        obs_data_set_int(settings, "blur_background", c.passes);
        obs_data_set_bool(settings, "enable_focal_blur", c.focal);
        filter =
            obs_source_create_private("sorrelcut_segmentation_filter", "profiled filter", settings);
        obs_data_release(settings);
        obs_source_filter_add(picture, filter);
      }
      const RenderFigures f = renderFigures(picture, frames);
      if (filter) {
        obs_source_filter_remove(picture, filter);
        host().renderFrames(picture, 1);
        obs_source_release(filter);
      }
      if (!c.measured || f.render.medianUs < c.best.render.medianUs)
        c.best = f;
      c.measured = true;
    }

  std::printf("| blur | passes | render_main_texture mean / median (us) | x without blur | "
              "processor per frame (ms) | x without blur | check |\n"
              "|---|---|---|---|---|---|---|\n");
  const RenderFigures &without = cases[1].best;
  bool met = true;
  for (const BlurCase &c : cases) {
    const RenderFigures &f = c.best;
    if (!c.filter) {
      std::printf("| (no filter) | - | %.0f / %.0f | | %.1f | | |\n", f.render.meanUs,
                  f.render.medianUs, f.processorMsPerFrame);
      continue;
    }
    const double ratio = f.render.medianUs / without.render.medianUs;
    const double work = f.processorMsPerFrame / without.processorMsPerFrame;
    const bool checked = c.passes == 20;
    met = met && (!checked || ratio <= 3.0);
    std::printf("| %s | %d | %.0f / %.0f | %.2f | %.1f | %.2f | %s |\n",
                c.passes == 0 ? "none"
                : c.focal     ? "focal"
                              : "even",
                c.passes, f.render.meanUs, f.render.medianUs, ratio, f.processorMsPerFrame, work,
                checked ? (ratio <= 3.0 ? "<= 3: met" : "<= 3: NOT met") : "");
  }
  return met;
}

// --- Processor time by thread ----------------------------------------------------------------

// Nanoseconds each thread of the process has run (the scheduler's own account), by thread id,
// with the thread's name.
struct ThreadTime {
  std::string name;
  uint64_t ns = 0;
};
std::map<int, ThreadTime> threadTimes() {
  std::map<int, ThreadTime> times;
  DIR *tasks = opendir("/proc/self/task");
  if (!tasks)
    return times;
  while (dirent *entry = readdir(tasks)) {
    const int tid = std::atoi(entry->d_name);
    if (tid <= 0)
      continue;
    const std::string folder = std::string("/proc/self/task/") + entry->d_name;
    std::ifstream schedstat(folder + "/schedstat");
    std::ifstream comm(folder + "/comm");
    ThreadTime t;
    if (!(schedstat >> t.ns) || !std::getline(comm, t.name))
      continue;
    times[tid] = t;
  }
  closedir(tasks);
  return times;
}

// Processor time per frame between two samples, in ms, by kind of thread.
struct CpuFigures {
  double graphics = 0;     // the host's graphics thread (ticks and renders, ours among them)
  double worker = 0;       // the filters' inference threads
  double rasteriser = 0;   // Mesa's software rasteriser (llvmpipe)
  double total = 0;        // every thread of the process
  double networkRunMs = 0; // median of the filter's network runs ("sorrelcut_network_run")
};
CpuFigures cpuBetween(const std::map<int, ThreadTime> &before,
                      const std::map<int, ThreadTime> &after, int frames) {
  CpuFigures f;
  for (const auto &[tid, t] : after) {
    const auto it = before.find(tid);
    const double ms = double(t.ns - (it == before.end() ? 0 : it->second.ns)) / 1e6 / frames;
    f.total += ms;
    if (t.name.rfind("libobs: graphic", 0) == 0)
      f.graphics += ms;
    else if (t.name.rfind("sorrelcut-work", 0) == 0)
      f.worker += ms;
    else if (t.name.rfind("llvmpipe", 0) == 0)
      f.rasteriser += ms;
  }
  return f;
}

// Median time in ms of one read of a BGRA frame of `size` (every byte loaded once).
double frameReadMs(cv::Size size) {
  const cv::Mat frame = movingFrames(size)[0];
  std::vector<double> ms;
  volatile uint64_t sink = 0;
  for (int i = 0; i < 21; i++) {
    const auto start = std::chrono::steady_clock::now();
    uint64_t sum = 0;
    const auto *words = reinterpret_cast<const uint64_t *>(frame.data);
    const size_t count = frame.total() * frame.elemSize() / sizeof(uint64_t);
    for (size_t w = 0; w < count; w++)
      sum += words[w];
    sink = sink + sum;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// --- The bare run beside the host's rendering -------------------------------------------------

// Medians over the bare session runs made on a thread of this process while the main thread
// keeps the host rendering: the run's wall time and its thread's processor time.
struct BesideFigures {
  double wallMs = 0;
  double threadMs = 0;
  double quarterMs = 0;       // the run's first quartile
  double threeQuartersMs = 0; // and its third
};
// Each run starts after a 33 ms pause, or with `inRender` from inside a frame's render on the
// graphics thread (the host's main render callback, close to where the segmentation filter hands
// its frame to the worker).
BesideFigures bareRunsBeside(BareSession &bare, int runs, bool inRender, sorrelcut::test::Host &h,
                             const std::function<void()> &frame) {
  std::vector<double> wall, thread;
  std::mutex mutex;
  std::condition_variable wake;
  int started = 0;
  std::atomic<bool> done{false};
  std::thread runner([&] {
    for (int i = 0; i < runs; i++) {
      if (inRender) {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [&] { return started > i; });
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
      }
      timespec cpuStart{}, cpuEnd{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuStart);
      const auto start = std::chrono::steady_clock::now();
      bare.run();
      const auto end = std::chrono::steady_clock::now();
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuEnd);
      wall.push_back(std::chrono::duration<double, std::milli>(end - start).count());
      thread.push_back(double(cpuEnd.tv_sec - cpuStart.tv_sec) * 1e3 +
                       double(cpuEnd.tv_nsec - cpuStart.tv_nsec) / 1e6);
    }
    done = true;
  });
  while (!done) {
    if (inRender)
      h.onGraphicsThread([&] {
        std::lock_guard<std::mutex> lock(mutex);
        started++;
        wake.notify_one();
      });
    frame();
  }
  runner.join();
  std::sort(wall.begin(), wall.end());
  std::sort(thread.begin(), thread.end());
  return {wall[wall.size() / 2], thread[thread.size() / 2], wall[wall.size() / 4],
          wall[wall.size() * 3 / 4]};
}

// The median of the values (the mean of the middle two for an even count).
double medianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

enum class CpuCase { None, ColorCorrection, Segmentation, Enhancement };

double monotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

bool profileCpu(int frames, int rounds) {
  const std::optional<Network> mediapipe = installedNetwork("mediapipe");
  const std::optional<Network> zeroDce = installedNetwork("zero_dce_180x320");
  if (!mediapipe || !zeroDce)
    return false;
  const double bareSegmentation = bareRunMs(*mediapipe, 20);
  const double bareEnhancement = bareRunMs(*zeroDce, 20);
  const double pacedSegmentation = pacedRunMs(*mediapipe, 60);
  const double pacedEnhancement = pacedRunMs(*zeroDce, 60);
  sorrelcut::test::Host &h = host();
  // The same bare runs inside this process, started from a frame's render while the host draws
  // the picture without filter: what the network costs beside the host's own drawing before
  // the plug-in does anything.
  BareSession besideSegmentation(*mediapipe, 1);
  BareSession besideEnhancement(*zeroDce, 1);
  besideSegmentation.run();
  besideEnhancement.run();
  const CpuCase cases[] = {CpuCase::None, CpuCase::ColorCorrection, CpuCase::Segmentation,
                           CpuCase::Enhancement};
  bool allMet = true;
  struct NetworkRuns {
    cv::Size size;
    double segmentationMs, enhancementMs;
    double besideSegmentationMs, besideEnhancementMs;
  };
  std::vector<NetworkRuns> networkRuns;
  std::printf("Medians of %d rounds, ms per frame. The floor: the network's bare run back to back "
              "plus one read of the frame; the paced floor: its bare run once per 33 ms instead; "
              "the floor beside the host: the bare run in this process, started from a frame's "
              "render while the host draws the picture without filter.\n",
              rounds);
  std::printf("| size | case | graphics thread | worker | rasteriser | whole process | "
              "plug-in's own | floor | own / floor | own / paced floor | own / floor beside the "
              "host | check |\n"
              "|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const cv::Size size : {cv::Size(1280, 720), cv::Size(1920, 1080), cv::Size(3840, 2160)}) {
    const std::vector<cv::Mat> &moving = movingFrames(size);
    obs_source_t *picture = h.createPicture(moving[0], "profiled");
    h.show(picture);
    const double read = frameReadMs(size);
    // Every round of every case: the cases take turns, so that a change of the machine's load
    // falls on all of them alike.
    std::map<CpuCase, std::vector<CpuFigures>> byRound;
    std::vector<double> besideSegmentationMs, besideEnhancementMs;
    for (int round = 0; round < rounds; round++) {
      size_t shown = 0;
      const auto nextFrame = [&] {
        sorrelcut::test::Host::setPicture(picture, moving[shown++ % moving.size()]);
        h.renderFrames(picture, 1);
      };
      besideSegmentationMs.push_back(
          bareRunsBeside(besideSegmentation, 30, true, h, nextFrame).wallMs);
      besideEnhancementMs.push_back(
          bareRunsBeside(besideEnhancement, 30, true, h, nextFrame).wallMs);
      for (const CpuCase c : cases) {
        obs_source_t *filter = nullptr;
        if (c == CpuCase::ColorCorrection) {
          filter = h.addHueShift(picture, 30.0);
        } else if (c != CpuCase::None) {
          const bool segmentation = c == CpuCase::Segmentation;
          obs_data_t *settings = obs_data_create();
          obs_data_set_string(settings, "model_select",
                              (segmentation ? mediapipe : zeroDce)->modelSelection.c_str());
          obs_data_set_int(settings, "numThreads", 1);
          filter = h.addFilter(
              picture, segmentation ? "sorrelcut_segmentation_filter" : "sorrelcut_enhance_filter",
              settings, "profiled filter");
          obs_data_release(settings);
        }
        for (int i = 0; i < 30; i++) {
          sorrelcut::test::Host::setPicture(picture, moving[size_t(i) % moving.size()]);
          h.renderFrames(picture, 1);
        }
        const Histogram runsBefore = snapshotOf("sorrelcut_network_run");
        const auto before = threadTimes();
        const double measuredFrom = monotonicSeconds();
        for (int i = 0; i < frames; i++) {
          sorrelcut::test::Host::setPicture(picture, moving[size_t(i) % moving.size()]);
          h.renderFrames(picture, 1);
        }
        CpuFigures f = cpuBetween(before, threadTimes(), frames);
        // For a profiler recording the run (perf record -k CLOCK_MONOTONIC): which case each
        // stretch of samples belongs to.
        std::fprintf(stderr, "measured %dx%d case %d round %d: %.6f to %.6f\n", size.width,
                     size.height, int(c), round, measuredFrom, monotonicSeconds());
        f.networkRunMs =
            figuresOf(since(runsBefore, snapshotOf("sorrelcut_network_run"))).medianUs / 1000.0;
        if (filter) {
          obs_source_filter_remove(picture, filter);
          h.renderFrames(picture, 1);
        }
        byRound[c].push_back(f);
      }
    }
    // The picture is the host's: it releases it with its other sources at the end.
    h.show(nullptr);

    // Medians over the rounds. The graphics thread's time without filter moves by several
    // milliseconds from round to round (most of it is the host uploading the moving picture),
    // so the plug-in's share of it is taken within each round, against that round's run
    // without filter, and so is the process's time above Color Correction.
    auto median = [&](CpuCase c, const std::function<double(const CpuFigures &, int)> &of) {
      std::vector<double> values;
      for (int round = 0; round < rounds; round++)
        values.push_back(of(byRound[c][size_t(round)], round));
      return medianOf(std::move(values));
    };
    auto column = [&](double CpuFigures::*field) {
      return [field](const CpuFigures &f, int) { return f.*field; };
    };
    for (const CpuCase c : cases) {
      const char *name = c == CpuCase::None              ? "no filter"
                         : c == CpuCase::ColorCorrection ? "Color Correction"
                         : c == CpuCase::Segmentation    ? "segmentation (MediaPipe)"
                                                         : "enhancement (Zero-DCE)";
      const double graphics = median(c, column(&CpuFigures::graphics));
      const double worker = median(c, column(&CpuFigures::worker));
      const double rasteriser = median(c, column(&CpuFigures::rasteriser));
      const double total = median(c, column(&CpuFigures::total));
      if (c == CpuCase::None || c == CpuCase::ColorCorrection) {
        std::printf("| %dx%d | %s | %.2f | %.2f | %.2f | %.2f | | | | | | |\n", size.width,
                    size.height, name, graphics, worker, rasteriser, total);
        continue;
      }
      const double own = median(c, [&](const CpuFigures &f, int round) {
        return f.graphics - byRound[CpuCase::None][size_t(round)].graphics + f.worker;
      });
      const double aboveColour = median(c, [&](const CpuFigures &f, int round) {
        return f.total - byRound[CpuCase::ColorCorrection][size_t(round)].total;
      });
      const bool segmentation = c == CpuCase::Segmentation;
      const double floor = (segmentation ? bareSegmentation : bareEnhancement) + read;
      const double pacedFloor = (segmentation ? pacedSegmentation : pacedEnhancement) + read;
      const double besideFloor =
          medianOf(segmentation ? besideSegmentationMs : besideEnhancementMs) + read;
      const bool ownMet = own <= 1.5 * floor;
      const bool processMet = aboveColour <= floor;
      allMet = allMet && ownMet && processMet;
      std::printf("| %dx%d | %s | %.2f | %.2f | %.2f | %.2f (%+.2f against Color Correction) | "
                  "%.2f | %.2f | %.2f | %.2f | %.2f | own <= 1.5 x floor: %s; process <= Color "
                  "Correction + floor: %s |\n",
                  size.width, size.height, name, graphics, worker, rasteriser, total, aboveColour,
                  own, floor, own / floor, own / pacedFloor, own / besideFloor,
                  ownMet ? "met" : "NOT met", processMet ? "met" : "NOT met");
    }
    std::printf("<!-- %dx%d: bare MediaPipe %.2f ms, bare Zero-DCE %.2f ms, frame read %.2f ms, "
                "load average %.1f -->\n",
                size.width, size.height, bareSegmentation, bareEnhancement, read, loadAverage());
    networkRuns.push_back({size, median(CpuCase::Segmentation, column(&CpuFigures::networkRunMs)),
                           median(CpuCase::Enhancement, column(&CpuFigures::networkRunMs)),
                           medianOf(besideSegmentationMs), medianOf(besideEnhancementMs)});
    std::fflush(stdout);
  }
  // The network's run alone (the host's profiler entry around Session::Run, median) against
  // the bare run back to back and once per frame.
  std::printf("\n| size | network | run inside the host (median, ms) | bare run back to back | "
              "bare run once per 33 ms | bare run beside the host | inside / back to back | "
              "inside / once per 33 ms | inside / beside the host |\n"
              "|---|---|---|---|---|---|---|---|---|\n");
  for (const NetworkRuns &r : networkRuns)
    for (const bool segmentation : {true, false}) {
      const double inside = segmentation ? r.segmentationMs : r.enhancementMs;
      const double bare = segmentation ? bareSegmentation : bareEnhancement;
      const double paced = segmentation ? pacedSegmentation : pacedEnhancement;
      const double beside = segmentation ? r.besideSegmentationMs : r.besideEnhancementMs;
      std::printf("| %dx%d | %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f |\n", r.size.width,
                  r.size.height, segmentation ? "MediaPipe" : "Zero-DCE", inside, bare, paced,
                  beside, inside / bare, inside / paced, inside / beside);
    }
  return allMet;
}

// Where the network's run inside the host loses its time: the same bare session (the filter's
// session options, pre-made tensors, one thread) run in this process, every 33 ms or started
// from a frame's render, while the host draws nothing, the moving picture without filter, and
// with Color Correction. Nothing of
// the plug-in runs; only the software rasteriser's work beside the run changes.
void profileBeside(int rounds) {
  const std::optional<Network> mediapipe = installedNetwork("mediapipe");
  if (!mediapipe)
    return;
  sorrelcut::test::Host &h = host();
  BareSession bare(*mediapipe, 1);
  bare.run(); // warm-up
  const int runs = 60;
  std::printf("The bare MediaPipe run (1 thread) beside the host, every 33 ms or started from a "
              "frame's render, medians of %d runs in each of %d rounds (the median round "
              "shown)\n",
              runs, rounds);
  std::printf("| host draws | run (ms) | quartiles (ms) | its thread's processor time (ms) | "
              "rasteriser threads (ms per frame) |\n|---|---|---|---|---|\n");
  struct Case {
    std::string name;
    cv::Size size;
    bool colorCorrection;
    bool inRender;
  };
  std::vector<Case> cases = {{"nothing", cv::Size(), false, false}};
  for (const cv::Size size : {cv::Size(1280, 720), cv::Size(1920, 1080), cv::Size(3840, 2160)}) {
    const std::string name = std::to_string(size.width) + "x" + std::to_string(size.height);
    for (const bool inRender : {false, true}) {
      const std::string when = inRender ? ", run started in the render" : ", run every 33 ms";
      cases.push_back({name + ", no filter" + when, size, false, inRender});
      cases.push_back({name + ", Color Correction" + when, size, true, inRender});
    }
  }
  for (const Case &c : cases) {
    std::vector<BesideFigures> byRound;
    std::vector<double> rasteriser;
    for (int round = 0; round < rounds; round++) {
      obs_source_t *picture = nullptr;
      obs_source_t *filter = nullptr;
      const std::vector<cv::Mat> *moving = nullptr;
      if (!c.size.empty()) {
        moving = &movingFrames(c.size);
        picture = h.createPicture((*moving)[0], "beside");
        if (c.colorCorrection)
          filter = h.addHueShift(picture, 30.0);
      }
      h.show(picture);
      size_t shown = 0;
      int frames = 0;
      const auto before = threadTimes();
      byRound.push_back(bareRunsBeside(bare, runs, c.inRender, h, [&] {
        if (picture) {
          sorrelcut::test::Host::setPicture(picture, (*moving)[shown++ % moving->size()]);
          h.renderFrames(picture, 1);
        } else {
          h.onGraphicsThread([] {});
        }
        frames++;
      }));
      rasteriser.push_back(cpuBetween(before, threadTimes(), std::max(frames, 1)).rasteriser);
      h.show(nullptr);
      if (filter)
        obs_source_filter_remove(picture, filter);
      h.onGraphicsThread([] {});
    }
    std::sort(byRound.begin(), byRound.end(),
              [](const BesideFigures &a, const BesideFigures &b) { return a.wallMs < b.wallMs; });
    std::sort(rasteriser.begin(), rasteriser.end());
    const BesideFigures &f = byRound[byRound.size() / 2];
    std::printf("| %s | %.2f | %.2f to %.2f | %.2f | %.2f |\n", c.name.c_str(), f.wallMs,
                f.quarterMs, f.threeQuartersMs, f.threadMs, rasteriser[rasteriser.size() / 2]);
    std::fflush(stdout);
  }
  std::printf("<!-- load average %.1f at the end -->\n", loadAverage());
}

} // namespace

int main(int argc, char **argv) {
  int frames = 150;
  bool withSync = false;
  bool blur = false;
  bool cpu = false;
  bool beside = false;
  int rounds = 3;
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    if (arg.rfind("--frames=", 0) == 0)
      frames = std::max(10, std::atoi(arg.c_str() + 9));
    else if (arg == "--sync")
      withSync = true;
    else if (arg == "--blur")
      blur = true;
    else if (arg == "--cpu")
      cpu = true;
    else if (arg == "--beside")
      beside = true;
    else if (arg.rfind("--rounds=", 0) == 0)
      rounds = std::max(1, std::atoi(arg.c_str() + 9));
    else {
      std::fprintf(stderr,
                   "usage: %s [--frames=N] [--sync] | --blur [--frames=N] | --cpu [--frames=N] "
                   "[--rounds=N] | --beside [--rounds=N]\n",
                   argv[0]);
      return 2;
    }
  }
  cv::setNumThreads(1);
  // Before the host starts, so that its graphics thread's entries are recorded.
  profiler_start();
  if (beside) {
    host(true);
    profileBeside(rounds);
    stopHost();
    profiler_stop();
    profiler_free();
    return 0;
  }
  if (cpu) {
    // The host's own modules too, for its Color Correction filter.
    host(true);
    std::printf("Processor time by thread inside the headless host: %d frames per case, 1 "
                "inference thread, network beside the video; load average %.1f at the start\n",
                frames, loadAverage());
    const bool met = profileCpu(frames, rounds);
    stopHost();
    profiler_stop();
    profiler_free();
    return met ? 0 : 1;
  }
  sorrelcut::test::Host &h = host();

  const cv::Size size(1920, 1080);
  const std::vector<cv::Mat> &moving = movingFrames(size);
  obs_source_t *picture = h.createPicture(moving[0], "profiled");
  h.show(picture);
  if (blur) {
    std::printf("Host profile of the background blur: %dx%d source, %d frames per case; load "
                "average %.1f at the start\n",
                size.width, size.height, frames, loadAverage());
    const bool met = profileBlur(picture, frames, 3);
    h.show(nullptr);
    stopHost();
    profiler_stop();
    profiler_free();
    return met ? 0 : 1;
  }

  std::vector<std::string> missing;
  const std::vector<Network> networks = shippedNetworks(&missing);
  std::printf("Host profile: %dx%d source, %d frames per case, 1 inference thread; load "
              "average %.1f at the start\n",
              size.width, size.height, frames, loadAverage());
  for (const std::string &name : missing)
    std::printf("not installed, not profiled: %s\n", name.c_str());
  std::printf("| network | filter | network | tick_sources mean / median (us) | "
              "render_main_texture mean (us) | bare run (ms) | median tick / bare run | check |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");

  bool allMet = true;
  for (const Network &network : networks) {
    const double bare = bareRunMs(network, 20);
    for (bool async : {true, false}) {
      if (!async && !withSync)
        continue;
      obs_data_t *settings = obs_data_create();
      obs_data_set_string(settings, "model_select", network.modelSelection.c_str());
      obs_data_set_int(settings, "numThreads", 1);
      obs_data_set_bool(settings, "async_inference", async);
      obs_data_set_bool(settings, "enable_image_similarity", false);
      const char *id =
          network.segmentation ? "sorrelcut_segmentation_filter" : "sorrelcut_enhance_filter";
      obs_source_t *filter = obs_source_create_private(id, "profiled filter", settings);
      obs_data_release(settings);
      obs_source_filter_add(picture, filter);
      // Warm-up: the session built (on the worker), the first runs done.
      for (int i = 0; i < 20; i++) {
        sorrelcut::test::Host::setPicture(picture, moving[size_t(i) % moving.size()]);
        h.renderFrames(picture, 1);
      }
      const Histogram tickBefore = snapshotOf("tick_sources");
      const Histogram renderBefore = snapshotOf("render_main_texture");
      const double loadBefore = loadAverage();
      for (int i = 0; i < frames; i++) {
        // A moving picture: the network has new content for every run.
        sorrelcut::test::Host::setPicture(picture, moving[size_t(i) % moving.size()]);
        h.renderFrames(picture, 1);
      }
      const Figures tick = figuresOf(since(tickBefore, snapshotOf("tick_sources")));
      const Figures render = figuresOf(since(renderBefore, snapshotOf("render_main_texture")));
      obs_source_filter_remove(picture, filter);
      h.renderFrames(picture, 1);
      obs_source_release(filter);

      const double ratio = tick.medianUs / 1000.0 / bare;
      const bool met = !async || ratio <= 0.1;
      allMet = allMet && met;
      std::printf("| %s | %s | %s | %.1f / %.0f | %.0f | %.2f | %.4f | %s |\n",
                  network.name.c_str(), network.segmentation ? "segmentation" : "enhancement",
                  async ? "beside the video" : "in the tick", tick.meanUs, tick.medianUs,
                  render.meanUs, bare, ratio,
                  async ? (met ? "<= 0.1: met" : "<= 0.1: NOT met") : "(comparison)");
      std::printf("<!-- %s %s: %llu ticks, %llu renders, load average %.1f -> %.1f -->\n",
                  network.name.c_str(), async ? "async" : "sync",
                  static_cast<unsigned long long>(tick.calls),
                  static_cast<unsigned long long>(render.calls), loadBefore, loadAverage());
      std::fflush(stdout);
    }
  }
  h.show(nullptr);
  stopHost();
  profiler_stop();
  profiler_free();
  return allMet ? 0 : 1;
}
