#include "segmentation/mask-computation.h"

bool MaskComputation::admit(const MaskJob &job) {
  const MaskStepSettings &settings = job.settings;
  if (!started_ || job.restarts != restarts_ || job.network != network_ ||
      settings.cleanUp != settings_.cleanUp)
    forgetMasks();
  else if (settings.enableImageSimilarity && !settings_.enableImageSimilarity)
    reference_.release();
  if (!started_ || job.updates != updates_)
    frameCount_ = 0;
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

cv::Mat &MaskComputation::cleanUp(const cv::Mat &networkOutput, const MaskJob &job) {
  const MaskSettings &settings = job.settings.cleanUp;
  mask_ = settings.enableThreshold ? thresholdMask(networkOutput, settings.threshold)
                                   : softMask(networkOutput);
  if (refinedOnTheCard(settings)) {
    cv::Mat &mask = cleanMaskAtMaskSize(mask_, lastMask_, settings, buffers_);
    buffers_.guidedUpsampler.fit(mask, job.frame).copyTo(buffers_.coefficients);
    return mask;
  }
  buffers_.coefficients.release();
  return cleanMask(mask_, lastMask_, settings, job.frameSize, buffers_);
}

void MaskComputation::published(const MaskJob &job) {
  if (!job.settings.enableImageSimilarity)
    return;
  // A copy of its own, which nobody else holds (so its storage is reused from frame to frame):
  // a reference would keep a frame of the read-back's pool from being reused.
  if (buffers_.settled)
    job.frame.copyTo(reference_);
  else
    reference_.release();
}

void MaskComputation::forgetMasks() {
  lastMask_.release();
  reference_.release();
}
