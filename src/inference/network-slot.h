#pragma once

// The network of a filter instance, as one idea for both filters: which network the last
// update asked for, the lock that keeps a rebuild of the adapter and the session apart from a
// run, and the generations that tell a result of the network in use from one of a network an
// update has replaced since (or is replacing). The adapter and the session themselves are the
// record's (ORTModelData, filter_data); rebuildNetwork (ort-session-utils.h) replaces them.
//
// Threads: request on the graphics thread (the update); the mutex, built and the rebuild on the
// worker or the graphics thread with the worker idle; requested and isCurrent on any thread.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class NetworkSlot {
public:
  // A network as the settings name it.
  struct Request {
    std::string model;  // relative to the data folder, e.g. "models/mediapipe.onnx"
    std::string device; // "cpu" or "tensorrt"
    uint32_t threads = 0;
    bool operator==(const Request &other) const {
      return model == other.model && device == other.device && threads == other.threads;
    }
    bool operator!=(const Request &other) const { return !(*this == other); }
  };

  // Records `request` as the network wanted. True, with a new generation, when there was none
  // before, when it differs from the last one, or when `again` (its file has arrived since):
  // from then on no result of the network in use is current.
  bool request(const Request &request, bool again = false) {
    if (asked_ && request == last_ && !again)
      return false;
    asked_ = true;
    last_ = request;
    ++requested_;
    return true;
  }

  // The generation of the last request.
  uint64_t requested() const { return requested_; }

  // Whether a result computed by the session of `generation` may be shown: no other network
  // has been asked for since.
  bool isCurrent(uint64_t generation) const { return generation == requested_; }

  // Held while the adapter and the session are replaced and while a run uses them, so that a
  // run never sees a half-replaced network.
  std::mutex mutex;

  // The request the current adapter and session were built for; with `mutex` held.
  uint64_t built = 0;

private:
  Request last_;       // graphics thread
  bool asked_ = false; // graphics thread
  std::atomic<uint64_t> requested_{0};
};
