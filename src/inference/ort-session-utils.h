#pragma once

// Sessions and per-frame runs of the filters' networks. Everything that depends on the
// particular network is left to the record's model adapter.
//
// The plug-in reaches ONNX Runtime through its API table for version 17, fetched once when the
// library loads and shared by every unit (the units are compiled with ORT_API_MANUAL_INIT).
// A runtime that does not offer that version leaves the table unset: then no Ort:: object may
// be made at all: sharedOrtEnv() then gives null, the filters' `env` stays null, and
// createOrtSession refuses with code 5 and one log line.

#include <functional>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "inference/FilterData.h"

enum {
  OBS_SORRELCUT_SESSION_SUCCESS = 0,
  OBS_SORRELCUT_SESSION_NO_MODEL_FILE = 1,
  OBS_SORRELCUT_SESSION_NO_ADAPTER = 2,
  OBS_SORRELCUT_SESSION_BAD_SHAPES = 3,
  OBS_SORRELCUT_SESSION_RUNTIME_ERROR = 5,
};

// The runtime API version the plug-in is written against.
inline constexpr uint32_t SORRELCUT_ORT_API_VERSION = 17;

// Bounds on the buffers of one session, checked before any is made: a network file is outside
// input, and one of a few hundred bytes can declare tensors of many gigabytes. Each input and
// output holds at most SORRELCUT_MAX_TENSOR_VALUES floats (a 4096 x 4096 picture of four
// channels, 256 MiB), all of them together at most SORRELCUT_MAX_SESSION_VALUES (one such
// picture in and one out). The networks the filters offer need far less: the largest, RMBG,
// takes 1024 x 1024 x 3.
inline constexpr uint64_t SORRELCUT_MAX_TENSOR_VALUES = 4096ull * 4096ull * 4ull;
inline constexpr uint64_t SORRELCUT_MAX_SESSION_VALUES = 2 * SORRELCUT_MAX_TENSOR_VALUES;

// True when the installed runtime offered the API table this plug-in needs; without it no
// runtime object may be created (sessions fail with a log line).
bool ortApiAvailable();

// The process's one runtime environment, shared by every session of both filters. Made at the
// first call (thread-safe, so filters created on several threads at once get the same one),
// never replaced, and released only with the library's static objects at unload or exit, after
// the host has destroyed every filter and so every session. One per process because the
// runtime keeps a single process-wide logging manager: with an environment per filter, a
// filter made while the last other one was destroyed could find it half torn down and never
// got its session. The environment holds one arena for the processor's memory that every
// session of the process uses (makeSessionOptions asks for it), so that a network change hands
// the old session's memory to the new one rather than back to the C library, which would keep
// it resident. Null when ortApiAvailable() is false; throws Ort::Exception when the runtime
// cannot make it (the next call tries again).
Ort::Env *sharedOrtEnv();

// The options of every session the filters make for `device` (USEGPU_CPU or a provider's name)
// with `threads` threads: all graph optimisations; on the CPU that many intra-op and inter-op
// threads; elsewhere no memory pattern and sequential execution; and on every device pool
// threads that block instead of spinning between steps and runs, and the processor's memory
// from the environment's shared arena where it has one (sharedOrtEnv).
// Whether the runtime in the process can run a session on `device` ("cpu", "tensorrt"): the CPU
// always, another device only when the runtime lists its execution provider among those it
// has. False for an unknown device and when the runtime offers no API of the needed version.
bool deviceAvailable(const std::string &device);

Ort::SessionOptions makeSessionOptions(const std::string &device, uint32_t threads);

// Builds the session for the network `request` names (its file, device and thread count)
// through tf->model, with its names, shapes, buffers and tensors. Returns a result code above;
// never throws. A network that would fail on every frame or that needs too much memory is refused
// with code 3 and one log line naming the file and what it lacks, before any buffer is made:
// an input fed or an output fetched that is not a float32 tensor, a tensor above the bounds
// above, shapes the adapter cannot use (too few inputs or outputs, buffers smaller than what
// the adapter reads or writes, output 0 not in the layout the adapter reads). Runs on the
// update thread; the caller keeps ticks of the same record away. Needs tf->env (code 5
// without it).
int createOrtSession(filter_data *tf, const NetworkSlot::Request &request);

// Runs one BGRA frame (any size) through the network into `output`: 8-bit, at the network's
// output size (one channel for masks, RGB for enhanced pictures). Returns false, leaving
// `output` untouched, when there is no session or adapter. Runtime, image-library and adapter
// exceptions pass through to the caller. Only after a createOrtSession that returned 0 for the
// adapter now in tf->model.
bool runFilterModelInference(filter_data *tf, const cv::Mat &imageBGRA, cv::Mat &output);

// rebuildNetwork's result for a file that is not one of the filter's networks.
inline constexpr int OBS_SORRELCUT_NETWORK_NOT_OFFERED = -1;

// The adapter of a file of the filter's list; null for any other file.
using ModelFactory = std::function<std::unique_ptr<Model>(const std::string &modelSelection)>;

// Replaces tf's adapter and session by those of `request`, built for the request
// `generation` (tf->network.built), with tf->network.mutex held for the whole rebuild. A file
// that `factory` has no adapter for is refused before anything is opened (a scene collection
// can name any file, and only the filter's networks are opened): one log line, no session,
// OBS_SORRELCUT_NETWORK_NOT_OFFERED. Otherwise createOrtSession's result; on failure the record
// has no adapter, so no run uses a session that is not its own.
int rebuildNetwork(filter_data *tf, const NetworkSlot::Request &request, uint64_t generation,
                   const ModelFactory &factory);
