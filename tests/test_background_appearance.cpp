// A person in the picture is always in the mask, from the first frame on, with the default
// settings (temporal blend 0.85, the similarity skip at 35 dB), in both modes: a person who
// appears in a still picture, after black or another picture, after a move while the filter was
// inactive, and during a pan and its jump back, is in the published mask within three computed
// frames of the picture that shows them; no frame shows the unmasked picture before the first
// mask; the preview of an inactive filter shows no stale mask; both modes compute the same frames
// of the same sequence; and taking the network back into the tick never makes the graphics
// thread wait for a run.

#include "test_background_fixture.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "segmentation/mask-pipeline.h"

namespace {

using namespace segtest;
using namespace std::chrono_literals;

constexpr int WIDTH = 40; // the MediaPipe test network's own size: its output is the red channel
constexpr int HEIGHT = 24;

// A person of red 220 (the test network's confidence) on a background of red 30, its left edge
// at `x`: 10 x 16 pixels, well above the region removal's limit (5 % of 960 pixels).
cv::Mat personAt(int x, int width = 10) {
  cv::Mat picture = solid(WIDTH, HEIGHT, 30, 60, 90);
  picture(cv::Rect(x, 5, width, 16)).setTo(cv::Scalar(90, 60, 220, 255));
  return picture;
}

// The default settings.
MaskSettings defaultMaskSettings() {
  MaskSettings settings;
  settings.enableThreshold = true;
  settings.threshold = 0.5f;
  settings.temporalSmoothFactor = 0.85f;
  settings.contourFilter = 0.05f;
  settings.smoothContour = 0.5f;
  settings.feather = 0.f;
  settings.refineEdges = true;
  return settings;
}

// What a fresh filter with the default settings composites `frame` with: the first
// computation, with nothing to blend with, refined by the frame.
cv::Mat freshMask(const cv::Mat &frame) {
  const MaskSettings settings = defaultMaskSettings();
  cv::Mat mask = thresholdMask(channel(frame, 2), settings.threshold);
  cv::Mat noHistory;
  MaskBuffers buffers;
  return cleanMask(mask, noHistory, settings, frame, buffers).clone();
}

// The mask such a filter publishes for it: at the network's size, before the refinement that
// the compositing applies.
cv::Mat freshPublishedMask(const cv::Mat &frame) {
  const MaskSettings settings = defaultMaskSettings();
  cv::Mat mask = thresholdMask(channel(frame, 2), settings.threshold);
  cv::Mat noHistory;
  MaskBuffers buffers;
  return cleanMaskAtMaskSize(mask, noHistory, settings, buffers).clone();
}

struct Mode {
  const char *name;
  bool async;
};
constexpr Mode MODES[] = {{"in_the_tick", false}, {"beside_the_video", true}};

// What the graphics thread saw in one frame, after the frame's ticks.
struct Sample {
  bool frameRead;     // the filter's last frame read back is the picture waited for
  uint64_t published; // masks published so far
  bool fresh;         // the published mask is the fresh filter's mask of that picture
};

class Appearance : public SegmentationTest {
public:
  using SegmentationTest::data;
  using SegmentationTest::host;

  obs_source_t *addDefaultFilter(obs_source_t *picture, bool async) {
    return addFilter(picture, {{"async_inference", async}});
  }

  // Drives frames until the filter publishes no new mask for 5 frames in a row: the mask has
  // settled and the still picture is skipped.
  void settle(obs_source_t *picture) {
    uint64_t last = ~uint64_t{0};
    int quiet = 0;
    for (int frame = 0; frame < 600 && quiet < 5; ++frame) {
      host().renderFrames(picture, 1);
      const uint64_t now = masksPublished();
      quiet = now == last ? quiet + 1 : 0;
      last = now;
    }
    ASSERT_EQ(quiet, 5) << "the mask of the still picture never settled";
  }

  // Drives frames until the published mask is the fresh mask of `expected` (at most 120 frames),
  // then checks how many masks the filter published from the last frame before it read that
  // picture back: at most 3 computations of the picture, and beside the video one more, of an
  // earlier frame that was in flight.
  void expectFreshWithin3(obs_source_t *picture, obs_source_t *filter, const cv::Mat &expected,
                          bool async, const std::function<void()> &after = {}) {
    const cv::Mat fresh = freshPublishedMask(expected);
    sorrelcut_filter *tf = record(filter);
    std::mutex mutex;
    std::vector<Sample> samples;
    const uint64_t start = masksPublished();
    {
      FrameProbe probe([&] {
        Sample sample;
        {
          std::lock_guard<std::mutex> lock(tf->inputBGRALock);
          sample.frameRead = tf->inputBGRA.size() == expected.size() &&
                             cv::norm(tf->inputBGRA, expected, cv::NORM_INF) == 0.0;
        }
        {
          std::lock_guard<std::mutex> lock(tf->outputLock);
          sample.fresh = sameMask(tf->backgroundMask, fresh);
        }
        sample.published = masksPublished();
        std::lock_guard<std::mutex> lock(mutex);
        samples.push_back(sample);
      });
      if (after)
        after();
      for (int frame = 0; frame < 120; ++frame) {
        host().renderFrames(picture, 1);
        std::lock_guard<std::mutex> lock(mutex);
        if (!samples.empty() && samples.back().fresh)
          break;
      }
      // The mask stays: nothing skips the picture before its mask is the fresh one.
      host().renderFrames(picture, 5);
    }
    ASSERT_FALSE(samples.empty());
    const auto read =
        std::find_if(samples.begin(), samples.end(), [](const Sample &s) { return s.frameRead; });
    ASSERT_NE(read, samples.end()) << "the filter never read the picture back";
    const auto fresh1 = std::find_if(read, samples.end(), [](const Sample &s) { return s.fresh; });
    ASSERT_NE(fresh1, samples.end()) << "the published mask never became the fresh one";
    const uint64_t before = read == samples.begin() ? start : (read - 1)->published;
    EXPECT_LE(fresh1->published - before, async ? 4u : 3u)
        << "masks published until the person was in the mask";
    EXPECT_TRUE(samples.back().fresh) << "the mask did not stay";
  }

  void writePicture(const std::string &name, const cv::Mat &picture) {
    ASSERT_TRUE(cv::imwrite((data().root() / name).string(), picture));
  }
  // The host's Image source showing another file, changed as the host changes it (its update
  // runs in the next tick).
  void showFile(obs_source_t *image, const std::string &name) {
    SettingsRef settings{Setting("file", (data().root() / name).string().c_str())};
    host().onGraphicsThread([&] { obs_source_update(image, settings.data); });
  }
};

struct Row {
  const char *name;
  void (*run)(Appearance &test, bool async);
};

void changeStillPicture(Appearance &t, bool async, const cv::Mat &first) {
  t.writePicture("first.png", first);
  t.writePicture("person.png", personAt(4));
  obs_source_t *image = t.host().createImageSource((t.data().root() / "first.png").string());
  obs_source_t *filter = t.addDefaultFilter(image, async);
  t.host().show(image);
  t.settle(image);
  t.expectFreshWithin3(image, filter, personAt(4), async, [&] { t.showFile(image, "person.png"); });
}

// Black, then a person, on the host's Image source.
void blackThenPerson(Appearance &t, bool async) {
  changeStillPicture(t, async, solid(WIDTH, HEIGHT, 0, 0, 0));
}

// Another picture (a person elsewhere and wider), then the person.
void otherThenPerson(Appearance &t, bool async) {
  changeStillPicture(t, async, personAt(22, 14));
}

// The person moved while the filter's scene was off the program.
void movedWhileInactive(Appearance &t, bool async) {
  t.writePicture("before.png", personAt(4));
  t.writePicture("after.png", personAt(24));
  obs_source_t *image = t.host().createImageSource((t.data().root() / "before.png").string());
  obs_source_t *filter = t.addDefaultFilter(image, async);
  t.host().show(image);
  t.settle(image);
  t.host().show(nullptr);
  ASSERT_TRUE(waitUntil([] { return log().count("Background filter deactivated") == 1; }));
  t.showFile(image, "after.png");
  t.host().renderFrames(image, 5);
  t.expectFreshWithin3(image, filter, personAt(24), async, [&] { t.host().show(image); });
}

// A pan of 2 pixels per frame on an asynchronous source (a webcam's way of giving frames), and
// the jump back to where it began, which is the picture the similarity skip last took.
void panAndJumpBack(Appearance &t, bool async) {
  obs_source_t *camera = t.host().createAsyncPicture();
  obs_source_t *filter = t.addDefaultFilter(camera, async);
  t.host().show(camera);
  Host::pushFrame(camera, personAt(2));
  t.settle(camera);
  for (int x = 4; x <= 24; x += 2) {
    SCOPED_TRACE("pan to " + std::to_string(x));
    const cv::Mat frame = personAt(x);
    t.expectFreshWithin3(camera, filter, frame, async, [&] { Host::pushFrame(camera, frame); });
  }
  SCOPED_TRACE("jump back");
  const cv::Mat start = personAt(2);
  t.expectFreshWithin3(camera, filter, start, async, [&] { Host::pushFrame(camera, start); });
}

class PersonAppears : public Appearance,
                      public ::testing::WithParamInterface<std::tuple<Row, Mode>> {};

TEST_P(PersonAppears, IsInThePublishedMaskWithinThreeComputedFrames) {
  const auto &[row, mode] = GetParam();
  start(MEDIAPIPE_ONLY, {}, true);
  row.run(*this, mode.async);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PersonAppears,
    ::testing::Combine(::testing::Values(Row{"black_then_person", blackThenPerson},
                                         Row{"other_then_person", otherThenPerson},
                                         Row{"moved_while_inactive", movedWhileInactive},
                                         Row{"pan_and_jump_back", panAndJumpBack}),
                       ::testing::ValuesIn(MODES)),
    [](const auto &info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// --- no frame shows the room before the first mask -----------------------------------------

struct ShippedNetwork {
  const char *name;
  const char *file;
};

class FirstFrames : public Appearance,
                    public ::testing::WithParamInterface<std::tuple<ShippedNetwork, Mode>> {};

// Every frame rendered before the filter published a mask (of the picture since it started) is
// all background: transparent, where the picture would show the room.
TEST_P(FirstFrames, AreAllBackgroundUntilTheFirstMask) {
  const auto &[network, mode] = GetParam();
  const fs::path file = SOURCE_DATA / network.file;
  ASSERT_TRUE(fs::exists(file)) << file << ": set-up makes the shipped networks";
  start({}, {}, false);
  fs::create_directories(data().root() / "models");
  fs::copy_file(file, data().root() / network.file);
  const std::string photo = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
  cv::Mat source = cv::imread(photo, cv::IMREAD_COLOR);
  ASSERT_FALSE(source.empty()) << photo;
  cv::resize(source, source, cv::Size(256, 256), 0, 0, cv::INTER_AREA);
  cv::cvtColor(source, source, cv::COLOR_BGR2BGRA);

  obs_source_t *picture = host().createPicture(source);
  obs_source_t *filter =
      addFilter(picture, {{"model_select", network.file}, {"async_inference", mode.async}});
  sorrelcut_filter *tf = record(filter);

  // Holds the filter's worker with a task of the test's until the returned gate opens: no mask
  // can be published meanwhile, whatever the machine's speed, so the frames rendered then are
  // frames before the first mask for sure.
  auto holdTheWorker = [&] {
    auto gate = std::make_shared<std::promise<void>>();
    std::shared_future<void> opened = gate->get_future().share();
    host().onGraphicsThread([&] { tf->worker->queueTask([opened] { opened.wait(); }); });
    return gate;
  };
  auto framesHeldBack = [&] {
    for (int frame = 0; frame < 3; ++frame) {
      const cv::Mat shown = host().renderFrames(picture, 1);
      EXPECT_EQ(cv::countNonZero(channel(shown, 3)), 0) << "held frame " << frame;
    }
  };
  auto gate = holdTheWorker();
  host().show(picture);
  framesHeldBack();
  gate->set_value();

  // From `published` masks on: frames until the next mask, each checked.
  auto framesUntilAMask = [&](uint64_t published) {
    int checked = 0;
    for (int frame = 0; frame < 600; ++frame) {
      const cv::Mat shown = host().renderFrames(picture, 1);
      if (masksPublished() > published)
        return checked;
      // Rendered before any mask of this start: nothing of the picture shows.
      EXPECT_EQ(cv::countNonZero(channel(shown, 3)), 0) << "frame " << frame;
      ++checked;
    }
    ADD_FAILURE() << "no mask within 600 frames";
    return checked;
  };
  // Added: the frames after the worker was let go, until the first mask.
  framesUntilAMask(0);

  // Switched on again (the scene back on the program) after the picture changed: the mask of
  // the earlier picture is not shown either.
  host().show(nullptr);
  ASSERT_TRUE(waitUntil([] { return log().count("Background filter deactivated") == 1; }));
  cv::Mat moved;
  cv::flip(source, moved, 1);
  Host::setPicture(picture, moved);
  host().renderFrames(picture, 2);
  const uint64_t published = masksPublished();
  gate = holdTheWorker();
  host().show(picture);
  framesHeldBack();
  gate->set_value();
  framesUntilAMask(published);
}

INSTANTIATE_TEST_SUITE_P(
    ShippedNetworks, FirstFrames,
    ::testing::Combine(
        ::testing::Values(ShippedNetwork{"MediaPipe", "models/mediapipe.onnx"},
                          ShippedNetwork{"Selfie", "models/selfie_segmentation.onnx"},
                          ShippedNetwork{"RobustVideoMatting", "models/rvm_mobilenetv3_fp32.onnx"}),
        ::testing::ValuesIn(MODES)),
    [](const auto &info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// --- the preview of an inactive filter ------------------------------------------------------

class Preview : public Appearance, public ::testing::WithParamInterface<Mode> {};

// After the filter's scene left the program, the person moved and a setting was edited, the
// preview (the Filters dialog, studio mode) shows the picture unfiltered or with its own fresh
// mask, never the old mask over the new picture.
TEST_P(Preview, AfterADeactivationAndAnEditShowsNoStaleMask) {
  start();
  obs_source_t *picture = host().createPicture(personAt(4));
  obs_source_t *filter = addDefaultFilter(picture, GetParam().async);
  host().show(picture);
  settle(picture);
  host().show(nullptr);
  ASSERT_TRUE(waitUntil([] { return log().count("Background filter deactivated") == 1; }));
  const cv::Mat moved = personAt(24);
  Host::setPicture(picture, moved);
  update(filter, {{"async_inference", GetParam().async}, {"threshold", 0.45}});

  const cv::Mat freshAlpha = 255 - freshMask(moved);
  for (int frame = 0; frame < 20; ++frame) {
    const cv::Mat shown = host().renderFrames(picture, 1);
    ASSERT_EQ(shown.size(), moved.size());
    const bool unfiltered = cv::norm(shown, moved, cv::NORM_INF) == 0.0;
    const bool freshMasked = sameMask(channel(shown, 3), freshAlpha);
    EXPECT_TRUE(unfiltered || freshMasked) << "frame " << frame << ": a stale mask";
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, Preview, ::testing::ValuesIn(MODES),
                         [](const auto &info) { return std::string(info.param.name); });

// --- both modes compute the same frames -----------------------------------------------------

struct SequenceCase {
  const char *name;
  int everyX;
  bool similarity;
};

class SameFrames : public Appearance, public ::testing::WithParamInterface<SequenceCase> {
protected:
  // A still picture, a person walking, still again: fed to an asynchronous source one frame per
  // host frame from the graphics thread, after that frame's ticks, so every tick sees a known
  // frame. Beside the video the feeding waits for the worker to finish the step the tick handed
  // it (a test's own pacing: the filter never waits for its worker there), so that no frame is
  // replaced in the mailbox. Returns the masks published after each frame.
  std::vector<uint64_t> publishedPerFrame(bool async) {
    const SequenceCase &c = GetParam();
    start();
    std::vector<cv::Mat> sequence(8, personAt(2));
    for (int x = 2; x <= 26; x += 3)
      sequence.push_back(personAt(x));
    for (int i = 0; i < 8; ++i)
      sequence.push_back(personAt(26));
    obs_source_t *camera = host().createAsyncPicture();
    obs_source_t *filter = addFilter(camera, {{"async_inference", async},
                                              {"mask_every_x_frames", c.everyX},
                                              {"enable_image_similarity", c.similarity}});
    sorrelcut_filter *tf = record(filter);
    Host::pushFrame(camera, sequence[0]);
    host().show(camera);
    host().renderFrames(camera, 3);

    std::mutex mutex;
    std::vector<uint64_t> published;
    size_t next = 0;
    bool done = false;
    {
      FrameProbe probe([&] {
        EXPECT_TRUE(waitUntil([&] { return tf->worker->idle(); }, 60s));
        std::lock_guard<std::mutex> lock(mutex);
        if (done)
          return;
        // The sequence starts once the still picture's first mask is out: how long the session
        // build and the first read-back take depends on the machine, and a start at a fixed frame
        // would put the walk at another distance from the first mask in each run.
        if (next == 0 && masksPublished() == 0)
          return;
        published.push_back(masksPublished());
        if (next < sequence.size())
          Host::pushFrame(camera, sequence[next++]);
        else if (published.size() > sequence.size() + 4)
          done = true;
      });
      EXPECT_TRUE(waitUntil(
          [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return done;
          },
          120s));
    }
    const uint64_t total = published.back() - published.front();
    EXPECT_GE(total, 3u) << "the sequence computed next to nothing";
    EXPECT_LT(total, published.size()) << "more masks than frames";
    return published;
  }
};

TEST_P(SameFrames, InTheTickAndBesideTheVideo) {
  const std::vector<uint64_t> inTheTick = publishedPerFrame(false);
  TearDown();
  const std::vector<uint64_t> besideTheVideo = publishedPerFrame(true);
  // Counted from the frame each run first published at: how soon the first frame reaches the
  // network after the filter starts (the session is built beside the video, the read-back needs
  // a frame of its own) is not what the modes must agree on; which frames they compute after it
  // is.
  auto fromFirst = [](const std::vector<uint64_t> &counts) {
    size_t first = 0;
    while (first + 1 < counts.size() && counts[first + 1] == counts.front())
      ++first;
    std::vector<uint64_t> from(counts.begin() + static_cast<long>(first), counts.end());
    for (uint64_t &count : from)
      count -= counts.front();
    return from;
  };
  const std::vector<uint64_t> tick = fromFirst(inTheTick);
  const std::vector<uint64_t> beside = fromFirst(besideTheVideo);
  const size_t compared = std::min(tick.size(), beside.size());
  ASSERT_GE(compared, 15u) << "the runs compared too few frames";
  EXPECT_EQ(std::vector<uint64_t>(tick.begin(), tick.begin() + static_cast<long>(compared)),
            std::vector<uint64_t>(beside.begin(), beside.begin() + static_cast<long>(compared)));
}

INSTANTIATE_TEST_SUITE_P(Sequences, SameFrames,
                         ::testing::Values(SequenceCase{"every_frame_skip_on", 1, true},
                                           SequenceCase{"every_frame_skip_off", 1, false},
                                           SequenceCase{"every_third_skip_on", 3, true},
                                           SequenceCase{"every_third_skip_off", 3, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// --- taking the network back into the tick --------------------------------------------------

// A run in flight beside the video (held here by the record's model lock, as a long network run
// would hold the worker) when an update takes the network back into the tick: the graphics
// thread neither waits for it in the update nor in the ticks after, which keep the last mask
// until the worker is free; then the tick computes again.
TEST_F(Appearance, TakingTheNetworkBackIntoTheTickWaitsForNoRun) {
  start();
  obs_source_t *picture = host().createPicture(personAt(4));
  obs_source_t *filter = addFilter(picture, rawMask({{"async_inference", true}}));
  host().show(picture);
  const cv::Mat first = channel(personAt(4), 2) < 127;
  ASSERT_TRUE(sameMask(waitForMask(picture, filter, first, 600), first));

  sorrelcut_filter *tf = record(filter);
  std::mutex gapsMutex;
  std::vector<double> gaps;
  auto last = std::chrono::steady_clock::now();
  FrameProbe probe([&] {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(gapsMutex);
    gaps.push_back(std::chrono::duration<double, std::milli>(now - last).count());
    last = now;
  });
  std::future<void> frames;
  {
    std::unique_lock<std::mutex> run(tf->network.mutex);
    // The worker's next step waits at the lock: a run in flight.
    ASSERT_TRUE(waitUntil([&] { return !tf->worker->idle(); }));
    frames = std::async(std::launch::async, [&] {
      SettingsRef settings{Setting("async_inference", false)};
      host().onGraphicsThread([&] { obs_source_update(filter, settings.data); });
      Host::setPicture(picture, personAt(24));
      host().renderFrames(picture, 20);
    });
    // Generous: twenty frames of a loaded machine. A graphics thread that waited for the run
    // would not render one until the lock is released below.
    EXPECT_EQ(frames.wait_for(120s), std::future_status::ready)
        << "the graphics thread waited for the run";
    EXPECT_TRUE(sameMask(publishedMask(filter), first)) << "the last mask stays meanwhile";
  }
  frames.get();
  EXPECT_FALSE(record(filter)->settings.asyncInference);
  // Once the worker is free the tick computes the new picture.
  const cv::Mat moved = channel(personAt(24), 2) < 127;
  EXPECT_TRUE(sameMask(waitForMask(picture, filter, moved, 600), moved));
  std::lock_guard<std::mutex> lock(gapsMutex);
  const double largest = gaps.size() > 1 ? *std::max_element(gaps.begin() + 1, gaps.end()) : 0.0;
  std::printf("largest gap between frames while the run was held: %.1f ms\n", largest);
  RecordProperty("largest_frame_gap_ms", std::to_string(largest));
}

} // namespace
