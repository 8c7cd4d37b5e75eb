#pragma once

// The part of a filter instance's record that both filters share. The host calls tick and
// render on its graphics thread and update, activate and deactivate on others; see each field
// for who writes and who reads it.

#include <atomic>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include <obs-module.h>

#include <opencv2/core.hpp>

#include "models/Model.h"
#include "ort-utils/ORTModelData.h"

struct filter_data : public ORTModelData {
  // Written by update (and session creation), read by update and session creation only.
  std::string useGPU;           // "cpu" or "tensorrt"; empty in a new record
  uint32_t numThreads = 0;      // 0 leaves the count to the runtime
  std::string modelSelection;   // relative to the data folder, e.g. "models/mediapipe.onnx"
  std::unique_ptr<Model> model; // adapter of modelSelection; null when there is none

  obs_source_t *source = nullptr;         // the filter itself; not owned
  gs_texrender_t *texrender = nullptr;    // read-back render target, BGRA, no depth buffer
  gs_stagesurf_t *stagesurface = nullptr; // CPU copy of the read-back; null until the first one

  // Last frame read back (8-bit BGRA, own pixels), guarded by inputBGRALock. The read-back
  // publishes every frame as a new matrix and never writes into one it has published, so a tick
  // may keep a reference to a frame (no copy) while later frames arrive.
  cv::Mat inputBGRA;

  // The run switch: while set, ticks do nothing. Written by update, activate and deactivate,
  // read on the graphics thread.
  std::atomic<bool> isDisabled{false};

  std::mutex inputBGRALock; // guards inputBGRA
  std::mutex outputLock;    // guards the derived record's per-frame output

  std::string modelFilepath; // full path of the network the current session came from
};

// A filter record (filter_data or a record derived from it) in a zero-filled block from the
// host allocator, constructed in place; its fields start at their initial values. Pair with
// destroy_filter_record. Graphics objects are the filter's to make and release.
template <typename Record>
Record *create_filter_record() {
  static_assert(alignof(Record) <= alignof(std::max_align_t),
                "the host allocator aligns blocks for fundamental types only");
  void *block = bzalloc(sizeof(Record));
  return new (block) Record();
}

// Destructs a record made by create_filter_record and returns its block to the host allocator.
// Releases every owning field (session, environment, names, tensors, buffers, adapter, frame);
// the filter destroys texrender and stagesurface inside the graphics context beforehand.
template <typename Record>
void destroy_filter_record(Record *record) {
  if (!record)
    return;
  record->~Record();
  bfree(record);
}
