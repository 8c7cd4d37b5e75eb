#pragma once

// Stack blur of 8-bit pictures, for OpenCV releases without cv::stackBlur (before 4.7).
//
// Per axis the kernel is the triangle 1, 2, ..., r + 1, ..., 2, 1 divided by (r + 1)^2, with
// r = (k - 1) / 2 for a kernel size k; the two axes are applied one after the other and the
// picture's edge pixels are repeated beyond its borders (BORDER_REPLICATE), so pictures smaller
// than the kernel work too. Kernel sizes must be odd and positive; 1 leaves an axis unchanged.
//
// Rounding: both passes are summed exactly in integers and the result is divided once by
// (rx + 1)^2 (ry + 1)^2 and rounded to nearest, halves rounding up. That is the exact separable
// convolution rounded once, so it can differ from OpenCV's own stackBlur, which rounds after
// each axis with a multiply-and-shift approximation, by at most one grey level.

#include <opencv2/core.hpp>

// `src` is 8-bit with any number of channels; `dst` gets its size and type and may be `src`.
void stackBlur(const cv::Mat &src, cv::Mat &dst, cv::Size ksize);
