#pragma once

// The network that keeps up: for a filter whose network choice is "the best that keeps up",
// a ladder of networks from the best masks to the lightest run, and the choice among them by
// the run times measured where the filter runs. The filter starts on the best rung and steps
// down while its runs take more than KEEP_UP_HEADROOM of the host's frame interval: a run that
// takes half a frame leaves the other half to the host's own video work and to other filters.
//
// Plain logic over measured times, no clock and no host: the filter measures each run and hands
// the time in, so the choice is the same for the same times whatever the machine.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A network the ladder may choose: its file (as the settings name it), for Robust Video
// Matting its downsample ratio (0 for the others), and its name on the property page.
struct NetworkRung {
  const char *model;
  float downsampleRatio;
  const char *label;
};

// The ladder, best masks first, each lighter than the one before.
const std::vector<NetworkRung> &keepUpLadder();

// The share of the frame interval a run may take.
inline constexpr double KEEP_UP_HEADROOM = 0.5;
// Runs after each network is built that are not counted: the first runs of a session allocate
// and warm caches.
inline constexpr int KEEP_UP_WARM_UP_RUNS = 3;
// Runs whose median decides, on each rung and again and again on the chosen one.
inline constexpr int KEEP_UP_WINDOW = 15;
// A rung whose first KEEP_UP_EARLY_RUNS counted runs all take more than twice the budget is left
// at once: every run of a network far too slow for the machine holds back the video.
inline constexpr int KEEP_UP_EARLY_RUNS = 5;

class KeepUpChoice {
public:
  explicit KeepUpChoice(size_t rungs);

  // Starts again on the best rung, with nothing measured.
  void restart();

  // Moves to the next rung, with nothing measured on it: false, staying, on the lightest. For a
  // rung that cannot be built (its file is not installed), and by measured().
  bool stepDown();

  // Takes in one run of the current rung that took `runMs`, with the host's frame interval.
  // Every KEEP_UP_WINDOW counted runs the median of the window decides: above KEEP_UP_HEADROOM
  // of the interval the choice steps down to the next rung (true: the caller builds that one),
  // else the rung is chosen and stays; a rung not yet decided steps down after
  // KEEP_UP_EARLY_RUNS runs that all took more than twice that. The lightest rung stays whatever
  // its runs take.
  bool measured(double runMs, double frameIntervalMs);

  size_t rung() const { return rung_; }
  size_t rungs() const { return medians_.size(); }
  // Whether a window has been judged on the current rung.
  bool decided() const { return decided_; }
  // The median of the last window judged on each rung, negative for a rung not measured.
  double medianMs(size_t rung) const { return medians_[rung]; }
  // The frame interval of the last run taken in.
  double frameIntervalMs() const { return frameIntervalMs_; }

private:
  size_t rung_ = 0;
  bool decided_ = false;
  int warmUp_ = KEEP_UP_WARM_UP_RUNS;
  std::vector<double> window_;
  std::vector<double> medians_;
  double frameIntervalMs_ = 0;
};

// What the property page says of the choice: which network, what its runs take against the
// frame interval, and what was tried before it. `text` gives the locale's text of a key (the
// patterns KeepUpMeasuring, KeepUpChosen, KeepUpLightest and KeepUpTried, and the rungs'
// labels).
std::string keepUpText(const KeepUpChoice &choice, const std::vector<NetworkRung> &ladder,
                       const std::function<std::string(const char *)> &text);
