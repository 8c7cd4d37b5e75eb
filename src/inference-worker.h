#pragma once

// A filter instance's own thread for its network: the graphics thread hands over frames, the
// worker runs the filter's step on the newest one, and the filter publishes the step's result
// itself (swapping it in under its output lock). Both filters use this type.
//
// The hand-over is a mailbox of one frame, not a queue: a frame handed over while the worker is
// busy replaces the one still waiting, so the worker always takes the newest frame and never
// falls behind the video. Tasks (a session rebuild requested by an update) run on the worker
// too, in the order they were queued, before the next frame: the network they replace is used
// only by the worker's step, so no run ever sees a half-replaced network and no other thread
// waits for a session creation.
//
// The network in the tick takes the same path: runStep hands the frame over and waits for that
// step, so each filter has one implementation of its step, whichever thread asks for it. It
// does so only while the worker is idle: a run still in flight (the network was beside the
// video until an update took it back) or a session rebuild finishes on its own, and the tick
// keeps the last result meanwhile instead of waiting for it.
//
// Threads: the constructor and the destructor run on the thread that creates and destroys the
// filter; handOver, runStep, queueTask, pause, resume and idle on the graphics thread (libobs
// runs a video filter's tick, update, activate and deactivate there); drain and stepsFinished on
// any thread. None of them waits for a step or a task except runStep (for its own step, never
// for another), drain and the destructor.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <opencv2/core.hpp>

class InferenceWorker {
public:
  // Runs on the worker thread with the frame taken from the mailbox and the stamp it was handed
  // over with (the filter's own count of what the frame belongs to, e.g. the start of the
  // filter it was read back after). The frame is a reference to the handed-over matrix, whose
  // pixels nobody changes while the worker holds it; it is released when the step returns. The
  // step catches its own exceptions; one that escapes is logged and the worker goes on with the
  // next frame.
  using Step = std::function<void(const cv::Mat &frame, uint64_t stamp)>;
  using Task = std::function<void()>;

  // Starts the thread, which waits for the first frame or task. The worker drops its reference
  // to each frame it has run with `frameLock` held (when given): the lock under which the
  // frames' producer checks that it holds a frame alone before writing into it again. The
  // reference count itself is decremented inside OpenCV, where a thread checker cannot see it
  // order the step's reads before the producer's next write; the lock makes that order plain.
  explicit InferenceWorker(Step step, std::mutex *frameLock = nullptr);
  // Stops the thread and joins it: a step or task in flight finishes first; a frame or tasks
  // still waiting are dropped.
  ~InferenceWorker();
  InferenceWorker(const InferenceWorker &) = delete;
  InferenceWorker &operator=(const InferenceWorker &) = delete;

  // Puts `frame` into the mailbox, replacing a frame still waiting there, and wakes the worker.
  // Takes the mailbox lock only for the exchange of two matrix headers; never allocates.
  void handOver(const cv::Mat &frame, uint64_t stamp = 0);

  // Runs the step on `frame` and returns once it has returned: true. When the worker is not
  // idle (a step or task running or waiting) or paused, does nothing and returns false at once.
  // A frame handed over earlier and not yet taken counts as waiting.
  bool runStep(const cv::Mat &frame, uint64_t stamp = 0);

  // Whether no step or task is running or waiting.
  bool idle() const;

  // Queues `task` to run on the worker before the next frame, after the tasks queued before it.
  void queueTask(Task task);

  // While paused the worker takes no frames (the waiting one is dropped, a step in flight
  // finishes); tasks still run. Resume lets handed-over frames through again.
  void pause();
  void resume();

  // Waits until no task is waiting and no step or task is running, dropping the waiting frame:
  // afterwards the worker touches nothing of the filter until the next handOver, runStep or
  // queueTask. Frames handed over meanwhile keep it busy, so the caller hands over none.
  void drain();

  // Steps that have returned since the worker started.
  uint64_t stepsFinished() const;

private:
  void loop();

  const Step step_;
  std::mutex *const frameLock_;
  mutable std::mutex mutex_;
  std::condition_variable wake_; // a frame, a task, resume or stop
  std::condition_variable idle_; // a step or task has returned
  cv::Mat waiting_;              // the mailbox; empty when no frame is waiting
  uint64_t waitingStamp_ = 0;
  std::deque<Task> tasks_;
  bool paused_ = false;
  bool busy_ = false; // a step or task is running
  bool stop_ = false;
  uint64_t stepsFinished_ = 0;
  std::thread thread_; // last: started once everything above is in place
};
