// The low-light enhancement filter. The render reads the filtered source back into memory,
// draws it through the blend effect with the last enhanced picture and hands the frame read back
// to the worker (or the tick does, and waits), which runs the network over it and stores the
// result for the renders that follow.

#include "enhance-filter.h"

#include <obs-module.h>

#include <opencv2/imgproc.hpp>

#include "consts.h"
#include "enhance-gain.h"
#include "enhance-input.h"
#include "models/ModelTBEFN.h"
#include "models/ModelURetinex.h"
#include "models/ModelZeroDCE.h"
#include "network-list.h"
#include "obs-utils/color-space.h"
#include "obs-utils/obs-utils.h"
#include "ort-utils/ort-session-utils.h"
#include "plugin-support.h"
#include "settings-utils.h"
#include "update-checker/update-checker.h"

namespace {

// Settings keys
constexpr const char *SETTING_BLEND = "blend";
constexpr const char *SETTING_NUM_THREADS = "numThreads";
constexpr const char *SETTING_DEVICE = "useGPU";
constexpr const char *SETTING_ASYNC_INFERENCE = "async_inference";
constexpr const char *SETTING_DETAIL = "full_resolution_detail";

// Ranges of the numbers, as the property page offers them and as stored values are read
constexpr FloatRange BLEND_RANGE{0.0, 1.0};
constexpr IntRange NUM_THREADS_RANGE{0, 8};

// Blend effect parameters and technique
constexpr const char *PARAM_ENHANCED = "blendimage";
constexpr const char *PARAM_BLEND_FACTOR = "blendFactor";
constexpr const char *PARAM_GAIN_OFFSET = "gainOffset";
constexpr const char *BLEND_TECHNIQUE = "Draw";
constexpr const char *DETAIL_TECHNIQUE = "DrawDetail";

// The networks offered, in list order: locale key of the label and the model file.
constexpr NetworkChoice ENHANCE_NETWORKS[] = {
    {"TBEFN", MODEL_ENHANCE_TBEFN},
    {"URETINEX", MODEL_ENHANCE_URETINEX},
    {"SGLLIE", MODEL_ENHANCE_SGLLIE},
    {"ZERODCE", MODEL_ENHANCE_ZERODCE},
};

// Drops the last enhanced picture: the render then draws the source as it is.
void dropEnhancedPicture(enhance_filter *tf) {
  std::lock_guard<std::mutex> lock(tf->outputLock);
  tf->outputBGRA.release();
  tf->outputGain.release();
}

} // namespace

std::unique_ptr<Model> createEnhanceModel(const std::string &modelSelection) {
  if (modelSelection == MODEL_ENHANCE_TBEFN)
    return std::make_unique<ModelTBEFN>();
  if (modelSelection == MODEL_ENHANCE_ZERODCE)
    return std::make_unique<ModelZeroDCE>();
  if (modelSelection == MODEL_ENHANCE_URETINEX)
    return std::make_unique<ModelURetinex>();
  // SGLLIE: channel-first in and out.
  if (modelSelection == MODEL_ENHANCE_SGLLIE)
    return std::make_unique<ModelBCHW>();
  return nullptr;
}

extern "C" {

const char *enhance_filter_getname(void *) {
  return obs_module_text("EnhancePortrait");
}

void enhance_filter_defaults(obs_data_t *settings) {
  obs_data_set_default_double(settings, SETTING_BLEND, 1.0);
  obs_data_set_default_int(settings, SETTING_NUM_THREADS, 1);
  obs_data_set_default_string(settings, SETTING_MODEL, MODEL_ENHANCE_TBEFN);
  obs_data_set_default_string(settings, SETTING_DEVICE, USEGPU_CPU);
  obs_data_set_default_bool(settings, SETTING_ASYNC_INFERENCE, true);
  obs_data_set_default_bool(settings, SETTING_DETAIL, true);
}

obs_properties_t *enhance_filter_properties(void *data) {
  obs_properties_t *props = obs_properties_create();

  obs_properties_add_float_slider(props, SETTING_BLEND, obs_module_text("EffectStrengh"),
                                  BLEND_RANGE.min, BLEND_RANGE.max, 0.05);
  obs_properties_add_bool(props, SETTING_DETAIL, obs_module_text("FullResolutionDetail"));
  obs_properties_add_int_slider(props, SETTING_NUM_THREADS, obs_module_text("NumThreads"),
                                static_cast<int>(NUM_THREADS_RANGE.min),
                                static_cast<int>(NUM_THREADS_RANGE.max), 1);

  obs_property_t *models =
      obs_properties_add_list(props, SETTING_MODEL, obs_module_text("EnhancementModel"),
                              OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
  add_network_items(models, ENHANCE_NETWORKS);
  // Which networks keep a well-lit frame, and which lift every frame.
  obs_property_set_long_description(models, obs_module_text("EnhancementModelHelp"));
  add_model_missing_row(props, models, data ? asRecord<enhance_filter>(data)->source : nullptr);

  add_device_list(props);
  obs_properties_add_bool(props, SETTING_ASYNC_INFERENCE, obs_module_text("AsyncInference"));

  add_plugin_info_banner(props);
  return props;
}

static void enhanceFrame(enhance_filter *tf, const EnhanceJob &job);

// The job of the newest frame read back (an empty frame when there is none to take, see
// newestReadBack), with the setting the step reads.
static EnhanceJob newestJob(enhance_filter *tf) {
  EnhanceJob job;
  filter_data::ReadBackFrameInfo info;
  if (!newestReadBack(tf, job.frame, info))
    return job;
  job.frameIndex = info.frameIndex;
  job.restarts = tf->restarts;
  job.fullResolutionDetail = tf->fullResolutionDetail;
  return job;
}

void *enhance_filter_create(obs_data_t *settings, obs_source_t *source) {
  auto *tf = create_filter_record<enhance_filter>();
  startFilterRecord(tf, source, "Exception caught: %s");

  tf->worker = std::make_unique<InferenceWorker<EnhanceJob>>(
      [tf](const EnhanceJob &job) { enhanceFrame(tf, job); });

  enhance_filter_update(tf, settings);
  return tf;
}

void enhance_filter_update(void *data, obs_data_t *settings) {
  enhance_filter *tf = asRecord<enhance_filter>(data);
  const bool async = obs_data_get_bool(settings, SETTING_ASYNC_INFERENCE);
  tf->asyncInference = async;
  // Numbers within their page range: see settings-utils.h.
  tf->blendFactor = static_cast<float>(get_double_in_range(settings, SETTING_BLEND, BLEND_RANGE));
  tf->fullResolutionDetail = obs_data_get_bool(settings, SETTING_DETAIL);

  const auto numThreads =
      static_cast<uint32_t>(get_int_in_range(settings, SETTING_NUM_THREADS, NUM_THREADS_RANGE));
  const std::string model = obs_data_get_string(settings, SETTING_MODEL);
  const std::string device = obs_data_get_string(settings, SETTING_DEVICE);
  // From a new request on no picture of the network in use is stored.
  const NetworkSlot::Request request{model, device, numThreads};
  if (tf->network.request(request)) {
    const uint64_t generation = tf->network.requested();
    auto rebuild = [tf, request, generation] {
      // A failed session leaves the record without adapter, so no tick runs it; the rebuild
      // logs why.
      rebuildNetwork(tf, request, generation, createEnhanceModel);
      std::lock_guard<std::mutex> lock(tf->network.mutex);
      tf->tickFailureLogged = false;
    };
    // The host calls a video filter's update on its graphics thread, which must not wait for
    // a session creation, nor for a run: with the network beside the video, or while the worker
    // is still busy (a run begun beside the video), the worker builds the session.
    if (async || !tf->worker->idle())
      tf->worker->queueTask(rebuild);
    else
      rebuild();
    // The last picture is the old network's, and the new one may not run at all.
    dropEnhancedPicture(tf);
  }

  loadModuleEffect(tf->blendEffect, BLEND_EFFECT_PATH);
}

void enhance_filter_activate(void *data) {
  enhance_filter *tf = asRecord<enhance_filter>(data);
  tf->inactive = false;
  tf->worker->resume();
}

void enhance_filter_deactivate(void *data) {
  enhance_filter *tf = asRecord<enhance_filter>(data);
  tf->inactive = true;
  tf->worker->pause();
  // No tick runs until activate: the picture would stay while the source moves on.
  restartReadBack(tf);
  dropEnhancedPicture(tf);
}

void enhance_filter_video_tick(void *data, float) {
  enhance_filter *tf = asRecord<enhance_filter>(data);
  ++tf->frameCount;
  // One step for both modes: with the network beside the video the render hands each frame to
  // the worker as it arrives; in the tick the worker runs the step on the newest frame now and
  // the tick waits for it, unless the worker is still busy (a run begun beside the video, a
  // session rebuild), when the last picture stays.
  if (tf->inactive)
    return;
  if (!obs_source_enabled(tf->source)) {
    // Switched off by the user: its picture would be of a frame long gone once it is switched on
    // again, blended over the new one.
    if (!tf->switchedOff) {
      restartReadBack(tf);
      dropEnhancedPicture(tf);
    }
    tf->switchedOff = true;
    return;
  }
  tf->switchedOff = false;
  if (tf->asyncInference)
    return;

  EnhanceJob job = newestJob(tf);
  if (!job.frame.empty())
    tf->worker->runStep(std::move(job));
}

// The blend of one render, after the read-back: the source through the blend effect with the
// stored result, or, without one, the source as it is.
static void blend(enhance_filter *tf, const TargetFrame &frame) {
  gs_texture_t *outputTexture = nullptr;
  bool detail = false;
  {
    std::lock_guard<std::mutex> lock(tf->outputLock);
    // The gain when there is one for the current setting, else the enhanced picture (also for
    // the first result after the setting was turned on).
    detail = tf->fullResolutionDetail && !tf->outputGain.empty();
    const cv::Mat &picture = detail ? tf->outputGain : tf->outputBGRA;
    if (!picture.empty()) {
      // Rewritten only when a new result was stored since the last render.
      outputTexture =
          tf->outputTexture.update(picture, detail ? GS_RGBA16F : GS_BGRA, tf->outputVersion);
      tf->lastOutputAge = static_cast<int64_t>(frame.frameIndex - tf->outputFrameIndex);
      if (!outputTexture && !tf->textureFailureLogged)
        obs_log(LOG_ERROR, "Failed to create output texture");
      tf->textureFailureLogged = !outputTexture;
    }
  }
  // No enhanced picture yet (or no texture of it): the source as it is.
  if (!outputTexture) {
    drawTargetUnfiltered(tf);
    return;
  }

  gs_effect_t *effect = tf->blendEffect;
  gs_effect_set_texture(gs_effect_get_param_by_name(effect, PARAM_ENHANCED), outputTexture);
  gs_effect_set_float(gs_effect_get_param_by_name(effect, PARAM_BLEND_FACTOR), tf->blendFactor);
  if (detail)
    gs_effect_set_float(gs_effect_get_param_by_name(effect, PARAM_GAIN_OFFSET), DETAIL_GAIN_OFFSET);

  gs_blend_state_push();
  gs_reset_blend_state();
  obs_source_process_filter_tech_end(tf->source, effect, 0, 0,
                                     detail ? DETAIL_TECHNIQUE : BLEND_TECHNIQUE);
  gs_blend_state_pop();
}

// The step, on the worker: from a frame to the stored picture.
static void enhanceFrame(enhance_filter *tf, const EnhanceJob &job) {
  const cv::Mat &imageBGRA = job.frame;

  // Stays empty when no network works: without a session, or when its run fails.
  cv::Mat enhancedBGRA;
  cv::Mat gain; // of enhancedBGRA, with full-resolution detail on
  uint64_t network = 0;
  {
    std::lock_guard<std::mutex> lock(tf->network.mutex);
    network = tf->network.built;
    try {
      // The network judges and treats only what is visible (enhance-input.h).
      cv::Size inputSize;
      cv::Mat view;
      if (tf->session && tf->model) {
        uint32_t inputWidth = 0;
        uint32_t inputHeight = 0;
        tf->model->getNetworkInputSize(tf->inputDims, inputWidth, inputHeight);
        inputSize = cv::Size(static_cast<int>(inputWidth), static_cast<int>(inputHeight));
        view = enhanceNetworkView(imageBGRA, inputSize);
      }
      cv::Mat outputImage;
      if (!view.empty() && runFilterModelInference(tf, view, outputImage)) {
        // The colour conversion would take a one- or four-channel result for a picture too.
        CV_CheckEQ(outputImage.channels(), 3, "the enhancement network must give an RGB picture");
        cv::cvtColor(outputImage, enhancedBGRA, cv::COLOR_RGB2BGRA);
        // The frame read back is the copy at the network's input size (the render asks for no
        // other), so the view is that copy over its own mean where it is transparent: the luma
        // of the detail is taken from the frame as the network saw it, and the blend effect
        // scales the picture by the source's own full-size pixels against it.
        if (job.fullResolutionDetail)
          gain = frameDetailGain(view, inputSize, enhancedBGRA);
        tf->tickFailureLogged = false;
      }
    } catch (const std::exception &e) {
      if (!tf->tickFailureLogged)
        obs_log(LOG_ERROR, "Exception caught: %s", e.what());
      tf->tickFailureLogged = true;
    } catch (...) {
      if (!tf->tickFailureLogged)
        obs_log(LOG_ERROR, "Exception caught: %s", "unknown exception");
      tf->tickFailureLogged = true;
    }
  }

  // An empty result drops the last picture. A network replaced (or asked for), a deactivation or
  // a switch-off since the frame was read back has dropped it already, and this result must not
  // bring it back.
  std::lock_guard<std::mutex> lock(tf->outputLock);
  if (tf->network.isCurrent(network) && !tf->inactive && job.restarts == tf->restarts) {
    tf->outputBGRA = enhancedBGRA;
    tf->outputGain = gain;
    tf->outputFrameIndex = job.frameIndex;
    ++tf->outputVersion;
  }
}

void enhance_filter_video_render(void *data, gs_effect_t *) {
  enhance_filter *tf = asRecord<enhance_filter>(data);
  // A picture of a high dynamic range is passed through unchanged: the networks brighten 8-bit
  // sRGB pictures only (obs-utils/color-space.h). No picture of a frame before it is blended over
  // the picture after it.
  const DynamicRange range = targetDynamicRange(tf, "passed through unchanged");
  if (range.high) {
    if (range.changed) {
      restartReadBack(tf);
      dropEnhancedPicture(tf);
    }
    passThrough(tf);
    return;
  }
  if (!tf->blendEffect) {
    passThrough(tf);
    return;
  }
  // The blend draws from the host's filter texture: no copy of the whole frame is made.
  const TargetFrame frame = drawFilterTarget(tf, false);
  if (!frame.drawn) {
    passThrough(tf);
    return;
  }
  // From here on the target's frame is drawn from the host's filter texture, also without an
  // enhanced picture: the target is rendered once per frame. The network needs only a copy at
  // its input size (none without a session); the frame read back is the one staged by the
  // render before, handed to the worker after this render has taken its result.
  uint32_t copyWidth = 0;
  uint32_t copyHeight = 0;
  networkCopySize(tf, copyWidth, copyHeight);
  const bool newFrame = readBackFilterTarget(tf, frame, copyWidth, copyHeight);
  blend(tf, frame);
  if (newFrame && tf->asyncInference && !tf->inactive) {
    EnhanceJob job = newestJob(tf);
    if (!job.frame.empty())
      tf->worker->handOver(std::move(job));
  }
}

enum gs_color_space enhance_filter_color_space(void *data, size_t, const enum gs_color_space *) {
  return filterColorSpace(asRecord<enhance_filter>(data)->source);
}

void enhance_filter_destroy(void *data) {
  enhance_filter *tf = asRecord<enhance_filter>(data);
  if (!tf)
    return;
  // libobs destroys a removed filter on a thread of its own, while its graphics thread may still
  // be in the filter's last render, which hands frames to the worker: entering the graphics
  // context waits for that render to end. The worker's steps and tasks use none of the graphics
  // objects released here.
  obs_enter_graphics();
  releaseFilterGraphics(tf);
  tf->outputTexture.release();
  if (tf->blendEffect)
    gs_effect_destroy(tf->blendEffect);
  obs_leave_graphics();

  // Joined before anything its step or tasks use goes; a run in flight finishes first.
  tf->worker.reset();

  destroy_filter_record(tf);
}

// Filled in at library load; the host copies it at registration. The host draws it in linear
// light and asks it for its colour space (obs-utils/color-space.h).
struct obs_source_info enhance_filter_info = [] {
  obs_source_info info = {};
  info.id = "sorrelcut_enhance_filter";
  info.type = OBS_SOURCE_TYPE_FILTER;
  info.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_SRGB;
  info.get_name = enhance_filter_getname;
  info.create = enhance_filter_create;
  info.destroy = enhance_filter_destroy;
  info.get_defaults = enhance_filter_defaults;
  info.get_properties = enhance_filter_properties;
  info.update = enhance_filter_update;
  info.activate = enhance_filter_activate;
  info.deactivate = enhance_filter_deactivate;
  info.video_tick = enhance_filter_video_tick;
  info.video_render = enhance_filter_video_render;
  info.video_get_color_space = enhance_filter_color_space;
  return info;
}();

} // extern "C"
