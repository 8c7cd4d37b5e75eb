// The network beside the video: the worker type on its own (mailbox, tasks, pause, idle,
// join), and both filters with "async_inference" on in a real headless host: the mask and the
// enhanced picture follow the video, a run of a replaced network publishes nothing, the
// graphics thread goes on while a run is in flight, a step held while the filter stops publishes
// nothing of the picture before, and updates, runs, deactivations and destroys racing leave
// nothing behind (run under ThreadSanitizer and AddressSanitizer too).

#include "test_background_fixture.h"

#include <atomic>
#include <deque>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "enhancement/enhance-filter.h"
#include "inference/inference-worker.h"

// ThreadSanitizer sees only the memory accesses of instrumented code, and OpenCV 4 defines
// cv::Mat::empty and cv::Mat::release out of line, in its own library: a filter's test of its
// mask and the clearing of it on another thread would go unseen. In the ThreadSanitizer build
// this program defines both again, reporting the matrix header's data pointer as read (or
// written) before it calls OpenCV's own function; the dynamic linker gives the program's
// definitions precedence over the library's, for the plug-in module too.
#if defined(__SANITIZE_THREAD__)
#include <dlfcn.h>

extern "C" void __tsan_read8(void *address);
extern "C" void __tsan_write8(void *address);

namespace {
template <typename Function>
Function openCvFunction(const char *name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}
} // namespace

__attribute__((visibility("default"))) bool cv::Mat::empty() const {
  static const auto library = openCvFunction<bool (*)(const cv::Mat *)>("_ZNK2cv3Mat5emptyEv");
  __tsan_read8(const_cast<uchar **>(&data));
  return library(this);
}

__attribute__((visibility("default"))) void cv::Mat::release() {
  static const auto library = openCvFunction<void (*)(cv::Mat *)>("_ZN2cv3Mat7releaseEv");
  __tsan_write8(&data);
  library(this);
}
#endif

namespace {

using namespace segtest;
using namespace std::chrono_literals;

// A gate the test opens: steps that reach it wait until then.
class Gate {
public:
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  // Waits until `n` steps have reached the gate.
  bool reached(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return waiting_ >= n; });
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int waiting_ = 0;
};

cv::Mat frameOf(int value) {
  return cv::Mat(2, 2, CV_8UC1, cv::Scalar(value));
}

// Frames kept by the test until the worker, made after them, is gone: the last reference to a
// frame is then never dropped by the test while the worker may still be reading it (OpenCV's
// reference count, decremented inside the library, is invisible to ThreadSanitizer).
class Frames {
public:
  const cv::Mat &of(int value) {
    frames_.push_back(frameOf(value));
    return frames_.back();
  }

private:
  std::deque<cv::Mat> frames_;
};

// What the steps saw, in order (the step's own thread writes, the test reads).
struct Seen {
  std::mutex mutex;
  std::vector<int> values;
  void add(const cv::Mat &frame) {
    std::lock_guard<std::mutex> lock(mutex);
    values.push_back(frame.at<uint8_t>(0, 0));
  }
  std::vector<int> get() {
    std::lock_guard<std::mutex> lock(mutex);
    return values;
  }
};

// --- the worker type ------------------------------------------------------------------------

// The job of these cases: a frame and a number to tell the jobs apart.
struct StampedFrame {
  cv::Mat frame;
  uint64_t stamp = 0;
  std::shared_ptr<int> holder = nullptr; // held by the job as long as it lives
};
using Worker = InferenceWorker<StampedFrame>;

// A step that records every frame it gets and waits at the gate on the frame of value 1, so
// that the test can hand frames over while that run is in progress.
Worker::Step heldOnFrameOne(Seen &seen, Gate &gate) {
  return [&seen, &gate](const StampedFrame &job) {
    seen.add(job.frame);
    if (job.frame.at<uint8_t>(0, 0) == 1)
      gate.pass();
  };
}

// Frames handed over while a step runs replace each other: the next step gets the newest, and
// the ones in between are never run.
TEST(InferenceWorker, TakesOnlyTheNewestOfTheFramesHandedOverDuringARun) {
  Frames frames;
  Gate gate;
  Seen seen;
  Worker worker(heldOnFrameOne(seen, gate));
  worker.handOver({frames.of(1)});
  ASSERT_TRUE(gate.reached(1));
  for (int value = 2; value <= 6; ++value)
    worker.handOver({frames.of(value)});
  gate.open();
  ASSERT_TRUE(waitUntil([&] { return worker.idle(); }));
  EXPECT_EQ(seen.get(), (std::vector<int>{1, 6}));
}

// Tasks run in their order, all before the frame that waits beside them.
TEST(InferenceWorker, RunsQueuedTasksInOrderBeforeTheWaitingFrame) {
  Frames frames;
  Gate gate;
  Seen seen;
  Worker worker(heldOnFrameOne(seen, gate));
  worker.handOver({frames.of(1)});
  ASSERT_TRUE(gate.reached(1));
  worker.handOver({frames.of(9)});
  for (int task = 101; task <= 103; ++task)
    worker.queueTask([&seen, task] { seen.add(frameOf(task)); });
  gate.open();
  ASSERT_TRUE(waitUntil([&] { return worker.idle(); }));
  EXPECT_EQ(seen.get(), (std::vector<int>{1, 101, 102, 103, 9}));
}

// Paused, the worker drops the waiting frame and takes none until resumed, which lets the
// newest frame handed over meanwhile through; tasks still run.
TEST(InferenceWorker, PausedItRunsTasksButNoFramesUntilResumed) {
  Frames frames;
  Gate gate;
  Seen seen;
  Worker worker(heldOnFrameOne(seen, gate));
  worker.handOver({frames.of(1)});
  ASSERT_TRUE(gate.reached(1));
  worker.handOver({frames.of(2)}); // waiting when the pause comes: dropped
  worker.pause();
  gate.open();
  worker.handOver({frames.of(3)}); // held while paused
  worker.queueTask([&] { seen.add(frameOf(100)); });
  ASSERT_TRUE(waitUntil([&] { return seen.get().size() == 2; }));
  // A task after the frame held: it runs, the frame still does not.
  worker.queueTask([&] { seen.add(frameOf(101)); });
  ASSERT_TRUE(waitUntil([&] { return seen.get().size() == 3; }));
  EXPECT_FALSE(worker.idle()) << "the frame held while paused is gone";
  worker.handOver({frames.of(4)}); // replaces frame 3
  EXPECT_EQ(seen.get(), (std::vector<int>{1, 100, 101}));

  worker.resume();
  ASSERT_TRUE(waitUntil([&] { return worker.idle(); }));
  EXPECT_EQ(seen.get(), (std::vector<int>{1, 100, 101, 4}));
}

// The destructor waits for the step in flight; a step never outlives its worker.
TEST(InferenceWorker, DestructionWaitsForTheStepInFlight) {
  Frames frames;
  Gate gate;
  std::atomic<bool> stepDone{false};
  auto worker = std::make_unique<Worker>([&](const StampedFrame &) {
    gate.pass();
    std::this_thread::sleep_for(20ms); // still running when the gate has opened
    stepDone = true;
  });
  worker->handOver({frames.of(1)});
  ASSERT_TRUE(gate.reached(1));
  std::thread opener([&] { gate.open(); });
  worker.reset();
  EXPECT_TRUE(stepDone);
  opener.join();
}

// The step's frame is the handed-over matrix itself (no copy), and it is released when the step
// returns: afterwards the caller's reference is the only one again.
TEST(InferenceWorker, HoldsTheHandedOverFrameOnlyUntilTheStepReturns) {
  const uint8_t *seenData = nullptr;
  Worker worker([&](const StampedFrame &job) { seenData = job.frame.data; });
  cv::Mat frame = frameOf(7);
  const auto holder = std::make_shared<int>(0);
  worker.handOver({frame, 0, holder});
  ASSERT_TRUE(waitUntil([&] { return worker.idle(); }));
  EXPECT_EQ(seenData, frame.data);
  // The job, and with it its reference to the frame, is gone.
  EXPECT_EQ(holder.use_count(), 1);
}

// The network in the tick: runStep runs the step on the worker and returns once it has; while
// the worker is busy (a run handed over earlier, still in flight) or paused it refuses at once
// and runs nothing, so the graphics thread never waits for another step.
TEST(InferenceWorker, RunStepRunsOnlyWhenIdleAndWaitsForItsOwnStep) {
  Frames frames;
  Gate gate;
  Seen seen;
  Worker worker(heldOnFrameOne(seen, gate));
  EXPECT_TRUE(worker.idle());
  EXPECT_TRUE(worker.runStep({frames.of(2)}));
  EXPECT_EQ(seen.get(), std::vector<int>{2}) << "returned before its step";
  worker.handOver({frames.of(1)});
  ASSERT_TRUE(gate.reached(1));
  EXPECT_FALSE(worker.idle());
  EXPECT_FALSE(worker.runStep({frames.of(3)}));
  gate.open();
  ASSERT_TRUE(waitUntil([&] { return worker.idle(); }));
  worker.pause();
  EXPECT_FALSE(worker.runStep({frames.of(4)}));
  worker.resume();
  EXPECT_TRUE(worker.runStep({frames.of(5)}));
  EXPECT_EQ(seen.get(), (std::vector<int>{2, 1, 5}));
}

// Each step gets the job its frame was handed over with, either way.
TEST(InferenceWorker, StepsGetTheJobOfTheirFrame) {
  Frames frames;
  std::vector<uint64_t> stamps; // the worker writes, the test reads once it is idle
  Worker worker([&](const StampedFrame &job) { stamps.push_back(job.stamp); });
  ASSERT_TRUE(worker.runStep({frames.of(1), 7}));
  worker.handOver({frames.of(2), 9});
  ASSERT_TRUE(waitUntil([&] { return worker.idle(); }));
  EXPECT_EQ(stamps, (std::vector<uint64_t>{7, 9}));
}

// --- both filters with the network beside the video ----------------------------------------

class AsyncFilters : public SegmentationTest {
protected:
  void startBoth() {
    Networks networks = MEDIAPIPE_ONLY;
    networks["models/zero_dce_180x320.onnx"] = "zero_dce_180x320.onnx";
    networks["models/uretinex_net_180x320.onnx"] = "uretinex_net_180x320.onnx";
    start(networks);
    fs::copy_file(SOURCE_DATA / "effects" / "blend_images.effect",
                  data().root() / "effects" / "blend_images.effect");
  }

  obs_source_t *addAsyncFilter(obs_source_t *picture, const char *id,
                               const std::vector<Setting> &values = {}) {
    std::vector<Setting> all = {{"async_inference", true}};
    // The segmentation filter with the MediaPipe test network unless `values` name another.
    if (std::string(id) == FILTER_ID)
      all.push_back({"model_select", "models/mediapipe.onnx"});
    all.insert(all.end(), values.begin(), values.end());
    SettingsRef settings(all);
    return host().addFilter(picture, id, settings.data);
  }

  static enhance_filter *enhanceRecord(obs_source_t *filter) {
    return static_cast<enhance_filter *>(obs_obj_get_data(filter));
  }

  static cv::Mat storedPicture(obs_source_t *filter) {
    enhance_filter *tf = enhanceRecord(filter);
    std::lock_guard<std::mutex> lock(tf->outputLock);
    return tf->outputBGRA.clone();
  }

  // Hands settings over on the graphics thread, where the host runs a video filter's update
  // in its next tick (ThreadSanitizer cannot see the host's own hand-over from another thread).
  void update(obs_source_t *filter, const std::vector<Setting> &values) {
    SettingsRef settings(values);
    host().onGraphicsThread([&] { obs_source_update(filter, settings.data); });
  }

  // Runs `frames` (which drives the host's frames) on another thread; true when it returned
  // while the caller still holds the run (at most 120 s, generous for a loaded machine: a
  // graphics thread that waits for the run would never return before the caller lets the run go
  // on). The caller collects the thread with finish().
  bool returnsWhileTheRunIsHeld(std::function<void()> frames) {
    pending_ = std::async(std::launch::async, std::move(frames));
    return pending_.wait_for(120s) == std::future_status::ready;
  }
  void finish() {
    if (pending_.valid())
      pending_.get();
  }

private:
  std::future<void> pending_;

public:
};

// A picture whose left half is red `left` and right half red `right` (MediaPipe test network:
// background where red is below half).
cv::Mat halves(int left, int right) {
  cv::Mat picture = solid(40, 24, left);
  picture(cv::Rect(20, 0, 20, 24)).setTo(cv::Scalar(0, 0, right, 255));
  return picture;
}

// The render composites with the result of the picture it read back one frame earlier, staged
// one frame before that: frame after frame the result is two host frames older than the picture
// with the network in the tick, and never younger beside the video. Seen in the output alone:
// the picture changes with every host frame (Host::setPictureSequence) and each picture carries
// a code, which the output shows both of the picture drawn and of the picture its result was
// made from. Segmentation, a soft mask: where the picture's red is full the person is opaque and
// shows its code in blue; where the red is the code, the output's alpha is the code of the
// picture the mask came from. Enhancement at half strength: the Zero-DCE test network turns red
// into blue, so the output's red is half the picture's code and its blue half the code of the
// picture the network saw.
TEST_F(AsyncFilters, ResultIsTwoFramesOldInTheTickAndNeverYoungerBesideTheVideo) {
  startBoth();
  constexpr int CODES = 18;
  auto code = [](int i) { return 20 + 12 * i; };
  // The picture of `value` (the output's level, `scale` times a code), -1 for none.
  auto decode = [&](double value, double scale) {
    for (int i = 0; i < CODES; ++i)
      if (std::abs(value - scale * code(i)) <= 2.0)
        return i;
    return -1;
  };
  struct Case {
    const char *name;
    bool segmentation;
    bool async;
  };
  const Case cases[] = {
      {"segmentation in the tick", true, false},
      {"segmentation beside the video", true, true},
      {"enhancement in the tick", false, false},
      {"enhancement beside the video", false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<cv::Mat> sequence;
    for (int i = 0; i < CODES; ++i) {
      if (c.segmentation) {
        cv::Mat picture = solid(40, 24, code(i));
        picture(cv::Rect(0, 0, 20, 24)).setTo(cv::Scalar(code(i), 0, 255, 255));
        sequence.push_back(picture);
      } else {
        sequence.push_back(solid(64, 36, code(i)));
      }
    }
    obs_source_t *picture = host().createPicture(sequence[0], c.name);
    Host::setPictureSequence(picture, sequence);
    obs_source_t *filter =
        c.segmentation
            ? addAsyncFilter(picture, FILTER_ID,
                             rawMask({{"async_inference", c.async}, {"enable_threshold", false}}))
            : addAsyncFilter(picture, "sorrelcut_enhance_filter",
                             {{"async_inference", c.async},
                              {"model_select", "models/zero_dce_180x320.onnx"},
                              {"full_resolution_detail", false},
                              {"blend", 0.5}});
    host().show(picture);
    std::vector<int> ages;
    for (int frame = 0; frame < 600 && ages.size() < 100; ++frame) {
      const cv::Mat shown = host().renderFrames(picture, 1);
      if (shown.empty())
        continue;
      int drawn = -1, made = -1;
      if (c.segmentation) {
        drawn = decode(shown.at<cv::Vec4b>(12, 8)[0], 1.0);
        made = decode(shown.at<cv::Vec4b>(12, 30)[3], 1.0);
      } else {
        drawn = decode(shown.at<cv::Vec4b>(18, 32)[2], 0.5);
        made = decode(shown.at<cv::Vec4b>(18, 32)[0], 0.5);
      }
      if (drawn >= 0 && made >= 0)
        ages.push_back((drawn - made + CODES) % CODES);
    }
    ASSERT_EQ(ages.size(), 100u) << "the filter showed no result";
    for (size_t i = 0; i < ages.size(); ++i) {
      if (c.async)
        EXPECT_GE(ages[i], 2) << "frame " << i << ": a result younger than its picture can be";
      else
        EXPECT_EQ(ages[i], 2) << "frame " << i;
    }
    host().show(nullptr);
    obs_source_filter_remove(picture, filter);
  }
}

TEST_F(AsyncFilters, MaskFollowsAChangingPicture) {
  start();
  obs_source_t *picture = host().createPicture(halves(200, 50));
  obs_source_t *filter =
      addAsyncFilter(picture, FILTER_ID, rawMask({{"model_select", "models/mediapipe.onnx"}}));
  host().show(picture);
  EXPECT_TRUE(record(filter)->settings.asyncInference);
  for (const auto &[left, right] : {std::pair{200, 50}, {50, 200}, {200, 200}, {50, 50}}) {
    SCOPED_TRACE(std::to_string(left) + "/" + std::to_string(right));
    const cv::Mat source = halves(left, right);
    Host::setPicture(picture, source);
    const cv::Mat expected = channel(source, 2) < 127;
    EXPECT_TRUE(sameMask(waitForMask(picture, filter, expected, 600), expected));
  }
  // And the composited picture shows it: the person's half opaque, the background clear.
  const cv::Mat shown = host().renderFrames(picture, 2);
  EXPECT_EQ(cv::countNonZero(channel(shown, 3)), 0);
}

TEST_F(AsyncFilters, EnhancedPictureFollowsAChangingPicture) {
  startBoth();
  obs_source_t *picture = host().createPicture(solid(32, 18, 10, 20, 30));
  obs_source_t *filter = addAsyncFilter(
      picture, "sorrelcut_enhance_filter",
      {{"model_select", "models/zero_dce_180x320.onnx"}, {"full_resolution_detail", false}});
  host().show(picture);
  for (int red : {10, 120, 240}) {
    SCOPED_TRACE(red);
    Host::setPicture(picture, solid(32, 18, red, 20, 30));
    // The Zero-DCE test network reverses the channels: the stored picture's blue is the red.
    EXPECT_TRUE(waitUntil([&] {
      host().renderFrames(picture, 1);
      const cv::Mat stored = storedPicture(filter);
      return !stored.empty() && std::abs(stored.at<cv::Vec4b>(9, 16)[0] - red) <= 1;
    }));
  }
}

// A run in flight (here: one that waits for the record's model lock, which the test holds, as a
// long network run would keep the worker) neither stops the graphics thread's ticks and
// renders nor its updates, which hand their network change to the worker.
TEST_F(AsyncFilters, GraphicsThreadGoesOnWhileARunIsInFlight) {
  startBoth();
  obs_source_t *picture = host().createPicture(halves(200, 50));
  obs_source_t *segmentation = addAsyncFilter(picture, FILTER_ID, rawMask());
  obs_source_t *enhancement = addAsyncFilter(picture, "sorrelcut_enhance_filter",
                                             {{"model_select", "models/zero_dce_180x320.onnx"}});
  host().show(picture);
  ASSERT_TRUE(sameMask(waitForMask(picture, segmentation, channel(halves(200, 50), 2) < 127, 600),
                       channel(halves(200, 50), 2) < 127));
  ASSERT_TRUE(waitUntil([&] {
    host().renderFrames(picture, 1);
    return !storedPicture(enhancement).empty();
  }));

  sorrelcut_filter *seg = record(segmentation);
  enhance_filter *enh = enhanceRecord(enhancement);
  std::unique_lock<std::mutex> segRun(seg->network.mutex);
  std::unique_lock<std::mutex> enhRun(enh->network.mutex);
  // With the locks held no network runs (each run holds its record's lock), as the host's
  // profiler counts them.
  const uint64_t runs = host().profiledCalls(PROFILE_NETWORK_RUN);
  // Frames go on, each handing over a frame while the workers are held in their steps, and
  // so do updates that change the network (the host runs them in its next tick).
  EXPECT_TRUE(returnsWhileTheRunIsHeld([&] {
    Host::setPicture(picture, halves(50, 200));
    host().renderFrames(picture, 10);
    update(segmentation, {{"model_select", "models/selfie_segmentation.onnx"}, {"threshold", 0.4}});
    update(enhancement, {{"model_select", "models/uretinex_net_180x320.onnx"}});
    host().renderFrames(picture, 5);
  })) << "the graphics thread waited for a run";
  EXPECT_EQ(host().profiledCalls(PROFILE_NETWORK_RUN), runs) << "a network ran while held";
  segRun.unlock();
  enhRun.unlock();
  finish();
}

// After an update asks for another network, nothing the old network computes is stored: the
// run in flight when the update comes finishes, and its picture is dropped.
TEST_F(AsyncFilters, RunOfAReplacedNetworkPublishesNothing) {
  startBoth();
  const cv::Mat source = solid(32, 18, 200, 100, 10);
  obs_source_t *picture = host().createPicture(source);
  obs_source_t *filter = addAsyncFilter(
      picture, "sorrelcut_enhance_filter",
      {{"model_select", "models/zero_dce_180x320.onnx"}, {"full_resolution_detail", false}});
  host().show(picture);
  // Zero-DCE's test network: (B, G, R) = (R, G, B) of the source, here blue 200.
  auto isZeroDce = [](const cv::Mat &p) { return !p.empty() && p.at<cv::Vec4b>(9, 16)[0] > 150; };
  ASSERT_TRUE(waitUntil([&] {
    host().renderFrames(picture, 1);
    return isZeroDce(storedPicture(filter));
  }));

  // Every picture stored from the update on, as the graphics thread sees it frame by frame.
  std::mutex seenMutex;
  std::vector<cv::Mat> seen;
  std::atomic<bool> watching{false};
  FrameProbe probe([&] {
    if (!watching)
      return;
    cv::Mat stored = storedPicture(filter);
    std::lock_guard<std::mutex> lock(seenMutex);
    seen.push_back(stored);
  });

  enhance_filter *tf = enhanceRecord(filter);
  {
    // Hold the worker in a step of the old network, then ask for the new one; watch from the
    // frame whose tick ran the update on.
    std::unique_lock<std::mutex> run(tf->network.mutex);
    const bool returned = returnsWhileTheRunIsHeld([&] {
      host().renderFrames(picture, 3);
      update(filter, {{"model_select", "models/uretinex_net_180x320.onnx"}});
      host().renderFrames(picture, 2);
      watching = true;
      host().renderFrames(picture, 3);
    });
    EXPECT_TRUE(returned) << "the graphics thread waited for a run";
  }
  finish();
  // URetinex's test network: (B, G, R) = (R, B, G) * ratio / 5, so no blue above 150 here.
  ASSERT_TRUE(waitUntil([&] {
    host().renderFrames(picture, 1);
    const cv::Mat stored = storedPicture(filter);
    return !stored.empty() && !isZeroDce(stored);
  }));
  watching = false;
  std::lock_guard<std::mutex> lock(seenMutex);
  ASSERT_FALSE(seen.empty());
  for (const cv::Mat &stored : seen)
    EXPECT_FALSE(isZeroDce(stored)) << "a picture of the replaced network was stored";
}

// A way to stop the segmentation filter while a step is held, and to start it again: libobs
// deactivates a filter whose scene leaves the program (the worker's pause does not wait for the
// step in flight) and the tick notices a switch-off (no pause at all).
struct HeldStop {
  const char *name;
  bool deactivate;
  bool switchOff;
};

void PrintTo(const HeldStop &stop, std::ostream *out) {
  *out << stop.name;
}

class StepHeldWhileStopping : public AsyncFilters,
                              public ::testing::WithParamInterface<HeldStop> {};

// The worker is held in a step of the picture before the stop (the test holds the record's
// network lock, as a long network run keeps it), after the step has read the published mask;
// meanwhile the graphics thread stops the filter, which clears that mask, and the person moves.
// The step goes on and returns before the filter starts again. From the start on no frame shows
// anything where the person stood before (the held step published nothing, and no mask of the
// old picture stays), and the filter soon shows the person where they stand now. Under
// ThreadSanitizer the step's read of the mask and the graphics thread's clearing are ordered by
// the output lock alone.
TEST_P(StepHeldWhileStopping, PublishesNothingOfThePictureBefore) {
  const HeldStop &stop = GetParam();
  start();
  const cv::Mat before = halves(200, 50); // the person on the left
  const cv::Mat now = halves(50, 200);    // and on the right
  const cv::Rect left(0, 0, 18, 24), right(22, 0, 18, 24);
  obs_source_t *picture = host().createPicture(before);
  obs_source_t *filter =
      addAsyncFilter(picture, FILTER_ID, rawMask({{"model_select", "models/mediapipe.onnx"}}));
  host().show(picture);
  const cv::Mat maskBefore = channel(before, 2) < 127;
  ASSERT_TRUE(sameMask(waitForMask(picture, filter, maskBefore, 600), maskBefore));

  sorrelcut_filter *tf = record(filter);
  void *data = tf;
  bool held = false;
  {
    std::unique_lock<std::mutex> run(tf->network.mutex);
    const bool returned = returnsWhileTheRunIsHeld([&] {
      // A frame handed over starts a step, which reads the mask, then waits for the run.
      for (int i = 0; i < 300 && tf->worker->idle(); ++i)
        host().renderFrames(picture, 1);
      held = !tf->worker->idle();
      host().renderFrames(picture, 2); // and the next frame waits for the worker
      host().onGraphicsThread([&] {
        if (stop.deactivate)
          sorrelcut_filter_info.deactivate(data);
        if (stop.switchOff)
          obs_source_set_enabled(filter, false);
      });
      Host::setPicture(picture, now);
      host().renderFrames(picture, 3);
      // Switched off while deactivated, the filter notices it in the first tick once active.
      if (stop.deactivate && stop.switchOff) {
        host().onGraphicsThread([&] { sorrelcut_filter_info.activate(data); });
        host().renderFrames(picture, 3);
      }
    });
    EXPECT_TRUE(returned) << "the graphics thread waited for the held step";
    finish();
  }
  ASSERT_TRUE(held) << "no step reached the run";
  // The held step returns, and with it whatever it published; a job of a frame from before the
  // stop still waiting runs too (the stopped filter hands over no other).
  ASSERT_TRUE(waitUntil([&] { return tf->worker->idle(); }));
  host().onGraphicsThread([&] {
    if (stop.deactivate && !stop.switchOff)
      sorrelcut_filter_info.activate(data);
    if (stop.switchOff)
      obs_source_set_enabled(filter, true);
  });

  auto alpha = [](const cv::Mat &shown, const cv::Rect &region) {
    return cv::countNonZero(channel(shown, 3)(region));
  };
  cv::Mat shown;
  for (int frame = 0; frame < 30; ++frame) {
    shown = host().renderFrames(picture, 1);
    ASSERT_EQ(shown.size(), now.size());
    EXPECT_EQ(alpha(shown, left), 0) << "frame " << frame << " shows the room (the old mask)";
  }
  for (int frame = 0; frame < 600 && alpha(shown, right) < right.area(); ++frame) {
    shown = host().renderFrames(picture, 1);
    EXPECT_EQ(alpha(shown, left), 0) << "the room shows (the old mask)";
  }
  EXPECT_EQ(alpha(shown, right), right.area()) << "the person is never shown where they are now";
}

INSTANTIATE_TEST_SUITE_P(Stops, StepHeldWhileStopping,
                         ::testing::Values(HeldStop{"deactivated", true, false},
                                           HeldStop{"switched_off", false, true},
                                           HeldStop{"deactivated_and_switched_off", true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// Filters made, updated (network changes among them), deactivated, reactivated and destroyed
// while their workers run and rebuild: every destroy joins its worker (AddressSanitizer would
// see a step touching a freed record; ThreadSanitizer the races of a missing lock), and at the
// end the source is drawn as it is.
TEST_F(AsyncFilters, UpdatesRunsDeactivationsAndDestroysRacing) {
  startBoth();
  const cv::Mat source = halves(200, 50);
  obs_source_t *picture = host().createPicture(source);
  obs_source_t *clock = host().createPicture(solid(2, 2, 255), "clock");
  host().show(picture);
  struct Step {
    const char *id;
    std::vector<Setting> first, second;
  };
  const Step steps[] = {
      {FILTER_ID,
       {{"model_select", "models/mediapipe.onnx"}, {"threshold", 0.3}},
       {{"model_select", "models/selfie_segmentation.onnx"}, {"mask_every_x_frames", 2}}},
      {FILTER_ID,
       {{"model_select", "models/mediapipe.onnx"}, {"enable_image_similarity", false}},
       {{"async_inference", false}, {"numThreads", 2}}},
      {"sorrelcut_enhance_filter",
       {{"model_select", "models/zero_dce_180x320.onnx"}},
       {{"model_select", "models/uretinex_net_180x320.onnx"}}},
      {"sorrelcut_enhance_filter",
       {{"model_select", "models/uretinex_net_180x320.onnx"}},
       {{"numThreads", 2}, {"async_inference", false}}},
  };
  constexpr int ROUNDS = 6;
  for (int round = 0; round < ROUNDS; ++round) {
    for (const Step &step : steps) {
      // Made and released here, not by the Host.
      std::vector<Setting> first = {{"async_inference", true}};
      first.insert(first.end(), step.first.begin(), step.first.end());
      SettingsRef settings(first);
      obs_source_t *filter = obs_source_create_private(step.id, "racing", settings.data);
      ASSERT_NE(filter, nullptr);
      obs_source_filter_add(picture, filter);
      host().renderFrames(clock, 1 + round % 3);
      // The host runs the update in its next tick, where it meets the worker's run.
      update(filter, step.second);
      host().renderFrames(clock, 1 + (round + 1) % 2);
      // Deactivated and activated again while its worker may be running, on the graphics
      // thread, where libobs calls them (in its tick; the output channel's own switch, called
      // from here, takes libobs's locks in an order its checker reports).
      const bool segmentation = std::string(step.id) == FILTER_ID;
      void *data = obs_obj_get_data(filter);
      host().onGraphicsThread([&] {
        segmentation ? sorrelcut_filter_info.deactivate(data)
                     : enhance_filter_info.deactivate(data);
      });
      host().renderFrames(clock, 1);
      host().onGraphicsThread([&] {
        segmentation ? sorrelcut_filter_info.activate(data) : enhance_filter_info.activate(data);
      });
      host().renderFrames(clock, round % 2);
      // Removed, then released once the host has rendered without it, so that the destroy (and
      // its join) runs here, racing the worker; a destroy on the graphics thread during a
      // render is test_filter_churn's case (with an update in the tick as well, libobs's own
      // locks would meet there in an order ThreadSanitizer reports).
      obs_source_filter_remove(picture, filter);
      host().renderFrames(clock, 1);
      obs_source_release(filter);
    }
  }
  const cv::Mat out = host().renderFrames(picture, 2);
  ASSERT_EQ(out.size(), source.size());
  EXPECT_EQ(cv::norm(out, source, cv::NORM_INF), 0.0);
}

} // namespace
