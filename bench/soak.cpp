// sorrelcut-soak: both filters on one moving source in the real headless host for a long run,
// their settings changed every few hundred frames, with three bounds checked at the end:
//
// - no line at error level in the host's log (from any module, ours or the host's);
// - no frame of the host's graphics loop longer than 4 x the median frame of its segment (the
//   frames made with the same settings; the whole run's median is printed beside it);
// - resident memory flat: the schedule of settings is a cycle run again and again, and the
//   resident set size at the end of every cycle (the same settings, the same networks loaded)
//   stays within RSS_TOLERANCE_MIB of its figure at the end of the warm-up, the first fifth of
//   the cycles.
//
// The source is a harness picture (480 x 270 by default: larger than every network's input, so
// each frame is still scaled down for the networks, and small enough for the host's software
// renderer to make 100,000 frames in about half an hour; the astronaut photograph moving
// sideways, a new position every frame, so every frame is new content) with the segmentation
// filter and then the enhancement filter on it, shown on output channel 0. The schedule is a
// cycle of CYCLE_SEGMENTS segments drawn once from a fixed seed over the page ranges of both
// filters (network, threads, threshold and clean-up, every-n-th frame, similarity, blur and
// focal blur, strength, full-resolution detail, network beside the video or in the tick); at
// the first frame of each segment both filters get their new settings through obs_source_update,
// as the property page hands them over (the host applies them at the filter's tick).
//
// Frame time: the host's graphics thread calls our tick callback at the start of every frame's
// tick; the time from one frame's call to the next is that frame's whole turn of the graphics
// loop (every source's tick, the render of the canvas with both filters, the host's output). The
// host runs at a rate it cannot keep (--fps, 1000 by default), so its loop never sleeps and a
// frame's time is its work. The graphics thread's processor time per frame is recorded beside it,
// so that a frame stretched by the thread losing its processor can be told from one that worked
// longer.
//
// What the schedule leaves out, because the graphics thread then waits by design: a change of
// network or thread count while the network runs in the tick (the session is built in the update,
// which the host runs in the tick), Robust Video Matting in the tick (one run is 100 ms or more),
// the TensorRT device (not in this runtime: chosen, it is refused with an error line) and thread
// counts above 3 or 0 (the runtime's choice, all processors), whose spinning thread pools would
// take the processors the graphics thread renders on.
//
// The network-change run (--network-changes=N) is a second case: the same source and filters,
// and N changes of both filters' networks, one after the other, each a session rebuild of each
// filter: on its worker with the networks beside the video, on the graphics thread with
// --in-the-tick (the host runs the update there, and the idle worker leaves the build to it).
// Change k gives the segmentation filter network k of its list and the enhancement filter
// network k of its own (cyclically), and each of them a thread count of 1 to 3 that moves on
// once per round of its list, so no change keeps a session, and the pairs of networks and thread
// counts come back every period (36 changes with the seven shipped networks). A change is
// handed over once both filters have logged their new sessions and the picture has moved on
// --change-frames frames since the change before. Resident memory is sampled when the builds of
// a change are done and, for the bound, at the end of every period (the same sessions alive at
// each sample): it stays within NETWORK_RSS_TOLERANCE_MIB of its figure at the end of the
// warm-up, the first tenth of the changes in whole periods. Beside it the C library's own
// figures (what it has handed out, and the freed memory it keeps) say where growth would sit.
// Bounds: memory, every change built, no error line; frame times are printed only (a build in
// the tick holds the graphics thread by design, and the frame bound is the schedule run's).
//
//   sorrelcut-soak [--frames=N] [--cycles=C] [--size=WxH] [--fps=F] [--print-schedule]
//   sorrelcut-soak --network-changes=N [--change-frames=F] [--in-the-tick] [--size=WxH] [--fps=F]
//
// --frames: frames in all (100000 by default); --cycles: how often the schedule is run (10), so
// that a segment lasts frames / (cycles x CYCLE_SEGMENTS) frames. --network-changes: the
// network-change run with N changes (1000 is the case `make soak` runs); --change-frames: frames
// at least between two changes (30); --in-the-tick: both networks in the tick, so that the
// graphics thread builds the sessions (the update runs there, the worker being idle) and waits
// for each run. Exit code 1 when a bound is broken, 2 on a usage error.
// --print-schedule prints the cycle's settings and exits. Needs an X display (run it through
// tests/run-with-display.sh).

#include <obs.h>
#include <util/base.h>
#include <util/bmem.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <unistd.h>

#include "bench-support.h"
#include "obs_host.h"

using namespace sorrelcut::bench;
using sorrelcut::test::Host;

namespace {

constexpr int CYCLE_SEGMENTS = 32;
constexpr uint64_t SCHEDULE_SEED = 0x5eed12;
// Growth of the resident set allowed after the warm-up. The run's own buffers are made
// before the first frame; what the host and the runtime keep after a session rebuild varies
// by a few MiB with where the allocator finds room. A leak of one 1280 x 720 frame (3.5 MiB) per
// cycle, of one session's buffers per network change, or of 100 bytes per frame, is beyond it by
// the end of the run.
constexpr double RSS_TOLERANCE_MIB = 8.0;
constexpr double FRAME_BOUND = 4.0; // x the median frame
// Growth of the resident set allowed in the network-change run after its warm-up, sampled with
// the same sessions alive. A session rebuild that leaves 16 KiB behind for good, in the heap or
// as freed memory the C library keeps, is beyond it after 1,000 changes of both networks.
constexpr double NETWORK_RSS_TOLERANCE_MIB = 32.0;
constexpr int NETWORK_WARM_UP_PERCENT = 10;

constexpr const char *SEGMENTATION_ID = "sorrelcut_segmentation_filter";
constexpr const char *ENHANCEMENT_ID = "sorrelcut_enhance_filter";
constexpr const char *RVM = "models/rvm_mobilenetv3_fp32.onnx";

// A small generator of our own, so that the schedule is the same with every standard library.
class Random {
public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    // splitmix64
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  double unit() { return double(next() >> 11) / double(1ULL << 53); }
  // A value of [min, max] on the page's step.
  double stepped(double min, double max, double step) {
    const auto steps = int((max - min) / step + 0.5);
    return min + step * double(next() % uint64_t(steps + 1));
  }
  bool chance(double p) { return unit() < p; }
  template <typename T>
  const T &pick(const std::vector<T> &values) {
    return values[next() % values.size()];
  }

private:
  uint64_t state_;
};

struct SegmentationSettings {
  std::string model;
  int threads = 1;
  bool async = true;
  bool enableThreshold = true;
  double threshold = 0.5;
  double contourFilter = 0.05;
  double smoothContour = 0.5;
  double feather = 0.0;
  int maskEveryXFrames = 1;
  double temporalSmoothFactor = 0.85;
  bool enableSimilarity = true;
  double similarityThreshold = 35.0;
  int blurBackground = 0;
  bool enableFocalBlur = false;
  double focusPoint = 0.1;
  double focusDepth = 0.0;
};

struct EnhancementSettings {
  std::string model;
  int threads = 1;
  bool async = true;
  double blend = 1.0;
  bool detail = true;
};

struct Segment {
  SegmentationSettings segmentation;
  EnhancementSettings enhancement;
};

std::string shortName(const std::string &model) {
  const size_t slash = model.rfind('/');
  std::string name = slash == std::string::npos ? model : model.substr(slash + 1);
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string describe(const Segment &s) {
  const SegmentationSettings &g = s.segmentation;
  const EnhancementSettings &e = s.enhancement;
  char text[512];
  std::snprintf(text, sizeof(text),
                "segmentation %s, %d thr, %s, %s %.3f, contour %.3f, smooth %.2f, feather %.2f, "
                "every %d, temporal %.2f, similarity %s %.0f dB, blur %d%s; enhancement %s, "
                "%d thr, %s, strength %.2f, detail %s",
                shortName(g.model).c_str(), g.threads, g.async ? "beside" : "in the tick",
                g.enableThreshold ? "threshold" : "soft (threshold off)", g.threshold,
                g.contourFilter, g.smoothContour, g.feather, g.maskEveryXFrames,
                g.temporalSmoothFactor, g.enableSimilarity ? "on" : "off", g.similarityThreshold,
                g.blurBackground, g.enableFocalBlur ? " focal" : "", shortName(e.model).c_str(),
                e.threads, e.async ? "beside" : "in the tick", e.blend, e.detail ? "on" : "off");
  return text;
}

// The cycle of settings, drawn over the page ranges. A segment runs the network in the tick only
// when the network and its thread count are those of the segment before it (cyclically) and the
// network is not Robust Video Matting: see the file's comment.
std::vector<Segment> makeSchedule(const std::vector<std::string> &segmentationNetworks,
                                  const std::vector<std::string> &enhancementNetworks) {
  Random random(SCHEDULE_SEED);
  const std::vector<int> threads = {1, 2, 3};
  const std::vector<int> everyX = {1, 1, 2, 3, 5, 10, 30, 300};
  std::vector<Segment> cycle(CYCLE_SEGMENTS);
  for (Segment &s : cycle) {
    SegmentationSettings &g = s.segmentation;
    g.model = random.pick(segmentationNetworks);
    g.threads = random.pick(threads);
    g.async = random.chance(0.6);
    g.enableThreshold = random.chance(0.8);
    g.threshold = random.stepped(0, 1, 0.025);
    g.contourFilter = random.stepped(0, 1, 0.025);
    g.smoothContour = random.stepped(0, 1, 0.05);
    g.feather = random.stepped(0, 1, 0.05);
    g.maskEveryXFrames = random.pick(everyX);
    g.temporalSmoothFactor = random.stepped(0, 1, 0.01);
    g.enableSimilarity = random.chance(0.5);
    g.similarityThreshold = random.stepped(0, 100, 1);
    g.blurBackground = int(random.stepped(0, 20, 1));
    g.enableFocalBlur = random.chance(0.4);
    g.focusPoint = random.stepped(0, 1, 0.05);
    g.focusDepth = random.stepped(0, 0.3, 0.02);

    EnhancementSettings &e = s.enhancement;
    e.model = random.pick(enhancementNetworks);
    e.threads = random.pick(threads);
    e.async = random.chance(0.6);
    e.blend = random.stepped(0, 1, 0.05);
    e.detail = random.chance(0.7);
  }
  // Fewer network changes than draws: a segment keeps the network (and thread count) of the one
  // before it half of the time, so that networks also run in the tick.
  for (int i = 1; i < CYCLE_SEGMENTS; i++) {
    if (random.chance(0.5)) {
      cycle[size_t(i)].segmentation.model = cycle[size_t(i - 1)].segmentation.model;
      cycle[size_t(i)].segmentation.threads = cycle[size_t(i - 1)].segmentation.threads;
    }
    if (random.chance(0.5)) {
      cycle[size_t(i)].enhancement.model = cycle[size_t(i - 1)].enhancement.model;
      cycle[size_t(i)].enhancement.threads = cycle[size_t(i - 1)].enhancement.threads;
    }
  }
  for (int i = 0; i < CYCLE_SEGMENTS; i++) {
    Segment &s = cycle[size_t(i)];
    const Segment &before = cycle[size_t((i + CYCLE_SEGMENTS - 1) % CYCLE_SEGMENTS)];
    if (s.segmentation.model != before.segmentation.model ||
        s.segmentation.threads != before.segmentation.threads || s.segmentation.model == RVM)
      s.segmentation.async = true;
    if (s.enhancement.model != before.enhancement.model ||
        s.enhancement.threads != before.enhancement.threads)
      s.enhancement.async = true;
  }
  return cycle;
}

obs_data_t *segmentationData(const SegmentationSettings &g) {
  obs_data_t *d = obs_data_create();
  obs_data_set_bool(d, "advanced", true);
  obs_data_set_string(d, "model_select", g.model.c_str());
  obs_data_set_string(d, "useGPU", "cpu");
  obs_data_set_int(d, "numThreads", g.threads);
  obs_data_set_bool(d, "async_inference", g.async);
  obs_data_set_bool(d, "enable_threshold", g.enableThreshold);
  obs_data_set_double(d, "threshold", g.threshold);
  obs_data_set_double(d, "contour_filter", g.contourFilter);
  obs_data_set_double(d, "smooth_contour", g.smoothContour);
  obs_data_set_double(d, "feather", g.feather);
  obs_data_set_int(d, "mask_every_x_frames", g.maskEveryXFrames);
  obs_data_set_double(d, "temporal_smooth_factor", g.temporalSmoothFactor);
  obs_data_set_bool(d, "enable_image_similarity", g.enableSimilarity);
  obs_data_set_double(d, "image_similarity_threshold", g.similarityThreshold);
  obs_data_set_int(d, "blur_background", g.blurBackground);
  obs_data_set_bool(d, "enable_focal_blur", g.enableFocalBlur);
  obs_data_set_double(d, "blur_focus_point", g.focusPoint);
  obs_data_set_double(d, "blur_focus_depth", g.focusDepth);
  return d;
}

obs_data_t *enhancementData(const EnhancementSettings &e) {
  obs_data_t *d = obs_data_create();
  obs_data_set_string(d, "model_select", e.model.c_str());
  obs_data_set_string(d, "useGPU", "cpu");
  obs_data_set_int(d, "numThreads", e.threads);
  obs_data_set_bool(d, "async_inference", e.async);
  obs_data_set_double(d, "blend", e.blend);
  obs_data_set_bool(d, "full_resolution_detail", e.detail);
  return d;
}

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t threadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Error lines of the host's log, counted as they come. The harness's capture keeps every line;
// over a long run that alone would grow the resident set, so the soak's own handler keeps only
// the first lines at error level and a count.
struct ErrorLog {
  std::mutex mutex;
  long errors = 0;
  long warnings = 0;
  std::vector<std::string> first;
  std::atomic<int64_t> frame{-1}; // the frame the graphics thread is in
  // Sessions built by either filter: the plug-in logs the shapes of every session it has made
  // and accepted, its input 0 first.
  std::atomic<long> sessionsBuilt{0};
};

constexpr const char *SESSION_LINE_START = "[obs-sorrelcut] Model ";
constexpr const char *SESSION_LINE_PART = " input 0: name ";

ErrorLog &errorLog() {
  static ErrorLog instance;
  return instance;
}

void countingLogHandler(int level, const char *format, va_list args, void *) {
  ErrorLog &log = errorLog();
  if (level == LOG_INFO &&
      std::strncmp(format, SESSION_LINE_START, std::strlen(SESSION_LINE_START)) == 0) {
    char text[1024];
    std::vsnprintf(text, sizeof(text), format, args);
    if (std::strstr(text, SESSION_LINE_PART))
      log.sessionsBuilt++;
    return;
  }
  if (level > LOG_WARNING)
    return;
  std::lock_guard<std::mutex> lock(log.mutex);
  if (level == LOG_WARNING) {
    log.warnings++;
    return;
  }
  log.errors++;
  if (log.first.size() < 20) {
    char text[1024];
    std::vsnprintf(text, sizeof(text), format, args);
    log.first.push_back("frame " + std::to_string(log.frame.load()) + ": " + text);
    std::fprintf(stderr, "error line: %s\n", log.first.back().c_str());
  }
}

// The start of every frame, recorded by a tick callback on the graphics thread, which also moves
// the picture on and, at the first frame of a segment, hands both filters their settings for it.
// The host calls tick callbacks before it ticks the sources, and applies a video source's update
// at its tick: the update's cost falls into the segment's first frame. The arrays are made (and
// their pages touched) before the first frame, so the run's own records do not grow the resident
// set.
struct FrameClock {
  std::vector<int64_t> startNs;
  std::vector<int64_t> cpuNs;
  obs_source_t *picture = nullptr;
  const std::vector<cv::Mat> *moving = nullptr;
  long segmentFrames = 0;
  obs_source_t *segmentation = nullptr;
  obs_source_t *enhancement = nullptr;
  // Per segment of the cycle: the settings of each filter.
  std::vector<obs_data_t *> segmentationData;
  std::vector<obs_data_t *> enhancementData;
  std::mutex mutex;
  std::condition_variable advanced;
  int64_t frames = 0; // guarded by mutex
};

void frameStarted(void *param, float) {
  auto *clock = static_cast<FrameClock *>(param);
  const int64_t now = steadyNs();
  const int64_t cpu = threadCpuNs();
  int64_t frame;
  {
    std::lock_guard<std::mutex> lock(clock->mutex);
    frame = clock->frames;
  }
  if (size_t(frame) >= clock->startNs.size())
    return;
  errorLog().frame = frame;
  clock->startNs[size_t(frame)] = now;
  clock->cpuNs[size_t(frame)] = cpu;
  Host::setPicture(clock->picture, (*clock->moving)[size_t(frame) % clock->moving->size()]);
  if (frame > 0 && frame % clock->segmentFrames == 0) {
    const size_t segment = size_t(frame / clock->segmentFrames) % clock->segmentationData.size();
    obs_source_update(clock->segmentation, clock->segmentationData[segment]);
    obs_source_update(clock->enhancement, clock->enhancementData[segment]);
  }
  {
    std::lock_guard<std::mutex> lock(clock->mutex);
    clock->frames = frame + 1;
  }
  clock->advanced.notify_all();
}

void waitForFrames(FrameClock &clock, int64_t frames) {
  std::unique_lock<std::mutex> lock(clock.mutex);
  if (!clock.advanced.wait_for(lock, std::chrono::minutes(2),
                               [&] { return clock.frames >= frames; })) {
    std::fprintf(stderr, "the host's graphics loop stopped at frame %lld\n",
                 static_cast<long long>(clock.frames));
    std::exit(1);
  }
}

double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double loadAverage() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

double quantile(std::vector<double> values, double q) {
  if (values.empty())
    return 0;
  const auto k = size_t(q * double(values.size() - 1) + 0.5);
  std::nth_element(values.begin(), values.begin() + long(k), values.end());
  return values[k];
}

struct CycleFigures {
  double residentMiB = 0;
  long hostAllocations = 0;
};

// The C library's own account of its heaps (every arena, and the blocks it maps one by one).
struct AllocatorFigures {
  double inUseMiB = 0; // handed out and not freed
  double heldMiB = 0;  // freed, kept in the heaps for later requests
};

AllocatorFigures allocatorFigures() {
  const struct mallinfo2 info = mallinfo2();
  constexpr double MIB = 1024.0 * 1024.0;
  return {double(info.uordblks + info.hblkhd) / MIB, double(info.fordblks) / MIB};
}

// The network-change run: see the file's comment.
constexpr int NETWORK_THREADS[] = {1, 2, 3};
constexpr int NETWORK_THREAD_COUNTS = 3;

struct NetworkChoice {
  std::string segmentation;
  int segmentationThreads = 1;
  std::string enhancement;
  int enhancementThreads = 1;
};

NetworkChoice networkChoice(long change, const std::vector<std::string> &segmentationNetworks,
                            const std::vector<std::string> &enhancementNetworks) {
  const auto s = long(segmentationNetworks.size());
  const auto e = long(enhancementNetworks.size());
  return {segmentationNetworks[size_t(change % s)],
          NETWORK_THREADS[(change / s) % NETWORK_THREAD_COUNTS],
          enhancementNetworks[size_t(change % e)],
          NETWORK_THREADS[(change / e) % NETWORK_THREAD_COUNTS]};
}

long greatestCommonDivisor(long a, long b) {
  return b == 0 ? a : greatestCommonDivisor(b, a % b);
}

// Frames of the network-change run: the picture moves on every frame, and each frame's start is
// recorded (into a record made before the first frame) for the frame figures.
struct ChangeClock {
  obs_source_t *picture = nullptr;
  const std::vector<cv::Mat> *moving = nullptr;
  std::vector<int64_t> startNs; // the first frames of the run, as many as it holds
  std::mutex mutex;
  std::condition_variable advanced;
  int64_t frames = 0; // guarded by mutex
};

void changeFrameStarted(void *param, float) {
  auto *clock = static_cast<ChangeClock *>(param);
  const int64_t now = steadyNs();
  int64_t frame;
  {
    std::lock_guard<std::mutex> lock(clock->mutex);
    frame = clock->frames;
  }
  errorLog().frame = frame;
  if (size_t(frame) < clock->startNs.size())
    clock->startNs[size_t(frame)] = now;
  Host::setPicture(clock->picture, (*clock->moving)[size_t(frame) % clock->moving->size()]);
  {
    std::lock_guard<std::mutex> lock(clock->mutex);
    clock->frames = frame + 1;
  }
  clock->advanced.notify_all();
}

int64_t changeFrames(ChangeClock &clock) {
  std::lock_guard<std::mutex> lock(clock.mutex);
  return clock.frames;
}

void waitForChangeFrames(ChangeClock &clock, int64_t frames) {
  std::unique_lock<std::mutex> lock(clock.mutex);
  if (!clock.advanced.wait_for(lock, std::chrono::minutes(2),
                               [&] { return clock.frames >= frames; })) {
    std::fprintf(stderr, "the host's graphics loop stopped at frame %lld\n",
                 static_cast<long long>(clock.frames));
    std::exit(1);
  }
}

// Waits until `sessions` sessions have been built in all; false after two minutes.
bool waitForSessions(long sessions) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (errorLog().sessionsBuilt.load() < sessions) {
    if (std::chrono::steady_clock::now() > until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

int runNetworkChanges(long changes, long framesPerChange, bool inTheTick, int width, int height,
                      int fps) {
  cv::setNumThreads(1);
  std::vector<std::string> segmentationNetworks;
  std::vector<std::string> enhancementNetworks;
  std::vector<std::string> missing;
  for (const Network &network : shippedNetworks(&missing))
    (network.segmentation ? segmentationNetworks : enhancementNetworks)
        .push_back(network.modelSelection);
  if (segmentationNetworks.empty() || enhancementNetworks.empty()) {
    std::fprintf(stderr, "no shipped network of one of the filters is installed\n");
    return 1;
  }
  // The changes after which the same pairs of networks and thread counts come back.
  const long s = long(segmentationNetworks.size()) * NETWORK_THREAD_COUNTS;
  const long e = long(enhancementNetworks.size()) * NETWORK_THREAD_COUNTS;
  const long period = s / greatestCommonDivisor(s, e) * e;
  const long warmUp =
      std::max(1L, (changes * NETWORK_WARM_UP_PERCENT / 100 + period - 1) / period) * period;
  if (changes < warmUp + period) {
    std::fprintf(stderr,
                 "--network-changes must be at least %ld: a warm-up of %ld changes and one "
                 "period of %ld after it\n",
                 warmUp + period, warmUp, period);
    return 2;
  }

  sorrelcut::test::HostOptions options;
  options.width = uint32_t(width);
  options.height = uint32_t(height);
  options.fps = uint32_t(fps);
  Host host(options);
  const cv::Size size(width, height);
  const std::vector<cv::Mat> &moving = movingFrames(size, 12);
  obs_source_t *picture = host.createPicture(moving[0], "soaked");

  // Every change's settings, made before the first frame.
  std::vector<obs_data_t *> segmentation;
  std::vector<obs_data_t *> enhancement;
  for (long k = 0; k < period; k++) {
    const NetworkChoice choice = networkChoice(k, segmentationNetworks, enhancementNetworks);
    SegmentationSettings g;
    g.model = choice.segmentation;
    g.threads = choice.segmentationThreads;
    g.async = !inTheTick;
    segmentation.push_back(segmentationData(g));
    EnhancementSettings en;
    en.model = choice.enhancement;
    en.threads = choice.enhancementThreads;
    en.async = !inTheTick;
    enhancement.push_back(enhancementData(en));
  }
  ChangeClock clock;
  clock.picture = picture;
  clock.moving = &moving;
  clock.startNs.assign(size_t(changes + 1) * size_t(framesPerChange) * 4, 0);

  const std::vector<std::string> startErrors = sorrelcut::test::log().errors();
  log_handler_t harnessHandler = nullptr;
  void *harnessParam = nullptr;
  base_get_log_handler(&harnessHandler, &harnessParam);
  base_set_log_handler(countingLogHandler, nullptr);

  obs_data_t *initial = obs_data_create();
  obs_data_apply(initial, segmentation[0]);
  obs_source_t *segmentationFilter =
      host.addFilter(picture, SEGMENTATION_ID, initial, "soak segmentation");
  obs_data_release(initial);
  initial = obs_data_create();
  obs_data_apply(initial, enhancement[0]);
  obs_source_t *enhancementFilter =
      host.addFilter(picture, ENHANCEMENT_ID, initial, "soak enhancement");
  obs_data_release(initial);

  std::printf("Network changes: %ld changes of both filters' networks (%s), each after %ld "
              "frames of %dx%d at least (host at %d fps); the same sessions every %ld changes; "
              "warm-up %ld changes; segmentation networks:",
              changes,
              inTheTick ? "in the tick, sessions built on the graphics thread"
                        : "beside the video, sessions built on the workers",
              framesPerChange, width, height, fps, period, warmUp);
  for (const std::string &m : segmentationNetworks)
    std::printf(" %s", shortName(m).c_str());
  std::printf("; enhancement networks:");
  for (const std::string &m : enhancementNetworks)
    std::printf(" %s", shortName(m).c_str());
  std::printf("; threads 1 to %d\n", NETWORK_THREADS[NETWORK_THREAD_COUNTS - 1]);
  for (const std::string &m : missing)
    std::printf("not installed, not soaked: %s\n", m.c_str());
  std::printf("load average %.1f at the start\n", loadAverage());
  std::fflush(stdout);

  const double residentAtStart = residentMiB();
  const AllocatorFigures allocatorAtStart = allocatorFigures();
  const auto wallStart = std::chrono::steady_clock::now();
  host.show(picture);
  obs_add_tick_callback(changeFrameStarted, &clock);

  // Both filters build a session when they are created and at every change.
  long sessions = 2;
  std::vector<double> buildMs;
  std::vector<double> periodResident; // at the end of each period, with change 0's sessions
  double residentMax = residentAtStart;
  double residentAfterWarmUp = 0;
  AllocatorFigures allocatorAfterWarmUp;
  bool built = true;
  auto changeStart = std::chrono::steady_clock::now();
  for (long k = 0; k <= changes; k++) {
    built = waitForSessions(sessions);
    if (!built) {
      std::fprintf(stderr, "change %ld: %ld of %ld sessions built after two minutes\n", k,
                   errorLog().sessionsBuilt.load(), sessions);
      break;
    }
    if (k > 0)
      buildMs.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - changeStart)
              .count());
    const double resident = residentMiB();
    residentMax = std::max(residentMax, resident);
    if (k % period == 0) {
      periodResident.push_back(resident);
      if (k == warmUp) {
        residentAfterWarmUp = resident;
        allocatorAfterWarmUp = allocatorFigures();
      }
      const AllocatorFigures allocator = allocatorFigures();
      std::printf(
          "change %ld: resident %.1f MiB, the C library's heaps %.1f MiB in use and "
          "%.1f MiB freed and kept, %.0f s\n",
          k, resident, allocator.inUseMiB, allocator.heldMiB,
          std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count());
      std::fflush(stdout);
    }
    if (k == changes)
      break;
    waitForChangeFrames(clock, changeFrames(clock) + framesPerChange);
    const size_t next = size_t((k + 1) % period);
    changeStart = std::chrono::steady_clock::now();
    obs_source_update(segmentationFilter, segmentation[next]);
    obs_source_update(enhancementFilter, enhancement[next]);
    sessions += 2;
  }
  const double residentAtEnd = residentMiB();
  const AllocatorFigures allocatorAtEnd = allocatorFigures();
  const int64_t frames = changeFrames(clock);
  obs_remove_tick_callback(changeFrameStarted, &clock);
  const double wallSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  for (obs_data_t *d : segmentation)
    obs_data_release(d);
  for (obs_data_t *d : enhancement)
    obs_data_release(d);

  std::vector<double> frameMs;
  for (size_t i = 0; i + 1 < std::min(clock.startNs.size(), size_t(frames)); i++)
    frameMs.push_back(double(clock.startNs[i + 1] - clock.startNs[i]) / 1e6);
  const size_t warmSample = size_t(warmUp / period);
  double laterMax = residentAfterWarmUp;
  for (size_t i = warmSample; i < periodResident.size(); i++)
    laterMax = std::max(laterMax, periodResident[i]);
  const double growth = laterMax - residentAfterWarmUp;
  long errors;
  {
    std::lock_guard<std::mutex> lock(errorLog().mutex);
    errors = errorLog().errors + long(startErrors.size());
  }

  std::printf("\n%ld network changes (%ld sessions built) in %.0f s, %lld frames (%.1f frames "
              "per second), load average %.1f at the end\n",
              long(buildMs.size()), errorLog().sessionsBuilt.load(), wallSeconds,
              static_cast<long long>(frames), double(frames) / wallSeconds, loadAverage());
  std::printf("from a change to both new sessions: median %.0f ms, max %.0f ms\n",
              quantile(buildMs, 0.5),
              buildMs.empty() ? 0.0 : *std::max_element(buildMs.begin(), buildMs.end()));
  if (!frameMs.empty())
    std::printf("frame time: median %.2f ms, 99th percentile %.2f ms, max %.2f ms\n",
                quantile(frameMs, 0.5), quantile(frameMs, 0.99),
                *std::max_element(frameMs.begin(), frameMs.end()));
  std::printf("resident memory: %.1f MiB before the first frame, %.1f MiB after the warm-up "
              "(%ld changes), %.1f MiB at the end, %.1f MiB at most; at the period ends after "
              "the warm-up at most %.1f MiB\n",
              residentAtStart, residentAfterWarmUp, warmUp, residentAtEnd, residentMax, laterMax);
  std::printf("the C library's heaps: in use %.1f, %.1f and %.1f MiB, freed and kept %.1f, %.1f "
              "and %.1f MiB (before the first frame, after the warm-up, at the end)\n",
              allocatorAtStart.inUseMiB, allocatorAfterWarmUp.inUseMiB, allocatorAtEnd.inUseMiB,
              allocatorAtStart.heldMiB, allocatorAfterWarmUp.heldMiB, allocatorAtEnd.heldMiB);
  std::printf("log: %ld error lines, %ld warning lines\n", errors, errorLog().warnings);
  for (const std::string &line : startErrors)
    std::printf("  error at start-up: %s\n", line.c_str());
  for (const std::string &line : errorLog().first)
    std::printf("  error: %s\n", line.c_str());

  const bool memoryMet = built && growth <= NETWORK_RSS_TOLERANCE_MIB;
  const bool logMet = errors == 0;
  std::printf("check: every change built both sessions: %s\n", built ? "met" : "NOT met");
  std::printf("check: resident growth after the warm-up %.1f MiB (at most %.1f): %s\n", growth,
              NETWORK_RSS_TOLERANCE_MIB, memoryMet ? "met" : "NOT met");
  std::printf("check: error lines %ld (none allowed): %s\n", errors, logMet ? "met" : "NOT met");
  std::fflush(stdout);

  host.show(nullptr);
  base_set_log_handler(harnessHandler, harnessParam);
  return built && memoryMet && logMet ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
  long frames = 100000;
  int cycles = 10;
  int width = 480;
  int height = 270;
  int fps = 1000;
  bool printSchedule = false;
  long networkChanges = 0;
  long framesPerChange = 30;
  bool inTheTick = false;
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    if (arg == "--print-schedule") {
      printSchedule = true;
      continue;
    }
    if (arg.rfind("--frames=", 0) == 0)
      frames = std::atol(arg.c_str() + 9);
    else if (arg.rfind("--cycles=", 0) == 0)
      cycles = std::atoi(arg.c_str() + 9);
    else if (arg.rfind("--size=", 0) == 0)
      std::sscanf(arg.c_str() + 7, "%dx%d", &width, &height);
    else if (arg.rfind("--fps=", 0) == 0)
      fps = std::atoi(arg.c_str() + 6);
    else if (arg.rfind("--network-changes=", 0) == 0)
      networkChanges = std::atol(arg.c_str() + 18);
    else if (arg == "--in-the-tick")
      inTheTick = true;
    else if (arg.rfind("--change-frames=", 0) == 0)
      framesPerChange = std::atol(arg.c_str() + 16);
    else
      frames = -1;
    if (frames < 0 || cycles < 2 || width < 16 || height < 16 || fps < 1 || networkChanges < 0 ||
        framesPerChange < 1) {
      std::fprintf(stderr,
                   "usage: %s [--frames=N] [--cycles=C>=2] [--size=WxH] [--fps=F] "
                   "[--print-schedule]\n"
                   "       %s --network-changes=N [--change-frames=F] [--in-the-tick] [--size=WxH] "
                   "[--fps=F]\n",
                   argv[0], argv[0]);
      return 2;
    }
  }
  if (networkChanges > 0)
    return runNetworkChanges(networkChanges, framesPerChange, inTheTick, width, height, fps);
  const long segmentFrames = frames / (long(cycles) * CYCLE_SEGMENTS);
  if (segmentFrames < 2) {
    std::fprintf(stderr, "--frames must give each of the %d x %d segments 2 frames or more\n",
                 cycles, CYCLE_SEGMENTS);
    return 2;
  }
  const long segments = long(cycles) * CYCLE_SEGMENTS;
  frames = segments * segmentFrames;

  cv::setNumThreads(1);
  std::vector<std::string> segmentationNetworks;
  std::vector<std::string> enhancementNetworks;
  std::vector<std::string> missing;
  for (const Network &network : shippedNetworks(&missing))
    (network.segmentation ? segmentationNetworks : enhancementNetworks)
        .push_back(network.modelSelection);
  if (segmentationNetworks.empty() || enhancementNetworks.empty()) {
    std::fprintf(stderr, "no shipped network of one of the filters is installed\n");
    return 1;
  }
  const std::vector<Segment> schedule = makeSchedule(segmentationNetworks, enhancementNetworks);
  if (printSchedule) {
    int rebuilds[2] = {0, 0};
    int inTheTick[2] = {0, 0};
    for (size_t i = 0; i < schedule.size(); i++) {
      const Segment &s = schedule[i];
      const Segment &before = schedule[(i + schedule.size() - 1) % schedule.size()];
      rebuilds[0] += s.segmentation.model != before.segmentation.model ||
                     s.segmentation.threads != before.segmentation.threads;
      rebuilds[1] += s.enhancement.model != before.enhancement.model ||
                     s.enhancement.threads != before.enhancement.threads;
      inTheTick[0] += !s.segmentation.async;
      inTheTick[1] += !s.enhancement.async;
      std::printf("segment %zu: %s\n", i, describe(s).c_str());
    }
    std::printf("per cycle: session rebuilds %d (segmentation) and %d (enhancement); segments with "
                "the network in the tick %d and %d of %d\n",
                rebuilds[0], rebuilds[1], inTheTick[0], inTheTick[1], CYCLE_SEGMENTS);
    return 0;
  }

  sorrelcut::test::HostOptions options;
  options.width = uint32_t(width);
  options.height = uint32_t(height);
  options.fps = uint32_t(fps);
  Host host(options);

  const cv::Size size(width, height);
  const std::vector<cv::Mat> &moving = movingFrames(size, 12);
  obs_source_t *picture = host.createPicture(moving[0], "soaked");

  FrameClock clock;
  clock.startNs.assign(size_t(frames) + 1, 0);
  clock.cpuNs.assign(size_t(frames) + 1, 0);
  clock.picture = picture;
  clock.moving = &moving;
  clock.segmentFrames = segmentFrames;
  for (const Segment &segment : schedule) {
    clock.segmentationData.push_back(segmentationData(segment.segmentation));
    clock.enhancementData.push_back(enhancementData(segment.enhancement));
  }

  // Lines logged so far (start-up, module load) are in the harness's capture; from here on only
  // the counts are kept.
  const std::vector<std::string> startErrors = sorrelcut::test::log().errors();
  log_handler_t harnessHandler = nullptr;
  void *harnessParam = nullptr;
  base_get_log_handler(&harnessHandler, &harnessParam);
  base_set_log_handler(countingLogHandler, nullptr);

  // Each filter with settings of its own: the host keeps the object it is created with as the
  // filter's settings and applies every update to it.
  obs_data_t *initial = obs_data_create();
  obs_data_apply(initial, clock.segmentationData[0]);
  clock.segmentation = host.addFilter(picture, SEGMENTATION_ID, initial, "soak segmentation");
  obs_data_release(initial);
  initial = obs_data_create();
  obs_data_apply(initial, clock.enhancementData[0]);
  clock.enhancement = host.addFilter(picture, ENHANCEMENT_ID, initial, "soak enhancement");
  obs_data_release(initial);

  std::printf("Soak: %ld frames of %dx%d (host at %d fps), %d cycles of %d segments of %ld "
              "frames; segmentation networks:",
              frames, width, height, fps, cycles, CYCLE_SEGMENTS, segmentFrames);
  for (const std::string &m : segmentationNetworks)
    std::printf(" %s", shortName(m).c_str());
  std::printf("; enhancement networks:");
  for (const std::string &m : enhancementNetworks)
    std::printf(" %s", shortName(m).c_str());
  std::printf("\n");
  for (const std::string &m : missing)
    std::printf("not installed, not soaked: %s\n", m.c_str());
  std::printf("load average %.1f at the start\n", loadAverage());
  std::fflush(stdout);

  const double residentAtStart = residentMiB();
  const long allocationsAtStart = bnum_allocs();
  const auto wallStart = std::chrono::steady_clock::now();
  host.show(picture);
  obs_add_tick_callback(frameStarted, &clock);

  std::vector<CycleFigures> cycleEnds;
  double residentMax = residentAtStart;
  for (long s = 0; s < segments; s++) {
    // Sampled when the segment's last frame has begun: long after its update (whose session
    // rebuild may still hold the old session and the new one together), before the next.
    waitForFrames(clock, (s + 1) * segmentFrames);
    const double resident = residentMiB();
    residentMax = std::max(residentMax, resident);
    if (s % CYCLE_SEGMENTS == CYCLE_SEGMENTS - 1) {
      cycleEnds.push_back({resident, bnum_allocs()});
      std::printf(
          "cycle %zu done: frame %ld, resident %.1f MiB, host allocations %ld, %.0f s\n",
          cycleEnds.size(), (s + 1) * segmentFrames, resident, cycleEnds.back().hostAllocations,
          std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count());
      std::fflush(stdout);
    }
  }
  // The frame after the last closes the last frame's time.
  waitForFrames(clock, frames + 1);
  obs_remove_tick_callback(frameStarted, &clock);
  for (obs_data_t *d : clock.segmentationData)
    obs_data_release(d);
  for (obs_data_t *d : clock.enhancementData)
    obs_data_release(d);
  const double wallSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();

  std::vector<double> frameMs(static_cast<size_t>(frames));
  std::vector<double> cpuMs(static_cast<size_t>(frames));
  for (size_t i = 0; i < size_t(frames); i++) {
    frameMs[i] = double(clock.startNs[i + 1] - clock.startNs[i]) / 1e6;
    cpuMs[i] = double(clock.cpuNs[i + 1] - clock.cpuNs[i]) / 1e6;
  }
  // Each frame against the median of its segment: the frames made with the same settings. The
  // settings themselves make frames cheap or dear (20 blur passes cost the renderer many times
  // what none cost), so the median of the whole run would mark a dear segment's every frame and
  // pass a cheap segment's stall.
  const double median = quantile(frameMs, 0.5);
  std::vector<double> ratio(frameMs.size());
  for (long s = 0; s < segments; s++) {
    const auto from = frameMs.begin() + s * segmentFrames;
    const double segmentMedian = quantile(std::vector<double>(from, from + segmentFrames), 0.5);
    for (long i = s * segmentFrames; i < (s + 1) * segmentFrames; i++)
      ratio[size_t(i)] = frameMs[size_t(i)] / segmentMedian;
  }
  std::vector<size_t> order(frameMs.size());
  for (size_t i = 0; i < order.size(); i++)
    order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ratio[a] > ratio[b]; });
  const long over =
      long(std::count_if(ratio.begin(), ratio.end(), [&](double r) { return r > FRAME_BOUND; }));
  const long overRunMedian = long(std::count_if(
      frameMs.begin(), frameMs.end(), [&](double ms) { return ms > FRAME_BOUND * median; }));

  std::printf("\n| cycle | median frame (ms) | max frame (ms) | highest frame / its segment's "
              "median | resident at its end (MiB) | host allocations at its end |\n"
              "|---|---|---|---|---|---|\n");
  const long cycleFrames = segmentFrames * CYCLE_SEGMENTS;
  for (size_t c = 0; c < cycleEnds.size(); c++) {
    const auto from = long(c) * cycleFrames;
    const std::vector<double> part(frameMs.begin() + from, frameMs.begin() + from + cycleFrames);
    std::printf("| %zu | %.2f | %.2f | %.2f | %.1f | %ld |\n", c + 1, quantile(part, 0.5),
                *std::max_element(part.begin(), part.end()),
                *std::max_element(ratio.begin() + from, ratio.begin() + from + cycleFrames),
                cycleEnds[c].residentMiB, cycleEnds[c].hostAllocations);
  }
  std::printf("\nhighest frames against their segment's median:\n");
  for (size_t k = 0; k < std::min<size_t>(8, order.size()); k++) {
    const size_t i = order[k];
    const long s = long(i) / segmentFrames;
    std::printf("  frame %zu: %.2f ms, %.2f x its segment's median (graphics thread's processor "
                "%.2f ms), frame %ld of segment %ld: %s\n",
                i, frameMs[i], ratio[i], cpuMs[i], long(i) - s * segmentFrames, s % CYCLE_SEGMENTS,
                describe(schedule[size_t(s % CYCLE_SEGMENTS)]).c_str());
  }
  const auto slowest = size_t(std::max_element(frameMs.begin(), frameMs.end()) - frameMs.begin());

  // The warm-up: the first fifth of the cycles (at least one). Memory the run takes for good
  // comes in its first cycles: a new thread's allocator arena, the renderer's compiled shader
  // variants, the runtime's kernels of each network and thread count.
  const size_t warmCycles = std::max<size_t>(1, cycleEnds.size() / 5);
  const double warmResident = cycleEnds[warmCycles - 1].residentMiB;
  double laterMax = warmResident;
  for (size_t c = warmCycles; c < cycleEnds.size(); c++)
    laterMax = std::max(laterMax, cycleEnds[c].residentMiB);
  const double growth = laterMax - warmResident;
  long errors;
  {
    std::lock_guard<std::mutex> lock(errorLog().mutex);
    errors = errorLog().errors + long(startErrors.size());
  }

  std::printf("\nframes %ld in %.0f s (%.1f frames per second), load average %.1f at the end\n",
              frames, wallSeconds, double(frames) / wallSeconds, loadAverage());
  std::printf("frame time: median %.2f ms, 99th percentile %.2f ms, 99.9th %.2f ms, max %.2f ms "
              "(%.2f x the median; %ld frames over %.0f x the run's median); graphics thread's "
              "processor per frame: median %.2f ms, max %.2f ms\n",
              median, quantile(frameMs, 0.99), quantile(frameMs, 0.999), frameMs[slowest],
              frameMs[slowest] / median, overRunMedian, FRAME_BOUND, quantile(cpuMs, 0.5),
              *std::max_element(cpuMs.begin(), cpuMs.end()));
  std::printf(
      "resident memory: %.1f MiB before the first frame, %.1f MiB after the warm-up "
      "(%zu cycles), %.1f MiB at the end, %.1f MiB at most; host allocations %ld before the "
      "first frame, %ld after the warm-up, %ld at the end\n",
      residentAtStart, warmResident, warmCycles, cycleEnds.back().residentMiB, residentMax,
      allocationsAtStart, cycleEnds[warmCycles - 1].hostAllocations,
      cycleEnds.back().hostAllocations);
  std::printf("log: %ld error lines, %ld warning lines\n", errors, errorLog().warnings);
  for (const std::string &line : startErrors)
    std::printf("  error at start-up: %s\n", line.c_str());
  for (const std::string &line : errorLog().first)
    std::printf("  error: %s\n", line.c_str());

  const bool framesMet = over == 0;
  const bool memoryMet = growth <= RSS_TOLERANCE_MIB;
  const bool logMet = errors == 0;
  std::printf("check: frames over %.0f x their segment's median: %ld (highest %.2f x): %s\n",
              FRAME_BOUND, over, ratio[order[0]], framesMet ? "met" : "NOT met");
  std::printf("check: resident growth after the warm-up %.1f MiB (at most %.1f): %s\n", growth,
              RSS_TOLERANCE_MIB, memoryMet ? "met" : "NOT met");
  std::printf("check: error lines %ld (none allowed): %s\n", errors, logMet ? "met" : "NOT met");
  std::fflush(stdout);

  host.show(nullptr);
  base_set_log_handler(harnessHandler, harnessParam);
  return framesMet && memoryMet && logMet ? 0 : 1;
}
