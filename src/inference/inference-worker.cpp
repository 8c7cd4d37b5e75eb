/*
 * Supplies the two helpers the worker template calls from its thread: naming that thread and
 * logging escaped exceptions.
 */
#include "inference/inference-worker.h"

#include <pthread.h>

#include "base/plugin-support.h"

namespace inference_worker_detail {

void nameThisThread() {
  pthread_setname_np(pthread_self(), "sorrelcut-work");
}

void logEscaped(const char *what) {
  obs_log(LOG_ERROR, "Inference worker: %s", what);
}

} // namespace inference_worker_detail
