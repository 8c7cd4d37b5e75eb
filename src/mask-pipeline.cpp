#include "mask-pipeline.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "image-similarity.h"
#include "stack-blur.h"

namespace {

// Strengths from stored settings may lie outside the page's 0..1; NaN counts as 0.
float clampUnit(float value) {
  return value > 0.f ? std::min(value, 1.f) : 0.f;
}

// Binary decisions on a mask with levels in between: background above this level.
constexpr double MASK_HALF = 128.0;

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
// `limit` pixels. A region is a set of pixels connected through their 8 neighbours: a run
// belongs with every run of the row above that it overlaps or meets at a corner.
void removeSmallRegions(cv::Mat &mask, uint8_t kind, double limit, Regions &regions) {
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
  for (size_t i = 0; i < runs.size(); ++i)
    regions.size[static_cast<size_t>(regions.root(static_cast<int>(i)))] +=
        runs[i].end - runs[i].start;
  for (size_t i = 0; i < runs.size(); ++i) {
    if (regions.size[static_cast<size_t>(regions.root(static_cast<int>(i)))] <= limit) {
      uint8_t *row = mask.ptr<uint8_t>(runs[i].row);
      std::fill(row + runs[i].start, row + runs[i].end, other);
    }
  }
}

} // namespace

void contourFilter(cv::Mat &mask, float contourFilter) {
  if (!(contourFilter > 0.f && contourFilter < 1.f) || mask.empty())
    return;
  const double limit = static_cast<double>(mask.total()) * contourFilter;
  // The temporal blend leaves levels in between: a pixel is background where the blend leans
  // to background (above 128, as the binarisation after smoothing decides), so a person who
  // appears is person in the first mask that sees them, not once the earlier masks have faded.
  cv::threshold(mask, mask, MASK_HALF, 255, cv::THRESH_BINARY);
  Regions regions;
  // Background specks first. Every background region left is then larger than the limit, so a
  // person speck removed next joins a large one and cannot leave a speck of background behind.
  removeSmallRegions(mask, 255, limit, regions);
  removeSmallRegions(mask, 0, limit, regions);
}

int smoothKernelSize(float smoothContour) {
  return oddKernelSize(clampUnit(smoothContour) * 11.0f + 3.0f);
}

int featherKernelSize(float feather) {
  return oddKernelSize(clampUnit(feather) * 40.0f);
}

namespace {

// The smallest rectangle holding every pixel that differs from its right or lower neighbour;
// empty when the mask is one value throughout.
cv::Rect edgeBounds(const cv::Mat &mask) {
  int left = mask.cols, right = -1, top = mask.rows, bottom = -1;
  for (int y = 0; y < mask.rows; ++y) {
    const uint8_t *row = mask.ptr<uint8_t>(y);
    const uint8_t *below = y + 1 < mask.rows ? mask.ptr<uint8_t>(y + 1) : row;
    int first = -1, last = -1;
    for (int x = 0; x < mask.cols; ++x) {
      const bool edge = row[x] != below[x] || (x + 1 < mask.cols && row[x] != row[x + 1]);
      if (edge) {
        if (first < 0)
          first = x;
        last = x;
      }
    }
    if (first >= 0) {
      left = std::min(left, first);
      right = std::max(right, last + 1); // the neighbour on the right differs as well
      top = std::min(top, y);
      bottom = std::max(bottom, y + 1);
    }
  }
  if (right < 0)
    return {};
  return cv::Rect(left, top, right - left + 1, bottom - top + 1) &
         cv::Rect(0, 0, mask.cols, mask.rows);
}

} // namespace

void smoothMask(cv::Mat &mask, float smoothContour) {
  if (!(smoothContour > 0.f))
    return;
  const int k = smoothKernelSize(smoothContour);
  const int radius = k / 2;
  // The blur gives each pixel a weighted mean of the pixels within `radius`, so a pixel farther
  // than that from every edge keeps its value (the mean of equal values, computed exactly, is
  // that value). Only the pixels near the edges are blurred: a view grown by the radius around
  // them, so that each of them sees its whole neighbourhood, or the mask's own border as the
  // blur of the whole mask would; the margin itself, whose results the view's edges would
  // falsify, is not copied back.
  const cv::Rect bounds = edgeBounds(mask);
  if (bounds.empty())
    return;
  const cv::Rect changed = cv::Rect(bounds.x - radius, bounds.y - radius, bounds.width + 2 * radius,
                                    bounds.height + 2 * radius) &
                           cv::Rect(0, 0, mask.cols, mask.rows);
  const cv::Rect view = cv::Rect(changed.x - radius, changed.y - radius, changed.width + 2 * radius,
                                 changed.height + 2 * radius) &
                        cv::Rect(0, 0, mask.cols, mask.rows);
  cv::Mat blurred;
  stackBlur(mask(view), blurred, cv::Size(k, k));
  blurred(changed - view.tl()).copyTo(mask(changed));
}

void resizeMask(const cv::Mat &mask, cv::Size frameSize, cv::Mat &frameMask) {
  cv::resize(mask, frameMask, frameSize, 0.0, 0.0, cv::INTER_LINEAR);
}

void resizeMask(cv::Mat &mask, cv::Size frameSize) {
  cv::Mat frameMask;
  resizeMask(mask, frameSize, frameMask);
  mask = frameMask;
}

void binarizeMask(cv::Mat &mask, float smoothContour) {
  if (!(smoothContour > 0.f))
    return;
  // 255 where above 128, else 0, in place: the same bytes as the comparison mask > 128.
  cv::threshold(mask, mask, MASK_HALF, 255, cv::THRESH_BINARY);
}

// --- Resize to the frame and binarisation in one pass -------------------------------------
//
// cv::resize (INTER_LINEAR) of an 8-bit picture to a size at least as large works in 11-bit
// fixed point: along each axis, output position d samples source positions first(d) and
// first(d) + 1 with integer weights w0 + w1 (each round(2048 x fraction), so they add up to
// 2048 give or take 1); a row pass gives h = s0 w0 + s1 w1, and the column pass gives
//   ((b0 (h0 >> 4)) >> 16) + ((b1 (h1 >> 4)) >> 16) + 2) >> 2
// for the two rows, the same in the library's vector and scalar code. The tables below are
// made with the library's formulas (position (d + 0.5) x scale - 0.5 in single precision, its
// floor and fraction, the clamping at the borders), and the value is computed the same way, so
// every byte equals the library's; the test against cv::resize checks it over many sizes.
//
// Binarisation only asks whether that value is above 128. With non-negative weights adding up
// to about 2048 and shifts that truncate, the value never leaves [min - 1, max] of the samples
// it weighs, so where all of them are at least 131 the answer is 255 and where none is above
// 127 it is 0, without computing anything. Only the band along the silhouette, where the
// samples straddle 128, needs the value; everything else is filled a run at a time.

struct MaskResizePlan {
  cv::Size from, to;
  // Columns: first sample, weights, the first output column that samples only the last source
  // column (from there on the weight is 2048 on it), and for each source column c the first
  // output column whose first sample is c (size from.width + 1).
  std::vector<int> xFirst, xWeight0, xWeight1, columnStart;
  int xPairEnd = 0;
  // Rows: the two source rows (clamped) and their weights.
  std::vector<int> yRow0, yRow1, yWeight0, yWeight1;
  // Per source row pair: lowest and highest sample of each source column.
  std::vector<uint8_t> low, high;
  // Output rows between the same two source rows form a group; they share their runs.
  std::vector<int> groupOfRow;
  int groupCount = 0;
  // Runs of one output row: [start, end) and what fills it (0, 255, or -1: compute).
  struct Run {
    int start, end, fill;
  };
  std::vector<Run> runs;

  // What a matrix written here holds, for as long as nothing else writes into it: the runs of
  // every group, whose filled runs are bytes known without looking. A later mask then writes
  // only the bytes that change, most of a frame-sized mask from one computation to the next.
  // `target` keeps the matrix alive, so its address cannot come back for another one. Two of
  // them, since the tick alternates between its buffer and the published mask.
  struct Written {
    cv::Mat target;
    std::vector<Run> runs;       // every group's, in order
    std::vector<int> groupStart; // group g's runs: [groupStart[g], groupStart[g + 1])
  };
  Written written[2];
  int nextSlot = 0;
  // Scratch of one computation: the runs of every group, and what a group's rows must write.
  std::vector<Run> newRuns;
  std::vector<int> newGroupStart;
  std::vector<Run> writes;
};

namespace {

constexpr int RESIZE_COEF_SCALE = 2048; // OpenCV's INTER_RESIZE_COEF_SCALE (11 bits)

void makeResizePlan(MaskResizePlan &plan, cv::Size from, cv::Size to) {
  plan.from = from;
  plan.to = to;
  const double scaleX = 1.0 / (static_cast<double>(to.width) / from.width);
  const double scaleY = 1.0 / (static_cast<double>(to.height) / from.height);

  plan.xFirst.resize(to.width);
  plan.xWeight0.resize(to.width);
  plan.xWeight1.resize(to.width);
  plan.xPairEnd = to.width;
  for (int dx = 0; dx < to.width; ++dx) {
    float fx = static_cast<float>((dx + 0.5) * scaleX - 0.5);
    int sx = cvFloor(fx);
    fx -= static_cast<float>(sx);
    if (sx < 0) {
      fx = 0.f;
      sx = 0;
    }
    if (sx + 1 >= from.width) {
      plan.xPairEnd = std::min(plan.xPairEnd, dx);
      if (sx >= from.width - 1) {
        fx = 0.f;
        sx = from.width - 1;
      }
    }
    plan.xFirst[dx] = sx;
    plan.xWeight0[dx] = cv::saturate_cast<short>((1.f - fx) * RESIZE_COEF_SCALE);
    plan.xWeight1[dx] = cv::saturate_cast<short>(fx * RESIZE_COEF_SCALE);
  }
  plan.columnStart.assign(static_cast<size_t>(from.width) + 1, to.width);
  for (int dx = to.width - 1; dx >= 0; --dx)
    plan.columnStart[plan.xFirst[dx]] = dx;
  for (int c = from.width - 1; c >= 0; --c) // columns no output starts at: empty ranges
    plan.columnStart[c] = std::min(plan.columnStart[c], plan.columnStart[c + 1]);

  plan.yRow0.resize(to.height);
  plan.yRow1.resize(to.height);
  plan.yWeight0.resize(to.height);
  plan.yWeight1.resize(to.height);
  for (int dy = 0; dy < to.height; ++dy) {
    float fy = static_cast<float>((dy + 0.5) * scaleY - 0.5);
    const int sy = cvFloor(fy);
    fy -= static_cast<float>(sy);
    plan.yRow0[dy] = std::clamp(sy, 0, from.height - 1);
    plan.yRow1[dy] = std::clamp(sy + 1, 0, from.height - 1);
    plan.yWeight0[dy] = cv::saturate_cast<short>((1.f - fy) * RESIZE_COEF_SCALE);
    plan.yWeight1[dy] = cv::saturate_cast<short>(fy * RESIZE_COEF_SCALE);
  }
  plan.groupOfRow.resize(to.height);
  plan.groupCount = 0;
  for (int dy = 0; dy < to.height; ++dy) {
    if (dy > 0 && (plan.yRow0[dy] != plan.yRow0[dy - 1] || plan.yRow1[dy] != plan.yRow1[dy - 1]))
      ++plan.groupCount;
    plan.groupOfRow[dy] = plan.groupCount;
  }
  ++plan.groupCount;
  plan.low.resize(from.width);
  plan.high.resize(from.width);
  for (MaskResizePlan::Written &written : plan.written)
    written = MaskResizePlan::Written();
}

// Drops what the plan knows of `target`'s bytes: something else is about to write them.
void forgetWritten(MaskResizePlan &plan, const cv::Mat &target) {
  for (MaskResizePlan::Written &written : plan.written)
    if (!written.target.empty() && written.target.data == target.data)
      written = MaskResizePlan::Written();
}

// `writes` = the new runs minus the bytes the old runs already hold: filled stretches whose old
// fill is the same value are left out; computed runs are always written.
void bytesToWrite(std::vector<MaskResizePlan::Run> &writes, const MaskResizePlan::Run *newRun,
                  const MaskResizePlan::Run *newEnd, const MaskResizePlan::Run *oldRun,
                  const MaskResizePlan::Run *oldEnd) {
  writes.clear();
  for (; newRun != newEnd; ++newRun) {
    if (newRun->fill < 0 || oldRun == oldEnd) {
      writes.push_back(*newRun);
      continue;
    }
    for (int at = newRun->start; at < newRun->end;) {
      while (oldRun != oldEnd && oldRun->end <= at)
        ++oldRun;
      if (oldRun == oldEnd) {
        writes.push_back({at, newRun->end, newRun->fill});
        break;
      }
      const int until = std::min(newRun->end, oldRun->start > at ? oldRun->start : oldRun->end);
      if (oldRun->start > at || oldRun->fill != newRun->fill)
        writes.push_back({at, until, newRun->fill});
      at = until;
    }
  }
}

// What fills the output columns whose samples lie between `low` and `high`.
int binaryFill(int low, int high) {
  if (low >= 131)
    return 255;
  if (high <= 127)
    return 0;
  return -1;
}

void appendRun(std::vector<MaskResizePlan::Run> &runs, int start, int end, int fill) {
  if (start >= end)
    return;
  if (!runs.empty() && runs.back().fill == fill && runs.back().end == start)
    runs.back().end = end;
  else
    runs.push_back({start, end, fill});
}

// The runs of output columns for the source rows row0 and row1.
void classifyColumns(MaskResizePlan &plan, const uint8_t *row0, const uint8_t *row1) {
  const int width = plan.from.width;
  for (int c = 0; c < width; ++c) {
    plan.low[c] = std::min(row0[c], row1[c]);
    plan.high[c] = std::max(row0[c], row1[c]);
  }
  plan.runs.clear();
  for (int c = 0; c < width; ++c) {
    const int start = plan.columnStart[c];
    const int end = std::min(plan.columnStart[c + 1], plan.xPairEnd);
    if (start >= end)
      continue;
    const int next = std::min(c + 1, width - 1);
    appendRun(
        plan.runs, start, end,
        binaryFill(std::min(plan.low[c], plan.low[next]), std::max(plan.high[c], plan.high[next])));
  }
  // From xPairEnd on, only the last column is sampled.
  appendRun(plan.runs, std::max(plan.xPairEnd, 0), plan.to.width,
            binaryFill(plan.low[width - 1], plan.high[width - 1]));
}

// The library's value at output column dx of a row between source rows row0 and row1.
inline int resizedValue(const MaskResizePlan &plan, const uint8_t *row0, const uint8_t *row1,
                        int weight0, int weight1, int dx) {
  const int sx = plan.xFirst[dx];
  int h0, h1;
  if (dx < plan.xPairEnd) {
    h0 = row0[sx] * plan.xWeight0[dx] + row0[sx + 1] * plan.xWeight1[dx];
    h1 = row1[sx] * plan.xWeight0[dx] + row1[sx + 1] * plan.xWeight1[dx];
  } else {
    h0 = row0[sx] * RESIZE_COEF_SCALE;
    h1 = row1[sx] * RESIZE_COEF_SCALE;
  }
  return (((weight0 * (h0 >> 4)) >> 16) + ((weight1 * (h1 >> 4)) >> 16) + 2) >> 2;
}

} // namespace

MaskBuffers::MaskBuffers() = default;
MaskBuffers::~MaskBuffers() = default;
MaskBuffers::MaskBuffers(MaskBuffers &&) noexcept = default;
MaskBuffers &MaskBuffers::operator=(MaskBuffers &&) noexcept = default;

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
  if (!plan)
    plan = &localPlan;
  if (plan->from != mask.size() || plan->to != frameSize)
    makeResizePlan(*plan, mask.size(), frameSize);
  frameMask.create(frameSize, CV_8UC1);

  // What frameMask holds already, if it was written here and by nothing since.
  MaskResizePlan::Written *known = nullptr;
  for (MaskResizePlan::Written &written : plan->written)
    if (!written.target.empty() && written.target.data == frameMask.data)
      known = &written;
  plan->newRuns.clear();
  plan->newGroupStart.clear();

  for (int dy = 0; dy < frameSize.height;) {
    const int group = plan->groupOfRow[dy];
    const uint8_t *row0 = mask.ptr<uint8_t>(plan->yRow0[dy]);
    const uint8_t *row1 = mask.ptr<uint8_t>(plan->yRow1[dy]);
    classifyColumns(*plan, row0, row1);
    plan->newGroupStart.push_back(static_cast<int>(plan->newRuns.size()));
    plan->newRuns.insert(plan->newRuns.end(), plan->runs.begin(), plan->runs.end());
    const MaskResizePlan::Run *oldRun = nullptr, *oldEnd = nullptr;
    if (known) {
      oldRun = known->runs.data() + known->groupStart[group];
      oldEnd = known->runs.data() + known->groupStart[group + 1];
    }
    bytesToWrite(plan->writes, plan->runs.data(), plan->runs.data() + plan->runs.size(), oldRun,
                 oldEnd);
    for (; dy < frameSize.height && plan->groupOfRow[dy] == group; ++dy) {
      uint8_t *out = frameMask.ptr<uint8_t>(dy);
      const int weight0 = plan->yWeight0[dy], weight1 = plan->yWeight1[dy];
      for (const MaskResizePlan::Run &run : plan->writes) {
        if (run.fill >= 0) {
          std::fill(out + run.start, out + run.end, static_cast<uint8_t>(run.fill));
          continue;
        }
        for (int dx = run.start; dx < run.end; ++dx)
          out[dx] = resizedValue(*plan, row0, row1, weight0, weight1, dx) > 128 ? 255 : 0;
      }
    }
  }
  plan->newGroupStart.push_back(static_cast<int>(plan->newRuns.size()));

  MaskResizePlan::Written &slot = known ? *known : plan->written[plan->nextSlot];
  if (!known)
    plan->nextSlot = 1 - plan->nextSlot;
  slot.target = frameMask;
  slot.runs.swap(plan->newRuns);
  slot.groupStart.swap(plan->newGroupStart);
}

// --- Feathering block by block --------------------------------------------------------------
//
// Dilation and the box filter give every pixel a function of the pixels within their radius
// only, and where all of those have one value v both give v (the largest of equal values is v;
// the mean of equal 8-bit values is v, rounded from within a hair of it). So the blocks of the
// mask whose neighbourhood holds a single value are filled with it, and the library filters
// only the rest, each stretch of neighbouring blocks in one call on a view of the whole picture:
// OpenCV's filters take the pixels around a view from the picture it belongs to, and extrapolate
// only at the picture's own borders, exactly as for the whole picture. The views also start at
// multiples of 64 columns and end there or at the right border, so each column meets the same
// part of the library's code as in a call on the whole picture (its vector loops step by at
// most 64 bytes from the start of a row, and the rest of a row is done one pixel at a time):
// the result would stay the same even if the two parts rounded differently.

namespace {

constexpr int FEATHER_BLOCK_WIDTH = 64;
constexpr int FEATHER_BLOCK_HEIGHT = 64;

// Lowest and highest value of each block.
void blockRanges(const cv::Mat &picture, cv::Mat &low, cv::Mat &high) {
  const int blocksX = (picture.cols + FEATHER_BLOCK_WIDTH - 1) / FEATHER_BLOCK_WIDTH;
  const int blocksY = (picture.rows + FEATHER_BLOCK_HEIGHT - 1) / FEATHER_BLOCK_HEIGHT;
  low.create(blocksY, blocksX, CV_8UC1);
  high.create(blocksY, blocksX, CV_8UC1);
  // Rows first: the lowest and highest value of each column over the block's rows, then of
  // each block's columns.
  std::vector<uint8_t> columnLow(picture.cols), columnHigh(picture.cols);
  for (int by = 0; by < blocksY; ++by) {
    const int y0 = by * FEATHER_BLOCK_HEIGHT;
    const int y1 = std::min(y0 + FEATHER_BLOCK_HEIGHT, picture.rows);
    std::copy_n(picture.ptr<uint8_t>(y0), picture.cols, columnLow.begin());
    std::copy_n(picture.ptr<uint8_t>(y0), picture.cols, columnHigh.begin());
    for (int y = y0 + 1; y < y1; ++y) {
      const uint8_t *row = picture.ptr<uint8_t>(y);
      for (int x = 0; x < picture.cols; ++x) {
        columnLow[x] = std::min(columnLow[x], row[x]);
        columnHigh[x] = std::max(columnHigh[x], row[x]);
      }
    }
    for (int bx = 0; bx < blocksX; ++bx) {
      const int x0 = bx * FEATHER_BLOCK_WIDTH;
      const int x1 = std::min(x0 + FEATHER_BLOCK_WIDTH, picture.cols);
      low.at<uint8_t>(by, bx) = *std::min_element(columnLow.begin() + x0, columnLow.begin() + x1);
      high.at<uint8_t>(by, bx) =
          *std::max_element(columnHigh.begin() + x0, columnHigh.begin() + x1);
    }
  }
}

// dst = filter(src) for a filter of radius at most one block, computing only where the
// neighbourhood is not uniform. `filter(srcView, dstView)` runs the library's filter on views.
template <typename Filter>
void filterByBlocks(const cv::Mat &src, cv::Mat &dst, cv::Mat &low, cv::Mat &high, Filter filter) {
  dst.create(src.size(), src.type());
  blockRanges(src, low, high);
  const int blocksX = low.cols, blocksY = low.rows;
  constexpr int FILTER = -1;
  for (int by = 0; by < blocksY; ++by) {
    const int y0 = by * FEATHER_BLOCK_HEIGHT;
    const int y1 = std::min(y0 + FEATHER_BLOCK_HEIGHT, src.rows);
    // What each block gets: FILTER, or the one value of its neighbourhood.
    auto blockFill = [&](int bx) {
      int lo = 255, hi = 0;
      for (int ny = std::max(by - 1, 0); ny <= std::min(by + 1, blocksY - 1); ++ny)
        for (int nx = std::max(bx - 1, 0); nx <= std::min(bx + 1, blocksX - 1); ++nx) {
          lo = std::min<int>(lo, low.at<uint8_t>(ny, nx));
          hi = std::max<int>(hi, high.at<uint8_t>(ny, nx));
        }
      return lo == hi ? lo : FILTER;
    };
    // Stretches of blocks with the same treatment, one call or one fill each.
    int runStart = 0;
    int runFill = blockFill(0);
    for (int bx = 1; bx <= blocksX; ++bx) {
      const int fill = bx < blocksX ? blockFill(bx) : FILTER - 1;
      if (fill == runFill)
        continue;
      const int x0 = runStart * FEATHER_BLOCK_WIDTH;
      const int x1 = std::min(bx * FEATHER_BLOCK_WIDTH, src.cols);
      const cv::Rect area(x0, y0, x1 - x0, y1 - y0);
      cv::Mat view = dst(area);
      if (runFill == FILTER)
        filter(src(area), view);
      else
        view.setTo(cv::Scalar(runFill));
      runStart = bx;
      runFill = fill;
    }
  }
}

} // namespace

void featherMask(cv::Mat &mask, float feather, cv::Mat &dilated) {
  if (!(feather > 0.f))
    return;
  const int k = featherKernelSize(feather);
  const int iterations = k / 3;
  cv::Mat low, high;
  if (iterations > FEATHER_BLOCK_WIDTH || k / 2 > FEATHER_BLOCK_HEIGHT) {
    // Radii beyond one block (not reachable from the page's 0..1): the plain calls.
    cv::dilate(mask, dilated, cv::Mat(), cv::Point(-1, -1), iterations);
    cv::boxFilter(dilated, mask, CV_8U, cv::Size(k, k));
    return;
  }
  // The iterations of the 3 x 3 element reach `iterations` pixels.
  filterByBlocks(mask, dilated, low, high, [&](const cv::Mat &from, cv::Mat &to) {
    cv::dilate(from, to, cv::Mat(), cv::Point(-1, -1), iterations);
  });
  filterByBlocks(dilated, mask, low, high, [&](const cv::Mat &from, cv::Mat &to) {
    cv::boxFilter(from, to, CV_8U, cv::Size(k, k));
  });
}

void featherMask(cv::Mat &mask, float feather) {
  cv::Mat dilated;
  featherMask(mask, feather, dilated);
}

namespace {

// cleanMask with the frame to guide the upsampling when `frameBGRA` is given.
cv::Mat &cleanMaskOfFrame(cv::Mat &mask, cv::Mat &lastMask, const MaskSettings &settings,
                          cv::Size frameSize, const cv::Mat *frameBGRA, MaskBuffers &buffers) {
  mask.copyTo(buffers.unblended);
  // Settled once the earlier masks no longer weigh in, or once the blend gives what it gave
  // last time: rounding can hold a low weight's blend a few levels off for good.
  buffers.settled = !temporalBlend(mask, lastMask, settings) ||
                    cv::norm(mask, buffers.unblended, cv::NORM_INF) <= SETTLED_LEVELS ||
                    cv::norm(mask, lastMask, cv::NORM_INF) == 0.0;
  mask.copyTo(lastMask);
  if (!settings.enableThreshold)
    return mask;
  contourFilter(mask, settings.contourFilter);
  smoothMask(mask, settings.smoothContour);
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

void cleanMask(cv::Mat &mask, cv::Mat &lastMask, const MaskSettings &settings, cv::Size frameSize) {
  MaskBuffers buffers;
  mask = cleanMask(mask, lastMask, settings, frameSize, buffers);
}
