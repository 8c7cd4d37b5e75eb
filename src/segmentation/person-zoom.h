#pragma once

// The person-centred zoom of the segmentation filter. A network sees the whole frame squeezed
// to its small input (Robust Video Matting: 320 x 192), where a person far from the camera is a
// few dozen pixels tall: the network barely marks them, and the clean-up would take what it
// marks for a speck. So when the whole frame's output shows a small person (a region of at
// least half the threshold's confidence covering under SMALL_PERSON_SHARE of the frame), the
// network runs a second time on a crop around them, in which they stand about two thirds of the
// crop's height, the scale the network was trained for; the crop's output replaces the whole
// frame's inside the crop, and the region removal judges what lies there by the share of the crop
// it covers (mask-pipeline.h). One crop per computed mask at most, so a mask costs at most two
// runs; the crop follows the person and stays where it is while the person stays inside it,
// so a recurrent network keeps the state of its crop from one mask to the next. A person the
// whole frame does not show at all may still show in a crop: while the whole frame's output
// is empty, the crop scans the frame, one of SCAN_WINDOWS windows per mask in turn, and stays
// on a person it finds there.
//
// Part of the clean-up in threshold mode (a soft mask is the network's own output of the whole
// frame). Plain C++ over the network's output, no host calls: the filter's worker calls it.

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

// The share of the frame under which a person counts as small and is zoomed on.
inline constexpr double SMALL_PERSON_SHARE = 0.05;
// How much larger than the person's box the crop's side is, and its smallest side as a share of
// the frame's (a zoom of at most 4 x). A person standing covers about a tenth of a crop 1.5
// times their height, more than the region removal's default share.
inline constexpr double ZOOM_MARGIN = 1.5;
inline constexpr double SMALLEST_ZOOM_SIDE = 0.25;
// The scan's windows: half the frame's side, three across and two down, overlapping.
inline constexpr int SCAN_WINDOWS = 6;

// An area of the frame, as shares of its width and height (0 to 1).
struct ZoomArea {
  double x = 0, y = 0, width = 0, height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
  // The area in the pixels of a picture of `size`, within it.
  cv::Rect in(cv::Size size) const;
};

class PersonZoom {
public:
  // The crop of this mask from the whole frame's output (8-bit person confidence, at the
  // network's output size) and the confidence level of the threshold: empty when no small
  // person shows. Of several small people the one in the current crop is followed, else the
  // largest.
  ZoomArea choose(const cv::Mat &output, uint8_t thresholdLevel);

  // Whether the last choose moved the crop (or made a first one): the crop's recurrent state
  // then starts from zero.
  bool moved() const { return moved_; }

  // Whether a scan of the frame has windows left to look at: a mask computed meanwhile has
  // not seen the whole frame zoomed in yet, so it does not count as settled.
  bool scanning() const { return scanLeft_ > 0; }

  // The network's state of the crop, the inputs after the picture (input 0) as the crop's last
  // run left them; sized by the caller.
  std::vector<std::vector<float>> &state() { return state_; }

  // The whole frame's output of the last choose with the crop's output (8-bit, any size) put
  // in place of it inside the crop; a person the whole frame shows large keeps what the whole
  // frame marks there too. `output` is changed in place. A person the crop shows is followed by
  // the next choose, also when the whole frame does not show them.
  void merge(cv::Mat &output, const cv::Mat &zoomedOutput);

  // Forgets the crop and its state (a restart, another network or other settings).
  void forget();

private:
  // The crop around a person's box (shares of the frame); false when the person is too large
  // for a zoom. Keeps the crop while the person stays well inside it.
  bool frame(double bx, double by, double bw, double bh);

  ZoomArea area_;
  bool moved_ = false;
  uint8_t level_ = 0;  // the confidence of a person seen faintly, of the last choose
  bool found_ = false; // the last crop's output showed a person
  ZoomArea foundBox_;  // their box, as shares of the frame
  int scanLeft_ = 0;   // windows of the scan still to look at
  int scanWindow_ = 0; // the scan's next window
  std::vector<std::vector<float>> state_;
  cv::Mat labels_;     // the components of the last choose's output
  cv::Mat large_;      // 255 on its people the whole frame shows large
  cv::Mat components_; // scratch of choose and merge
};
