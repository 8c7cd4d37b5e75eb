// What the filters' renders cost the host in graphics objects, in the real headless host with
// the shipped networks: once running, neither filter makes a texture or a stage surface per
// frame (every one is made once per size and reused): the host's counts of both stay flat over
// 300 frames. Each filter loads its effects once, in create, with the handles of their
// parameters: neither its renders nor its updates load an effect or look a parameter up by
// name. How old the result is that they draw with: test_inference_worker.cpp,
// AsyncFilters.ResultIsTwoFramesOldInTheTickAndNeverYoungerBesideTheVideo.
//
// The counts come from this program's own definitions of the host's calls, which the dynamic
// linker gives precedence over libobs's (the program exports its symbols); they count and pass
// every call on to the host. The effect calls are counted only when the plug-in module makes
// them (the host's own filter drawing looks up "image" in every render).

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <obs-module.h>
#include <graphics/graphics.h>

#include <opencv2/core.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "segmentation/background-filter.h"
#include "enhancement/enhance-filter.h"
#include "obs_host.h"

using sorrelcut::test::Host;

namespace {

std::atomic<long> texturesMade{0}, texturesLive{0}, surfacesMade{0}, surfacesLive{0};
std::atomic<long> pluginEffectLoads{0}, pluginParameterLookups{0};

// Whether the code at `address` is the plug-in module's (the host loads it from the build tree).
bool inPluginModule(const void *address) {
  Dl_info info;
  if (!dladdr(address, &info) || !info.dli_fname)
    return false;
  const std::string file = info.dli_fname;
  const std::string module = "/obs-sorrelcut.so";
  return file.size() >= module.size() &&
         file.compare(file.size() - module.size(), module.size(), module) == 0;
}

template <typename Function>
Function hostFunction(const char *name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

gs_texture_t *gs_texture_create(uint32_t width, uint32_t height, enum gs_color_format format,
                                uint32_t levels, const uint8_t **data, uint32_t flags) {
  static const auto host = hostFunction<decltype(&gs_texture_create)>("gs_texture_create");
  gs_texture_t *texture = host(width, height, format, levels, data, flags);
  if (texture) {
    ++texturesMade;
    ++texturesLive;
  }
  return texture;
}

void gs_texture_destroy(gs_texture_t *texture) {
  static const auto host = hostFunction<decltype(&gs_texture_destroy)>("gs_texture_destroy");
  if (texture)
    --texturesLive;
  host(texture);
}

gs_stagesurf_t *gs_stagesurface_create(uint32_t width, uint32_t height,
                                       enum gs_color_format format) {
  static const auto host =
      hostFunction<decltype(&gs_stagesurface_create)>("gs_stagesurface_create");
  gs_stagesurf_t *surface = host(width, height, format);
  if (surface) {
    ++surfacesMade;
    ++surfacesLive;
  }
  return surface;
}

void gs_stagesurface_destroy(gs_stagesurf_t *surface) {
  static const auto host =
      hostFunction<decltype(&gs_stagesurface_destroy)>("gs_stagesurface_destroy");
  if (surface)
    --surfacesLive;
  host(surface);
}

gs_effect_t *gs_effect_create_from_file(const char *file, char **error_string) {
  static const auto host =
      hostFunction<decltype(&gs_effect_create_from_file)>("gs_effect_create_from_file");
  if (inPluginModule(__builtin_return_address(0)))
    ++pluginEffectLoads;
  return host(file, error_string);
}

gs_effect_t *gs_effect_create(const char *effect_string, const char *filename,
                              char **error_string) {
  static const auto host = hostFunction<decltype(&gs_effect_create)>("gs_effect_create");
  if (inPluginModule(__builtin_return_address(0)))
    ++pluginEffectLoads;
  return host(effect_string, filename, error_string);
}

gs_eparam_t *gs_effect_get_param_by_name(const gs_effect_t *effect, const char *name) {
  static const auto host =
      hostFunction<decltype(&gs_effect_get_param_by_name)>("gs_effect_get_param_by_name");
  if (inPluginModule(__builtin_return_address(0)))
    ++pluginParameterLookups;
  return host(effect, name);
}

} // extern "C"

namespace {

struct Counts {
  long texturesMade, texturesLive, surfacesMade, surfacesLive;
};

Counts counts() {
  return {texturesMade.load(), texturesLive.load(), surfacesMade.load(), surfacesLive.load()};
}

constexpr const char *SEGMENTATION = "sorrelcut_segmentation_filter";
constexpr const char *ENHANCEMENT = "sorrelcut_enhance_filter";

struct ResourceCase {
  const char *name;
  const char *filterId;
  const char *model;
  bool async;
  int blur;       // segmentation: Kawase passes
  bool refine;    // segmentation: edge refinement
  bool detail;    // enhancement: full-resolution detail
  bool threshold; // segmentation: binary mask (else soft)
};

void PrintTo(const ResourceCase &c, std::ostream *os) {
  *os << c.name;
}

// A bar across a grey field, at a position that moves with `frame`.
cv::Mat movingPicture(int frame) {
  cv::Mat picture(90, 160, CV_8UC4, cv::Scalar(90, 100, 110, 255));
  const int x = (frame * 3) % 120;
  picture(cv::Rect(x, 10, 40, 70)).setTo(cv::Scalar(40, 160, 230, 255));
  return picture;
}

class RenderResources : public testing::TestWithParam<ResourceCase> {
protected:
  void SetUp() override {
    const ResourceCase &c = GetParam();
    host = std::make_unique<Host>();
    source = host->createPicture(movingPicture(0));
    clock = host->createPicture(cv::Mat(2, 2, CV_8UC4, cv::Scalar::all(255)), "clock");
    host->show(source);
    obs_data_t *settings = obs_data_create();
    obs_data_set_string(settings, "model_select", c.model);
    obs_data_set_bool(settings, "async_inference", c.async);
    if (c.filterId == std::string(SEGMENTATION)) {
      obs_data_set_bool(settings, "enable_image_similarity", false);
      obs_data_set_bool(settings, "enable_threshold", c.threshold);
      obs_data_set_bool(settings, "refine_edges", c.refine);
      obs_data_set_int(settings, "blur_background", c.blur);
    } else {
      obs_data_set_bool(settings, "full_resolution_detail", c.detail);
    }
    filter = host->addFilter(source, c.filterId, settings);
    obs_data_release(settings);
  }

  void TearDown() override { host.reset(); }

  // Renders `frames` frames of the still picture: the host makes nothing for it per frame,
  // while the filter, with the similarity skip off, computes a new result from every frame
  // and the render uploads each.
  void run(int frames) { host->renderFrames(clock, frames); }

  // Whether the filter has a result to draw with.
  bool hasResult() {
    if (GetParam().filterId == std::string(SEGMENTATION)) {
      auto *tf = static_cast<sorrelcut_filter *>(obs_obj_get_data(filter));
      std::lock_guard<std::mutex> lock(tf->outputLock);
      return !tf->backgroundMask.empty();
    }
    auto *tf = static_cast<enhance_filter *>(obs_obj_get_data(filter));
    std::lock_guard<std::mutex> lock(tf->outputLock);
    return !tf->outputBGRA.empty();
  }

  // How many results the filter has stored.
  uint64_t results() {
    if (GetParam().filterId == std::string(SEGMENTATION)) {
      auto *tf = static_cast<sorrelcut_filter *>(obs_obj_get_data(filter));
      std::lock_guard<std::mutex> lock(tf->outputLock);
      return tf->maskVersion;
    }
    auto *tf = static_cast<enhance_filter *>(obs_obj_get_data(filter));
    std::lock_guard<std::mutex> lock(tf->outputLock);
    return tf->outputVersion;
  }

  std::unique_ptr<Host> host;
  obs_source_t *source = nullptr;
  obs_source_t *clock = nullptr;
  obs_source_t *filter = nullptr;
};

} // namespace

TEST_P(RenderResources, NoTextureOrStageSurfaceIsMadePerFrame) {
  for (int i = 0; i < 300 && !hasResult(); ++i)
    run(1);
  ASSERT_TRUE(hasResult()) << "the filter drew with no result in 300 frames";
  // Every size seen and every target made: the counts hold still while five new results reach
  // the renders. Counted in results, not frames, since how many frames a result takes depends
  // on the machine's load (a second texture may first be needed with a later result).
  Counts before = counts();
  for (int round = 0; round < 10; ++round) {
    const uint64_t target = results() + 5;
    for (int i = 0; i < 3000 && results() < target; ++i)
      run(1);
    ASSERT_GE(results(), target) << "no new result in 3000 frames";
    const Counts now = counts();
    const bool still =
        now.texturesMade == before.texturesMade && now.texturesLive == before.texturesLive &&
        now.surfacesMade == before.surfacesMade && now.surfacesLive == before.surfacesLive;
    before = now;
    if (still)
      break;
  }
  const uint64_t resultsBefore = results();
  run(300);
  const Counts after = counts();
  // New results reached the renders all along (each one rewrites the texture on the card).
  EXPECT_GE(results() - resultsBefore, 30u);
  EXPECT_EQ(after.texturesMade, before.texturesMade) << "textures made during 300 frames";
  EXPECT_EQ(after.texturesLive, before.texturesLive);
  EXPECT_EQ(after.surfacesMade, before.surfacesMade) << "stage surfaces made during 300 frames";
  EXPECT_EQ(after.surfacesLive, before.surfacesLive);
  // The counting sees the host's calls at all: the host and the filter made some at the start.
  EXPECT_GT(before.texturesMade, 0);
  EXPECT_GT(before.surfacesMade, 0);
}

// Create loads every effect the filter draws with and takes its handles; from then on 50 updates
// (settings that change what is drawn, not the network) with frames among them, and 30 new
// results reaching the renders after them, load nothing and look nothing up.
TEST_P(RenderResources, EffectsAreLoadedOnceInCreateAndNoParameterIsLookedUpAfter) {
  const ResourceCase &c = GetParam();
  const long loadsAtCreate = pluginEffectLoads.load();
  const long lookupsAtCreate = pluginParameterLookups.load();
  // The counting sees the plug-in's calls at all: its create made them.
  EXPECT_GT(loadsAtCreate, 0) << "no effect loaded in create";
  EXPECT_GT(lookupsAtCreate, 0) << "no parameter handle taken in create";

  for (int i = 0; i < 300 && !hasResult(); ++i)
    run(1);
  ASSERT_TRUE(hasResult()) << "the filter drew with no result in 300 frames";
  obs_data_t *settings = obs_data_create();
  for (int i = 0; i < 50; ++i) {
    const bool odd = i % 2 == 1;
    if (c.filterId == std::string(SEGMENTATION)) {
      obs_data_set_double(settings, "threshold", odd ? 0.6 : 0.5);
      obs_data_set_double(settings, "feather", odd ? 0.3 : 0.0);
      obs_data_set_bool(settings, "enable_focal_blur", odd && c.blur > 0);
    } else {
      obs_data_set_double(settings, "blend", odd ? 0.6 : 1.0);
    }
    // On the graphics thread, where the host runs the update in its next tick: the host hands
    // settings over from other threads through atomics that ThreadSanitizer cannot see.
    host->onGraphicsThread([&] { obs_source_update(filter, settings); });
    run(3);
  }
  obs_data_release(settings);
  // Counted in results, not frames: how many frames a result takes depends on the load.
  const uint64_t target = results() + 30;
  for (int i = 0; i < 3000 && results() < target; ++i)
    run(1);
  EXPECT_GE(results(), target) << "the renders stopped getting new results";
  EXPECT_EQ(pluginEffectLoads.load(), loadsAtCreate) << "effects loaded after create";
  EXPECT_EQ(pluginParameterLookups.load(), lookupsAtCreate)
      << "parameters looked up by name after create";
}

INSTANTIATE_TEST_SUITE_P(
    BothFilters, RenderResources,
    testing::Values(ResourceCase{"SegmentationInTheTick", SEGMENTATION, "models/mediapipe.onnx",
                                 false, 0, true, false, true},
                    ResourceCase{"SegmentationBesideTheVideo", SEGMENTATION,
                                 "models/mediapipe.onnx", true, 0, true, false, true},
                    ResourceCase{"SegmentationBlur20", SEGMENTATION, "models/mediapipe.onnx", true,
                                 20, false, false, true},
                    ResourceCase{"SegmentationSoftMask", SEGMENTATION, "models/mediapipe.onnx",
                                 true, 3, false, false, false},
                    ResourceCase{"EnhancementDetail", ENHANCEMENT, "models/zero_dce_180x320.onnx",
                                 true, 0, false, true, false},
                    ResourceCase{"EnhancementStretched", ENHANCEMENT,
                                 "models/zero_dce_180x320.onnx", false, 0, false, false, false}),
    [](const testing::TestParamInfo<ResourceCase> &info) { return std::string(info.param.name); });
