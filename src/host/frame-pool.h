#pragma once

// The frames the read-back stores, with pixels from a pool: a frame made here takes a buffer that
// no matrix holds any more, or a new one when none of its size is free. OpenCV gives a buffer
// back through its allocator interface (cv::MatAllocator::deallocate) once the last matrix
// sharing it is released, on whichever thread that is, so the pool knows which buffers are free
// without reading reference counts. The giving back and the next taking meet under the pool's
// lock, which orders every read of a released frame (a worker's step, say) before the writes of
// the read-back that reuses its buffer.

#include <cstddef>

#include <opencv2/core.hpp>

// Free buffers the pool keeps at most, for all filters together; the longest unused goes first.
inline constexpr size_t FRAME_POOL_FREE_BUFFERS = 6;

// A new 8-bit BGRA matrix of width x height whose buffer nobody else holds; its pixels are unset.
cv::Mat pooledFrame(int width, int height);
