/*
 * Carries the mask's state from one job to the next. For each job, admit() drops stale state and
 * applies the similarity skip, countFrame() applies the every-n-th count, cleanUp() turns the
 * network's output into a mask, and published() decides whether the frame becomes the reference
 * that admit() tests later frames against.
 */
#include "segmentation/mask-computation.h"

#include <algorithm>
#include <cmath>

int stillComputationsToSettle(const MaskSettings &settings) {
  const float factor = settings.temporalSmoothFactor;
  if (!(factor > 0.f && factor < 1.f))
    return 0;
  const double kept = 1.0 - static_cast<double>(temporalWeight(settings));
  constexpr int MOST = 300;
  if (kept <= 0.0)
    return 1;
  const double n = std::ceil(std::log(SETTLED_LEVELS / 255.0) / std::log(kept));
  // Compared as a double before the cast, so a huge n from a weight near 0 does not overflow the
  // int.
  return n < MOST ? std::max(1, static_cast<int>(n)) : MOST;
}

bool MaskComputation::admit(const MaskJob &job) {
  const MaskStepSettings &settings = job.settings;
  if (!started_ || job.restarts != restarts_ || job.network != network_ ||
      settings.cleanUp != settings_.cleanUp)
    forgetMasks();
  else if (settings.enableImageSimilarity && !settings_.enableImageSimilarity)
    reference_.release();
  if (!started_ || job.updates != updates_)
    frameCount_ = 0;
  // Recorded even when the frame is then skipped, so that a change is acted on once, by the first
  // job that carries it.
  started_ = true;
  settings_ = settings;
  restarts_ = job.restarts;
  updates_ = job.updates;
  network_ = job.network;

  return !settings.enableImageSimilarity ||
         !isSimilarFrame(reference_, job.frame, settings.imageSimilarityThreshold);
}

bool MaskComputation::countFrame(const MaskJob &job) {
  frameCount_ = nextMaskFrameCount(frameCount_, job.settings.maskEveryXFrames);
  return frameCount_ == 0;
}

cv::Mat &MaskComputation::cleanUp(const cv::Mat &networkOutput, const MaskJob &job,
                                  const cv::Rect &zoomed) {
  const MaskSettings &settings = job.settings.cleanUp;
  buffers_.zoomed = zoomed;
  mask_ = settings.enableThreshold ? thresholdMask(networkOutput, settings.threshold)
                                   : softMask(networkOutput);
  if (refinedOnTheCard(settings)) {
    cv::Mat &mask = cleanMaskAtMaskSize(mask_, lastMask_, settings, buffers_);
    // Copied because fit()'s result lasts only until its next call, while the caller may swap this
    // buffer away.
    buffers_.guidedUpsampler.fit(mask, job.frame).copyTo(buffers_.coefficients);
    return mask;
  }
  buffers_.coefficients.release();
  return cleanMask(mask_, lastMask_, settings, job.frameSize, buffers_);
}

// While the mask is unsettled the old reference is dropped too: a picture returning to it would be
// skipped although the published mask belongs to another frame.
void MaskComputation::published(const MaskJob &job) {
  if (!job.settings.enableImageSimilarity)
    return;
  // Copies of its own, which nobody else holds (so their storage is reused from frame to
  // frame): a reference would keep a frame of the read-back's pool from being reused.
  if (isSimilarFrame(stillFirst_, job.frame, job.settings.imageSimilarityThreshold)) {
    // With 3 computations to settle, the stretch's first frame counts 0 and the third similar one
    // after it can become the reference.
    ++stillComputations_;
  } else {
    job.frame.copyTo(stillFirst_);
    stillComputations_ = 0;
  }
  // A scan of the zoom not yet through the frame has not seen all of the picture.
  if ((buffers_.settled || stillComputations_ >= stillComputationsToSettle(job.settings.cleanUp)) &&
      !zoom_.scanning())
    job.frame.copyTo(reference_);
  else
    reference_.release();
}

void MaskComputation::forgetMasks() {
  lastMask_.release();
  reference_.release();
  stillFirst_.release();
  stillComputations_ = 0;
  zoom_.forget();
}
