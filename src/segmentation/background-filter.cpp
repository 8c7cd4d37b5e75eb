// The segmentation filter's job in the host's lifecycle (filter-lifecycle.h) and its
// compositing. The render reads the filtered source back into memory, draws it through the
// compositing effect with the current background mask and hands the frame read back to the
// worker (or the tick does, and waits), which runs the network over it, cleans its output
// (mask-computation, mask-pipeline) and publishes the new mask for the renders that follow.

#include "segmentation/background-filter.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <obs-module.h>

#include "base/consts.h"
#include "filter/filter-lifecycle.h"
#include "segmentation/mask-pipeline.h"
#include "inference/models/ModelMediapipe.h"
#include "inference/models/ModelPPHumanSeg.h"
#include "inference/models/ModelRMBG.h"
#include "inference/models/ModelRVM.h"
#include "inference/models/ModelSINET.h"
#include "inference/models/ModelSelfie.h"
#include "inference/models/ModelTCMonoDepth.h"
#include "net/network-download.h"
#include "host/color-space.h"
#include "host/profiled-scope.h"
#include "filter/obs-utils.h"
#include "inference/ort-session-utils.h"
#include "base/plugin-support.h"
#include "filter/network-list.h"

namespace {

// The compositing effect's techniques (its parameters: effects.h)
constexpr const char *TECH_WITHOUT_BLUR = "DrawWithoutBlur";
constexpr const char *TECH_WITH_BLUR = "DrawWithBlur";
constexpr const char *TECH_WITH_FOCAL_BLUR = "DrawWithFocalBlur";

// --- Update helpers -------------------------------------------------------------------------

// Forgets the published mask: the picture is drawn as all background until the mask of a frame
// from now on is published. A job handed over before a restart publishes nothing, and the next
// one starts the computation afresh (mask-computation.h). Any thread.
void dropMask(sorrelcut_filter *tf) {
  std::lock_guard<std::mutex> lock(tf->outputLock);
  tf->backgroundMask.release();
  tf->maskRefinement.coefficients.release();
  ++tf->maskVersion;
}

// The adapters of the filter's networks, with Robust Video Matting at downsample ratio `ratio`
// (0: its adapter's own).
ModelFactory segmentationModels(float ratio) {
  return [ratio](const std::string &model) -> std::unique_ptr<Model> {
    if (model == MODEL_RVM && ratio > 0.f)
      return std::make_unique<ModelRVM>(ratio);
    return createSegmentationModel(model);
  };
}

// Builds the network of the keep-up choice's rung, for `request` (its device and threads) and
// the update's `generation`; a rung whose file is not installed is passed over for the next.
int buildKeepUpRung(sorrelcut_filter *tf, const NetworkSlot::Request &request,
                    uint64_t generation) {
  const std::vector<NetworkRung> &ladder = keepUpLadder();
  for (;;) {
    size_t rung = 0;
    {
      std::lock_guard<std::mutex> lock(tf->keepUpLock);
      rung = tf->keepUp.rung();
    }
    int result = OBS_SORRELCUT_SESSION_NO_MODEL_FILE;
    if (network_file_installed(ladder[rung].model)) {
      NetworkSlot::Request built = request;
      built.model = ladder[rung].model;
      obs_log(LOG_INFO, "Network that keeps up: trying %s", ladder[rung].label);
      result =
          rebuildNetwork(tf, built, generation, segmentationModels(ladder[rung].downsampleRatio));
      if (result == OBS_SORRELCUT_SESSION_SUCCESS)
        return result;
    }
    // Not installed, or a file that does not open (the rebuild logged why): the next rung.
    std::lock_guard<std::mutex> lock(tf->keepUpLock);
    if (!tf->keepUp.stepDown())
      return result;
  }
}

// Replaces the record's network by `request`, built for the update's request `generation`.
// False, with a log line and no adapter, when the file is not one of the list or its session
// fails. For the network that keeps up (MODEL_KEEPS_UP), its choice starts again on the
// best rung that is installed.
bool replaceNetwork(sorrelcut_filter *tf, const NetworkSlot::Request &request,
                    uint64_t generation) {
  tf->measuresRuns = request.model == MODEL_KEEPS_UP;
  int result = 0;
  if (tf->measuresRuns) {
    tf->keepUpRequest = request;
    {
      std::lock_guard<std::mutex> lock(tf->keepUpLock);
      tf->keepUp.restart();
    }
    result = buildKeepUpRung(tf, request, generation);
  } else {
    result = rebuildNetwork(tf, request, generation, segmentationModels(0.f));
  }
  // Set only now: while a network is being built the render draws the picture as background.
  tf->noNetwork = result != OBS_SORRELCUT_SESSION_SUCCESS;
  if (!tf->noNetwork)
    return true;
  if (result != OBS_SORRELCUT_NETWORK_NOT_OFFERED)
    obs_log(LOG_ERROR, "Failed to create ONNXRuntime session. Error code: %d", result);
  // Without a network no mask is computed, and the one shown so far is of another network: the
  // picture is drawn as all background until a network works again.
  dropMask(tf);
  return false;
}

// The option table, once a new network is in place: `settings` are those of the update that
// asked for it, `disabled` whether the filter was deactivated or switched off then.
void logOptions(sorrelcut_filter *tf, const BackgroundSettings &settings, bool disabled) {
  obs_log(LOG_INFO, "Sorrelcut Filter Options:");
  obs_log(LOG_INFO, "  Source: %s", obs_source_get_name(tf->source));
  for (const SettingText &setting : background_settings_texts(settings)) {
    if (setting.inTable)
      obs_log(LOG_INFO, "  %s: %s", setting.label, setting.value.c_str());
  }
  obs_log(LOG_INFO, "  Disabled: %s", setting_bool_text(disabled).c_str());
  obs_log(LOG_INFO, "  Model file path: %s", tf->modelFilepath.c_str());
}

// --- Tick helpers ---------------------------------------------------------------------------

// Whether the record has a network; says once per update that left the filter without one
// (the update logged why), not per frame.
bool haveNetwork(sorrelcut_filter *tf) {
  if (!tf->noNetwork)
    return true;
  if (!tf->missingModelReported)
    obs_log(LOG_ERROR, "Model is not initialized");
  tf->missingModelReported = true;
  return false;
}

// The job of the newest frame read back (an empty frame when there is none to take, see
// newestReadBack), with a copy of what the step reads.
MaskJob newestJob(sorrelcut_filter *tf) {
  MaskJob job;
  filter_data::ReadBackFrameInfo info;
  if (!newestReadBack(tf, job.frame, info))
    return job;
  job.frameSize = info.frameSize;
  job.frameIndex = info.frameIndex;
  job.restarts = tf->restarts;
  job.updates = tf->updates;
  job.network = tf->network.requested();
  job.settings = tf->settings.mask;
  return job;
}

// The network's inputs after the picture (input 0, written by every run) exchanged with the
// state of the zoom's crop for as long as this lives, also when the crop's run throws: the
// crop's run takes and leaves the crop's recurrent state, the whole frame's stays as it was.
class CropStateInPlace {
public:
  CropStateInPlace(std::vector<std::vector<float>> &inputs, std::vector<std::vector<float>> &crop)
      : inputs_(inputs), crop_(crop) {
    exchange();
  }
  ~CropStateInPlace() { exchange(); }
  CropStateInPlace(const CropStateInPlace &) = delete;
  CropStateInPlace &operator=(const CropStateInPlace &) = delete;

private:
  // The tensors are views over the inputs' storage: the values move, not the buffers.
  void exchange() {
    for (size_t i = 1; i < inputs_.size(); ++i)
      std::swap_ranges(inputs_[i].begin(), inputs_[i].end(), crop_[i].begin());
  }
  std::vector<std::vector<float>> &inputs_;
  std::vector<std::vector<float>> &crop_;
};

// The person-centred zoom (person-zoom.h), with the network's lock held, after the whole
// frame's run gave `output`: when it shows a small person, the network's run on the crop around
// them (from the job's frame, read back at the detail the network asked for) goes into
// `output`. Returns the crop's area in the output's pixels, or an empty one.
cv::Rect zoomOnSmallPerson(sorrelcut_filter *tf, const MaskJob &job, cv::Mat &output) {
  PersonZoom &zoom = tf->computation.zoom();
  const ZoomArea area = zoom.choose(output, thresholdValue(job.settings.cleanUp.threshold));
  const cv::Rect crop = area.in(job.frame.size());
  if (area.empty() || crop.width < 2 || crop.height < 2)
    return {};
  std::vector<std::vector<float>> &inputs = tf->inputTensorValues;
  std::vector<std::vector<float>> &state = zoom.state();
  bool fits = state.size() == inputs.size();
  for (size_t i = 1; fits && i < inputs.size(); ++i)
    fits = state[i].size() == inputs[i].size();
  // A crop of its own starts from zero state, as a new session does.
  if (!fits || zoom.moved()) {
    state.resize(inputs.size());
    for (size_t i = 1; i < inputs.size(); ++i)
      state[i].assign(inputs[i].size(), 0.f);
  }
  cv::Mat zoomed;
  {
    const CropStateInPlace inPlace(inputs, state);
    if (!runFilterModelInference(tf, job.frame(crop), zoomed))
      return {};
  }
  zoom.merge(output, zoomed);
  return area.in(output.size());
}

// Takes in the time of a frame's network runs of a network built for the keep-up choice, built
// for the request `generation`; when the choice steps down, the next rung replaces the network
// here, on the worker, unless an update has asked for another network since. The mask shown
// stays until the new network's first mask replaces it.
void measureRun(sorrelcut_filter *tf, double runMs, uint64_t generation) {
  bool stepDown = false;
  bool decided = false;
  size_t rung = 0;
  double median = 0;
  const double interval = static_cast<double>(obs_get_frame_interval_ns()) / 1e6;
  {
    std::lock_guard<std::mutex> lock(tf->keepUpLock);
    const bool before = tf->keepUp.decided();
    stepDown = tf->keepUp.measured(runMs, interval);
    decided = !before && tf->keepUp.decided();
    rung = tf->keepUp.rung();
    // Stepped down: the median that was too slow is the rung's above.
    median = tf->keepUp.medianMs(stepDown ? rung - 1 : rung);
  }
  if (decided)
    obs_log(LOG_INFO, "Network that keeps up: %s, runs of %.1f ms (half of a frame: %.1f ms)",
            keepUpLadder()[rung].label, median, KEEP_UP_HEADROOM * interval);
  if (!stepDown || !tf->network.isCurrent(generation))
    return;
  obs_log(LOG_INFO, "Network that keeps up: runs of %s took %.1f ms, more than half of a frame",
          keepUpLadder()[rung - 1].label, median);
  const int result = buildKeepUpRung(tf, tf->keepUpRequest, generation);
  tf->noNetwork = result != OBS_SORRELCUT_SESSION_SUCCESS;
  if (tf->noNetwork)
    dropMask(tf);
}

// The step, on the worker (whichever mode asked for it): from a frame to the published mask.
// The worker is the only thread to run the computation and to write backgroundMask, so both
// modes compute the same frames of the same sequence.
void computeMaskOfFrame(sorrelcut_filter *tf, const MaskJob &job) {
  MaskComputation &computation = tf->computation;
  if (!computation.admit(job))
    return;

  // Until the first mask is computed the render sees everything as background. A restart on the
  // graphics thread empties the mask too, so it is read under the lock.
  {
    std::lock_guard<std::mutex> lock(tf->outputLock);
    if (tf->backgroundMask.empty() && job.restarts == tf->restarts) {
      tf->backgroundMask = cv::Mat(job.frameSize, CV_8UC1, cv::Scalar(255));
      tf->maskFrameIndex = job.frameIndex;
      ++tf->maskVersion;
    }
  }

  if (!computation.countFrame(job))
    return;

  cv::Mat outputImage;
  cv::Rect zoomed;
  bool ran = false;
  uint64_t network = 0;
  const bool measured = tf->measuresRuns;
  const uint64_t started = measured ? tf->runClock() : 0;
  {
    std::lock_guard<std::mutex> lock(tf->network.mutex);
    // Without a network (its rebuild failed just now) the tick says so.
    if (!tf->model)
      return;
    network = tf->network.built;
    ran = runFilterModelInference(tf, job.frame, outputImage);
    // In threshold mode: a soft mask is the network's own output of the whole frame.
    if (ran && !outputImage.empty() && tf->model->zoomDetail() > 1 &&
        job.settings.cleanUp.enableThreshold)
      zoomed = zoomOnSmallPerson(tf, job, outputImage);
  }
  if (measured && ran)
    measureRun(tf, static_cast<double>(tf->runClock() - started) / 1e6, network);
  if (!ran || outputImage.empty()) {
    obs_log(LOG_WARNING, "Background mask is empty. This shouldn't happen. Using previous mask.");
    return;
  }

  // With the edges refined, the mask at its own size and the refinement's coefficients, which
  // the compositing applies to the frame's own luminance (mask-computation.h).
  cv::Mat &cleaned = computation.cleanUp(outputImage, job, zoomed);

  {
    std::lock_guard<std::mutex> lock(tf->outputLock);
    // A mask of a network that an update has replaced since (or is replacing), of a frame
    // handed over before the network was asked for, or of a frame from before a restart, is
    // not shown.
    if (!tf->network.isCurrent(network) || !tf->network.isCurrent(job.network) ||
        job.restarts != tf->restarts)
      return;
    const ProfiledScope publishing(PROFILE_MASK_PUBLISHED);
    // Swapped rather than copied: the render only reads the mask under this lock (it uploads
    // a copy), and the previous mask's storage becomes the buffer of the next computation.
    std::swap(tf->backgroundMask, cleaned);
    // The coefficients' storage, too, goes back and forth between the two.
    std::swap(tf->maskRefinement.coefficients, computation.coefficients());
    const MaskSettings &cleanUp = job.settings.cleanUp;
    tf->maskRefinement.binary = cleanUp.smoothContour > 0.f;
    tf->maskRefinement.featherKernel =
        cleanUp.feather > 0.f ? featherKernelSize(cleanUp.feather) : 0;
    tf->maskFrameIndex = job.frameIndex;
    ++tf->maskVersion;
  }
  computation.published(job);
}

// The worker's step. Failures are logged; the next frame tries again.
void maskStep(sorrelcut_filter *tf, const MaskJob &job) {
  try {
    computeMaskOfFrame(tf, job);
  } catch (const Ort::Exception &e) {
    obs_log(LOG_ERROR, "ONNXRuntime Exception: %s", e.what());
  } catch (const std::exception &e) {
    obs_log(LOG_ERROR, "%s", e.what());
  } catch (...) {
    obs_log(LOG_ERROR, "Unknown exception while computing the background mask");
  }
}

// --- Render helpers -------------------------------------------------------------------------

// A mask of one pixel, all background: sampled in texture coordinates, it covers any frame.
const cv::Mat &allBackground() {
  static const cv::Mat mask(1, 1, CV_8UC1, cv::Scalar(255));
  return mask;
}

// The source picture (in texrender since the read-back) with its background blurred by
// blurBackground Kawase passes, even or focal (src/segmentation/background-blur.h). The texture
// belongs to the filter's blur; null without blur effect or when a render target fails.
gs_texture_t *blur_background(sorrelcut_filter *tf, uint32_t width, uint32_t height,
                              gs_texture_t *alphaTexture) {
  BackgroundBlurParams params;
  params.passes = static_cast<int>(tf->settings.blurBackground);
  params.focal = tf->settings.enableFocalBlur;
  params.focusPoint = tf->settings.blurFocusPoint;
  params.focusDepth = tf->settings.blurFocusDepth;
  return tf->backgroundBlur.blur(tf->kawaseBlur, gs_texrender_get_texture(tf->texrender),
                                 alphaTexture, width, height, params);
}

// Counts, once per host frame, how many host frames the published mask is behind the picture
// drawn in `frameIndex` (sorrelcut_filter::maskAges).
void countMaskAge(sorrelcut_filter *tf, uint64_t frameIndex) {
  sorrelcut_filter::MaskAges &ages = tf->maskAges;
  if (frameIndex == ages.lastFrame)
    return;
  int64_t age = -1;
  {
    std::lock_guard<std::mutex> lock(tf->outputLock);
    if (!tf->backgroundMask.empty())
      age = static_cast<int64_t>(frameIndex - tf->maskFrameIndex);
  }
  if (age < 0)
    return;
  ages.lastFrame = frameIndex;
  ++ages.frames;
  ages.sum += static_cast<uint64_t>(age);
  ages.overTwo += age > 2;
  ages.most = std::max(ages.most, age);
}

// The compositing of one render, after the read-back: the picture through the compositing
// effect with the current mask, or, without effect or mask, the picture as it is.
void composite(sorrelcut_filter *tf, const TargetFrame &frame) {
  const CompositingEffect &effect = tf->compositing;
  if (!effect.effect) {
    drawTargetUnfiltered(tf);
    return;
  }
  const uint32_t width = frame.width;
  const uint32_t height = frame.height;
  const bool blur = tf->settings.blurBackground > 0;
  const bool focal = tf->settings.enableFocalBlur;
  gs_texture_t *frameCopy = frame.copied ? gs_texrender_get_texture(tf->texrender) : nullptr;
  // The blur samples the background alone, by the mask at the frame's size.
  gs_texture_t *alphaTexture = bindCompositingMask(tf, effect, frameCopy, width, height, blur);
  countMaskAge(tf, frame.frameIndex);
  if (!alphaTexture) {
    obs_log(LOG_ERROR, "Failed to create alpha texture");
    drawTargetUnfiltered(tf);
    return;
  }

  gs_texture_t *blurredTexture =
      blur && frameCopy ? blur_background(tf, width, height, alphaTexture) : nullptr;
  if (blur) {
    // Without a blurred copy (no blur effect, a render target failed) the background stays as
    // it is rather than turning black.
    gs_texture_t *background = blurredTexture ? blurredTexture : frameCopy;
    gs_effect_set_texture(effect.blurredBackground, background);
    if (focal) {
      // The compositing takes the focal blur by each pixel's share of it.
      gs_effect_set_int(effect.blurTotal, static_cast<int>(tf->settings.blurBackground));
      gs_effect_set_float(effect.blurFocusPoint, tf->settings.blurFocusPoint);
      gs_effect_set_float(effect.blurFocusDepth, tf->settings.blurFocusDepth);
    }
  }

  gs_blend_state_push();
  gs_reset_blend_state();
  const char *technique = !blur ? TECH_WITHOUT_BLUR : focal ? TECH_WITH_FOCAL_BLUR : TECH_WITH_BLUR;
  obs_source_process_filter_tech_end(tf->source, effect.effect, 0, 0, technique);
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

gs_texture_t *bindCompositingMask(sorrelcut_filter *tf, const CompositingEffect &effect,
                                  gs_texture_t *frameCopy, uint32_t width, uint32_t height,
                                  bool atFrameSize) {
  gs_texture_t *alphaTexture = nullptr;
  gs_texture_t *coefficients = nullptr;
  bool binary = false;
  int featherKernel = 0;
  {
    std::lock_guard<std::mutex> lock(tf->outputLock);
    // Until a mask of the current picture is published the whole picture is background: a
    // streamer who hides the room never shows it while the network chooses its first mask.
    const bool published = !tf->backgroundMask.empty();
    // Rewritten only when a new mask was published (or the mask dropped) since the last render.
    alphaTexture = tf->maskTexture.update(published ? tf->backgroundMask : allBackground(), GS_R8,
                                          tf->maskVersion);
    const CardRefinement &refinement = tf->maskRefinement;
    if (published && !refinement.coefficients.empty()) {
      coefficients =
          tf->coefficientTexture.update(refinement.coefficients, GS_RG32F, tf->maskVersion);
      binary = refinement.binary;
      featherKernel = refinement.featherKernel;
    }
  }
  gs_texture_t *refined = nullptr;
  if (coefficients && (atFrameSize || featherKernel > 0))
    refined =
        tf->refinedMask.draw(effect, frameCopy, coefficients, binary, width, height, featherKernel);
  // The compositing refines the mask itself unless it was drawn at the frame's size (or had to
  // be and could not: the mask before its refinement, stretched, as the blur has sampled it).
  // Should the coefficients not reach the card, that mask too.
  const bool refinesItself = coefficients && !refined && !atFrameSize;
  setRefinementParams(effect, refinesItself ? coefficients : nullptr, binary, width, height);
  if (refined)
    alphaTexture = refined;
  gs_effect_set_texture(effect.alphaMask, alphaTexture);
  return alphaTexture;
}

namespace {

// The segmentation filter's part of the host's lifecycle (filter-lifecycle.h).
struct SegmentationJob {
  using Record = sorrelcut_filter;
  using Work = MaskJob;
  static constexpr const char *ID = "sorrelcut_segmentation_filter";
  static constexpr const char *TITLE = "Sorrelcut";
  static void defaults(obs_data_t *settings) { background_settings_defaults(settings); }
  static constexpr const char *NAME = "Background filter";
  static constexpr const char *ENV_FAILURE = "Failed to create the ONNXRuntime environment: %s";
  // A picture of a high dynamic range is all background, drawn as nothing (a blur of it would
  // clip).
  static constexpr const char *HIGH_RANGE = "drawn as all background (transparent)";

  using Settings = BackgroundSettings;

  // A filter made without a network gets the default one, stored with its settings
  // (background-settings.h).
  static void prepare(sorrelcut_filter *tf, obs_data_t *settings) {
    tf->networkGivenByCreate = !background_settings_name_network(settings);
    background_settings_store_network(settings);
  }

  // A filter loaded from a saved collection whose settings named no network was saved by a
  // release that stored none: it keeps the network it ran then.
  static void load(sorrelcut_filter *tf, obs_data_t *) {
    if (!tf->networkGivenByCreate)
      return;
    tf->networkGivenByCreate = false;
    obs_data_t *unstored = background_settings_unstored_network();
    obs_log(LOG_INFO, "Background filter loaded without a stored network: it keeps %s",
            obs_data_get_string(unstored, SETTING_MODEL));
    obs_source_update(tf->source, unstored);
    obs_data_release(unstored);
  }

  static BackgroundSettings read(obs_data_t *settings) {
    return background_settings_read(settings);
  }
  static std::vector<SettingText> texts(const BackgroundSettings &settings) {
    return background_settings_texts(settings);
  }

  static bool update(sorrelcut_filter *tf, const BackgroundSettings &settings) {
    // What the update changed is told by comparisons: the network's request with the last one,
    // the settings of the mask's computation by the computation itself, with those of the job
    // before (mask-computation.h); every update starts the every-n-th count again.
    const bool otherNetwork = !tf->network.asked() || settings.network != tf->settings.network;
    tf->settings = settings;
    ++tf->updates;
    tf->missingModelReported = false;

    // A network file that arrived since the last update (fetched, or put in place and found by
    // the page) is opened by a filter left without a network, also when its choice is unchanged.
    const uint64_t fetchedFiles = network_files_generation();
    const bool fetched = fetchedFiles != tf->requestedFilesGeneration && tf->noNetwork;
    tf->requestedFilesGeneration = fetchedFiles;

    if (!otherNetwork && !fetched)
      return false;

    // From a new request on no mask of the network in use is published, and the one shown goes.
    tf->network.renew();
    const uint64_t generation = tf->network.requested();
    // The option table says whether the filter runs: deactivated, or switched off by the user
    // (which the host sets only once create has returned).
    const bool first = generation == 1;
    const bool disabled = tf->inactive || (!first && !obs_source_enabled(tf->source));

    // The rebuild: on the worker with the network beside the video, and also with it in the tick
    // while the worker is still busy (a run begun beside the video, an earlier rebuild): the host
    // calls a video filter's update on its graphics thread, which must not wait for a run. With
    // the worker idle and the network in the tick, here. A failed session computes no mask until
    // a network is replaced again.
    auto finish = [tf, generation, settings, disabled] {
      if (replaceNetwork(tf, settings.network, generation))
        logOptions(tf, settings, disabled);
    };
    if (settings.asyncInference || !tf->worker->idle())
      tf->worker->queueTask(finish);
    else
      finish();
    return true;
  }

  // The compositing also draws the picture as all background when no network works.
  static void loadEffects(sorrelcut_filter *tf) {
    loadEffect(tf->compositing);
    loadEffect(tf->kawaseBlur);
  }
  static void step(sorrelcut_filter *tf, const MaskJob &job) { maskStep(tf, job); }
  static MaskJob newestWork(sorrelcut_filter *tf) { return newestJob(tf); }
  static bool readyToRun(sorrelcut_filter *tf) { return haveNetwork(tf); }
  // Without a network (its file missing or not yet downloaded, a file that does not open) the
  // composite goes on with the mask dropped: the picture is all background, as before the first
  // mask, and the room never shows because no mask can be computed.
  static bool takesFrames(sorrelcut_filter *tf) { return !tf->noNetwork; }
  static bool drawsFiltered(sorrelcut_filter *tf) { return !tf->inactive; }
  static void leaveHighRange(sorrelcut_filter *) {}
  // The whole frame is copied on the card only for the steps that draw from it there: the blur,
  // and the refined mask at the frame's size that the feathering needs. The compositing draws
  // from the host's filter texture, and only a copy at the network's input size is read back.
  static bool fullCopy(sorrelcut_filter *tf) {
    const MaskSettings &cleanUp = tf->settings.mask.cleanUp;
    return tf->settings.blurBackground > 0 || (refinedOnTheCard(cleanUp) && cleanUp.feather > 0.f);
  }
  static void draw(sorrelcut_filter *tf, const TargetFrame &frame) { composite(tf, frame); }
  static void dropPicture(sorrelcut_filter *tf) { dropMask(tf); }
  static void releaseGraphics(sorrelcut_filter *tf) {
    const sorrelcut_filter::MaskAges &ages = tf->maskAges;
    if (ages.frames > 0)
      obs_log(LOG_INFO,
              "Mask behind the picture: %.2f frames on average over %llu frames, at most %lld, "
              "more than 2 in %llu",
              static_cast<double>(ages.sum) / static_cast<double>(ages.frames),
              static_cast<unsigned long long>(ages.frames), static_cast<long long>(ages.most),
              static_cast<unsigned long long>(ages.overTwo));
    tf->maskTexture.release();
    tf->coefficientTexture.release();
    tf->refinedMask.release();
    // As the host's own filters do; libobs keeps an effect loaded from a file (effects.h).
    releaseEffect(tf->compositing);
    releaseEffect(tf->kawaseBlur);
    tf->backgroundBlur.release();
  }
  static obs_properties_t *properties(obs_source_t *filter) {
    std::string keepUp;
    if (auto *tf = filter ? static_cast<sorrelcut_filter *>(obs_obj_get_data(filter)) : nullptr) {
      std::lock_guard<std::mutex> lock(tf->keepUpLock);
      keepUp = keepUpText(tf->keepUp, keepUpLadder(),
                          [](const char *key) { return std::string(obs_module_text(key)); });
    }
    return background_settings_properties(filter, keepUp);
  }
};

using Lifecycle = FilterLifecycle<SegmentationJob>;

} // namespace

extern "C" {

// Filled in at library load; the host copies it at registration.
struct obs_source_info sorrelcut_filter_info = Lifecycle::sourceInfo();

} // extern "C"
