#pragma once

// Making an ONNX Runtime environment that keeps to itself.
//
// The runtime's Linux build records usage events (each session's creation, the devices it ran
// on, a device identifier it keeps) in ~/.cache/Microsoft/DeveloperTools/.onnxruntime and uploads
// them to Microsoft's event collector, unless ORT_DISABLE_TELEMETRY is set when the first
// environment is made. Nothing about a streamer or their machine leaves it through this plug-in,
// so every environment of ours is made with that variable set (a value set by the user is kept)
// and with the environment's telemetry events switched off as well.

#include <cstdlib>

#include <onnxruntime_cxx_api.h>

inline Ort::Env makePrivateOrtEnv(OrtLoggingLevel level, const char *logId) {
  setenv("ORT_DISABLE_TELEMETRY", "1", 0);
  Ort::Env env(level, logId);
  env.DisableTelemetryEvents();
  return env;
}
