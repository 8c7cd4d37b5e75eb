#pragma once

// A filter instance's own thread for its network: the graphics thread hands over jobs (a frame
// with what the filter's step needs to know about it), the worker runs the filter's step on the
// newest one, and the filter publishes the step's result itself (swapping it in under its output
// lock). Both filters use this type, each with a job type of its own.
//
// The hand-over is a mailbox of one job, not a queue: a job handed over while the worker is
// busy replaces the one still waiting, so the worker always takes the newest frame and never
// falls behind the video. Tasks (a session rebuild requested by an update) run on the worker
// too, in the order they were queued, before the next job: the network they replace is used
// only by the worker's step, so no run ever sees a half-replaced network and no other thread
// waits for a session creation.
//
// The network in the tick takes the same path: runStep hands the job over and waits for that
// step, so each filter has one implementation of its step, whichever thread asks for it. It
// does so only while the worker is idle: a run still in flight (the network was beside the
// video until an update took it back) or a session rebuild finishes on its own, and the tick
// keeps the last result meanwhile instead of waiting for it.
//
// Threads: the constructor and the destructor run on the thread that creates and destroys the
// filter; handOver, runStep, queueTask, pause, resume and idle on the graphics thread (libobs
// runs a video filter's tick, update, activate and deactivate there). None of them waits for a
// step or a task except runStep (for its own step, never for another) and the destructor.
//
// A job is a value the graphics thread makes and never touches again: its frame is a reference
// to a matrix whose pixels nobody changes while the job lives (the read-back writes only into
// buffers nobody holds: host/frame-pool.h), and the rest is a copy of the settings the step
// reads, taken when the job was made. The step therefore reads nothing of the filter's settings,
// which belong to the graphics thread.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace inference_worker_detail {
// Names the calling thread "sorrelcut-work", so that a profile of the host (and the host's own
// tools) can tell it apart.
void nameThisThread();
// Logs an exception that escaped a step or a task.
void logEscaped(const char *what);
} // namespace inference_worker_detail

template <typename Job>
class InferenceWorker {
public:
  // Runs on the worker thread with the job taken from the mailbox; the job (and with it its
  // reference to the frame) is released when the step returns. The step catches its own
  // exceptions; one that escapes is logged and the worker goes on with the next job.
  using Step = std::function<void(const Job &job)>;
  using Task = std::function<void()>;

  // Starts the thread, which waits for the first job or task.
  explicit InferenceWorker(Step step)
      : step_(std::move(step)), thread_([this] {
          inference_worker_detail::nameThisThread();
          loop();
        }) {}

  // Stops the thread and joins it: a step or task in flight finishes first; a job or tasks
  // still waiting are dropped.
  ~InferenceWorker() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  InferenceWorker(const InferenceWorker &) = delete;
  InferenceWorker &operator=(const InferenceWorker &) = delete;

  // Puts `job` into the mailbox, replacing a job still waiting there, and wakes the worker.
  // Takes the mailbox lock only for the exchange of two jobs; allocates nothing that the job's
  // own move does not.
  void handOver(Job job) {
    std::optional<Job> replaced(std::move(job));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::swap(waiting_, replaced);
    }
    wake_.notify_one();
    // `replaced` (the job that waited in vain) is released here, outside the lock.
  }

  // Runs the step on `job` and returns once it has returned: true. When the worker is not idle
  // (a step or task running or waiting) or paused, does nothing and returns false at once. A
  // job handed over earlier and not yet taken counts as waiting.
  bool runStep(Job job) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (busy_ || paused_ || stop_ || !tasks_.empty() || waiting_)
      return false;
    waiting_.emplace(std::move(job));
    const uint64_t target = stepsFinished_ + 1;
    wake_.notify_one();
    // Nobody else hands over meanwhile (the graphics thread is the only producer), so the next
    // step to finish is this job's.
    idle_.wait(lock, [&] { return stop_ || stepsFinished_ >= target; });
    return true;
  }

  // Whether no step or task is running or waiting.
  bool idle() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !busy_ && tasks_.empty() && !waiting_;
  }

  // Queues `task` to run on the worker before the next job, after the tasks queued before it.
  void queueTask(Task task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
  }

  // While paused the worker takes no jobs (the waiting one is dropped, a step in flight
  // finishes); tasks still run. Resume lets handed-over jobs through again.
  void pause() {
    std::optional<Job> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = true;
    std::swap(waiting_, dropped);
  }
  void resume() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      paused_ = false;
    }
    wake_.notify_one();
  }

private:
  void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || !tasks_.empty() || (!paused_ && waiting_); });
      if (stop_)
        return;
      Task task;
      std::optional<Job> job;
      if (!tasks_.empty()) {
        task = std::move(tasks_.front());
        tasks_.pop_front();
      } else {
        std::swap(job, waiting_);
      }
      busy_ = true;
      lock.unlock();
      try {
        if (task)
          task();
        else
          step_(*job);
      } catch (const std::exception &e) {
        inference_worker_detail::logEscaped(e.what());
      } catch (...) {
        inference_worker_detail::logEscaped("unknown exception");
      }
      // The job and the task go before the worker reports itself idle: once idle, nothing of
      // the filter is held by this thread.
      const bool wasStep = !task;
      job.reset();
      task = nullptr;
      lock.lock();
      busy_ = false;
      if (wasStep)
        ++stepsFinished_;
      idle_.notify_all();
    }
  }

  const Step step_;
  mutable std::mutex mutex_;
  std::condition_variable wake_; // a job, a task, resume or stop
  std::condition_variable idle_; // a step or task has returned
  std::optional<Job> waiting_;   // the mailbox
  std::deque<Task> tasks_;
  bool paused_ = false;
  bool busy_ = false; // a step or task is running
  bool stop_ = false;
  uint64_t stepsFinished_ = 0; // steps returned since the start, by which runStep knows its own
  std::thread thread_;         // last: started once everything above is in place
};
