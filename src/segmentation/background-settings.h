#pragma once

// The segmentation filter's settings as a plain value: the keys they are stored under, their
// defaults and ranges, reading them from the host's settings object, and the property page that
// edits them. The filter keeps one value (owned by the graphics thread, where libobs runs its
// update, tick and render), tells what an update changed by comparing the old value with the
// new, and hands its worker a copy of what the mask's computation reads with each frame.

#include <cstdint>
#include <string>
#include <vector>

#include <obs-module.h>

#include "base/consts.h"
#include "segmentation/mask-pipeline.h"
#include "filter/network-list.h"
#include "inference/network-slot.h"

// The defaults of every setting: a new value of the settings starts with them, and they are the
// defaults registered with the host, which the page shows and which every stored filter reads
// for a key it lacks (the host leaves a value equal to its default out of the saved settings,
// so changing one here changes every stored filter that kept it).
namespace background_defaults {
inline constexpr bool ENABLE_THRESHOLD = true;
inline constexpr double THRESHOLD = 0.5;
inline constexpr double CONTOUR_FILTER = 0.05;
inline constexpr double SMOOTH_CONTOUR = 0.5;
inline constexpr double FEATHER = 0.0;
inline constexpr bool REFINE_EDGES = true;
inline constexpr double TEMPORAL_SMOOTH_FACTOR = 0.85;
inline constexpr bool ENABLE_IMAGE_SIMILARITY = true;
inline constexpr double IMAGE_SIMILARITY_THRESHOLD = 35.0; // PSNR in dB
inline constexpr long long MASK_EVERY_X_FRAMES = 1;
inline constexpr long long BLUR_BACKGROUND = 0;
inline constexpr bool ENABLE_FOCAL_BLUR = false;
inline constexpr double BLUR_FOCUS_POINT = 0.1;
inline constexpr double BLUR_FOCUS_DEPTH = 0.0;
// The network of a new filter: the best of keepUpLadder() whose runs, measured where the
// filter runs, keep up with the frame rate (segmentation/keep-up.h). Its best rung is Robust
// Video Matting, with the person-centred zoom (person-zoom.h): the best masks in `make quality`,
// and the only network that keeps rooms without people background (docs/mask_quality.md).
inline constexpr const char *MODEL = MODEL_KEEPS_UP;
// The network of a filter stored without one: the releases that stored no network left it out
// of the saved settings because it was their default, MediaPipe.
inline constexpr const char *UNSTORED_MODEL = MODEL_MEDIAPIPE;

// The clean-up with the defaults above.
constexpr MaskSettings cleanUp() {
  MaskSettings settings;
  settings.enableThreshold = ENABLE_THRESHOLD;
  settings.threshold = static_cast<float>(THRESHOLD);
  settings.temporalSmoothFactor = static_cast<float>(TEMPORAL_SMOOTH_FACTOR);
  settings.contourFilter = static_cast<float>(CONTOUR_FILTER);
  settings.smoothContour = static_cast<float>(SMOOTH_CONTOUR);
  settings.feather = static_cast<float>(FEATHER);
  settings.refineEdges = REFINE_EDGES;
  return settings;
}
} // namespace background_defaults

// What the computation of one mask reads: the clean-up and the two ways of computing fewer
// masks. A copy travels with every frame handed to the worker.
struct MaskStepSettings {
  MaskSettings cleanUp = background_defaults::cleanUp();
  bool enableImageSimilarity = background_defaults::ENABLE_IMAGE_SIMILARITY;
  // PSNR in dB above which a frame is skipped
  float imageSimilarityThreshold =
      static_cast<float>(background_defaults::IMAGE_SIMILARITY_THRESHOLD);
  int32_t maskEveryXFrames = static_cast<int32_t>(background_defaults::MASK_EVERY_X_FRAMES);
};

struct BackgroundSettings {
  MaskStepSettings mask;
  // The compositing's
  int64_t blurBackground = background_defaults::BLUR_BACKGROUND; // Kawase passes; 0 = no blur
  bool enableFocalBlur = background_defaults::ENABLE_FOCAL_BLUR;
  float blurFocusPoint = static_cast<float>(background_defaults::BLUR_FOCUS_POINT); // 0..1
  // 0..0.3 on the property page
  float blurFocusDepth = static_cast<float>(background_defaults::BLUR_FOCUS_DEPTH);
  // The network, and whether it runs beside the video (true) or inside the tick. The request
  // lives here only: the update compares it with the last one, and a rebuild gets a copy.
  NetworkSlot::Request network{background_defaults::MODEL};
  bool asyncInference = DEFAULT_ASYNC_INFERENCE;
};

// The settings stored in `settings`, every number within the range its page offers.
BackgroundSettings background_settings_read(obs_data_t *settings);

// Registers the defaults of every key (background_defaults).
void background_settings_defaults(obs_data_t *settings);

// Each setting as the log names it, with its value as the log writes it, in the order of the
// option table; `inTable` for the rows of that table (the others appear only in the line of an
// update that changed them).
std::vector<SettingText> background_settings_texts(const BackgroundSettings &settings);

// Whether the settings of a new filter name its network. A filter made without one (with the
// "+" button, or by a tool with other settings or none) is given the default network: create
// stores it with the filter's settings (background_settings_store_network), so that the saved
// filter keeps it whatever the default becomes.
bool background_settings_name_network(obs_data_t *settings);
void background_settings_store_network(obs_data_t *settings);

// The network of a filter loaded from a saved scene collection whose saved settings named no
// network (see background_defaults::UNSTORED_MODEL), as settings to apply to it.
obs_data_t *background_settings_unstored_network();

// The property page; `filter` is the filter's own source (null for the type's defaults), and
// `keepUpChoice` what the network that keeps up chose and why (keepUpText), shown under the
// network list while that is the choice.
obs_properties_t *background_settings_properties(obs_source_t *filter,
                                                 const std::string &keepUpChoice);
