#pragma once

// The host's lifecycle of a filter, written once for both filters: create, update,
// activate/deactivate, show/hide, the tick (with its switch-off detection), the render, destroy,
// the property page and the filter's description for the host (sourceInfo). Each filter
// supplies only its own part as a "filter job", a type of static functions over its record:
//
//   struct SomeFilterJob {
//     using Record = ...;  // the filter's record, derived from filter_data, with `settings`
//                          // (a value with asyncInference) and `worker`
//     using Work = ...;    // what its worker gets with each frame
//     static constexpr const char *ID;            // the host's id of the filter
//     static constexpr const char *TITLE;         // the locale key of its name in OBS
//     static void defaults(obs_data_t *);         // its settings' defaults
//     static constexpr const char *NAME;          // "Background filter": its log lines' subject
//     static constexpr const char *ENV_FAILURE;   // the line of a runtime environment failure
//     static constexpr const char *HIGH_RANGE;    // what it does with a high dynamic range
//     static void prepare(Record *, obs_data_t *); // create, before the first update
//     static void load(Record *, obs_data_t *);    // a filter loaded from a saved collection
//     static void loadEffects(Record *);          // create, in the graphics context (effects.h)
//     using Settings = ...; // the settings value (a Record's `settings`)
//     static Settings read(obs_data_t *);          // the host's settings as a value
//     static std::vector<SettingText> texts(const Settings &); // the settings as the log says
//     static bool update(Record *, const Settings &); // the update's own part, with the
//                                                  // record's settings still the last ones;
//                                                  // true when the network's request changed
//     static void step(Record *, const Work &);   // on the worker
//     static Work newestWork(Record *);           // the newest frame's work; empty frame: none
//     static bool readyToRun(Record *);           // the tick: whether there is a network
//     static bool takesFrames(Record *);          // the render: whether to hand frames over
//     static bool drawsFiltered(Record *);        // the render: false passes the source through
//     static void leaveHighRange(Record *);       // the render of a high dynamic range
//     static bool fullCopy(Record *);             // the render: the whole frame on the card
//     static void draw(Record *, const TargetFrame &); // the render after the read-back
//     static void dropPicture(Record *);          // forget the result it shows
//     static void releaseGraphics(Record *);      // destroy, in the graphics context
//     static obs_properties_t *properties(obs_source_t *filter);
//   };
//
// Threads: as FilterData.h says, libobs runs update, activate, deactivate, show, hide, tick and
// render on its graphics thread; create and destroy run elsewhere while no other callback runs
// (destroy waits for a last render by entering the graphics context). The worker runs the job's
// step and the tasks its update queues.
//
// Every way a filter stops showing a current picture (switched off, deactivated, hidden, its
// picture turned to a high dynamic range, a new network asked for) goes through stopShowing: the
// read-back forgets its frames and the restarts count rises (restartReadBack), and the job drops
// the result it showed, so that no frame after the restart shows a result of a frame before it.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <obs-module.h>

#include "inference/FilterData.h"
#include "inference/inference-worker.h"
#include "host/color-space.h"
#include "host/settings-utils.h"
#include "filter/obs-utils.h"
#include "base/plugin-support.h"

template <typename Job>
struct FilterLifecycle {
  using Record = typename Job::Record;
  using Work = typename Job::Work;

  // The one place where a filter stops showing what it showed. Graphics thread.
  static void stopShowing(Record *tf) {
    restartReadBack(tf);
    Job::dropPicture(tf);
  }

  static obs_properties_t *properties(void *data) {
    return Job::properties(data ? asRecord<Record>(data)->source : nullptr);
  }

  static void *create(obs_data_t *settings, obs_source_t *source) {
    obs_log(LOG_INFO, "%s created", Job::NAME);
    Record *tf = create_filter_record<Record>();
    Job::prepare(tf, settings);
    startFilterRecord(tf, source, Job::ENV_FAILURE);
    // Once for the filter's life, as the host's own filters do: the renders use the handles.
    obs_enter_graphics();
    Job::loadEffects(tf);
    obs_leave_graphics();
    tf->worker =
        std::make_unique<InferenceWorker<Work>>([tf](const Work &work) { Job::step(tf, work); });
    // A new filter has shown nothing yet: there is nothing to drop.
    applySettings(tf, settings, true);
    return tf;
  }

  static void update(void *data, obs_data_t *settings) {
    Record *tf = asRecord<Record>(data);
    // The picture shown is the old network's, and the new one may not run at all.
    if (applySettings(tf, settings, false))
      stopShowing(tf);
  }

  // The job's update, after one line saying what it changed (none when nothing did, nor for
  // create's: the filter's first settings); true when it asked for another network.
  static bool applySettings(Record *tf, obs_data_t *obsSettings, bool first) {
    const typename Job::Settings settings = Job::read(obsSettings);
    if (!first) {
      const std::string changes =
          changed_settings_text(Job::texts(tf->settings), Job::texts(settings));
      if (!changes.empty())
        obs_log(LOG_INFO, "%s updated: %s", Job::NAME, changes.c_str());
    }
    return Job::update(tf, settings);
  }

  // The host loads a filter of a saved scene collection after creating it (and only such a
  // filter).
  static void load(void *data, obs_data_t *settings) {
    Job::load(asRecord<Record>(data), settings);
  }

  static void activate(void *data) {
    obs_log(LOG_INFO, "%s activated", Job::NAME);
    Record *tf = asRecord<Record>(data);
    tf->inactive = false;
    tf->worker->resume();
  }

  // No tick runs the network until activate, and the picture moves on meanwhile.
  static void deactivate(void *data) {
    obs_log(LOG_INFO, "%s deactivated", Job::NAME);
    Record *tf = asRecord<Record>(data);
    tf->inactive = true;
    tf->worker->pause();
    stopShowing(tf);
  }

  // Shown again: the hide has dropped everything, the next frames start afresh.
  static void show(void *) {}

  // Nothing draws a hidden filter, so its read-back stops while the ticks go on: the frames it
  // holds would be old by the time it is shown again.
  static void hide(void *data) { stopShowing(asRecord<Record>(data)); }

  static void tick(void *data, float) {
    Record *tf = asRecord<Record>(data);
    ++tf->frameCount;
    if (tf->inactive)
      return;
    if (!obs_source_enabled(tf->source)) {
      // Switched off by the user: what it showed would be of a frame long gone once it is
      // switched on again.
      if (!tf->switchedOff)
        stopShowing(tf);
      tf->switchedOff = true;
      return;
    }
    tf->switchedOff = false;
    if (!Job::readyToRun(tf))
      return;
    // One step for both modes: beside the video the render hands each frame to the worker as it
    // arrives; in the tick the worker runs the step on the newest frame now and the tick waits
    // for it, unless the worker is still busy (a run begun beside the video, a session
    // rebuild), when the last result stays.
    if (tf->settings.asyncInference)
      return;
    Work work = Job::newestWork(tf);
    if (!work.frame.empty())
      tf->worker->runStep(std::move(work));
  }

  static void render(void *data, gs_effect_t *) {
    Record *tf = asRecord<Record>(data);
    // The networks judge 8-bit sRGB pictures only (host/color-space.h): a picture of a high
    // dynamic range is left to the job, and nothing of a frame before it is shown after it.
    const DynamicRange range = targetDynamicRange(tf, Job::HIGH_RANGE);
    if (range.high) {
      if (range.changed)
        stopShowing(tf);
      Job::leaveHighRange(tf);
      return;
    }
    if (!Job::drawsFiltered(tf)) {
      passThrough(tf);
      return;
    }
    const TargetFrame frame = drawFilterTarget(tf, Job::fullCopy(tf));
    if (!frame.drawn) {
      passThrough(tf);
      return;
    }
    // From here on the target's frame is drawn from the host's filter texture, also when the
    // filter cannot filter it: the target is rendered once per frame. The network needs only a
    // copy at its input size (none without a session). The frame read back is the one staged
    // by the render before; it goes to the worker after this render has taken its result.
    uint32_t copyWidth = 0;
    uint32_t copyHeight = 0;
    networkCopySize(tf, copyWidth, copyHeight, frame.width, frame.height);
    const bool newFrame = readBackFilterTarget(tf, frame, copyWidth, copyHeight);
    Job::draw(tf, frame);
    if (newFrame && tf->settings.asyncInference && !tf->inactive && Job::takesFrames(tf)) {
      Work work = Job::newestWork(tf);
      if (!work.frame.empty())
        tf->worker->handOver(std::move(work));
    }
  }

  static enum gs_color_space colorSpace(void *data, size_t, const enum gs_color_space *) {
    return filterColorSpace(asRecord<Record>(data)->source);
  }

  static const char *getName(void *) { return obs_module_text(Job::TITLE); }

  // What the host registers (obs_register_source_s copies it): every callback is the
  // skeleton's. The output keeps its alpha channel (the segmentation filter's transparent
  // background); the host draws it in linear light and asks it for its colour space
  // (host/color-space.h).
  static obs_source_info sourceInfo() {
    obs_source_info info = {};
    info.id = Job::ID;
    info.type = OBS_SOURCE_TYPE_FILTER;
    info.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_SRGB;
    info.get_name = getName;
    info.create = create;
    info.destroy = destroy;
    info.get_defaults = Job::defaults;
    info.get_properties = properties;
    info.update = update;
    info.load = load;
    info.activate = activate;
    info.deactivate = deactivate;
    info.show = show;
    info.hide = hide;
    info.video_tick = tick;
    info.video_render = render;
    info.video_get_color_space = colorSpace;
    return info;
  }

  static void destroy(void *data) {
    obs_log(LOG_INFO, "%s destroyed", Job::NAME);
    Record *tf = asRecord<Record>(data);
    if (!tf)
      return;
    tf->inactive = true;
    // libobs destroys a removed filter on a thread of its own, while its graphics thread may
    // still be in the filter's last render, which hands frames to the worker: entering the
    // graphics context waits for that render to end. The worker's steps and tasks use none of
    // the graphics objects released here.
    obs_enter_graphics();
    releaseFilterGraphics(tf);
    Job::releaseGraphics(tf);
    obs_leave_graphics();

    // Joined before anything its step or tasks use goes; a run in flight finishes first.
    tf->worker.reset();

    destroy_filter_record(tf);
  }
};
