#pragma once

// How much two frames differ, computed fast enough to run on every tick of the graphics
// thread: an exact sum of squared differences with integer SIMD accumulation, and from it the
// peak signal-to-noise ratio with the same floating-point formula as cv::PSNR, so that both
// give the same double to the last bit.

#include <cstddef>
#include <cstdint>

#include <opencv2/core.hpp>

// Sum over all elements (every channel of every pixel) of (a - b)^2, exact. Both matrices must
// be 8-bit (CV_8U depth, any channel count), of equal size and type; either may be a
// non-contiguous view (a region of a larger matrix). Throws cv::Exception otherwise.
uint64_t imageSumOfSquaredDifferences(const cv::Mat &a, const cv::Mat &b);

// Peak signal-to-noise ratio of `a` against `b` in dB with peak value `peak`: bit for bit the
// value of cv::PSNR(a, b, peak), including 20 * log10(peak / DBL_EPSILON) (about 361.2 dB for
// 255) for identical inputs. 8-bit inputs take the fast path; anything else (other depths,
// empty matrices, mismatched sizes or types) is handed to cv::PSNR itself, with its results
// and exceptions.
double imagePSNR(const cv::Mat &a, const cv::Mat &b, double peak = 255.0);

// Whether imagePSNR(a, b, peak) > thresholdDb, with the same answer in every case, but
// reading only as much of the frames as it takes: a frame that differs clearly is known to be
// below the threshold long before its last row. Inputs as for imagePSNR.
bool imagePSNRAbove(const cv::Mat &a, const cv::Mat &b, double thresholdDb, double peak = 255.0);

// The PSNR that a given sum of squared differences over `elementCount` elements yields, with
// the library's formula and operation order.
double psnrFromSumOfSquaredDifferences(uint64_t sumOfSquares, size_t elementCount, double peak);

namespace image_similarity_detail {

// The kernels behind imageSumOfSquaredDifferences, over `length` bytes. Exposed so that tests
// can check each instruction set's kernel on a machine that would otherwise pick only one.
uint64_t sumOfSquaredDifferencesScalar(const uint8_t *a, const uint8_t *b, size_t length);
uint64_t sumOfSquaredDifferencesSse2(const uint8_t *a, const uint8_t *b, size_t length);
uint64_t sumOfSquaredDifferencesAvx2(const uint8_t *a, const uint8_t *b, size_t length);

// Which kernels this build has and this processor can run.
bool sse2Available();
bool avx2Available();

} // namespace image_similarity_detail
