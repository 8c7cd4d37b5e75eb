/* A stand-in for the ONNX Runtime library that offers no API table at all, as a runtime too old
   for the plug-in would: GetApi answers null for every version. Only the entry point the plug-in
   imports exists. Tests load it in place of the real runtime through LD_LIBRARY_PATH. */

#include <stddef.h>

#include <onnxruntime_c_api.h>

#define STUB_VERSION "0.0.0-without-api"

static const OrtApi *ORT_API_CALL stub_get_api(uint32_t version) NO_EXCEPTION
{
  (void)version;
  return NULL;
}

static const char *ORT_API_CALL stub_version_string(void) NO_EXCEPTION
{
  return STUB_VERSION;
}

static const OrtApiBase stub_api_base = {stub_get_api, stub_version_string};

/* Exported whatever the build's visibility preset: not every runtime's header marks the entry
   point visible (1.21's does so only on macOS), and the version script keeps it the only one. */
__attribute__((visibility("default"))) const OrtApiBase *ORT_API_CALL OrtGetApiBase(void) NO_EXCEPTION
{
  return &stub_api_base;
}
