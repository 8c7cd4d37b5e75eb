#include "inference-worker.h"

#include <exception>
#include <utility>

#include <pthread.h>

#include "plugin-support.h"

InferenceWorker::InferenceWorker(Step step, std::mutex *frameLock)
    : step_(std::move(step)), frameLock_(frameLock), thread_([this] {
        // Named, so that a profile of the host (and the host's own tools) can tell it apart.
        pthread_setname_np(pthread_self(), "sorrelcut-work");
        loop();
      }) {}

InferenceWorker::~InferenceWorker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock, so the change cannot fall between the worker's check of its condition
    // and its sleep, where the wake-up would be lost.
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void InferenceWorker::handOver(const cv::Mat &frame, uint64_t stamp) {
  cv::Mat replaced = frame; // a header: shares the pixels, copies none
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::swap(waiting_, replaced);
    waitingStamp_ = stamp;
  }
  wake_.notify_one();
  // `replaced` (the frame that waited in vain) is released here, outside the lock.
}

bool InferenceWorker::runStep(const cv::Mat &frame, uint64_t stamp) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (busy_ || paused_ || stop_ || !tasks_.empty() || !waiting_.empty())
    return false;
  waiting_ = frame; // a header: shares the pixels, copies none
  waitingStamp_ = stamp;
  const uint64_t target = stepsFinished_ + 1;
  wake_.notify_one();
  // Nobody else hands over meanwhile (the graphics thread is the only producer), so the next
  // step to finish is this frame's.
  idle_.wait(lock, [&] { return stop_ || stepsFinished_ >= target; });
  return true;
}

bool InferenceWorker::idle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !busy_ && tasks_.empty() && waiting_.empty();
}

void InferenceWorker::queueTask(Task task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void InferenceWorker::pause() {
  // Declared before the lock and so destroyed after it: the dropped frame's pixels are released
  // with `mutex_` free.
  cv::Mat dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  paused_ = true;
  std::swap(waiting_, dropped);
}

void InferenceWorker::resume() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = false;
  }
  // A frame handed over during the pause is still in the mailbox; without this wake-up it would
  // wait for the next signal.
  wake_.notify_one();
}

void InferenceWorker::drain() {
  cv::Mat dropped;
  std::unique_lock<std::mutex> lock(mutex_);
  std::swap(waiting_, dropped);
  // Must not run inside a step or task: `busy_` stays true until that returns, so the wait would
  // never end.
  idle_.wait(lock, [this] { return stop_ || (tasks_.empty() && !busy_); });
}

uint64_t InferenceWorker::stepsFinished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stepsFinished_;
}

void InferenceWorker::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock,
               [this] { return stop_ || !tasks_.empty() || (!paused_ && !waiting_.empty()); });
    if (stop_)
      return;
    Task task;
    cv::Mat frame;
    uint64_t stamp = 0;
    if (!tasks_.empty()) {
      task = std::move(tasks_.front());
      tasks_.pop_front();
    } else {
      std::swap(frame, waiting_);
      stamp = waitingStamp_;
    }
    busy_ = true;
    lock.unlock();
    try {
      if (task)
        task();
      else
        step_(frame, stamp);
    } catch (const std::exception &e) {
      obs_log(LOG_ERROR, "Inference worker: %s", e.what());
    } catch (...) {
      obs_log(LOG_ERROR, "Inference worker: unknown exception");
    }
    // The frame and the task go before the worker reports itself idle: a drain that returns
    // leaves nothing of the filter held by this thread.
    const bool wasStep = !task;
    if (frameLock_) {
      std::lock_guard<std::mutex> frameLock(*frameLock_);
      frame.release();
    } else {
      frame.release();
    }
    task = nullptr;
    lock.lock();
    busy_ = false;
    if (wasStep)
      ++stepsFinished_;
    idle_.notify_all();
  }
}
