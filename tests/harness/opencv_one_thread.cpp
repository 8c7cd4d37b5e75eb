// Linked into every test program of the ThreadSanitizer build: OpenCV runs its parallel loops on
// the calling thread there. On more threads OpenCV hands buffers between oneTBB's workers and
// the caller through atomics the checker cannot see (neither library is built with it), so a
// buffer that a worker allocated inside, say, cv::connectedComponentsWithStats and the calling
// thread freed after the loop is reported as a race of whichever of the plug-in's functions
// made the call. The plug-in's own threads (the graphics thread, the worker, the host's) are
// what the checker is there for; they run as in the other builds.

#include <opencv2/core/utility.hpp>

namespace {

const bool openCvOnTheCallingThread = [] {
  cv::setNumThreads(1);
  return true;
}();

} // namespace
