// The segmentation filter. The render reads the filtered source back into memory and draws it
// through the compositing effect with the current background mask; the next tick runs the
// network over the frame read back, cleans its output (mask-pipeline) and publishes the new
// mask for the renders that follow.

#include "background-filter.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include <obs-module.h>

#include "consts.h"
#include "mask-pipeline.h"
#include "models/ModelMediapipe.h"
#include "models/ModelPPHumanSeg.h"
#include "models/ModelRMBG.h"
#include "models/ModelRVM.h"
#include "models/ModelSINET.h"
#include "models/ModelSelfie.h"
#include "models/ModelTCMonoDepth.h"
#include "network-download/network-download.h"
#include "obs-utils/obs-utils.h"
#include "obs-utils/property-utils.h"
#include "obs-utils/settings-utils.h"
#include "ort-utils/ort-session-utils.h"
#include "plugin-support.h"
#include "update-checker/update-checker.h"

namespace {

// Settings keys (the property names of the page are the same)
constexpr const char *SETTING_ADVANCED = "advanced";
constexpr const char *SETTING_ENABLE_THRESHOLD = "enable_threshold";
constexpr const char *SETTING_THRESHOLD = "threshold";
constexpr const char *SETTING_CONTOUR_FILTER = "contour_filter";
constexpr const char *SETTING_SMOOTH_CONTOUR = "smooth_contour";
constexpr const char *SETTING_FEATHER = "feather";
constexpr const char *SETTING_REFINE_EDGES = "refine_edges";
constexpr const char *SETTING_DEVICE = "useGPU";
// The network of new filters: the one with the best masks in `make quality` whose bare run fits
// the real-time budget (README, "Networks"). Earlier releases' was MediaPipe.
constexpr const char *DEFAULT_MODEL = MODEL_SELFIE;
constexpr const char *EARLIER_DEFAULT_MODEL = MODEL_MEDIAPIPE;
constexpr const char *SETTING_MASK_EVERY_X_FRAMES = "mask_every_x_frames";
constexpr const char *SETTING_BLUR_BACKGROUND = "blur_background";
constexpr const char *SETTING_NUM_THREADS = "numThreads";
constexpr const char *SETTING_ENABLE_FOCAL_BLUR = "enable_focal_blur";
constexpr const char *SETTING_TEMPORAL_SMOOTH_FACTOR = "temporal_smooth_factor";
constexpr const char *SETTING_IMAGE_SIMILARITY_THRESHOLD = "image_similarity_threshold";
constexpr const char *SETTING_ENABLE_IMAGE_SIMILARITY = "enable_image_similarity";
constexpr const char *SETTING_BLUR_FOCUS_POINT = "blur_focus_point";
constexpr const char *SETTING_BLUR_FOCUS_DEPTH = "blur_focus_depth";
constexpr const char *SETTING_ASYNC_INFERENCE = "async_inference";

// Ranges of the numbers, as the property page offers them and as stored values are read
constexpr FloatRange UNIT_RANGE{0.0, 1.0}; // threshold, clean-up, temporal smoothing, focus point
constexpr IntRange MASK_EVERY_X_FRAMES_RANGE{1, 300};
constexpr IntRange NUM_THREADS_RANGE{0, 8};
constexpr FloatRange IMAGE_SIMILARITY_RANGE{0.0, 100.0};
constexpr IntRange BLUR_BACKGROUND_RANGE{0, 20};
constexpr FloatRange BLUR_FOCUS_DEPTH_RANGE{0.0, 0.3};

// Property-only rows
constexpr const char *PROP_THRESHOLD_GROUP = "threshold_group";
constexpr const char *PROP_FOCAL_BLUR_GROUP = "focal_blur_group";

// Compositing effect: parameters and techniques
constexpr const char *PARAM_ALPHA_MASK = "alphamask";
constexpr const char *PARAM_BLURRED_BACKGROUND = "blurredBackground";
constexpr const char *TECH_WITHOUT_BLUR = "DrawWithoutBlur";
constexpr const char *TECH_WITH_BLUR = "DrawWithBlur";
constexpr const char *TECH_WITH_FOCAL_BLUR = "DrawWithFocalBlur";
constexpr const char *PARAM_BLUR_TOTAL = "blurTotal";
constexpr const char *PARAM_BLUR_FOCUS_POINT = "blurFocusPoint";
constexpr const char *PARAM_BLUR_FOCUS_DEPTH = "blurFocusDepth";

// The networks offered, in list order (the installed ones first): locale key of the label and
// the model file.
constexpr NetworkChoice SEGMENTATION_NETWORKS[] = {
    {"SINet", MODEL_SINET},
    {"MediaPipe", MODEL_MEDIAPIPE},
    {"Selfie Segmentation", MODEL_SELFIE},
    {"PPHumanSeg", MODEL_PPHUMANSEG},
    {"Robust Video Matting", MODEL_RVM},
    {"TCMonoDepth", MODEL_DEPTH_TCMONODEPTH},
    {"RMBG", MODEL_RMBG},
};

const char *trueFalse(bool value) {
  return value ? "true" : "false";
}

float floatSetting(obs_data_t *settings, const char *key, FloatRange range) {
  return static_cast<float>(get_double_in_range(settings, key, range));
}

// --- Update helpers -------------------------------------------------------------------------

// Replaces the record's network by `request`, built for the update's request `generation`.
// False, with a log line and no adapter, when the file is not one of the list or its session
// fails.
bool replaceNetwork(sorrelcut_filter *tf, const NetworkSlot::Request &request,
                    uint64_t generation) {
  const int result = rebuildNetwork(tf, request, generation, createSegmentationModel);
  // Set only now: while a network is being built the render draws the picture as background.
  tf->noNetwork = result != OBS_SORRELCUT_SESSION_SUCCESS;
  if (tf->noNetwork && result != OBS_SORRELCUT_NETWORK_NOT_OFFERED)
    obs_log(LOG_ERROR, "Failed to create ONNXRuntime session. Error code: %d", result);
  return !tf->noNetwork;
}

// Whether two snapshots of the clean-up settings make the same mask of the same network output.
bool sameMaskSettings(const MaskSettings &a, const MaskSettings &b) {
  return a.enableThreshold == b.enableThreshold && a.threshold == b.threshold &&
         a.temporalSmoothFactor == b.temporalSmoothFactor && a.contourFilter == b.contourFilter &&
         a.smoothContour == b.smoothContour && a.feather == b.feather &&
         a.refineEdges == b.refineEdges;
}

void logOptions(sorrelcut_filter *tf) {
  obs_log(LOG_INFO, "Sorrelcut Filter Options:");
  obs_log(LOG_INFO, "  Source: %s", obs_source_get_name(tf->source));
  obs_log(LOG_INFO, "  Model: %s", tf->modelSelection.c_str());
  obs_log(LOG_INFO, "  Inference Device: %s", tf->useGPU.c_str());
  obs_log(LOG_INFO, "  Num Threads: %d", static_cast<int>(tf->numThreads));
  obs_log(LOG_INFO, "  Enable Threshold: %s", trueFalse(tf->enableThreshold));
  obs_log(LOG_INFO, "  Threshold: %f", static_cast<double>(tf->threshold));
  obs_log(LOG_INFO, "  Contour Filter: %f", static_cast<double>(tf->contourFilter));
  obs_log(LOG_INFO, "  Smooth Contour: %f", static_cast<double>(tf->smoothContour));
  obs_log(LOG_INFO, "  Feather: %f", static_cast<double>(tf->feather));
  obs_log(LOG_INFO, "  Mask Every X Frames: %d", static_cast<int>(tf->maskEveryXFrames));
  obs_log(LOG_INFO, "  Enable Image Similarity: %s", trueFalse(tf->enableImageSimilarity));
  obs_log(LOG_INFO, "  Image Similarity Threshold: %f",
          static_cast<double>(tf->imageSimilarityThreshold));
  obs_log(LOG_INFO, "  Blur Background: %d", static_cast<int>(tf->blurBackground));
  obs_log(LOG_INFO, "  Enable Focal Blur: %s", trueFalse(tf->enableFocalBlur));
  obs_log(LOG_INFO, "  Blur Focus Point: %f", static_cast<double>(tf->blurFocusPoint));
  obs_log(LOG_INFO, "  Blur Focus Depth: %f", static_cast<double>(tf->blurFocusDepth));
  // The update's own line: "true", as the filter's log has always said of an update in
  // progress; the run switches themselves are inactive and noNetwork.
  obs_log(LOG_INFO, "  Disabled: %s", trueFalse(true));
  obs_log(LOG_INFO, "  Model file path: %s", tf->modelFilepath.c_str());
}

// --- Property page helpers ------------------------------------------------------------------

// The rows that "advanced" shows, and the switches (shown with "advanced") with the rows that
// also need their switch on.
constexpr const char *ADVANCED_ROWS[] = {SETTING_MODEL,
                                         SETTING_DEVICE,
                                         SETTING_MASK_EVERY_X_FRAMES,
                                         SETTING_NUM_THREADS,
                                         SETTING_TEMPORAL_SMOOTH_FACTOR,
                                         SETTING_ASYNC_INFERENCE};
struct SwitchedRow {
  const char *switchName;
  const char *row;
  bool onlyWhenBlurred; // the switch, too, shows only while the background is blurred
};
constexpr SwitchedRow SWITCHED_ROWS[] = {
    {SETTING_ENABLE_THRESHOLD, PROP_THRESHOLD_GROUP, false},
    {SETTING_ENABLE_FOCAL_BLUR, PROP_FOCAL_BLUR_GROUP, true},
    {SETTING_ENABLE_IMAGE_SIMILARITY, SETTING_IMAGE_SIMILARITY_THRESHOLD, false},
};

// Sets the visibility of every row that the four switches and the blur strength decide, from
// all of them at once: the host runs every property's modified callback when it builds the page
// (obs_properties_apply_settings), in the page's order, so a callback that decided only its own
// rows would undo what "advanced" decided before it. The focal blur reshapes the blurred
// background, so its switch and rows show only while the background is blurred. Tells whether
// any row changed.
bool apply_page_visibility(obs_properties_t *props, obs_data_t *settings) {
  bool changed = false;
  auto show = [&](const char *name, bool visible) {
    obs_property_t *row = obs_properties_get(props, name);
    changed |= obs_property_visible(row) != visible;
    obs_property_set_visible(row, visible);
  };
  const bool advanced = obs_data_get_bool(settings, SETTING_ADVANCED);
  const bool blurred = obs_data_get_int(settings, SETTING_BLUR_BACKGROUND) > 0;
  show(SETTING_BLUR_BACKGROUND, true);
  for (const char *name : ADVANCED_ROWS)
    show(name, advanced);
  show_network_download_rows(props, settings, advanced);
  for (const SwitchedRow &switched : SWITCHED_ROWS) {
    const bool shown = advanced && (blurred || !switched.onlyWhenBlurred);
    show(switched.switchName, shown);
    show(switched.row, shown && obs_data_get_bool(settings, switched.switchName));
  }
  return changed;
}

// The modified callback of the four switches: the page is refreshed.
bool page_switch_modified(obs_properties_t *props, obs_property_t *, obs_data_t *settings) {
  apply_page_visibility(props, settings);
  return true;
}

// The blur strength's: the page is refreshed only when the blur is switched on or off (the
// focal rows come or go), not on every step of a drag of the slider.
bool blur_strength_modified(obs_properties_t *props, obs_property_t *, obs_data_t *settings) {
  return apply_page_visibility(props, settings);
}

// --- Tick helpers ---------------------------------------------------------------------------

// Advances the every-n-th-frame counter and tells whether this tick computes a new mask. A
// compare-and-swap, so that a reset by an update on another thread is never overwritten.
bool advanceMaskFrameCounter(sorrelcut_filter *tf) {
  const int everyX = tf->maskEveryXFrames;
  int count = tf->maskEveryXFramesCount.load();
  int next = nextMaskFrameCount(count, everyX);
  while (!tf->maskEveryXFramesCount.compare_exchange_weak(count, next))
    next = nextMaskFrameCount(count, everyX);
  return next == 0;
}

// Whether the record has a network; says once per update that left the filter without one
// (the update logged why), not per frame.
bool haveNetwork(sorrelcut_filter *tf) {
  if (!tf->noNetwork)
    return true;
  if (!tf->missingModelReported.exchange(true))
    obs_log(LOG_ERROR, "Model is not initialized");
  return false;
}

// The newest frame read back, as a reference (empty when there is none or the read-back holds
// the lock: the graphics thread never waits for it). The read-back never writes into a frame
// someone else holds, so the reference keeps this frame's pixels as they are, without a copy.
cv::Mat newestFrame(filter_data *tf) {
  std::unique_lock<std::mutex> lock(tf->inputBGRALock, std::try_to_lock);
  if (!lock.owns_lock())
    return cv::Mat();
  return tf->inputBGRA;
}

// Forgets the published mask and the computation's state: the filter starts again, drawing
// the picture as all background until the mask of a frame from now on is published. A step
// handed over before publishes nothing. On the graphics thread.
void restartMask(sorrelcut_filter *tf) {
  ++tf->maskEpoch;
  tf->maskOutdated = true;
  std::lock_guard<std::mutex> lock(tf->outputLock);
  tf->backgroundMask.release();
  ++tf->maskVersion;
}

// The step, on the worker (whichever mode asked for it): from a frame to the published mask.
// The worker is the only thread to touch the computation's state (lastBackgroundMask,
// lastImageBGRA, maskBuffers, the every-n-th count) and to write backgroundMask, so both modes
// compute the same frames of the same sequence. `epoch`: the restarts of the mask counted when
// the frame was handed over; a restart since (a newer epoch) keeps the step's mask from being
// published.
void computeMaskOfFrame(sorrelcut_filter *tf, const cv::Mat &imageBGRA, uint64_t epoch) {
  const filter_data::ReadBackFrameInfo frameInfo = readBackFrameInfo(tf, imageBGRA);
  // What the graphics thread has outdated. It raises the flags once its settings and network are
  // in place, so the computation that follows a flag taken here uses all of them.
  if (tf->maskOutdated.exchange(false)) {
    tf->lastBackgroundMask.release();
    tf->lastImageBGRA.release();
  }
  if (tf->similarityReferenceOutdated.exchange(false))
    tf->lastImageBGRA.release();

  // The reference of the similarity test is the frame of the published mask, and only once
  // that mask has settled: a frame passed over by the every-n-th count, lost to a failed
  // inference, or whose mask still carries earlier pictures in its temporal blend is not taken
  // as done.
  const bool similarity = tf->enableImageSimilarity;
  if (similarity && isSimilarFrame(tf->lastImageBGRA, imageBGRA, tf->imageSimilarityThreshold))
    return;

  // Until the first mask is computed the render sees everything as background. The computation
  // is the mask's only writer, so reading it here needs no lock; writing does.
  if (tf->backgroundMask.empty()) {
    std::lock_guard<std::mutex> lock(tf->outputLock);
    if (epoch == tf->maskEpoch) {
      tf->backgroundMask = cv::Mat(frameInfo.frameSize, CV_8UC1, cv::Scalar(255));
      tf->maskFrameIndex = frameInfo.frameIndex;
      ++tf->maskVersion;
    }
  }

  if (!advanceMaskFrameCounter(tf))
    return;

  const MaskSettings settings = maskSettings(tf);
  cv::Mat mask;
  uint64_t network = 0;
  {
    std::lock_guard<std::mutex> lock(tf->network.mutex);
    // Without a network (its rebuild failed just now) the tick says so.
    if (!tf->model)
      return;
    network = tf->network.built;
    cv::Mat outputImage;
    if (runFilterModelInference(tf, imageBGRA, outputImage))
      mask = settings.enableThreshold ? thresholdMask(outputImage, settings.threshold)
                                      : softMask(outputImage);
  }
  if (mask.empty()) {
    obs_log(LOG_WARNING, "Background mask is empty. This shouldn't happen. Using previous mask.");
    return;
  }

  cv::Mat &cleaned = cleanMask(mask, tf->lastBackgroundMask, settings, imageBGRA, tf->maskBuffers);

  {
    std::lock_guard<std::mutex> lock(tf->outputLock);
    // A mask of a network that an update has replaced since (or is replacing), or of a frame
    // from before a restart, is not shown.
    if (!tf->network.isCurrent(network) || epoch != tf->maskEpoch)
      return;
    // Swapped rather than copied: the render only reads the mask under this lock (it uploads
    // a copy), and the previous mask's storage becomes the buffer of the next computation.
    std::swap(tf->backgroundMask, cleaned);
    tf->maskFrameIndex = frameInfo.frameIndex;
    ++tf->maskVersion;
    ++tf->masksPublished;
  }
  if (!similarity)
    return;
  // A copy into the computation's own reused buffer: a reference would keep a frame of the
  // read-back's pool from being reused.
  if (tf->maskBuffers.settled)
    copyIntoOwnBuffer(imageBGRA, tf->lastImageBGRA);
  else
    tf->lastImageBGRA.release();
}

// The worker's step. Failures are logged; the next frame tries again.
void maskStep(sorrelcut_filter *tf, const cv::Mat &imageBGRA, uint64_t epoch) {
  try {
    computeMaskOfFrame(tf, imageBGRA, epoch);
  } catch (const Ort::Exception &e) {
    obs_log(LOG_ERROR, "ONNXRuntime Exception: %s", e.what());
  } catch (const std::exception &e) {
    obs_log(LOG_ERROR, "%s", e.what());
  } catch (...) {
    obs_log(LOG_ERROR, "Unknown exception while computing the background mask");
  }
}

// --- Render helpers -------------------------------------------------------------------------

// With the network beside the video: the frame the read-back has just stored goes to the
// worker, which runs the step (the similarity test, the every-n-th count, the network) and
// publishes the mask. Takes no lock a run holds.
void handOverNewFrame(sorrelcut_filter *tf) {
  const cv::Mat imageBGRA = newestFrame(tf);
  if (!imageBGRA.empty())
    tf->worker->handOver(imageBGRA, tf->maskEpoch);
}

// A mask of one pixel, all background: sampled in texture coordinates, it covers any frame.
const cv::Mat &allBackground() {
  static const cv::Mat mask(1, 1, CV_8UC1, cv::Scalar(255));
  return mask;
}

// The source picture (in texrender since the read-back) with its background blurred by
// blurBackground Kawase passes, even or focal (src/background-blur.h). The texture belongs to
// the filter's blur; null without blur effect or when a render target fails.
gs_texture_t *blur_background(sorrelcut_filter *tf, uint32_t width, uint32_t height,
                              gs_texture_t *alphaTexture) {
  BackgroundBlurParams params;
  params.passes = static_cast<int>(tf->blurBackground);
  params.focal = tf->enableFocalBlur;
  params.focusPoint = tf->blurFocusPoint;
  params.focusDepth = tf->blurFocusDepth;
  return tf->backgroundBlur.blur(tf->kawaseBlurEffect, gs_texrender_get_texture(tf->texrender),
                                 alphaTexture, width, height, params);
}

// The compositing of one render, after the read-back: the picture through the compositing
// effect with the current mask, or, without effect or mask, the picture as it is.
void composite(sorrelcut_filter *tf, const TargetFrame &frame) {
  if (!frame.copied || !tf->effect) {
    drawTargetUnfiltered(tf);
    return;
  }
  gs_texture_t *alphaTexture = nullptr;
  {
    std::lock_guard<std::mutex> lock(tf->outputLock);
    // Until a mask of the current picture is published the whole picture is background: a
    // streamer who hides the room never shows it while the network chooses its first mask.
    const bool published = !tf->backgroundMask.empty();
    // Rewritten only when a new mask was published (or the mask dropped) since the last render.
    alphaTexture = tf->maskTexture.update(published ? tf->backgroundMask : allBackground(), GS_R8,
                                          tf->maskVersion);
    if (published)
      tf->lastMaskAge = static_cast<int64_t>(frame.frameIndex - tf->maskFrameIndex);
  }
  if (!alphaTexture) {
    obs_log(LOG_ERROR, "Failed to create alpha texture");
    drawTargetUnfiltered(tf);
    return;
  }

  const uint32_t width = frame.width;
  const uint32_t height = frame.height;
  const bool blur = tf->blurBackground > 0;
  const bool focal = tf->enableFocalBlur;
  gs_texture_t *blurredTexture = blur ? blur_background(tf, width, height, alphaTexture) : nullptr;

  gs_effect_t *effect = tf->effect;
  gs_effect_set_texture(gs_effect_get_param_by_name(effect, PARAM_ALPHA_MASK), alphaTexture);
  if (blur) {
    // Without a blurred copy (no blur effect, a render target failed) the background stays as
    // it is rather than turning black.
    gs_texture_t *background =
        blurredTexture ? blurredTexture : gs_texrender_get_texture(tf->texrender);
    gs_effect_set_texture(gs_effect_get_param_by_name(effect, PARAM_BLURRED_BACKGROUND),
                          background);
    if (focal) {
      // The compositing takes the focal blur by each pixel's share of it.
      gs_effect_set_int(gs_effect_get_param_by_name(effect, PARAM_BLUR_TOTAL),
                        static_cast<int>(tf->blurBackground));
      gs_effect_set_float(gs_effect_get_param_by_name(effect, PARAM_BLUR_FOCUS_POINT),
                          tf->blurFocusPoint);
      gs_effect_set_float(gs_effect_get_param_by_name(effect, PARAM_BLUR_FOCUS_DEPTH),
                          tf->blurFocusDepth);
    }
  }

  gs_blend_state_push();
  gs_reset_blend_state();
  const char *technique = !blur ? TECH_WITHOUT_BLUR : focal ? TECH_WITH_FOCAL_BLUR : TECH_WITH_BLUR;
  obs_source_process_filter_tech_end(tf->source, effect, 0, 0, technique);
  gs_blend_state_pop();
}

} // namespace

std::unique_ptr<Model> createSegmentationModel(const std::string &modelSelection) {
  if (modelSelection == MODEL_SINET)
    return std::make_unique<ModelSINET>();
  if (modelSelection == MODEL_SELFIE)
    return std::make_unique<ModelSelfie>();
  if (modelSelection == MODEL_MEDIAPIPE)
    return std::make_unique<ModelMediaPipe>();
  if (modelSelection == MODEL_RVM)
    return std::make_unique<ModelRVM>();
  if (modelSelection == MODEL_PPHUMANSEG)
    return std::make_unique<ModelPPHumanSeg>();
  if (modelSelection == MODEL_DEPTH_TCMONODEPTH)
    return std::make_unique<ModelTCMonoDepth>();
  if (modelSelection == MODEL_RMBG)
    return std::make_unique<ModelRMBG>();
  return nullptr;
}

MaskSettings maskSettings(const sorrelcut_filter *tf) {
  MaskSettings settings;
  settings.enableThreshold = tf->enableThreshold;
  settings.threshold = tf->threshold;
  settings.temporalSmoothFactor = tf->temporalSmoothFactor;
  settings.contourFilter = tf->contourFilter;
  settings.smoothContour = tf->smoothContour;
  settings.feather = tf->feather;
  settings.refineEdges = tf->refineEdges;
  return settings;
}

extern "C" {

const char *background_filter_getname(void *) {
  return obs_module_text("Sorrelcut");
}

void background_filter_defaults(obs_data_t *settings) {
  obs_data_set_default_bool(settings, SETTING_ADVANCED, false);
  obs_data_set_default_bool(settings, SETTING_ENABLE_THRESHOLD, true);
  obs_data_set_default_double(settings, SETTING_THRESHOLD, 0.5);
  obs_data_set_default_double(settings, SETTING_CONTOUR_FILTER, 0.05);
  obs_data_set_default_double(settings, SETTING_SMOOTH_CONTOUR, 0.5);
  obs_data_set_default_double(settings, SETTING_FEATHER, 0.0);
  obs_data_set_default_bool(settings, SETTING_REFINE_EDGES, true);
  obs_data_set_default_string(settings, SETTING_DEVICE, USEGPU_CPU);
  obs_data_set_default_string(settings, SETTING_MODEL, DEFAULT_MODEL);
  obs_data_set_default_int(settings, SETTING_MASK_EVERY_X_FRAMES, 1);
  obs_data_set_default_int(settings, SETTING_BLUR_BACKGROUND, 0);
  obs_data_set_default_int(settings, SETTING_NUM_THREADS, 1);
  obs_data_set_default_bool(settings, SETTING_ENABLE_FOCAL_BLUR, false);
  obs_data_set_default_double(settings, SETTING_TEMPORAL_SMOOTH_FACTOR, 0.85);
  obs_data_set_default_double(settings, SETTING_IMAGE_SIMILARITY_THRESHOLD, 35.0);
  obs_data_set_default_bool(settings, SETTING_ENABLE_IMAGE_SIMILARITY, true);
  obs_data_set_default_double(settings, SETTING_BLUR_FOCUS_POINT, 0.1);
  obs_data_set_default_double(settings, SETTING_BLUR_FOCUS_DEPTH, 0.0);
  obs_data_set_default_bool(settings, SETTING_ASYNC_INFERENCE, true);
}

obs_properties_t *background_filter_properties(void *data) {
  obs_properties_t *props = obs_properties_create();

  obs_property_t *advanced =
      obs_properties_add_bool(props, SETTING_ADVANCED, obs_module_text("Advanced"));
  obs_property_set_modified_callback(advanced, page_switch_modified);

  obs_property_t *enableThreshold =
      obs_properties_add_bool(props, SETTING_ENABLE_THRESHOLD, obs_module_text("EnableThreshold"));
  obs_property_set_modified_callback(enableThreshold, page_switch_modified);

  obs_properties_t *thresholdProps = obs_properties_create();
  obs_properties_add_float_slider(thresholdProps, SETTING_THRESHOLD, obs_module_text("Threshold"),
                                  UNIT_RANGE.min, UNIT_RANGE.max, 0.025);
  // The stored value is a share of the picture (0.05 is 5 %); the label and its tooltip say so.
  obs_property_t *contour = obs_properties_add_float_slider(
      thresholdProps, SETTING_CONTOUR_FILTER, obs_module_text("ContourFilterPercentOfImage"),
      UNIT_RANGE.min, UNIT_RANGE.max, 0.025);
  obs_property_set_long_description(contour, obs_module_text("ContourFilterDescription"));
  obs_properties_add_float_slider(thresholdProps, SETTING_SMOOTH_CONTOUR,
                                  obs_module_text("SmoothSilhouette"), UNIT_RANGE.min,
                                  UNIT_RANGE.max, 0.05);
  // A step of the clean-up of binary masks, so among the threshold group's rows.
  obs_properties_add_bool(thresholdProps, SETTING_REFINE_EDGES, obs_module_text("RefineEdges"));
  obs_properties_add_float_slider(thresholdProps, SETTING_FEATHER,
                                  obs_module_text("FeatherBlendSilhouette"), UNIT_RANGE.min,
                                  UNIT_RANGE.max, 0.05);
  obs_properties_add_group(props, PROP_THRESHOLD_GROUP, obs_module_text("ThresholdGroup"),
                           OBS_GROUP_NORMAL, thresholdProps);

  obs_property_t *devices =
      obs_properties_add_list(props, SETTING_DEVICE, obs_module_text("InferenceDevice"),
                              OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
  obs_property_list_add_string(devices, obs_module_text("CPU"), USEGPU_CPU);
  obs_property_list_add_string(devices, obs_module_text("GPUTensorRT"), USEGPU_TENSORRT);

  obs_properties_add_int(props, SETTING_MASK_EVERY_X_FRAMES,
                         obs_module_text("CalculateMaskEveryXFrame"),
                         static_cast<int>(MASK_EVERY_X_FRAMES_RANGE.min),
                         static_cast<int>(MASK_EVERY_X_FRAMES_RANGE.max), 1);
  obs_properties_add_int_slider(props, SETTING_NUM_THREADS, obs_module_text("NumThreads"),
                                static_cast<int>(NUM_THREADS_RANGE.min),
                                static_cast<int>(NUM_THREADS_RANGE.max), 1);
  obs_properties_add_bool(props, SETTING_ASYNC_INFERENCE, obs_module_text("AsyncInference"));

  obs_property_t *models =
      obs_properties_add_list(props, SETTING_MODEL, obs_module_text("SegmentationModel"),
                              OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
  add_network_items(models, SEGMENTATION_NETWORKS);
  add_model_missing_row(props, models, data ? asRecord<sorrelcut_filter>(data)->source : nullptr);
  add_network_download_rows(props, data ? asRecord<sorrelcut_filter>(data)->source : nullptr);

  obs_properties_add_float_slider(props, SETTING_TEMPORAL_SMOOTH_FACTOR,
                                  obs_module_text("TemporalSmoothFactor"), UNIT_RANGE.min,
                                  UNIT_RANGE.max, 0.01);

  obs_property_t *similarity = obs_properties_add_bool(props, SETTING_ENABLE_IMAGE_SIMILARITY,
                                                       obs_module_text("EnableImageSimilarity"));
  obs_property_set_modified_callback(similarity, page_switch_modified);
  obs_properties_add_float_slider(props, SETTING_IMAGE_SIMILARITY_THRESHOLD,
                                  obs_module_text("ImageSimilarityThreshold"),
                                  IMAGE_SIMILARITY_RANGE.min, IMAGE_SIMILARITY_RANGE.max, 1.0);

  obs_property_t *blur = obs_properties_add_int_slider(
      props, SETTING_BLUR_BACKGROUND, obs_module_text("BlurBackgroundFactor0NoBlurUseColor"),
      static_cast<int>(BLUR_BACKGROUND_RANGE.min), static_cast<int>(BLUR_BACKGROUND_RANGE.max), 1);
  obs_property_set_modified_callback(blur, blur_strength_modified);

  obs_property_t *focalBlur =
      obs_properties_add_bool(props, SETTING_ENABLE_FOCAL_BLUR, obs_module_text("EnableFocalBlur"));
  obs_property_set_modified_callback(focalBlur, page_switch_modified);

  obs_properties_t *focalProps = obs_properties_create();
  obs_properties_add_float_slider(focalProps, SETTING_BLUR_FOCUS_POINT,
                                  obs_module_text("BlurFocusPoint"), UNIT_RANGE.min, UNIT_RANGE.max,
                                  0.05);
  obs_properties_add_float_slider(focalProps, SETTING_BLUR_FOCUS_DEPTH,
                                  obs_module_text("BlurFocusDepth"), BLUR_FOCUS_DEPTH_RANGE.min,
                                  BLUR_FOCUS_DEPTH_RANGE.max, 0.02);
  obs_properties_add_group(props, PROP_FOCAL_BLUR_GROUP, obs_module_text("FocalBlurGroup"),
                           OBS_GROUP_NORMAL, focalProps);

  add_plugin_info_banner(props);
  return props;
}

namespace {

bool hasUserValues(obs_data_t *settings) {
  for (obs_data_item_t *item = obs_data_first(settings); item; obs_data_item_next(&item)) {
    if (obs_data_item_has_user_value(item)) {
      obs_data_item_release(&item);
      return true;
    }
  }
  return false;
}

// The host stores only the settings that differ from their defaults, so a filter whose network
// was the default would follow a change of the default. The network is stored with the filter
// instead: the default for a new filter (nothing stored yet), the earlier releases' default for
// settings they stored without one.
void storeNetwork(obs_data_t *settings) {
  if (!settings || obs_data_has_user_value(settings, SETTING_MODEL))
    return;
  obs_data_set_string(settings, SETTING_MODEL,
                      hasUserValues(settings) ? EARLIER_DEFAULT_MODEL : DEFAULT_MODEL);
}

} // namespace

void *background_filter_create(obs_data_t *settings, obs_source_t *source) {
  obs_log(LOG_INFO, "Background filter created");
  storeNetwork(settings);
  void *memory = bzalloc(sizeof(sorrelcut_filter));
  auto *tf = new (memory) sorrelcut_filter();
  tf->source = source;

  obs_enter_graphics();
  tf->texrender = gs_texrender_create(GS_BGRA, GS_ZS_NONE);
  obs_leave_graphics();

  // Without a runtime environment the update's session creation fails, and the filter stays
  // disabled, passing the picture through.
  if (ortApiAvailable()) {
    try {
      tf->env = sharedOrtEnv();
    } catch (const std::exception &e) {
      obs_log(LOG_ERROR, "Failed to create the ONNXRuntime environment: %s", e.what());
    }
  }

  tf->worker = std::make_unique<InferenceWorker>(
      [tf](const cv::Mat &imageBGRA, uint64_t epoch) { maskStep(tf, imageBGRA, epoch); },
      &tf->inputBGRALock);

  tf->modelSelection = MODEL_MEDIAPIPE;
  background_filter_update(tf, settings);
  return tf;
}

void background_filter_update(void *data, obs_data_t *settings) {
  obs_log(LOG_INFO, "Background filter updated");
  sorrelcut_filter *tf = asRecord<sorrelcut_filter>(data);
  const bool async = obs_data_get_bool(settings, SETTING_ASYNC_INFERENCE);
  tf->asyncInference = async;
  tf->missingModelReported = false;
  const MaskSettings maskBefore = maskSettings(tf);
  const bool similarityBefore = tf->enableImageSimilarity;

  tf->enableThreshold = obs_data_get_bool(settings, SETTING_ENABLE_THRESHOLD);
  // Every number within its page range: see settings-utils.h.
  tf->threshold = floatSetting(settings, SETTING_THRESHOLD, UNIT_RANGE);
  tf->contourFilter = floatSetting(settings, SETTING_CONTOUR_FILTER, UNIT_RANGE);
  tf->smoothContour = floatSetting(settings, SETTING_SMOOTH_CONTOUR, UNIT_RANGE);
  tf->feather = floatSetting(settings, SETTING_FEATHER, UNIT_RANGE);
  tf->refineEdges = obs_data_get_bool(settings, SETTING_REFINE_EDGES);
  tf->maskEveryXFrames = static_cast<int32_t>(
      get_int_in_range(settings, SETTING_MASK_EVERY_X_FRAMES, MASK_EVERY_X_FRAMES_RANGE));
  tf->maskEveryXFramesCount = 0;
  tf->blurBackground = get_int_in_range(settings, SETTING_BLUR_BACKGROUND, BLUR_BACKGROUND_RANGE);
  tf->enableFocalBlur = obs_data_get_bool(settings, SETTING_ENABLE_FOCAL_BLUR);
  tf->blurFocusPoint = floatSetting(settings, SETTING_BLUR_FOCUS_POINT, UNIT_RANGE);
  tf->blurFocusDepth = floatSetting(settings, SETTING_BLUR_FOCUS_DEPTH, BLUR_FOCUS_DEPTH_RANGE);
  tf->temporalSmoothFactor = floatSetting(settings, SETTING_TEMPORAL_SMOOTH_FACTOR, UNIT_RANGE);
  tf->imageSimilarityThreshold =
      floatSetting(settings, SETTING_IMAGE_SIMILARITY_THRESHOLD, IMAGE_SIMILARITY_RANGE);
  tf->enableImageSimilarity = obs_data_get_bool(settings, SETTING_ENABLE_IMAGE_SIMILARITY);
  const bool maskChanged = !sameMaskSettings(maskBefore, maskSettings(tf));
  const bool similarityOnAgain = !similarityBefore && tf->enableImageSimilarity;

  const std::string newDevice = obs_data_get_string(settings, SETTING_DEVICE);
  const std::string newModel = obs_data_get_string(settings, SETTING_MODEL);
  const auto newThreads =
      static_cast<uint32_t>(get_int_in_range(settings, SETTING_NUM_THREADS, NUM_THREADS_RANGE));

  // A network fetched from the model hub since the last update is opened, also when its choice
  // is unchanged (the choice was made before its file arrived).
  const uint64_t fetchedFiles = network_files_generation();
  const bool fetched =
      fetchedFiles != tf->requestedFilesGeneration && find_hub_source(newModel) != nullptr;
  tf->requestedFilesGeneration = fetchedFiles;
  // From a new request on no mask of the network in use is published.
  const NetworkSlot::Request request{newModel, newDevice, newThreads};
  const bool replace = tf->network.request(request, fetched);
  const uint64_t generation = tf->network.requested();

  // The network part of the update, and what follows it: on the worker with the network beside
  // the video, and also with it in the tick while the worker is still busy (a run begun beside
  // the video, an earlier rebuild): the host calls a video filter's update on its graphics
  // thread, which must not wait for a run. With the worker idle and the network in the tick,
  // here. Only once the new settings and network are in place are the flags raised: a
  // computation that ran before leaves them to the next one. A failed session needs none: no
  // mask is computed until a network is replaced again.
  auto finish = [tf, replace, generation, request, maskChanged, similarityOnAgain] {
    if (replace && !replaceNetwork(tf, request, generation))
      return false;
    if (maskChanged || replace)
      tf->maskOutdated = true;
    if (similarityOnAgain)
      tf->similarityReferenceOutdated = true;
    return true;
  };
  const bool onWorker = async || !tf->worker->idle();
  if (onWorker) {
    tf->worker->queueTask([tf, finish] {
      if (finish()) {
        logOptions(tf);
        return;
      }
      // Without a network the source is shown as it is.
      std::lock_guard<std::mutex> lock(tf->outputLock);
      tf->backgroundMask.release();
      ++tf->maskVersion;
    });
  } else if (!finish()) {
    return;
  }

  loadModuleEffect(tf->effect, EFFECT_PATH);
  loadModuleEffect(tf->kawaseBlurEffect, KAWASE_BLUR_EFFECT_PATH);

  if (!onWorker)
    logOptions(tf);
}

void background_filter_activate(void *data) {
  obs_log(LOG_INFO, "Background filter activated");
  sorrelcut_filter *tf = asRecord<sorrelcut_filter>(data);
  tf->inactive = false;
  tf->worker->resume();
}

void background_filter_deactivate(void *data) {
  obs_log(LOG_INFO, "Background filter deactivated");
  sorrelcut_filter *tf = asRecord<sorrelcut_filter>(data);
  tf->inactive = true;
  tf->worker->pause();
  // The picture moves on meanwhile: the mask starts afresh once the filter is active again.
  restartMask(tf);
}

void background_filter_video_tick(void *data, float) {
  sorrelcut_filter *tf = asRecord<sorrelcut_filter>(data);
  ++tf->frameCount;
  if (tf->inactive)
    return;
  if (!obs_source_enabled(tf->source)) {
    // Switched off by the user: its mask would be stale once it is switched on again.
    if (!tf->switchedOff)
      restartMask(tf);
    tf->switchedOff = true;
    return;
  }
  tf->switchedOff = false;
  if (!haveNetwork(tf))
    return;
  // One step for both modes: beside the video the render hands each frame to the worker as it
  // arrives (handOverNewFrame); in the tick the worker runs the step on the newest frame now and
  // the tick waits for it, unless the worker is still busy (a run begun beside the video, a
  // session rebuild), when the last mask stays.
  if (tf->asyncInference)
    return;
  const cv::Mat imageBGRA = newestFrame(tf);
  if (!imageBGRA.empty())
    tf->worker->runStep(imageBGRA, tf->maskEpoch);
}

void background_filter_video_render(void *data, gs_effect_t *) {
  sorrelcut_filter *tf = asRecord<sorrelcut_filter>(data);
  if (tf->inactive || tf->noNetwork) {
    passThrough(tf);
    return;
  }
  // The whole frame is copied on the card: the blur starts from it, and it is the copy the
  // read-back stages (the mask's clean-up at the frame's size and the edge refinement read
  // the frame's own pixels).
  const TargetFrame frame = drawFilterTarget(tf, true);
  if (!frame.drawn) {
    passThrough(tf);
    return;
  }
  // From here on the target's frame is drawn from the host's filter texture, also when the
  // filter cannot composite: the target is rendered once per frame. The frame read back is the
  // one staged by the render before; it goes to the computation after this render has taken
  // its mask, so that no render composites with a mask of a picture less than two frames old
  // (and every render of a network that keeps up composites with one exactly two frames old).
  const bool newFrame = readBackFilterTarget(tf, frame, frame.width, frame.height);
  composite(tf, frame);
  if (newFrame && tf->asyncInference)
    handOverNewFrame(tf);
}

void background_filter_destroy(void *data) {
  obs_log(LOG_INFO, "Background filter destroyed");
  sorrelcut_filter *tf = asRecord<sorrelcut_filter>(data);
  if (!tf)
    return;
  tf->inactive = true;
  // libobs destroys a removed filter on a thread of its own, while its graphics thread may still
  // be in the filter's last render, which hands frames to the worker: entering the graphics
  // context waits for that render to end. The worker's steps and tasks use none of the graphics
  // objects released here.
  obs_enter_graphics();
  gs_texrender_destroy(tf->texrender);
  tf->readback.release();
  tf->maskTexture.release();
  if (tf->effect)
    gs_effect_destroy(tf->effect);
  if (tf->kawaseBlurEffect)
    gs_effect_destroy(tf->kawaseBlurEffect);
  tf->backgroundBlur.release();
  obs_leave_graphics();

  // Joined before anything its step or tasks use goes; a run in flight finishes first.
  tf->worker.reset();

  tf->~sorrelcut_filter();
  bfree(tf);
}

// Filled in at library load; the host copies it at registration. The output keeps the alpha
// channel the compositing makes (transparent background).
struct obs_source_info sorrelcut_filter_info = [] {
  obs_source_info info = {};
  info.id = "sorrelcut_segmentation_filter";
  info.type = OBS_SOURCE_TYPE_FILTER;
  info.output_flags = OBS_SOURCE_VIDEO;
  info.get_name = background_filter_getname;
  info.create = background_filter_create;
  info.destroy = background_filter_destroy;
  info.get_defaults = background_filter_defaults;
  info.get_properties = background_filter_properties;
  info.update = background_filter_update;
  info.activate = background_filter_activate;
  info.deactivate = background_filter_deactivate;
  info.video_tick = background_filter_video_tick;
  info.video_render = background_filter_video_render;
  return info;
}();

} // extern "C"
