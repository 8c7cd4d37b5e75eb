#pragma once

// Fast forms of three steps of the mask clean-up, for mask-pipeline.cpp alone (the readable
// sequence of steps is there). Each gives exactly the bytes of the plain OpenCV calls it
// stands for, doing the work only where the mask is not uniform; test_pipeline_equivalence
// holds them to those calls over many sizes and patterns.

#include <vector>

#include <opencv2/core.hpp>

// cv::stackBlur of `mask` with a k x k kernel (k odd), computed only near the mask's edges.
void stackBlurNearEdges(cv::Mat &mask, int k);

// cv::dilate (`iterations` of the 3 x 3 element) into `dilated`, then the k x k normalised
// cv::boxFilter back into `mask`, computed only where the neighbourhood is not uniform.
void dilateAndBoxFilter(cv::Mat &mask, int k, int iterations, cv::Mat &dilated);

// The tables and what the written matrices hold of resizeAndBinarizeMask (mask-pipeline.h).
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

// Drops what the plan knows of `target`'s bytes: something else is about to write them.
void forgetWritten(MaskResizePlan &plan, const cv::Mat &target);

// resizeAndBinarizeMask for an 8-bit, non-empty mask no larger than `frameSize` either way (an
// upscale: shrinking takes another path in the library, which this does not copy).
void resizeAndBinarizeUpscaled(const cv::Mat &mask, cv::Size frameSize, cv::Mat &frameMask,
                               MaskResizePlan &plan);
