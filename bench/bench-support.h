#pragma once

// What the benchmarks share: the frame sizes and shipped networks they run over, a headless host
// (session creation finds the network files through it), frames with moving content, the
// process's memory figures, a counter of large matrix allocations, and the table of ratios
// printed at the end of a run.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "inference/models/Model.h"

namespace sorrelcut::test {
class Host;
}

namespace sorrelcut::bench {

struct FrameSize {
  int width;
  int height;
  std::string name; // "1920x1080"
  cv::Size size() const { return {width, height}; }
};

// 1280 x 720, 1920 x 1080 and 3840 x 2160, or those chosen with useFrameSizes.
const std::vector<FrameSize> &frameSizes();
// Keeps only the sizes named in `names` ("1280x720,1920x1080"); false when one is unknown.
bool useFrameSizes(const std::string &names);
// The size of the memory case: 1920 x 1080 when it is among the sizes, else the first.
const FrameSize &referenceFrameSize();

struct Network {
  std::string name;           // "mediapipe"
  std::string modelSelection; // relative to the data folder, "models/mediapipe.onnx"
  std::function<std::unique_ptr<Model>()> makeAdapter;
  bool segmentation;
};

// The networks the plug-in ships whose files are in the data folder now, in a fixed order
// (segmentation networks first). `missing` receives the names of those that are not there.
std::vector<Network> shippedNetworks(std::vector<std::string> *missing = nullptr);

// The networks the plug-in fetches from the model hub at the user's request (RMBG), which it
// cannot ship: those whose file has been put into the data folder (e.g. copied from
// ~/.config/obs-studio/plugin_config/obs-sorrelcut/models/ after "Download RMBG").
std::vector<Network> fetchedNetworks();

// Full path of a file of the source tree's data folder.
std::string dataFile(const std::string &relativePath);

// The headless host, started on first use; the benchmark program's own copy of the plug-in's
// units is pointed at its module, so session creation finds the data files.
// With `hostModules` (on the first call) the host's own modules are loaded too.
sorrelcut::test::Host &host(bool hostModules = false);
// Shuts the host down (before the program's static objects go, which its threads still use).
void stopHost();

// `count` BGRA frames of `size`: a person (the astronaut photograph when the Debian package of
// scikit-image is installed, a drawn figure otherwise) in front of a blurred background, moving
// sideways from one frame to the next, so that neighbouring frames differ by far more than the
// similarity threshold.
const std::vector<cv::Mat> &movingFrames(cv::Size size, int count = 6);
// Where the frames' person came from, for the benchmark's header.
std::string framePictureSource();

// Resident memory of the process, from /proc/self/status.
struct MemoryUsage {
  double residentMiB = 0;     // VmRSS
  double peakResidentMiB = 0; // VmHWM: highest VmRSS since start or since resetPeakMemory()
};
MemoryUsage memoryUsage();
// Starts a new peak (VmHWM = VmRSS now); false when the kernel refuses.
bool resetPeakMemory();

// Counts allocations of matrices of at least `minimumBytes` made through OpenCV's default
// allocator while it exists (every cv::Mat that allocates without an allocator of its own).
class LargeMatAllocationCounter {
public:
  explicit LargeMatAllocationCounter(size_t minimumBytes);
  ~LargeMatAllocationCounter();
  LargeMatAllocationCounter(const LargeMatAllocationCounter &) = delete;
  LargeMatAllocationCounter &operator=(const LargeMatAllocationCounter &) = delete;

  uint64_t count() const;
  void reset();

private:
  class Allocator;
  std::unique_ptr<Allocator> allocator_;
  cv::MatAllocator *previous_;
};

// Times (milliseconds per iteration, wall clock) of the cases of this run, by case name, as the
// reporter saw them; the median when repetitions were asked for.
void recordCaseTime(const std::string &caseName, double milliseconds, bool isMedian);
bool caseTime(const std::string &caseName, double &milliseconds);

// Figures that are not times (memory, allocation counts), noted by the cases that measure them
// and printed with the ratios.
void noteFigure(const std::string &line);
const std::vector<std::string> &notedFigures();

} // namespace sorrelcut::bench
