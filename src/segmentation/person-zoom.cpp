#include "segmentation/person-zoom.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace {

// A region of fewer pixels is noise of the network, not a person seen small.
constexpr int SMALLEST_REGION = 4;
// While the person's box stays this far (a share of the crop's side) inside the crop, and
// the crop their size would give is within this factor of the crop's, the crop stays.
constexpr double KEPT_INSIDE = 0.1;
constexpr double KEPT_SCALE = 1.3;

double clampTo(double value, double low, double high) {
  return std::min(std::max(value, low), high);
}

// Window `index` of the scan: half the frame's side, three across, two down.
ZoomArea scanWindow(int index) {
  constexpr double SIDE = 0.5;
  ZoomArea area;
  area.width = area.height = SIDE;
  area.x = 0.25 * (index % 3);
  area.y = index / 3 == 0 ? 0.2 : 0.5;
  return area;
}

} // namespace

cv::Rect ZoomArea::in(cv::Size size) const {
  const int left = static_cast<int>(std::lround(x * size.width));
  const int top = static_cast<int>(std::lround(y * size.height));
  const int right = static_cast<int>(std::lround((x + width) * size.width));
  const int bottom = static_cast<int>(std::lround((y + height) * size.height));
  return cv::Rect(left, top, right - left, bottom - top) & cv::Rect(cv::Point(0, 0), size);
}

ZoomArea PersonZoom::choose(const cv::Mat &output, uint8_t thresholdLevel) {
  moved_ = false;
  const double total = static_cast<double>(output.total());
  if (output.empty() || output.type() != CV_8UC1) {
    area_ = {};
    return area_;
  }
  // Half the threshold's confidence: a person seen small is often marked only faintly.
  level_ = static_cast<uint8_t>(std::max(1, thresholdLevel / 2));
  cv::compare(output, level_, components_, cv::CMP_GE);
  cv::Mat stats, centroids;
  const int count =
      cv::connectedComponentsWithStats(components_, labels_, stats, centroids, 8, CV_32S);

  large_.create(output.size(), CV_8UC1);
  large_.setTo(0);
  int chosen = 0;
  bool followed = false;
  bool large = false;
  for (int i = 1; i < count; ++i) {
    const int pixels = stats.at<int>(i, cv::CC_STAT_AREA);
    if (pixels >= SMALL_PERSON_SHARE * total) {
      large_.setTo(255, labels_ == i);
      large = true;
      continue;
    }
    if (pixels < SMALLEST_REGION)
      continue;
    const double cx = centroids.at<double>(i, 0) / output.cols;
    const double cy = centroids.at<double>(i, 1) / output.rows;
    const bool inCrop = !area_.empty() && cx >= area_.x && cx <= area_.x + area_.width &&
                        cy >= area_.y && cy <= area_.y + area_.height;
    const bool larger = chosen == 0 || pixels > stats.at<int>(chosen, cv::CC_STAT_AREA);
    if ((inCrop && !followed) || (inCrop == followed && larger)) {
      chosen = i;
      followed = inCrop;
    }
  }
  const bool found = found_;
  found_ = false;
  if (chosen != 0) {
    scanLeft_ = 0;
    if (!frame(double(stats.at<int>(chosen, cv::CC_STAT_LEFT)) / output.cols,
               double(stats.at<int>(chosen, cv::CC_STAT_TOP)) / output.rows,
               double(stats.at<int>(chosen, cv::CC_STAT_WIDTH)) / output.cols,
               double(stats.at<int>(chosen, cv::CC_STAT_HEIGHT)) / output.rows))
      area_ = {};
    return area_;
  }
  // A person only the crop showed: the crop stays on them.
  if (found && !area_.empty() &&
      frame(foundBox_.x, foundBox_.y, foundBox_.width, foundBox_.height)) {
    scanLeft_ = 0;
    return area_;
  }
  // Nobody small shows: the next window of the scan, unless the whole frame shows a person
  // large (the streamer before the camera costs no second run).
  if (large) {
    area_ = {};
    return area_;
  }
  if (scanLeft_ == 0)
    scanLeft_ = SCAN_WINDOWS;
  --scanLeft_;
  area_ = scanWindow(scanWindow_);
  scanWindow_ = (scanWindow_ + 1) % SCAN_WINDOWS;
  moved_ = true;
  return area_;
}

bool PersonZoom::frame(double bx, double by, double bw, double bh) {
  // The crop square in shares of the frame (the frame's own aspect), the person about
  // 1 / ZOOM_MARGIN of its height.
  const double side = std::max({ZOOM_MARGIN * bh, ZOOM_MARGIN * bw, SMALLEST_ZOOM_SIDE});
  if (side >= 1.0)
    return false;

  if (!area_.empty()) {
    const double margin = KEPT_INSIDE * area_.width;
    const bool inside = bx >= area_.x + margin && by >= area_.y + margin &&
                        bx + bw <= area_.x + area_.width - margin &&
                        by + bh <= area_.y + area_.height - margin;
    const double scale = side / area_.width;
    if (inside && scale <= KEPT_SCALE && scale >= 1.0 / KEPT_SCALE)
      return true;
  }
  area_.width = area_.height = side;
  area_.x = clampTo(bx + bw / 2 - side / 2, 0.0, 1.0 - side);
  area_.y = clampTo(by + bh / 2 - side / 2, 0.0, 1.0 - side);
  moved_ = true;
  return true;
}

void PersonZoom::merge(cv::Mat &output, const cv::Mat &zoomedOutput) {
  const cv::Rect crop = area_.in(output.size());
  found_ = false;
  if (crop.empty() || zoomedOutput.empty())
    return;
  // The largest region the crop shows at the threshold, followed by the next choose.
  cv::Mat stats, centroids, labels;
  cv::compare(zoomedOutput, std::max<int>(1, 2 * level_), components_, cv::CMP_GE);
  const int count =
      cv::connectedComponentsWithStats(components_, labels, stats, centroids, 8, CV_32S);
  int largest = 0;
  for (int i = 1; i < count; ++i)
    if (stats.at<int>(i, cv::CC_STAT_AREA) >= SMALLEST_REGION &&
        (largest == 0 ||
         stats.at<int>(i, cv::CC_STAT_AREA) > stats.at<int>(largest, cv::CC_STAT_AREA)))
      largest = i;
  if (largest != 0) {
    const double sx = area_.width / zoomedOutput.cols, sy = area_.height / zoomedOutput.rows;
    foundBox_.x = area_.x + sx * stats.at<int>(largest, cv::CC_STAT_LEFT);
    foundBox_.y = area_.y + sy * stats.at<int>(largest, cv::CC_STAT_TOP);
    foundBox_.width = sx * stats.at<int>(largest, cv::CC_STAT_WIDTH);
    foundBox_.height = sy * stats.at<int>(largest, cv::CC_STAT_HEIGHT);
    found_ = true;
  }
  cv::Mat inCrop = output(crop);
  cv::Mat wholeFrame = inCrop.clone();
  cv::resize(zoomedOutput, inCrop, crop.size(), 0.0, 0.0, cv::INTER_AREA);
  if (large_.size() == output.size()) {
    cv::Mat larger = cv::max(inCrop, wholeFrame);
    larger.copyTo(inCrop, large_(crop));
  }
}

void PersonZoom::forget() {
  area_ = {};
  moved_ = false;
  found_ = false;
  scanLeft_ = 0;
  scanWindow_ = 0;
  state_.clear();
}
