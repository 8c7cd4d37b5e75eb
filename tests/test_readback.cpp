// Frame read-back in the real headless host: a tiny filter type registered by this program
// reads its target back in its render (getRGBAFromStageSurface) and then passes the target
// through, driven by the host's own graphics loop.

#include <gtest/gtest.h>

#include <obs-module.h>
#include <graphics/graphics.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "inference/FilterData.h"
#include "host/frame-pool.h"
#include "filter/obs-utils.h"
#include "obs_host.h"

using sorrelcut::test::Host;

namespace {

constexpr const char *READBACK_FILTER_ID = "sorrelcut_test_readback_filter";
constexpr uint32_t UNTOUCHED = 12345;

// What one render's read-back reported.
struct Readback {
  bool stored;
  uint32_t width;
  uint32_t height;
  int surfaces; // stage surfaces of the ring afterwards
};

struct ReadbackFilter : filter_data {
  std::mutex readbacksLock;
  std::vector<Readback> readbacks;
  // A reduced copy instead of the whole frame, when not 0 (set before the filter is shown).
  uint32_t copyWidth = 0;
  uint32_t copyHeight = 0;
  // The host frame of each render (graphics thread; read once the host is stopped).
  std::vector<uint64_t> renderFrames;
};

const char *readback_filter_name(void *) {
  return "Read-back test filter";
}

void *readback_filter_create(obs_data_t *, obs_source_t *source) {
  auto *filter = create_filter_record<ReadbackFilter>();
  filter->source = source;
  obs_enter_graphics();
  filter->texrender = gs_texrender_create(GS_BGRA, GS_ZS_NONE);
  obs_leave_graphics();
  return filter;
}

void readback_filter_destroy(void *data) {
  auto *filter = static_cast<ReadbackFilter *>(data);
  obs_enter_graphics();
  filter->readback.release();
  gs_texrender_destroy(filter->texrender);
  obs_leave_graphics();
  destroy_filter_record(filter);
}

// Counts the host frames, as the plug-in's filters do.
void readback_filter_tick(void *data, float) {
  ++static_cast<ReadbackFilter *>(data)->frameCount;
}

void readback_filter_render(void *data, gs_effect_t *) {
  auto *filter = static_cast<ReadbackFilter *>(data);
  Readback readback{};
  readback.width = readback.height = UNTOUCHED;
  if (filter->copyWidth) {
    const TargetFrame frame = drawFilterTarget(filter, false);
    readback.width = frame.width;
    readback.height = frame.height;
    readback.stored = readBackFilterTarget(filter, frame, filter->copyWidth, filter->copyHeight);
    filter->renderFrames.push_back(frame.frameIndex);
    if (frame.drawn) {
      drawTargetUnfiltered(filter);
      std::lock_guard<std::mutex> lock(filter->readbacksLock);
      filter->readbacks.push_back(readback);
      return;
    }
  } else {
    readback.stored = getRGBAFromStageSurface(filter, readback.width, readback.height);
  }
  readback.surfaces = filter->readback.surfaceCount();
  {
    std::lock_guard<std::mutex> lock(filter->readbacksLock);
    filter->readbacks.push_back(readback);
  }
  obs_source_skip_video_filter(filter->source);
}

void registerReadbackFilter() {
  obs_source_info info = {};
  info.id = READBACK_FILTER_ID;
  info.type = OBS_SOURCE_TYPE_FILTER;
  info.output_flags = OBS_SOURCE_VIDEO;
  info.get_name = readback_filter_name;
  info.create = readback_filter_create;
  info.destroy = readback_filter_destroy;
  info.video_tick = readback_filter_tick;
  info.video_render = readback_filter_render;
  obs_register_source_s(&info, sizeof(struct obs_source_info));
}

// Alpha varies too: the read-back replaces the cleared pixels, it does not blend over them.
cv::Mat pattern(int width, int height, int seed) {
  cv::Mat picture(height, width, CV_8UC4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      picture.at<cv::Vec4b>(y, x) = cv::Vec4b(
          static_cast<uint8_t>(x * 4 + seed), static_cast<uint8_t>(y * 5 + seed),
          static_cast<uint8_t>((x + y + seed) * 3), static_cast<uint8_t>(255 - (x * 7 + y) % 200));
  return picture;
}

// A frame read back from `picture`: the host draws a filter's target with its colours
// multiplied by their alpha in 8 bits, so a translucent pixel's colour comes back within the
// rounding of that product divided by alpha again (half a level times 255 / alpha, plus one
// for the division); opaque pixels and alpha itself come back exactly.
bool readBackFrom(const cv::Mat &frame, const cv::Mat &picture) {
  if (frame.size() != picture.size() || frame.type() != CV_8UC4 || picture.type() != CV_8UC4)
    return false;
  for (int y = 0; y < frame.rows; ++y)
    for (int x = 0; x < frame.cols; ++x) {
      const cv::Vec4b got = frame.at<cv::Vec4b>(y, x);
      const cv::Vec4b want = picture.at<cv::Vec4b>(y, x);
      if (got[3] != want[3])
        return false;
      const double tolerance = want[3] == 255 ? 0.0 : 0.5 * 255.0 / want[3] + 1.0;
      for (int c = 0; c < 3; ++c)
        if (std::abs(int(got[c]) - int(want[c])) > tolerance)
          return false;
    }
  return true;
}

class Readbacks : public testing::Test {
protected:
  void SetUp() override {
    host = std::make_unique<Host>();
    registerReadbackFilter();
  }

  void TearDown() override { host.reset(); }

  // A picture source showing `picture` with the read-back filter, on output channel 0: the
  // host's own view renders it every frame, in the host's blend state.
  void start(const cv::Mat &picture) {
    source = host->createPicture(picture);
    filterSource = host->addFilter(source, READBACK_FILTER_ID);
    filter = static_cast<ReadbackFilter *>(obs_obj_get_data(filterSource));
    host->show(source);
    clock = host->createPicture(cv::Mat(2, 2, CV_8UC4, cv::Scalar::all(255)), "clock");
  }

  // Waits for `frames` frames of the host's loop. What it captures is another picture, so the
  // filter is rendered only by the host's view.
  void waitFrames(int frames) { host->renderFrames(clock, frames); }

  Readback lastReadback() {
    std::lock_guard<std::mutex> lock(filter->readbacksLock);
    if (filter->readbacks.empty())
      return Readback{false, 0, 0, 0};
    return filter->readbacks.back();
  }

  size_t readbackCount() {
    std::lock_guard<std::mutex> lock(filter->readbacksLock);
    return filter->readbacks.size();
  }

  // The stored frame, taken as a tick takes it.
  cv::Mat storedFrame() {
    std::lock_guard<std::mutex> lock(filter->inputBGRALock);
    return filter->inputBGRA;
  }

  std::unique_ptr<Host> host;
  obs_source_t *source = nullptr;
  obs_source_t *filterSource = nullptr;
  obs_source_t *clock = nullptr;
  ReadbackFilter *filter = nullptr;
};

} // namespace

// The read-back's frames come from a pool that hands out only buffers nobody holds: a buffer
// comes back once its last holder releases it (here on another thread, after reading its
// pixels, as a worker's step does), and is then handed out again for the same size.
TEST(FramePool, HandsOutOnlyBuffersNobodyHolds) {
  cv::Mat first = pooledFrame(37, 23);
  first.setTo(cv::Scalar(1, 2, 3, 4));
  const uchar *buffer = first.data;
  cv::Mat held = first; // a second holder, such as a job waiting for the worker
  first.release();
  cv::Mat other = pooledFrame(37, 23);
  EXPECT_NE(other.data, buffer) << "a buffer still held was handed out";

  int sum = 0;
  std::thread reader([&sum, frame = std::move(held)]() mutable {
    sum = static_cast<int>(cv::sum(frame)[3]);
    frame.release();
  });
  reader.join();
  EXPECT_EQ(sum, 4 * 37 * 23);
  cv::Mat again = pooledFrame(37, 23);
  EXPECT_EQ(again.data, buffer) << "the released buffer was not reused";
  again.setTo(cv::Scalar::all(0)); // the reader's pixels are no one's any more
  EXPECT_EQ(again.size(), cv::Size(37, 23));
  EXPECT_EQ(again.type(), CV_8UC4);
}

TEST_F(Readbacks, StoresACopyOfTheTargetsPixels) {
  const cv::Mat picture = pattern(64, 48, 0);
  start(picture);
  waitFrames(3);
  ASSERT_GT(readbackCount(), 0u);
  const Readback readback = lastReadback();
  EXPECT_TRUE(readback.stored);
  EXPECT_EQ(readback.width, 64u);
  EXPECT_EQ(readback.height, 48u);
  EXPECT_EQ(readback.surfaces, 2); // the ring: one staged, one mapped
  const cv::Mat frame = storedFrame();
  EXPECT_EQ(frame.type(), CV_8UC4);
  EXPECT_TRUE(readBackFrom(frame, picture));
}

TEST_F(Readbacks, SourceOfZeroSizeStoresNothingAndReportsZero) {
  start(cv::Mat());
  waitFrames(3);
  ASSERT_GT(readbackCount(), 0u) << "the host did not render the filter";
  const Readback readback = lastReadback();
  EXPECT_FALSE(readback.stored);
  EXPECT_EQ(readback.width, 0u);
  EXPECT_EQ(readback.height, 0u);
  EXPECT_EQ(readback.surfaces, 0); // no stage surface was made
  EXPECT_TRUE(storedFrame().empty());

  // The first frame of real size is stored.
  const cv::Mat picture = pattern(32, 16, 9);
  Host::setPicture(source, picture);
  waitFrames(3);
  EXPECT_TRUE(lastReadback().stored);
  EXPECT_TRUE(readBackFrom(storedFrame(), picture));
}

// A new size makes new stage surfaces of that size; a frame taken earlier keeps its own pixels
// while the surfaces are reused, unmapped and destroyed.
TEST_F(Readbacks, SizeChangeMakesANewStageSurfaceAndEarlierFramesStayValid) {
  const cv::Mat first = pattern(64, 48, 0);
  start(first);
  waitFrames(3);
  ASSERT_TRUE(lastReadback().stored);
  const cv::Mat takenEarlier = storedFrame();
  ASSERT_TRUE(readBackFrom(takenEarlier, first));

  const cv::Mat second = pattern(80, 30, 100);
  Host::setPicture(source, second);
  waitFrames(3);
  const Readback readback = lastReadback();
  EXPECT_TRUE(readback.stored);
  EXPECT_EQ(readback.width, 80u);
  EXPECT_EQ(readback.height, 30u);
  EXPECT_EQ(readback.surfaces, 2);
  EXPECT_TRUE(readBackFrom(storedFrame(), second));
  EXPECT_TRUE(readBackFrom(takenEarlier, first));

  // The filter goes with the host, and its stage surfaces with it; the frames it stored stay.
  const cv::Mat takenLater = storedFrame();
  host.reset();
  EXPECT_TRUE(readBackFrom(takenLater, second));
  EXPECT_TRUE(readBackFrom(takenEarlier, first));
}

TEST_F(Readbacks, DisabledFilterLeavesSizesAndFrameUntouched) {
  const cv::Mat picture = pattern(40, 20, 3);
  start(picture);
  waitFrames(3); // the first render the filter is in stages the frame, the next one stores it
  ASSERT_TRUE(lastReadback().stored);

  obs_source_set_enabled(filterSource, false);
  waitFrames(2); // a render that began before the switch is over
  Host::setPicture(source, pattern(50, 50, 60));
  waitFrames(2);
  uint32_t width = UNTOUCHED, height = UNTOUCHED;
  bool stored = true;
  host->onGraphicsThread([&] { stored = getRGBAFromStageSurface(filter, width, height); });
  EXPECT_FALSE(stored);
  EXPECT_EQ(width, UNTOUCHED);
  EXPECT_EQ(height, UNTOUCHED);
  EXPECT_TRUE(readBackFrom(storedFrame(), picture));
}

// A filter that is not attached to any source has no target to read.
TEST_F(Readbacks, FilterWithoutTargetStoresNothing) {
  obs_source_t *loose = obs_source_create_private(READBACK_FILTER_ID, "loose", nullptr);
  ASSERT_NE(loose, nullptr);
  auto *record = static_cast<ReadbackFilter *>(obs_obj_get_data(loose));
  uint32_t width = UNTOUCHED, height = UNTOUCHED;
  bool stored = true;
  host->onGraphicsThread([&] { stored = getRGBAFromStageSurface(record, width, height); });
  EXPECT_FALSE(stored);
  EXPECT_EQ(width, UNTOUCHED);
  EXPECT_TRUE(record->inputBGRA.empty());
  obs_source_release(loose);
}

// A reduced copy is the frame scaled by the card's bilinear sampling, as the processor's
// bilinear resize scales it, and is stored in the render after the one that staged it: its
// record names the size of the frame it stands for and the host frame it was staged in.
TEST_F(Readbacks, ReducedCopyIsTheBilinearlyScaledFrameOfTheRenderBefore) {
  const cv::Mat picture = pattern(96, 64, 20);
  // Alpha set with insertChannel: Mat::forEach runs on OpenCV's worker threads, which
  // ThreadSanitizer reports racing with this test's stack.
  cv::Mat opaque = picture.clone();
  cv::insertChannel(cv::Mat(picture.size(), CV_8UC1, cv::Scalar(255)), opaque, 3);
  source = host->createPicture(opaque);
  filterSource = host->addFilter(source, READBACK_FILTER_ID);
  filter = static_cast<ReadbackFilter *>(obs_obj_get_data(filterSource));
  filter->copyWidth = 40;
  filter->copyHeight = 24;
  host->show(source);
  clock = host->createPicture(cv::Mat(2, 2, CV_8UC4, cv::Scalar::all(255)), "clock");
  waitFrames(6);
  // Taken between two renders, on the graphics thread.
  cv::Mat frame;
  filter_data::ReadBackFrameInfo info;
  std::vector<uint64_t> renders;
  Readback last{};
  host->onGraphicsThread([&] {
    std::lock_guard<std::mutex> lock(filter->inputBGRALock);
    frame = filter->inputBGRA;
    info = filter->inputBGRAInfo;
    renders = filter->renderFrames;
    last = lastReadback();
  });
  ASSERT_TRUE(last.stored);

  cv::Mat expected;
  cv::resize(opaque, expected, cv::Size(40, 24), 0.0, 0.0, cv::INTER_LINEAR);
  ASSERT_EQ(frame.size(), expected.size());
  // The card weighs the samples in fixed point of its own: within a level or two.
  EXPECT_LE(cv::norm(frame, expected, cv::NORM_INF), 2.0);
  EXPECT_EQ(info.frameSize, cv::Size(96, 64));
  // The last render stored the frame staged by the render before it.
  ASSERT_GE(renders.size(), 2u);
  EXPECT_EQ(info.frameIndex, renders[renders.size() - 2]);
  EXPECT_LT(info.frameIndex, renders.back());
}
