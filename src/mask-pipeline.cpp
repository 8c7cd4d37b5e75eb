#include "mask-pipeline.h"

#include <algorithm>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "image-similarity.h"
#include "stack-blur.h"

namespace {

// Strengths from stored settings may lie outside the page's 0..1; NaN counts as 0.
float clampUnit(float value) {
  return value > 0.f ? std::min(value, 1.f) : 0.f;
}

int oddKernelSize(float size) {
  const int k = static_cast<int>(size);
  return k % 2 == 0 ? k + 1 : k;
}

} // namespace

bool isSimilarFrame(const cv::Mat &lastFrame, const cv::Mat &frame, float thresholdDb) {
  if (lastFrame.empty() || frame.empty() || lastFrame.size() != frame.size() ||
      lastFrame.type() != frame.type())
    return false;
  return imagePSNR(lastFrame, frame, 255.0) > thresholdDb;
}

int nextMaskFrameCount(int count, int everyXFrames) {
  const int n = std::max(everyXFrames, 1);
  // count is always in [0, n) after a tick, but a change of n can leave it above; the modulo
  // brings it back. Computed in 64 bits so count + 1 cannot overflow.
  return static_cast<int>((static_cast<int64_t>(count) + 1) % n);
}

uint8_t thresholdValue(float threshold) {
  return static_cast<uint8_t>(static_cast<int>(255.0f * clampUnit(threshold)));
}

cv::Mat thresholdMask(const cv::Mat &networkOutput, float threshold) {
  cv::Mat mask = networkOutput < thresholdValue(threshold);
  return mask;
}

cv::Mat softMask(const cv::Mat &networkOutput) {
  cv::Mat mask = 255 - networkOutput;
  return mask;
}

float temporalWeight(const MaskSettings &settings) {
  float weight = settings.temporalSmoothFactor;
  if (settings.enableThreshold)
    weight = std::max(weight, clampUnit(settings.threshold));
  return std::min(weight, 1.f);
}

bool temporalBlend(cv::Mat &mask, const cv::Mat &lastMask, const MaskSettings &settings) {
  const float factor = settings.temporalSmoothFactor;
  if (!(factor > 0.f && factor < 1.f) || lastMask.empty() || lastMask.size() != mask.size() ||
      lastMask.type() != mask.type())
    return false;
  const double weight = temporalWeight(settings);
  cv::addWeighted(mask, weight, lastMask, 1.0 - weight, 0.0, mask);
  return true;
}

void contourFilter(cv::Mat &mask, float contourFilter) {
  if (!(contourFilter > 0.f && contourFilter < 1.f))
    return;
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  const double minArea = static_cast<double>(mask.total()) * contourFilter;
  std::vector<std::vector<cv::Point>> kept;
  for (const auto &contour : contours)
    if (cv::contourArea(contour) > minArea)
      kept.push_back(contour);
  mask.setTo(0);
  if (!kept.empty())
    cv::drawContours(mask, kept, -1, cv::Scalar(255), cv::FILLED, cv::LINE_8);
}

int smoothKernelSize(float smoothContour) {
  return oddKernelSize(clampUnit(smoothContour) * 11.0f + 3.0f);
}

int featherKernelSize(float feather) {
  return oddKernelSize(clampUnit(feather) * 40.0f);
}

void smoothMask(cv::Mat &mask, float smoothContour) {
  if (!(smoothContour > 0.f))
    return;
  const int k = smoothKernelSize(smoothContour);
  stackBlur(mask, mask, cv::Size(k, k));
}

void resizeMask(cv::Mat &mask, cv::Size frameSize) {
  cv::resize(mask, mask, frameSize, 0.0, 0.0, cv::INTER_LINEAR);
}

void binarizeMask(cv::Mat &mask, float smoothContour) {
  if (!(smoothContour > 0.f))
    return;
  mask = mask > 128;
}

void featherMask(cv::Mat &mask, float feather) {
  if (!(feather > 0.f))
    return;
  const int k = featherKernelSize(feather);
  cv::dilate(mask, mask, cv::Mat(), cv::Point(-1, -1), k / 3);
  cv::boxFilter(mask, mask, CV_8U, cv::Size(k, k));
}

void cleanMask(cv::Mat &mask, cv::Mat &lastMask, const MaskSettings &settings, cv::Size frameSize) {
  temporalBlend(mask, lastMask, settings);
  mask.copyTo(lastMask);
  if (!settings.enableThreshold)
    return;
  contourFilter(mask, settings.contourFilter);
  smoothMask(mask, settings.smoothContour);
  resizeMask(mask, frameSize);
  binarizeMask(mask, settings.smoothContour);
  featherMask(mask, settings.feather);
}
