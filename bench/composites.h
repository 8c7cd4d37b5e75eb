#pragma once

// Exactly labelled pictures for the mask quality benchmark: people cut out of photographs with
// their reference matte and pasted over pictures without people, at chosen sizes and places.
// A composite's label is the alpha its people were pasted with, so it is exact for the picture it
// labels, whatever the matte got wrong in the photograph (the cut-outs are checked by eye for
// that). Sequences of frames are made the same way: a person walking into an empty room, leaving
// it, standing still after moving, two people. Everything random is drawn from one seed: the same
// seed, cut-outs and backgrounds give the same set.
//
// Plain OpenCV, no host: the benchmark (bench/quality.cpp) runs the pictures through the host.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace sorrelcut::quality {

// A person cut out of a photograph: colours (8-bit BGR) and alpha (8-bit, 255 = person), both
// cropped to where the alpha is above zero.
struct CutOut {
  std::string name;
  cv::Mat bgr;
  cv::Mat alpha;
  // Cut off by the photograph's lower edge (head and shoulders, a body cut at the knees): such a
  // cut-out is pasted with that edge on the frame's lower edge, as a person before a camera is.
  bool cutAtBottom = false;
};

// The `people` largest regions of the matte (alpha of 128 and more) of a photograph, each as a
// cut-out with the matte's soft edge around it (the alpha within 8 px of the region).
// `leaveOut` (polygons in the photograph's pixels) is set to alpha 0 first: things the person
// holds, which a person mask may rightly leave out. Cut-outs are named `name`, or `name`-1, -2 ...
// from left to right when there are several.
std::vector<CutOut> cutOuts(const std::string &name, const cv::Mat &bgr, const cv::Mat &matte,
                            int people, const std::vector<std::vector<cv::Point>> &leaveOut = {});

// The picture scaled to cover `size` and cut to it around its middle (8-bit BGR).
cv::Mat coverFrame(const cv::Mat &bgr, cv::Size size);

// Pastes `cutOut`, scaled by `scale` and mirrored when asked, with its top left corner at `at`
// in the frame (it may reach past the frame's edges; what lies outside is dropped). With a the
// scaled alpha in 0..1: colour = person's colour (premultiplied, scaled) + frame · (1 − a),
// label = a + label · (1 − a), both rounded to 8 bits. `own`, when given, receives the pasted
// alpha alone at the frame's size (the person's own label before later pastes cover it).
void paste(cv::Mat &bgr, cv::Mat &label, const CutOut &cutOut, double scale, cv::Point at,
           bool mirrored = false, cv::Mat *own = nullptr);

// How far from the camera a pasted person is, by the share of the frame the person covers.
enum class Distance { Far, Mid, Close };
const char *distanceName(Distance distance); // "far", "mid", "close"
// Far: under 5 % of the frame; mid: 5 to 20 %; close: 20 % and more.
Distance distanceOfShare(double share);

struct PastedPerson {
  std::string cutOut;
  Distance distance = Distance::Far; // by the share it covers in the composite
  double share = 0;                  // of the frame, its visible alpha summed
  cv::Mat visible;                   // its alpha where no later paste covers it (8-bit)
};

struct Composite {
  std::string name; // "640x360-07"
  std::string background;
  cv::Mat bgr;
  cv::Mat label; // 8-bit, 255 = person
  std::vector<PastedPerson> people;
};

struct Background {
  std::string name;
  cv::Mat bgr; // any size: fitted to each frame size with coverFrame
};

// `count` composites of `size`: a third with two people, the others with one, their distances
// taken in turn from far, mid and close; cut-outs, backgrounds, places, sizes within each
// distance's range and mirroring drawn from `seed`. Far people come from cut-outs whole to the
// feet (not cut at the bottom). A person that would be taller than the frame has the head near
// its top and is cut by its lower edge, at the legs or the chest, and is made larger, so that the
// part the frame shows covers the share drawn.
std::vector<Composite> makeComposites(const std::vector<CutOut> &cutOuts,
                                      const std::vector<Background> &backgrounds, cv::Size size,
                                      int count, uint64_t seed);

// One frame of a sequence, with its label and each person's visible alpha (8-bit).
struct SequenceFrame {
  cv::Mat bgr;
  cv::Mat label;
  std::vector<cv::Mat> people;
};

// A sequence of frames for the host, made frame by frame when asked (a few seconds of 1280 x 720
// frames held at once would take gigabytes).
struct Sequence {
  std::string name;
  int length = 0;
  // The frame where what the sequence measures begins: the first that shows all of the entering
  // person, the first without the person who leaves, the first still frame; for two people the
  // first after a second.
  int eventFrame = 0;
  std::function<SequenceFrame(int)> frame;
  // The first frame whose pixels frame t repeats (t itself when they are new), so a player can
  // keep one copy of the frames a sequence shows again and again.
  std::function<int(int)> repeats;
};

// The sequences of the benchmark, 30 frames a second, in a room (`room`, fitted to `size`) with
// the cut-outs `person` and `second` pasted at mid distance (about 70 % of the frame's height):
//  - "enter": the empty room for 1 s, the person walking in from the left for 1 s, then still 2 s;
//  - "leave-cut": the person still for 2 s, then a hard cut to the empty room for 3 s;
//  - "walk-out": the person still 1 s, walking out to the right for 1 s, the empty room 3 s;
//  - "still": the person swaying for 2 s, then still 5 s (the same pixels in every frame);
//  - "still-noisy": the same with camera noise (sigma 2 per channel, new in every frame while
//    the person sways, then 30 fields of noise in turn, so that no two frames in a row match);
//  - "two-people": `second` still, `person` walking across in front of it, 4 s.
// The noise is drawn from `seed`. The frames refer to `person` and `second`, which must outlive
// the sequences.
std::vector<Sequence> makeSequences(const cv::Mat &room, const CutOut &person, const CutOut &second,
                                    cv::Size size, uint64_t seed);

} // namespace sorrelcut::quality
