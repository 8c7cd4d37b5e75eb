// The low-light enhancement filter's job in the host's lifecycle (filter-lifecycle.h) and its
// blend. The render reads the filtered source back into memory, draws it through the blend
// effect with the last enhanced picture and hands the frame read back to the worker (or the tick
// does, and waits), which runs the network over it and stores the result for the renders that
// follow.

#include "enhancement/enhance-filter.h"

#include <obs-module.h>

#include <opencv2/imgproc.hpp>

#include "base/consts.h"
#include "enhancement/enhance-gain.h"
#include "enhancement/enhance-input.h"
#include "filter/filter-lifecycle.h"
#include "inference/models/ModelTBEFN.h"
#include "inference/models/ModelURetinex.h"
#include "inference/models/ModelZeroDCE.h"
#include "host/color-space.h"
#include "filter/obs-utils.h"
#include "inference/ort-session-utils.h"
#include "base/plugin-support.h"

namespace {

// The blend effect's techniques (its parameters: effects.h)
constexpr const char *BLEND_TECHNIQUE = "Draw";
constexpr const char *DETAIL_TECHNIQUE = "DrawDetail";

// Drops the last enhanced picture: the render then draws the source as it is.
void dropEnhancedPicture(enhance_filter *tf) {
  std::lock_guard<std::mutex> lock(tf->outputLock);
  tf->outputBGRA.release();
  tf->outputGain.release();
  tf->outputVisibility.release();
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

namespace {

// The job of the newest frame read back (an empty frame when there is none to take, see
// newestReadBack), with the setting the step reads.
EnhanceJob newestJob(enhance_filter *tf) {
  EnhanceJob job;
  filter_data::ReadBackFrameInfo info;
  if (!newestReadBack(tf, job.frame, info))
    return job;
  job.restarts = tf->restarts;
  job.fullResolutionDetail = tf->settings.fullResolutionDetail;
  return job;
}

// The blend of one render, after the read-back: the source through the blend effect with the
// stored result, or, without one, the source as it is.
void blend(enhance_filter *tf, const TargetFrame &) {
  gs_texture_t *outputTexture = nullptr;
  gs_texture_t *visibility = nullptr;
  bool detail = false;
  {
    std::lock_guard<std::mutex> lock(tf->outputLock);
    // The gain when there is one for the current setting, else the enhanced picture (also for
    // the first result after the setting was turned on).
    detail = tf->settings.fullResolutionDetail && !tf->outputGain.empty();
    const cv::Mat &picture = detail ? tf->outputGain : tf->outputBGRA;
    if (!picture.empty()) {
      // Rewritten only when a new result was stored since the last render.
      outputTexture =
          tf->outputTexture.update(picture, detail ? GS_RGBA16F : GS_BGRA, tf->outputVersion);
      // The gain's visibility beside it: where the network saw its view's fill, the source.
      if (outputTexture && detail) {
        visibility = tf->visibilityTexture.update(tf->outputVisibility, GS_R8, tf->outputVersion);
        if (!visibility)
          outputTexture = nullptr;
      }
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

  const BlendEffect &effect = tf->blend;
  gs_effect_set_texture(effect.enhanced, outputTexture);
  gs_effect_set_float(effect.blendFactor, tf->settings.blendFactor);
  if (detail) {
    if (effect.gainOffset)
      gs_effect_set_float(effect.gainOffset, DETAIL_GAIN_OFFSET);
    if (effect.visibility)
      gs_effect_set_texture(effect.visibility, visibility);
  }

  gs_blend_state_push();
  gs_reset_blend_state();
  obs_source_process_filter_tech_end(tf->source, effect.effect, 0, 0,
                                     detail ? DETAIL_TECHNIQUE : BLEND_TECHNIQUE);
  gs_blend_state_pop();
}

// The step, on the worker: from a frame to the stored picture.
void enhanceFrame(enhance_filter *tf, const EnhanceJob &job) {
  const cv::Mat &imageBGRA = job.frame;

  // Stays empty when no network works: without a session, or when its run fails.
  cv::Mat enhancedBGRA;
  cv::Mat gain;       // of enhancedBGRA, with full-resolution detail on
  cv::Mat visibility; // with the gain, the alpha of the frame the network saw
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
        // The picture carries the alpha of the frame the network saw: where that frame was
        // transparent (a filter below drew nothing there), the network saw the view's fill.
        cv::Mat seen;
        cv::extractChannel(imageBGRA, seen, 3);
        if (seen.size() != enhancedBGRA.size())
          cv::resize(seen, seen, enhancedBGRA.size(), 0, 0, cv::INTER_AREA);
        cv::insertChannel(seen, enhancedBGRA, 3);
        if (job.fullResolutionDetail)
          visibility = seen;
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
    tf->outputVisibility = visibility;
    ++tf->outputVersion;
  }
}

// The enhancement filter's part of the host's lifecycle (filter-lifecycle.h).
struct EnhancementJob {
  using Record = enhance_filter;
  using Work = EnhanceJob;
  static constexpr const char *ID = "sorrelcut_enhance_filter";
  static constexpr const char *TITLE = "EnhancePortrait";
  static void defaults(obs_data_t *settings) { enhance_settings_defaults(settings); }
  static constexpr const char *NAME = "Enhancement filter";
  static constexpr const char *ENV_FAILURE = "Exception caught: %s";
  // A picture of a high dynamic range is passed through unchanged.
  static constexpr const char *HIGH_RANGE = "passed through unchanged";

  using Settings = EnhanceSettings;

  // Its default network has never changed: a filter saved without one runs the default.
  static void prepare(enhance_filter *, obs_data_t *) {}
  static void load(enhance_filter *, obs_data_t *) {}

  static EnhanceSettings read(obs_data_t *settings) { return enhance_settings_read(settings); }
  static std::vector<SettingText> texts(const EnhanceSettings &settings) {
    return enhance_settings_texts(settings);
  }

  static bool update(enhance_filter *tf, const EnhanceSettings &settings) {
    const bool replace = !tf->network.asked() || settings.network != tf->settings.network;
    tf->settings = settings;
    if (!replace)
      return false;
    // From a new request on no picture of the network in use is stored.
    tf->network.renew();
    const uint64_t generation = tf->network.requested();
    auto rebuild = [tf, request = settings.network, generation] {
      // A failed session leaves the record without adapter, so no tick runs it; the rebuild
      // logs why.
      rebuildNetwork(tf, request, generation, createEnhanceModel);
      std::lock_guard<std::mutex> lock(tf->network.mutex);
      tf->tickFailureLogged = false;
    };
    // The host calls a video filter's update on its graphics thread, which must not wait for a
    // session creation, nor for a run: with the network beside the video, or while the worker
    // is still busy (a run begun beside the video), the worker builds the session.
    if (settings.asyncInference || !tf->worker->idle())
      tf->worker->queueTask(rebuild);
    else
      rebuild();
    return true;
  }

  static void loadEffects(enhance_filter *tf) { loadEffect(tf->blend); }
  static void step(enhance_filter *tf, const EnhanceJob &job) { enhanceFrame(tf, job); }
  static EnhanceJob newestWork(enhance_filter *tf) { return newestJob(tf); }
  static bool readyToRun(enhance_filter *) { return true; }
  static bool takesFrames(enhance_filter *) { return true; }
  // The blend draws from the host's filter texture: no copy of the whole frame is made.
  static bool drawsFiltered(enhance_filter *tf) { return tf->blend.effect != nullptr; }
  static void leaveHighRange(enhance_filter *tf) { passThrough(tf); }
  static bool fullCopy(enhance_filter *) { return false; }
  static void draw(enhance_filter *tf, const TargetFrame &frame) { blend(tf, frame); }
  static void dropPicture(enhance_filter *tf) { dropEnhancedPicture(tf); }
  static void releaseGraphics(enhance_filter *tf) {
    tf->outputTexture.release();
    tf->visibilityTexture.release();
    releaseEffect(tf->blend);
  }
  static obs_properties_t *properties(obs_source_t *filter) {
    return enhance_settings_properties(filter);
  }
};

using Lifecycle = FilterLifecycle<EnhancementJob>;

} // namespace

extern "C" {

// Filled in at library load; the host copies it at registration.
struct obs_source_info enhance_filter_info = Lifecycle::sourceInfo();

} // extern "C"
