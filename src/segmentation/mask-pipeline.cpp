#include "segmentation/mask-pipeline.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "segmentation/image-similarity.h"
#include "segmentation/mask-fast-paths.h"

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
  return imagePSNRAbove(lastFrame, frame, thresholdDb, 255.0);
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

namespace {

// A stretch of pixels of one kind in one row of a mask: columns [start, end).
struct Run {
  int row, start, end;
};

// The regions of one kind, found as runs joined into trees: each run starts as its own root.
struct Regions {
  std::vector<Run> runs;
  std::vector<int> parent;  // of each run; a root is its own parent
  std::vector<double> size; // pixels of each root's region

  int root(int run) {
    while (parent[run] != run) {
      parent[run] = parent[parent[run]];
      run = parent[run];
    }
    return run;
  }
  void join(int a, int b) {
    a = root(a);
    b = root(b);
    if (a != b)
      parent[std::max(a, b)] = std::min(a, b);
  }
};

// The first column from `x` on, before `end`, whose pixel is not `value` (0 or 255), or `end`;
// eight pixels at a time where they all hold it.
int skipPixels(const uint8_t *row, int x, int end, uint8_t value) {
  const uint64_t all = value ? ~uint64_t{0} : uint64_t{0};
  for (uint64_t word; x + 8 <= end; x += 8) {
    std::memcpy(&word, row + x, sizeof word);
    if (word != all)
      break;
  }
  while (x < end && row[x] == value)
    ++x;
  return x;
}

// Gives the other value to the regions of `kind` (0 or 255) in a binary mask that have at most
// `limit` pixels, except, with `keepAtTheEdge`, those that touch the mask's edge. A region is a
// set of pixels connected through their 8 neighbours: a run belongs with every run of the row
// above that it overlaps or meets at a corner. Pixels inside `zoomed` count `zoomWeight` times.
void removeSmallRegions(cv::Mat &mask, uint8_t kind, double limit, Regions &regions,
                        bool keepAtTheEdge, const cv::Rect &zoomed, double zoomWeight) {
  const uint8_t other = static_cast<uint8_t>(255 - kind);
  std::vector<Run> &runs = regions.runs;
  runs.clear();
  regions.parent.clear();
  size_t aboveBegin = 0, aboveEnd = 0;
  for (int y = 0; y < mask.rows; ++y) {
    const uint8_t *row = mask.ptr<uint8_t>(y);
    const size_t begin = runs.size();
    for (int x = skipPixels(row, 0, mask.cols, other); x < mask.cols;
         x = skipPixels(row, x, mask.cols, other)) {
      const int start = x;
      x = skipPixels(row, x, mask.cols, kind);
      regions.parent.push_back(static_cast<int>(runs.size()));
      runs.push_back({y, start, x});
    }
    // Both rows' runs are in column order, so a run above that ends before this run's left
    // corner ends before every later run's too.
    size_t above = aboveBegin;
    for (size_t i = begin; i < runs.size(); ++i) {
      while (above < aboveEnd && runs[above].end < runs[i].start)
        ++above;
      for (size_t j = above; j < aboveEnd && runs[j].start <= runs[i].end; ++j)
        regions.join(static_cast<int>(i), static_cast<int>(j));
    }
    aboveBegin = begin;
    aboveEnd = runs.size();
  }

  regions.size.assign(runs.size(), 0.0);
  for (size_t i = 0; i < runs.size(); ++i) {
    const Run &run = runs[i];
    double &size = regions.size[static_cast<size_t>(regions.root(static_cast<int>(i)))];
    // A region at the edge is kept whatever its size: it counts as larger than any limit.
    if (keepAtTheEdge &&
        (run.row == 0 || run.row == mask.rows - 1 || run.start == 0 || run.end == mask.cols))
      size = std::numeric_limits<double>::infinity();
    size += run.end - run.start;
    if (run.row >= zoomed.y && run.row < zoomed.y + zoomed.height) {
      const int inside = std::min(run.end, zoomed.x + zoomed.width) - std::max(run.start, zoomed.x);
      if (inside > 0)
        size += inside * (zoomWeight - 1.0);
    }
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    if (regions.size[static_cast<size_t>(regions.root(static_cast<int>(i)))] <= limit) {
      uint8_t *row = mask.ptr<uint8_t>(runs[i].row);
      std::fill(row + runs[i].start, row + runs[i].end, other);
    }
  }
}

} // namespace

void contourFilter(cv::Mat &mask, float contourFilter, const cv::Rect &zoomed) {
  if (!(contourFilter > 0.f && contourFilter < 1.f) || mask.empty())
    return;
  const double limit = static_cast<double>(mask.total()) * contourFilter;
  const cv::Rect view = zoomed & cv::Rect(0, 0, mask.cols, mask.rows);
  const double zoomWeight = view.empty() ? 1.0 : double(mask.total()) / double(view.area());
  // The temporal blend leaves levels in between: a pixel is background where the blend leans
  // to background (above 128, as the binarisation after smoothing decides), so a person who
  // appears is person in the first mask that sees them, not once the earlier masks have faded.
  cv::threshold(mask, mask, MASK_HALF, 255, cv::THRESH_BINARY);
  Regions regions;
  // Background specks first, holes in the person: background at the mask's edge stays, however
  // little of it the network left (a picture it takes for person nearly everywhere must not
  // become person everywhere). Every background region left is then larger than the limit or at
  // the edge, so a person speck removed next joins one and cannot leave a speck of background
  // behind.
  removeSmallRegions(mask, 255, limit, regions, true, view, zoomWeight);
  removeSmallRegions(mask, 0, limit, regions, false, view, zoomWeight);
}

int smoothKernelSize(float smoothContour) {
  return oddKernelSize(clampUnit(smoothContour) * 11.0f + 3.0f);
}

int featherKernelSize(float feather) {
  return oddKernelSize(clampUnit(feather) * 40.0f);
}

void smoothMask(cv::Mat &mask, float smoothContour) {
  if (smoothContour > 0.f)
    stackBlurNearEdges(mask, smoothKernelSize(smoothContour));
}

void resizeMask(const cv::Mat &mask, cv::Size frameSize, cv::Mat &frameMask) {
  cv::resize(mask, frameMask, frameSize, 0.0, 0.0, cv::INTER_LINEAR);
}

void resizeAndBinarizeMask(const cv::Mat &mask, cv::Size frameSize, cv::Mat &frameMask,
                           MaskResizePlan *plan) {
  if (mask.type() != CV_8UC1 || mask.empty() || frameSize.width < mask.cols ||
      frameSize.height < mask.rows) {
    // Shrinking takes another path in the library: use it as it stands.
    if (plan)
      forgetWritten(*plan, frameMask);
    resizeMask(mask, frameSize, frameMask);
    cv::threshold(frameMask, frameMask, MASK_HALF, 255, cv::THRESH_BINARY);
    return;
  }
  MaskResizePlan localPlan;
  resizeAndBinarizeUpscaled(mask, frameSize, frameMask, plan ? *plan : localPlan);
}

MaskBuffers::MaskBuffers() = default;
MaskBuffers::~MaskBuffers() = default;
MaskBuffers::MaskBuffers(MaskBuffers &&) noexcept = default;
MaskBuffers &MaskBuffers::operator=(MaskBuffers &&) noexcept = default;

void featherMask(cv::Mat &mask, float feather, cv::Mat &dilated) {
  if (!(feather > 0.f))
    return;
  const int k = featherKernelSize(feather);
  dilateAndBoxFilter(mask, k, k / 3, dilated);
}

cv::Mat &cleanMaskAtMaskSize(cv::Mat &mask, cv::Mat &lastMask, const MaskSettings &settings,
                             MaskBuffers &buffers) {
  mask.copyTo(buffers.unblended);
  // Settled once the earlier masks no longer weigh in, or once the blend gives what it gave
  // last time: rounding can hold a low weight's blend a few levels off for good.
  buffers.settled = !temporalBlend(mask, lastMask, settings) ||
                    cv::norm(mask, buffers.unblended, cv::NORM_INF) <= SETTLED_LEVELS ||
                    cv::norm(mask, lastMask, cv::NORM_INF) == 0.0;
  mask.copyTo(lastMask);
  if (!settings.enableThreshold)
    return mask;
  contourFilter(mask, settings.contourFilter, buffers.zoomed);
  smoothMask(mask, settings.smoothContour);
  return mask;
}

namespace {

// cleanMask with the frame to guide the upsampling when `frameBGRA` is given.
cv::Mat &cleanMaskOfFrame(cv::Mat &mask, cv::Mat &lastMask, const MaskSettings &settings,
                          cv::Size frameSize, const cv::Mat *frameBGRA, MaskBuffers &buffers) {
  cleanMaskAtMaskSize(mask, lastMask, settings, buffers);
  if (!settings.enableThreshold)
    return mask;
  if (!buffers.resizePlan)
    buffers.resizePlan = std::make_unique<MaskResizePlan>();
  MaskResizePlan &plan = *buffers.resizePlan;
  if (frameBGRA && settings.refineEdges) {
    forgetWritten(plan, buffers.frameMask);
    buffers.guidedUpsampler.upsample(mask, *frameBGRA, buffers.frameMask,
                                     settings.smoothContour > 0.f);
  } else if (settings.smoothContour > 0.f) {
    resizeAndBinarizeMask(mask, frameSize, buffers.frameMask, &plan);
  } else {
    forgetWritten(plan, buffers.frameMask);
    resizeMask(mask, frameSize, buffers.frameMask);
  }
  if (settings.feather > 0.f)
    forgetWritten(plan, buffers.frameMask);
  featherMask(buffers.frameMask, settings.feather, buffers.dilated);
  return buffers.frameMask;
}

} // namespace

cv::Mat &cleanMask(cv::Mat &mask, cv::Mat &lastMask, const MaskSettings &settings,
                   const cv::Mat &frameBGRA, MaskBuffers &buffers) {
  return cleanMaskOfFrame(mask, lastMask, settings, frameBGRA.size(), &frameBGRA, buffers);
}

cv::Mat &cleanMask(cv::Mat &mask, cv::Mat &lastMask, const MaskSettings &settings,
                   cv::Size frameSize, MaskBuffers &buffers) {
  return cleanMaskOfFrame(mask, lastMask, settings, frameSize, nullptr, buffers);
}
