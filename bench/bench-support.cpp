/*
 * Supplies what the benchmark cases have in common: the frame sizes to run, the networks found in
 * the data folder, the headless host, synthetic moving frames, memory readings and the store of
 * measured times. The shared state sits in function-local statics, built on first use, so no order
 * of static initialisation matters. Frame sizes must be narrowed before cases are registered,
 * because registration loops over them. While the benchmarks run, the reporter puts times into the
 * store; the report reads them afterwards by the same case names.
 */
#include "bench-support.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "obs_host.h"
#include "inference/models/ModelMediapipe.h"
#include "inference/models/ModelRMBG.h"
#include "inference/models/ModelRVM.h"
#include "inference/models/ModelSelfie.h"
#include "inference/models/ModelTBEFN.h"
#include "inference/models/ModelURetinex.h"
#include "inference/models/ModelZeroDCE.h"

extern "C" void obs_module_set_pointer(obs_module_t *module);

namespace sorrelcut::bench {

namespace {

// Handed out as a mutable reference so that useFrameSizes can replace the contents that frameSizes
// shows read-only.
std::vector<FrameSize> &chosenFrameSizes() {
  static std::vector<FrameSize> sizes = {
      {1280, 720, "1280x720"}, {1920, 1080, "1920x1080"}, {3840, 2160, "3840x2160"}};
  return sizes;
}

} // namespace

const std::vector<FrameSize> &frameSizes() {
  return chosenFrameSizes();
}

// All or nothing: an unknown or empty name returns false and leaves the selection as it was. The
// result follows the order of the list, so "1920x1080,1280x720" puts 1920x1080 first, and a
// repeated name is kept twice. Names are looked up in the current selection, so a second call can
// narrow it further but not bring a size back. Replacing the vector invalidates references to its
// elements taken earlier.
bool useFrameSizes(const std::string &names) {
  std::vector<FrameSize> kept;
  std::istringstream list(names);
  std::string name;
  while (std::getline(list, name, ',')) {
    bool found = false;
    for (const FrameSize &size : chosenFrameSizes()) {
      if (size.name == name) {
        kept.push_back(size);
        found = true;
      }
    }
    if (!found) {
      return false;
    }
  }
  // An empty list never enters the loop. Refusing it here keeps the selection non-empty, which
  // referenceFrameSize relies on when it calls front().
  if (kept.empty()) {
    return false;
  }
  chosenFrameSizes() = kept;
  return true;
}

const FrameSize &referenceFrameSize() {
  for (const FrameSize &size : frameSizes()) {
    if (size.width == 1920 && size.height == 1080) {
      return size;
    }
  }
  return frameSizes().front();
}

std::string dataFile(const std::string &relativePath) {
  return sorrelcut::test::sourceDataPath() + "/" + relativePath;
}

// Returns the networks whose file exists, in the order of the table below, which is also the row
// order of the report. Names of absent files are appended to `missing` when it is given; the
// vector is not cleared first.
std::vector<Network> shippedNetworks(std::vector<std::string> *missing) {
  const std::vector<Network> all = {
      {"mediapipe", "models/mediapipe.onnx", [] { return std::make_unique<ModelMediaPipe>(); },
       true},
      {"selfie_segmentation", "models/selfie_segmentation.onnx",
       [] { return std::make_unique<ModelSelfie>(); }, true},
      {"rvm_mobilenetv3", "models/rvm_mobilenetv3_fp32.onnx",
       [] { return std::make_unique<ModelRVM>(); }, true},
      {"zero_dce_180x320", "models/zero_dce_180x320.onnx",
       [] { return std::make_unique<ModelZeroDCE>(); }, false},
      {"tbefn", "models/tbefn_fp32.onnx", [] { return std::make_unique<ModelTBEFN>(); }, false},
      {"uretinex_net_180x320", "models/uretinex_net_180x320.onnx",
       [] { return std::make_unique<ModelURetinex>(); }, false},
      {"semantic_guided_llie_180x324", "models/semantic_guided_llie_180x324.onnx",
       [] { return std::make_unique<ModelBCHW>(); }, false},
  };
  std::vector<Network> present;
  for (const Network &network : all) {
    if (std::filesystem::exists(dataFile(network.modelSelection))) {
      present.push_back(network);
    } else if (missing) {
      missing->push_back(network.modelSelection);
    }
  }
  return present;
}

// Kept apart from shippedNetworks so that an absent file is not reported as missing. The session
// benchmarks add this list to the shipped one; the inference benchmarks do not.
std::vector<Network> fetchedNetworks() {
  const Network rmbg = {"bria_rmbg_1_4_qint8", "models/bria_rmbg_1_4_qint8.onnx",
                        [] { return std::make_unique<ModelRMBG>(); }, true};
  if (std::filesystem::exists(dataFile(rmbg.modelSelection)))
    return {rmbg};
  return {};
}

namespace {

std::unique_ptr<sorrelcut::test::Host> &hostInstance() {
  static std::unique_ptr<sorrelcut::test::Host> instance;
  return instance;
}

} // namespace

// `hostModules` counts when the call creates the host; while one exists, later calls return it and
// ignore the argument. The module pointer is set after construction because it comes from the new
// host.
sorrelcut::test::Host &host(bool hostModules) {
  std::unique_ptr<sorrelcut::test::Host> &instance = hostInstance();
  if (!instance) {
    sorrelcut::test::HostOptions options;
    options.loadHostModules = hostModules;
    instance = std::make_unique<sorrelcut::test::Host>(options);
    obs_module_set_pointer(instance->module());
  }
  return *instance;
}

// Does nothing when no case has started a host. References obtained from host() are invalid
// afterwards.
void stopHost() {
  hostInstance().reset();
}

namespace {

const char *const kPersonPictures[] = {
    "/usr/lib/python3/dist-packages/skimage/data/astronaut.png",
};

// BGRA picture of a person with an alpha of 255, and where it came from.
cv::Mat personPicture(std::string &source) {
  for (const char *path : kPersonPictures) {
    // imread gives an empty matrix for a file it cannot read, so a missing picture falls through
    // to the drawn figure.
    cv::Mat picture = cv::imread(path, cv::IMREAD_COLOR);
    if (!picture.empty()) {
      source = path;
      cv::Mat bgra;
      cv::cvtColor(picture, bgra, cv::COLOR_BGR2BGRA);
      return bgra;
    }
  }
  // A drawn figure: head and shoulders on a coloured wall, with some texture.
  source = "a drawn figure (no photograph found)";
  cv::Mat picture(512, 512, CV_8UC4, cv::Scalar(180, 140, 90, 255));
  cv::Mat noise(picture.size(), CV_8UC4);
  // The fixed seed gives the same texture on each run. The noise covers all four channels, but the
  // addition saturates, so alpha stays at 255.
  cv::RNG(7).fill(noise, cv::RNG::UNIFORM, 0, 40);
  picture += noise;
  cv::ellipse(picture, {256, 170}, {70, 90}, 0, 0, 360, cv::Scalar(120, 150, 200, 255), -1);
  cv::ellipse(picture, {256, 520}, {200, 260}, 0, 180, 360, cv::Scalar(60, 60, 160, 255), -1);
  return picture;
}

// The mutex guards all the other members. A map keeps its elements in place, so adding another
// size does not move the vectors already handed out.
struct FrameStore {
  std::mutex mutex;
  std::string source;
  cv::Mat person; // loaded once
  std::map<std::pair<int, int>, std::vector<cv::Mat>> frames;
};

FrameStore &frameStore() {
  static FrameStore store;
  return store;
}

} // namespace

// Frames are cached per size, and a cached set may hold more than `count`. Asking for more than is
// cached rebuilds the set, which invalidates the frames and iterators a caller still uses from the
// earlier, smaller one.
const std::vector<cv::Mat> &movingFrames(cv::Size size, int count) {
  FrameStore &store = frameStore();
  std::lock_guard<std::mutex> lock(store.mutex);
  auto &frames = store.frames[{size.width, size.height}];
  if (int(frames.size()) >= count) {
    return frames;
  }
  frames.clear();
  if (store.person.empty()) {
    store.person = personPicture(store.source);
  }
  const cv::Mat &person = store.person;
  cv::Mat background;
  cv::resize(person, background, size, 0, 0, cv::INTER_LINEAR);
  // The blur grows with the frame: sigma is 32 at a width of 1920. The zero kernel size lets
  // OpenCV derive it from sigma.
  cv::GaussianBlur(background, background, {0, 0}, size.width / 60.0);
  // The person fills the frame's height, moving by a 24th of the frame's width per frame.
  cv::Mat scaledPerson;
  cv::resize(person, scaledPerson, {size.height, size.height}, 0, 0, cv::INTER_AREA);
  const int step = size.width / 24;
  for (int i = 0; i < count; i++) {
    cv::Mat frame = background.clone();
    // Centred at i = count / 2. For 1920 x 1080 and a count of 8, step is 80 and the centred
    // position 420, so left runs from 100 to 660.
    const int left = (size.width - size.height) / 2 + (i - count / 2) * step;
    // Clips the person to the frame; `from` shifts by the same amount so both rectangles match.
    // With left at -60, target starts at 0 and from at 60.
    const cv::Rect target = cv::Rect(left, 0, size.height, size.height) & cv::Rect({}, size);
    const cv::Rect from(target.x - left, 0, target.width, target.height);
    scaledPerson(from).copyTo(frame(target));
    frames.push_back(frame);
  }
  return frames;
}

std::string framePictureSource() {
  // Makes one tiny frame so that the picture has been loaded and its source set. This must come
  // before the lock, since movingFrames takes the same non-recursive mutex.
  movingFrames({64, 36}, 1);
  std::lock_guard<std::mutex> lock(frameStore().mutex);
  return frameStore().source;
}

MemoryUsage memoryUsage() {
  MemoryUsage usage;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    std::istringstream fields(line);
    std::string key;
    double kib = 0;
    // Lines whose value is not a number leave kib at 0, which is harmless as their keys match
    // neither test below.
    fields >> key >> kib;
    if (key == "VmRSS:") {
      usage.residentMiB = kib / 1024.0;
    } else if (key == "VmHWM:") {
      usage.peakResidentMiB = kib / 1024.0;
    }
  }
  return usage;
}

bool resetPeakMemory() {
  // Writing 5 to clear_refs resets the peak resident set size to the current one.
  std::ofstream clearRefs("/proc/self/clear_refs");
  clearRefs << "5";
  // Without the flush the text could stay in the stream's buffer until the destructor, and the
  // result would not show whether the write was accepted.
  clearRefs.flush();
  return bool(clearRefs);
}

// Passes every request to OpenCV's standard allocator; the matrices it makes belong to that
// allocator, which also frees them, so matrices may outlive the counter.
class LargeMatAllocationCounter::Allocator : public cv::MatAllocator {
public:
  explicit Allocator(size_t minimumBytes) : minimumBytes_(minimumBytes) {}

  cv::UMatData *allocate(int dims, const int *sizes, int type, void *data, size_t *step,
                         cv::AccessFlag flags, cv::UMatUsageFlags usageFlags) const override {
    cv::UMatData *u =
        cv::Mat::getStdAllocator()->allocate(dims, sizes, type, data, step, flags, usageFlags);
    // Counts new memory of at least the minimum size; a request that brings its own data pointer
    // allocates no pixels.
    if (u && !data && u->size >= minimumBytes_) {
      count_++;
    }
    return u;
  }

  bool allocate(cv::UMatData *data, cv::AccessFlag accessFlags,
                cv::UMatUsageFlags usageFlags) const override {
    return cv::Mat::getStdAllocator()->allocate(data, accessFlags, usageFlags);
  }

  void deallocate(cv::UMatData *data) const override {
    cv::Mat::getStdAllocator()->deallocate(data);
  }

  // Mutable because OpenCV's allocate is const, atomic because several threads may allocate at
  // once.
  mutable std::atomic<uint64_t> count_{0};

private:
  size_t minimumBytes_;
};

// Replaces the default allocator for the whole process, so matrices made on other threads count
// too. Nested counters must end in reverse order, as each restores the allocator it found.
LargeMatAllocationCounter::LargeMatAllocationCounter(size_t minimumBytes)
    : allocator_(std::make_unique<Allocator>(minimumBytes)),
      previous_(cv::Mat::getDefaultAllocator()) {
  cv::Mat::setDefaultAllocator(allocator_.get());
}

LargeMatAllocationCounter::~LargeMatAllocationCounter() {
  // Null would leave OpenCV without any default allocator.
  cv::Mat::setDefaultAllocator(previous_);
}

uint64_t LargeMatAllocationCounter::count() const {
  return allocator_->count_.load();
}

void LargeMatAllocationCounter::reset() {
  allocator_->count_ = 0;
}

namespace {

struct Results {
  std::mutex mutex;
  std::map<std::string, std::pair<double, bool>> times; // name -> (ms, is median)
  std::vector<std::string> figures;
};

Results &results() {
  static Results instance;
  return instance;
}

} // namespace

// Otherwise the latest value replaces the earlier one. Repetitions of 3.0 and 3.4 followed by a
// median of 3.2 leave 3.2, and a later single 3.1 is dropped.
void recordCaseTime(const std::string &caseName, double milliseconds, bool isMedian) {
  Results &r = results();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto found = r.times.find(caseName);
  // A median, once there, wins over the single repetitions it summarises.
  if (found != r.times.end() && found->second.second && !isMedian) {
    return;
  }
  r.times[caseName] = {milliseconds, isMedian};
}

// Leaves `milliseconds` untouched when the case has no recorded time.
bool caseTime(const std::string &caseName, double &milliseconds) {
  Results &r = results();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto found = r.times.find(caseName);
  if (found == r.times.end()) {
    return false;
  }
  milliseconds = found->second.first;
  return true;
}

void noteFigure(const std::string &line) {
  Results &r = results();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.figures.push_back(line);
}

// Returns a reference without holding the lock, so read it once no case can still add a line.
const std::vector<std::string> &notedFigures() {
  return results().figures;
}

} // namespace sorrelcut::bench
