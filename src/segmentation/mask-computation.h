#pragma once

// The segmentation filter's computation of its mask, frame after frame: what it carries from
// one frame to the next (the previous mask for the temporal blend, the reference frame of the
// similarity skip, the every-n-th count, the reused buffers) and when that is forgotten. It
// runs on the filter's worker alone, and it learns what the graphics thread changed only from
// the jobs it is handed: each job carries the settings and the counts of the filter's restarts,
// updates and network requests as they were when its frame was handed over, and the
// computation compares them with those of the job before.

#include <cstdint>

#include <opencv2/core.hpp>

#include "segmentation/background-settings.h"
#include "segmentation/mask-pipeline.h"
#include "segmentation/person-zoom.h"

// A frame handed to the worker, with everything its step reads.
struct MaskJob {
  cv::Mat frame;           // 8-bit BGRA, pixels nobody changes while the job lives
  cv::Size frameSize;      // of the target's frame the copy was made from
  uint64_t frameIndex = 0; // the host frame the picture was staged in
  uint64_t restarts = 0;   // restarts of the mask (deactivate, switched off) so far
  uint64_t updates = 0;    // updates so far
  uint64_t network = 0;    // the network generation asked for (NetworkSlot::requested)
  MaskStepSettings settings;
};

// Masks computed in a row after which the masks before them weigh at most SETTLED_LEVELS of
// 255 in the temporal blend with `settings`: the least n with 255 (1 - w)^n <= SETTLED_LEVELS for
// the new mask's weight w (3 at the default factor 0.85, 7 at 0.5), at most 300; 0 when the
// settings blend nothing.
int stillComputationsToSettle(const MaskSettings &settings);

class MaskComputation {
public:
  // Takes in what changed since the previous job, then tells whether `job`'s frame goes on to
  // the network: false when the similarity skip passes over it. A restart, another network or
  // other clean-up settings forget the previous mask and the reference frame, so the next mask
  // is computed afresh, never blended with one of other settings; the similarity skip switched
  // on again forgets the reference (frames computed without it were not made references);
  // every update starts the every-n-th count again.
  bool admit(const MaskJob &job);

  // The every-n-th count, for a frame that admit let through: whether it computes a new mask.
  bool countFrame(const MaskJob &job);

  // The threshold (or inversion) of the network's output and the clean-up (mask-pipeline.h)
  // with the job's settings: the mask to publish, in a buffer of the computation that the
  // caller may swap with the published mask's storage. With the edges refined
  // (refinedOnTheCard) the mask stays at its own size and coefficients() holds the
  // refinement's a and b, fitted against the job's frame (the read-back's copy at the network's
  // input size, the smallest copy that serves: the network's input, the refinement's guide at
  // the mask's size, the similarity test), which the compositing applies to the frame's own
  // luminance on the card; otherwise the mask is finished at the job's frame size and
  // coefficients() is empty. `zoomed`: the area of the output that the network also saw zoomed
  // in (zoom()), in the output's pixels, or empty.
  cv::Mat &cleanUp(const cv::Mat &networkOutput, const MaskJob &job,
                   const cv::Rect &zoomed = cv::Rect());

  // The person-centred zoom, which follows the person from mask to mask; forgotten with the
  // previous mask.
  PersonZoom &zoom() { return zoom_; }

  // The coefficients of the last cleanUp, in a buffer the caller may swap with the published
  // ones' storage.
  cv::Mat &coefficients() { return buffers_.coefficients; }

  // After the mask of `job` was published: its frame becomes the similarity reference once the
  // mask has settled (its temporal blend no longer carries earlier pictures): the blend has
  // converged (MaskBuffers::settled), or enough masks in a row were published of frames similar
  // to the first of them that the masks from before that frame weigh at most SETTLED_LEVELS in
  // the blend (stillComputationsToSettle). The second is what settles a still picture with
  // camera noise, whose masks flicker from frame to frame and never converge, while a person
  // moving, however slowly, takes the picture below the similarity threshold of the stretch's
  // first frame and starts the stretch again. Neither while the zoom scans the frame
  // (person-zoom.h): its masks have not seen all of the picture zoomed in yet. A frame passed
  // over by the count, lost to a failed inference or whose mask was not published is never
  // taken as done.
  void published(const MaskJob &job);

private:
  void forgetMasks();

  bool started_ = false; // a job has been admitted
  MaskStepSettings settings_;
  uint64_t restarts_ = 0;
  uint64_t updates_ = 0;
  uint64_t network_ = 0;
  int frameCount_ = 0; // every n-th: (count + 1) modulo n per admitted frame

  cv::Mat lastMask_;          // the previous computation before clean-up (temporal blend)
  cv::Mat reference_;         // the frame of the last settled published mask (similarity skip)
  cv::Mat stillFirst_;        // the first frame of the current stretch of similar published frames
  int stillComputations_ = 0; // masks published of frames similar to stillFirst_, after it
  cv::Mat mask_;              // the threshold's result, cleaned in place
  MaskBuffers buffers_;
  PersonZoom zoom_;
};
