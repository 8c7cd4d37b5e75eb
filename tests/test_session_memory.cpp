// What a network change leaves in the process. Every session draws the processor's memory from
// the runtime environment's one arena, so the memory of a session an update replaces goes to the
// next session. With an arena per session, each replaced session handed its blocks back to the C
// library, which kept them as freed memory in its heaps: the process's resident set grew with
// every network change (sorrelcut-soak --network-changes measures it in the headless host).

#include <gtest/gtest.h>

#include <malloc.h>

#include <onnxruntime_cxx_api.h>

#include <opencv2/core.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "segmentation/background-filter.h"
#include "enhancement/enhance-filter.h"
#include "session_fixture.h"

using namespace sorrelcut::test;

namespace {

// Networks of the data folder that the source tree holds, in the order a round changes to them.
const std::vector<std::string> SEGMENTATION_NETWORKS = {"models/mediapipe.onnx",
                                                        "models/selfie_segmentation.onnx"};
const std::vector<std::string> ENHANCEMENT_NETWORKS = {
    "models/zero_dce_180x320.onnx", "models/tbefn_fp32.onnx", "models/uretinex_net_180x320.onnx",
    "models/semantic_guided_llie_180x324.onnx"};

struct RecordDeleter {
  void operator()(filter_data *record) const { destroy_filter_record(record); }
};
using Record = std::unique_ptr<filter_data, RecordDeleter>;

Record makeRecord() {
  Record record(create_filter_record<filter_data>());
  record->env = sharedOrtEnv();
  return record;
}

// A frame larger than every network's input, with content that is not uniform.
cv::Mat testFrame() {
  cv::Mat frame(270, 480, CV_8UC4);
  cv::RNG rng(7);
  rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
  return frame;
}

// The allocator statistics (1.23 and later): the keys of a memory arena, such as "NumAllocs",
// as numbers. Null when the runtime in the process, or the one built against, has no such call.
#if ORT_API_VERSION >= 23
const OrtApi *statisticsApi() {
  return OrtGetApiBase()->GetApi(23);
}

long long statistic(const Ort::Session &session, const char *key) {
  const Ort::MemoryInfo processor =
      Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const Ort::Allocator allocator(session, processor);
  OrtKeyValuePairs *pairs = nullptr;
  Ort::ThrowOnError(statisticsApi()->AllocatorGetStats(allocator, &pairs));
  const char *value = statisticsApi()->GetKeyValue(pairs, key);
  const long long number = value ? std::atoll(value) : -1;
  statisticsApi()->ReleaseKeyValuePairs(pairs);
  return number;
}
#else
const OrtApi *statisticsApi() {
  return nullptr;
}

long long statistic(const Ort::Session &, const char *) {
  return -1;
}
#endif

class SessionMemoryTest : public SessionTest {
protected:
  // The plug-in's own data folder, with the shipped networks.
  std::string dataPath() const override { return SORRELCUT_SOURCE_DIR "/data"; }
};

} // namespace

// The allocations of one session's runs show in the arena of the other's: there is one arena.
// A session made without the environment's arena, as the check against it, has its own, which
// the other's runs leave alone.
TEST_F(SessionMemoryTest, EverySessionDrawsFromTheEnvironmentsOneArena) {
  if (!statisticsApi())
    GTEST_SKIP() << "ONNX Runtime " << OrtGetApiBase()->GetVersionString()
                 << " gives no allocator statistics";
  Record segmentation = makeRecord();
  Record enhancement = makeRecord();
  ASSERT_EQ(rebuildNetwork(segmentation.get(), {SEGMENTATION_NETWORKS[0], USEGPU_CPU, 1}, 1,
                           createSegmentationModel),
            OBS_SORRELCUT_SESSION_SUCCESS);
  ASSERT_EQ(rebuildNetwork(enhancement.get(), {ENHANCEMENT_NETWORKS[0], USEGPU_CPU, 1}, 1,
                           createEnhanceModel),
            OBS_SORRELCUT_SESSION_SUCCESS);
  const cv::Mat frame = testFrame();
  cv::Mat output;
  ASSERT_TRUE(runFilterModelInference(segmentation.get(), frame, output));
  ASSERT_TRUE(runFilterModelInference(enhancement.get(), frame, output));

  Ort::SessionOptions ownArena = makeSessionOptions(USEGPU_CPU, 1);
  ownArena.AddConfigEntry("session.use_env_allocators", "0");
  const std::string path = std::string(SORRELCUT_SOURCE_DIR "/data/") + ENHANCEMENT_NETWORKS[1];
  const Ort::Session alone(*sharedOrtEnv(), path.c_str(), ownArena);

  const long long segmentationBefore = statistic(*segmentation->session, "NumAllocs");
  const long long enhancementBefore = statistic(*enhancement->session, "NumAllocs");
  const long long aloneBefore = statistic(alone, "NumAllocs");
  ASSERT_GT(segmentationBefore, 0);
  EXPECT_EQ(segmentationBefore, enhancementBefore);
  EXPECT_NE(aloneBefore, enhancementBefore);

  ASSERT_TRUE(runFilterModelInference(enhancement.get(), frame, output));
  EXPECT_GT(statistic(*segmentation->session, "NumAllocs"), segmentationBefore);
  EXPECT_EQ(statistic(*segmentation->session, "NumAllocs"),
            statistic(*enhancement->session, "NumAllocs"));
  EXPECT_EQ(statistic(alone, "NumAllocs"), aloneBefore);
}

// Fifty network changes of both records, as the workers make them: after a warm-up of ten
// rounds, in which every network has been built at least twice, the memory the C library has
// handed out, less the blocks the shared arena holds, does not grow: a replaced session leaves
// nothing behind outside the arena. (The arena itself may take one more block in a later round,
// when the blocks it has are too cut up for a request; which round that is depends on where
// the blocks lie. It is reused, not grown per change: the soak's network-change run shows the
// resident set flat over 1,000 changes.) The bound leaves room for the host's own thread, which
// allocates while it runs its frames. The freed memory the library keeps is printed beside it;
// it is no bound here, as with an arena per session it grew in steps that fifty rounds did not
// always show (19 to 39 MiB in one run, 36 to 35 MiB in the next).
TEST_F(SessionMemoryTest, FiftyNetworkChangesLeaveNothingOutsideTheArena) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for the C library's";
#else
  if (!statisticsApi())
    GTEST_SKIP() << "ONNX Runtime " << OrtGetApiBase()->GetVersionString()
                 << " gives no allocator statistics";
  constexpr int ROUNDS = 50;
  constexpr int WARM_UP_ROUNDS = 10;
  constexpr double IN_USE_BOUND_MIB = 2.0;
  constexpr double MIB = 1024.0 * 1024.0;
  Record segmentation = makeRecord();
  Record enhancement = makeRecord();
  const cv::Mat frame = testFrame();
  cv::Mat output;
  struct Figures {
    double inUseMiB = 0; // handed out by the C library, less the arena's blocks
    double arenaMiB = 0; // the blocks the arena holds
    double keptMiB = 0;  // freed, kept by the C library
  };
  const auto figures = [&] {
    const struct mallinfo2 info = mallinfo2();
    const double arena = double(statistic(*segmentation->session, "TotalAllocated")) / MIB;
    return Figures{double(info.uordblks + info.hblkhd) / MIB - arena, arena,
                   double(info.fordblks) / MIB};
  };
  Figures warm;
  for (int round = 1; round <= ROUNDS; round++) {
    const auto generation = uint64_t(round);
    const std::string &segmentationNetwork =
        SEGMENTATION_NETWORKS[size_t(round) % SEGMENTATION_NETWORKS.size()];
    const std::string &enhancementNetwork =
        ENHANCEMENT_NETWORKS[size_t(round) % ENHANCEMENT_NETWORKS.size()];
    ASSERT_EQ(rebuildNetwork(segmentation.get(), {segmentationNetwork, USEGPU_CPU, 1}, generation,
                             createSegmentationModel),
              OBS_SORRELCUT_SESSION_SUCCESS)
        << segmentationNetwork;
    ASSERT_EQ(rebuildNetwork(enhancement.get(), {enhancementNetwork, USEGPU_CPU, 1}, generation,
                             createEnhanceModel),
              OBS_SORRELCUT_SESSION_SUCCESS)
        << enhancementNetwork;
    for (int run = 0; run < 2; run++) {
      ASSERT_TRUE(runFilterModelInference(segmentation.get(), frame, output));
      ASSERT_TRUE(runFilterModelInference(enhancement.get(), frame, output));
    }
    // The harness keeps every log line; the session lines of fifty rounds are not the plug-in's.
    log().clear();
    if (round == WARM_UP_ROUNDS)
      warm = figures();
  }
  const Figures end = figures();
  std::printf("after %d and %d rounds: in use outside the arena %.2f and %.2f MiB, the arena's "
              "blocks %.2f and %.2f MiB, freed and kept %.2f and %.2f MiB\n",
              WARM_UP_ROUNDS, ROUNDS, warm.inUseMiB, end.inUseMiB, warm.arenaMiB, end.arenaMiB,
              warm.keptMiB, end.keptMiB);
  ASSERT_GT(warm.arenaMiB, 0.0);
  EXPECT_LE(end.inUseMiB, warm.inUseMiB + IN_USE_BOUND_MIB);
#endif
}
