#pragma once

// The network of a filter instance, as one idea for both filters: the lock that keeps a rebuild
// of the adapter and the session apart from a run, and the generations that tell a result of the
// network in use from one of a network an update has replaced since (or is replacing). Which
// network is wanted is the filter's settings' (their `network`, a Request): the slot keeps no
// copy of it, and a rebuild gets the request it builds as an argument. The adapter and the
// session themselves are the record's (ORTModelData, filter_data); rebuildNetwork
// (ort-session-utils.h) replaces them.
//
// Threads: renew on the graphics thread (the update); the mutex, built and the rebuild on the
// worker or the graphics thread with the worker idle; requested and isCurrent on any thread.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/consts.h"

class NetworkSlot {
public:
  // A network as the settings name it, with the defaults of a filter that names none.
  struct Request {
    static constexpr uint32_t DEFAULT_THREADS = 1;
    std::string model;                  // relative to the data folder, e.g. "models/mediapipe.onnx"
    std::string device = USEGPU_CPU;    // "cpu" or "tensorrt"
    uint32_t threads = DEFAULT_THREADS; // 0 leaves the count to the runtime
    bool operator==(const Request &other) const {
      return model == other.model && device == other.device && threads == other.threads;
    }
    bool operator!=(const Request &other) const { return !(*this == other); }
  };

  // A new request: from then on no result of the network in use is current. The update calls
  // it when its settings name another network than before (or the first time, or when the file
  // of the same network has arrived since).
  void renew() { ++requested_; }

  // Whether any network has been asked for.
  bool asked() const { return requested_ != 0; }

  // The generation of the last request.
  uint64_t requested() const { return requested_; }

  // Whether a result computed by the session of `generation` may be shown: no other network
  // has been asked for since.
  bool isCurrent(uint64_t generation) const { return generation == requested_; }

  // Held while the adapter and the session are replaced and while a run uses them, so that a
  // run never sees a half-replaced network.
  std::mutex mutex;

  // The generation of the request the current adapter and session were built for; with `mutex`
  // held.
  uint64_t built = 0;

private:
  std::atomic<uint64_t> requested_{0};
};
