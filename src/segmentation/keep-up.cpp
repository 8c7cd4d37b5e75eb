/*
 * Picks a network by measured run time and words the outcome for display. A KeepUpChoice moves
 * only down its rungs: measured() judges windows of runs and calls stepDown(), and restart() alone
 * goes back to the first rung. The caller reports each run to measured() and builds the new rung
 * when it returns true. keepUpText() reads the choice without changing it.
 */
#include "keep-up.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/consts.h"
#include "base/text-utils.h"

const std::vector<NetworkRung> &keepUpLadder() {
  // Robust Video Matting's encoder and recurrent decoder work on its 320 x 192 input scaled by
  // the ratio: the mask is best at 1 and the run shortest at the smallest ratio that keeps the
  // person (docs/robust_video_matting.md); then the two MediaPipe networks, Selfie Segmentation
  // with the better masks.
  static const std::vector<NetworkRung> ladder = {
      {MODEL_RVM, 1.0f, "Robust Video Matting at downsample ratio 1"},
      {MODEL_RVM, 0.875f, "Robust Video Matting at downsample ratio 0.875"},
      {MODEL_RVM, 0.75f, "Robust Video Matting at downsample ratio 0.75"},
      {MODEL_SELFIE, 0.f, "Selfie Segmentation"},
      {MODEL_MEDIAPIPE, 0.f, "MediaPipe"},
  };
  return ladder;
}

// One median per rung, -1 meaning not measured; at least one entry, so that medians_[rung_] is
// valid even for zero rungs.
KeepUpChoice::KeepUpChoice(size_t rungs) : medians_(std::max<size_t>(rungs, 1), -1.0) {
  window_.reserve(KEEP_UP_WINDOW);
}

void KeepUpChoice::restart() {
  rung_ = 0;
  decided_ = false;
  warmUp_ = KEEP_UP_WARM_UP_RUNS;
  window_.clear();
  std::fill(medians_.begin(), medians_.end(), -1.0);
}

// Leaves the old rung's median as it is: still -1 if no runs were judged there, and keepUpText()
// then omits that rung.
bool KeepUpChoice::stepDown() {
  if (rung_ + 1 >= medians_.size())
    return false;
  ++rung_;
  decided_ = false;
  warmUp_ = KEEP_UP_WARM_UP_RUNS;
  window_.clear();
  return true;
}

bool KeepUpChoice::measured(double runMs, double frameIntervalMs) {
  frameIntervalMs_ = frameIntervalMs;
  // Warm-up runs update the frame interval but not the window, so a rung is decided on its 18th
  // run (3 + 15) at the earliest, or left on its 8th (3 + 5).
  if (warmUp_ > 0) {
    --warmUp_;
    return false;
  }
  window_.push_back(runMs);
  const double budget = KEEP_UP_HEADROOM * frameIntervalMs;
  // At 60 frames per second the budget is about 8.3 ms, so five runs all above 16.7 ms leave the
  // rung. The last rung is exempt, having nothing below it, and waits for its full window.
  if (!decided_ && window_.size() == static_cast<size_t>(KEEP_UP_EARLY_RUNS) &&
      rung_ + 1 < medians_.size() &&
      std::all_of(window_.begin(), window_.end(),
                  [budget](double ms) { return ms > 2 * budget; })) {
    std::nth_element(window_.begin(), window_.begin() + KEEP_UP_EARLY_RUNS / 2, window_.end());
    medians_[rung_] = window_[KEEP_UP_EARLY_RUNS / 2];
    return stepDown();
  }
  if (window_.size() < static_cast<size_t>(KEEP_UP_WINDOW))
    return false;
  std::nth_element(window_.begin(), window_.begin() + KEEP_UP_WINDOW / 2, window_.end());
  const double median = window_[KEEP_UP_WINDOW / 2];
  window_.clear();
  medians_[rung_] = median;
  decided_ = true;
  // On the last rung stepDown() returns false, so the rung stays decided and the next window
  // judges it again.
  return median > budget && stepDown();
}

namespace {

std::string milliseconds(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", ms);
  return text;
}

std::string fill(std::string pattern, const std::vector<std::string> &values) {
  // From the last placeholder down, so that %1 does not take the start of %10.
  for (size_t i = values.size(); i > 0; --i)
    pattern = replace_placeholder(pattern, "%" + std::to_string(i), values[i - 1]);
  return pattern;
}

} // namespace

std::string keepUpText(const KeepUpChoice &choice, const std::vector<NetworkRung> &ladder,
                       const std::function<std::string(const char *)> &text) {
  // The ladder must not be empty: size() - 1 would wrap.
  const size_t rung = std::min(choice.rung(), ladder.size() - 1);
  const double interval = choice.frameIntervalMs();
  const std::string budget = milliseconds(KEEP_UP_HEADROOM * interval);
  char fps[32];
  std::snprintf(fps, sizeof fps, "%.0f", interval > 0 ? 1000.0 / interval : 0.0);
  const std::string label = text(ladder[rung].label);
  if (!choice.decided() || interval <= 0)
    return fill(text("KeepUpMeasuring"), {label});

  std::string tried;
  for (size_t i = 0; i < rung && i < choice.rungs(); ++i) {
    if (choice.medianMs(i) < 0)
      continue;
    tried += (tried.empty() ? "" : "; ") + text(ladder[i].label) + ", " +
             milliseconds(choice.medianMs(i)) + " ms";
  }
  const double median = choice.medianMs(rung);
  const bool keepsUp = median <= KEEP_UP_HEADROOM * interval;
  std::string line = fill(text(keepsUp ? "KeepUpChosen" : "KeepUpLightest"),
                          {label, milliseconds(median), budget, fps});
  if (!tried.empty())
    line += " " + fill(text("KeepUpTried"), {tried});
  return line;
}
