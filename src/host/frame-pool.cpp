/*
 * Recycles pixel buffers for BGRA matrices, matching them by exact byte size. Creating a frame
 * leads OpenCV to allocate, which takes a free buffer or mallocs one; the last release leads to
 * deallocate, which puts it back. Both ends meet in one mutex-guarded list that holds free buffers
 * only.
 */
#include "host/frame-pool.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

class FramePool : public cv::MatAllocator {
public:
  FramePool() = default;
  FramePool(const FramePool &) = delete;
  FramePool &operator=(const FramePool &) = delete;
  ~FramePool() override {
    for (const Buffer &buffer : free_)
      cv::fastFree(buffer.data);
  }

  cv::UMatData *allocate(int dims, const int *sizes, int type, void *data, size_t *step,
                         cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
    // A matrix over pixels of its own caller is none of the pool's business.
    if (data)
      return cv::Mat::getStdAllocator()->allocate(dims, sizes, type, data, step, flags, usage);
    size_t total = CV_ELEM_SIZE(type);
    // Innermost dimension first: a 1920 x 1080 CV_8UC4 frame gets step[1] = 4, step[0] = 7680 and
    // total = 8294400.
    for (int i = dims - 1; i >= 0; --i) {
      if (step)
        step[i] = total;
      total *= static_cast<size_t>(sizes[i]);
    }
    uchar *pixels = take(total);
    if (!pixels)
      pixels = static_cast<uchar *>(cv::fastMalloc(total));
    // Recording this allocator here is what routes the release back to deallocate.
    auto *u = new cv::UMatData(this);
    u->data = u->origdata = pixels;
    u->size = total;
    return u;
  }

  bool allocate(cv::UMatData *u, cv::AccessFlag, cv::UMatUsageFlags) const override {
    return u != nullptr;
  }

  // Called by OpenCV when the last matrix holding `u` releases it.
  void deallocate(cv::UMatData *u) const override {
    if (!u)
      return;
    give(u->origdata, u->size);
    delete u;
  }

private:
  struct Buffer {
    uchar *data;
    size_t size;
  };

  uchar *take(size_t size) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The most recently given back first: its pages are the likeliest to be in the cache.
    const auto found = std::find_if(free_.rbegin(), free_.rend(),
                                    [size](const Buffer &buffer) { return buffer.size == size; });
    if (found == free_.rend())
      return nullptr;
    uchar *data = found->data;
    // A reverse iterator's base() lies one element further on, hence the extra step: for a match
    // at index 2, found.base() is index 3.
    free_.erase(std::next(found).base());
    return data;
  }

  void give(uchar *data, size_t size) const {
    // Freed only after the lock is gone, so other threads don't wait on it.
    uchar *dropped = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      free_.push_back({data, size});
      if (free_.size() > FRAME_POOL_FREE_BUFFERS) {
        dropped = free_.front().data;
        free_.erase(free_.begin());
      }
    }
    if (dropped)
      cv::fastFree(dropped);
  }

  mutable std::mutex mutex_;
  mutable std::vector<Buffer> free_; // the oldest first
};

FramePool &framePool() {
  static FramePool pool;
  return pool;
}

} // namespace

cv::Mat pooledFrame(int width, int height) {
  cv::Mat frame;
  // Must precede create, which allocates through whichever allocator is set.
  frame.allocator = &framePool();
  frame.create(height, width, CV_8UC4);
  return frame;
}
