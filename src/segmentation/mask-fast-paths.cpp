#include "segmentation/mask-fast-paths.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "segmentation/stack-blur.h"

// --- Smoothing near the edges only -----------------------------------------------------------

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

void stackBlurNearEdges(cv::Mat &mask, int k) {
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

void forgetWritten(MaskResizePlan &plan, const cv::Mat &target) {
  for (MaskResizePlan::Written &written : plan.written)
    if (!written.target.empty() && written.target.data == target.data)
      written = MaskResizePlan::Written();
}

void resizeAndBinarizeUpscaled(const cv::Mat &mask, cv::Size frameSize, cv::Mat &frameMask,
                               MaskResizePlan &plan) {
  if (plan.from != mask.size() || plan.to != frameSize)
    makeResizePlan(plan, mask.size(), frameSize);
  frameMask.create(frameSize, CV_8UC1);

  // What frameMask holds already, if it was written here and by nothing since.
  MaskResizePlan::Written *known = nullptr;
  for (MaskResizePlan::Written &written : plan.written)
    if (!written.target.empty() && written.target.data == frameMask.data)
      known = &written;
  plan.newRuns.clear();
  plan.newGroupStart.clear();

  for (int dy = 0; dy < frameSize.height;) {
    const int group = plan.groupOfRow[dy];
    const uint8_t *row0 = mask.ptr<uint8_t>(plan.yRow0[dy]);
    const uint8_t *row1 = mask.ptr<uint8_t>(plan.yRow1[dy]);
    classifyColumns(plan, row0, row1);
    plan.newGroupStart.push_back(static_cast<int>(plan.newRuns.size()));
    plan.newRuns.insert(plan.newRuns.end(), plan.runs.begin(), plan.runs.end());
    const MaskResizePlan::Run *oldRun = nullptr, *oldEnd = nullptr;
    if (known) {
      oldRun = known->runs.data() + known->groupStart[group];
      oldEnd = known->runs.data() + known->groupStart[group + 1];
    }
    bytesToWrite(plan.writes, plan.runs.data(), plan.runs.data() + plan.runs.size(), oldRun,
                 oldEnd);
    for (; dy < frameSize.height && plan.groupOfRow[dy] == group; ++dy) {
      uint8_t *out = frameMask.ptr<uint8_t>(dy);
      const int weight0 = plan.yWeight0[dy], weight1 = plan.yWeight1[dy];
      for (const MaskResizePlan::Run &run : plan.writes) {
        if (run.fill >= 0) {
          std::fill(out + run.start, out + run.end, static_cast<uint8_t>(run.fill));
          continue;
        }
        for (int dx = run.start; dx < run.end; ++dx)
          out[dx] = resizedValue(plan, row0, row1, weight0, weight1, dx) > 128 ? 255 : 0;
      }
    }
  }
  plan.newGroupStart.push_back(static_cast<int>(plan.newRuns.size()));

  MaskResizePlan::Written &slot = known ? *known : plan.written[plan.nextSlot];
  if (!known)
    plan.nextSlot = 1 - plan.nextSlot;
  slot.target = frameMask;
  slot.runs.swap(plan.newRuns);
  slot.groupStart.swap(plan.newGroupStart);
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

void dilateAndBoxFilter(cv::Mat &mask, int k, int iterations, cv::Mat &dilated) {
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
