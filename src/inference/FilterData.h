#pragma once

// The part of a filter instance's record that both filters share.
//
// Threads. libobs calls every callback of a video filter on its graphics thread: tick and
// render in each frame, and update, activate, deactivate, show and hide inside the next tick
// (obs_source_update only applies the settings and counts; libobs runs the update callback in
// the source's next video tick). Create and destroy run on other threads, while no other
// callback of the instance runs, except that libobs destroys a removed filter on a thread of its
// own while its last render may still end (destroy waits for it by entering the graphics
// context). So the graphics thread owns the record. The filter's worker (inference-worker.h) is
// the only other thread: it runs the filter's step on each frame handed to it (beside the video,
// or in the tick, when the tick waits for it) and the session rebuilds queued by updates. What
// the worker and the graphics thread share is guarded by the record's locks (inputBGRALock, the
// filter's outputLock and network.mutex) or atomic; see each field for who writes and who reads it.
// The settings are plain fields of the graphics thread: the worker reads the copy of them that
// comes with each job (inference-worker.h).

#include <array>
#include <atomic>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include <obs-module.h>

#include <opencv2/core.hpp>

#include "host/frame-readback.h"
#include "inference/models/Model.h"
#include "inference/ORTModelData.h"
#include "inference/network-slot.h"

struct filter_data : public ORTModelData {
  // The adapter of the network the current session was built for (rebuildNetwork, with the
  // request it was given); null when there is none. Guarded by network.mutex.
  std::unique_ptr<Model> model;

  obs_source_t *source = nullptr;      // the filter itself; not owned
  gs_texrender_t *texrender = nullptr; // the whole frame on the card, BGRA, no depth buffer
  // Graphics-thread only: the reduced copies of the frame and the ring of stage surfaces they
  // reach memory through (frame-readback.h); released by destroy in the graphics context.
  FrameReadback readback;
  // Graphics-thread only: the host frames the filter has seen, counted by its tick (which the
  // host calls once per pass of its graphics loop, before the renders of that pass). The
  // read-back numbers its frames by it, and the age of a result is measured in it.
  uint64_t frameCount = 0;
  // Graphics-thread only: whether the last render found its target's picture of a high dynamic
  // range (host/color-space.h).
  bool highDynamicRange = false;

  // Last frame read back (8-bit BGRA, own pixels) and what it shows, both guarded by
  // inputBGRALock. The read-back publishes every frame as a new matrix, in a buffer of the frame
  // pool that nobody holds (host/frame-pool.h), and never writes into one it has
  // published, so a tick or a job may keep a reference to a frame (no copy) while later frames
  // arrive.
  cv::Mat inputBGRA;
  // What inputBGRA shows: the size of the target's frame it was copied from (a reduced copy is
  // smaller) and the host frame it was staged in (frameCount).
  struct ReadBackFrameInfo {
    cv::Size frameSize;
    uint64_t frameIndex = 0;
    uint64_t restarts = 0; // the filter's restarts when it was stored
  };
  ReadBackFrameInfo inputBGRAInfo;

  // The current session's input size, width in the high and height in the low 32 bits; 0
  // without a session. Written by session creation, read by the render for the size of the
  // frame's copy.
  std::atomic<uint64_t> networkInputSize{0};
  // How many times that size the frame is read back at: Model::zoomDetail() of the session's
  // adapter, 1 without a session. Written and read as networkInputSize.
  std::atomic<uint32_t> networkCopyDetail{1};

  // The network the last update asked for, the lock of its rebuilds and runs, and the
  // generations that keep a result of a replaced network from being shown (network-slot.h).
  NetworkSlot network;

  // Set by deactivate, cleared by activate: while set, ticks do nothing (and the segmentation
  // render passes the source through). An update leaves it as it is. Atomic for the worker's
  // and the tests' reads; written on the graphics thread only.
  std::atomic<bool> inactive{false};
  // Graphics thread: whether the last tick found the filter switched off by the user.
  bool switchedOff = false;
  // Counts the times the filter stopped showing a current picture (filter-lifecycle.h:
  // switched off, deactivated, hidden, a new network): every job carries the count of the frame
  // it was made from, and a result of a frame from before the latest restart is never shown.
  // Raised on the graphics thread (restartReadBack), read by the worker.
  std::atomic<uint64_t> restarts{0};

  std::mutex inputBGRALock; // guards inputBGRA
  std::mutex outputLock;    // guards the derived record's per-frame output

  std::string modelFilepath; // full path of the network the current session came from

  // network_files_generation() as the last update saw it (network-download.h)
  uint64_t requestedFilesGeneration = 0;
};

// The record of a host callback's instance data.
template <typename FilterRecord>
FilterRecord *asRecord(void *data) {
  return static_cast<FilterRecord *>(data);
}

// A filter record (filter_data or a record derived from it) in a zero-filled block from the
// host allocator, constructed in place; its fields start at their initial values. Pair with
// destroy_filter_record. Graphics objects are the filter's to make and release.
template <typename FilterRecord>
FilterRecord *create_filter_record() {
  static_assert(alignof(FilterRecord) <= alignof(std::max_align_t),
                "the host allocator aligns blocks for fundamental types only");
  void *block = bzalloc(sizeof(FilterRecord));
  return new (block) FilterRecord();
}

// Destructs a record made by create_filter_record and returns its block to the host allocator.
// Releases every owning field (session, environment, names, tensors, buffers, adapter, frame);
// the filter releases texrender and readback inside the graphics context beforehand.
template <typename FilterRecord>
void destroy_filter_record(FilterRecord *record) {
  if (!record)
    return;
  record->~FilterRecord();
  bfree(record);
}
