#include "segmentation/image-similarity.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SORRELCUT_HAVE_X86_SIMD 1
#else
#define SORRELCUT_HAVE_X86_SIMD 0
#endif

namespace image_similarity_detail {

uint64_t sumOfSquaredDifferencesScalar(const uint8_t *a, const uint8_t *b, size_t length) {
  uint64_t sum = 0;
  for (size_t i = 0; i < length; i++) {
    const int d = int(a[i]) - int(b[i]);
    sum += uint64_t(d * d);
  }
  return sum;
}

#if SORRELCUT_HAVE_X86_SIMD

// Both kernels square the absolute byte differences as 16-bit values and add neighbouring
// pairs with madd into 32-bit lanes: one madd adds at most 2 * 255^2 = 130050 to a lane, and
// each step of 16 (SSE2) or 32 (AVX2) bytes does two madds per lane, so a lane grows by at
// most 260100 per step. After kStepsPerBlock steps it holds at most 8192 * 260100 < 2^31, well
// inside an unsigned 32-bit lane; the lanes are then zero-extended into 64-bit totals.
constexpr size_t kStepsPerBlock = 8192;

uint64_t sumOfSquaredDifferencesSse2(const uint8_t *a, const uint8_t *b, size_t length) {
  const __m128i zero = _mm_setzero_si128();
  __m128i total = zero; // two 64-bit lanes
  size_t i = 0;
  while (length - i >= 16) {
    const size_t steps = std::min((length - i) / 16, kStepsPerBlock);
    __m128i block = zero; // four 32-bit lanes
    for (size_t s = 0; s < steps; s++, i += 16) {
      const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + i));
      const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i));
      // |a - b| per byte: one of the two saturating differences is 0.
      const __m128i diff = _mm_or_si128(_mm_subs_epu8(va, vb), _mm_subs_epu8(vb, va));
      const __m128i low = _mm_unpacklo_epi8(diff, zero);
      const __m128i high = _mm_unpackhi_epi8(diff, zero);
      block = _mm_add_epi32(block, _mm_madd_epi16(low, low));
      block = _mm_add_epi32(block, _mm_madd_epi16(high, high));
    }
    total = _mm_add_epi64(total, _mm_unpacklo_epi32(block, zero));
    total = _mm_add_epi64(total, _mm_unpackhi_epi32(block, zero));
  }
  alignas(16) uint64_t lanes[2];
  _mm_store_si128(reinterpret_cast<__m128i *>(lanes), total);
  return lanes[0] + lanes[1] + sumOfSquaredDifferencesScalar(a + i, b + i, length - i);
}

__attribute__((target("avx2"))) uint64_t
sumOfSquaredDifferencesAvx2(const uint8_t *a, const uint8_t *b, size_t length) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i total = zero; // four 64-bit lanes
  size_t i = 0;
  while (length - i >= 32) {
    const size_t steps = std::min((length - i) / 32, kStepsPerBlock);
    __m256i block = zero; // eight 32-bit lanes
    for (size_t s = 0; s < steps; s++, i += 32) {
      const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(a + i));
      const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + i));
      const __m256i diff = _mm256_sub_epi8(_mm256_max_epu8(va, vb), _mm256_min_epu8(va, vb));
      // The unpacks work within each 128-bit half; the order of the terms does not matter
      // for a sum.
      const __m256i low = _mm256_unpacklo_epi8(diff, zero);
      const __m256i high = _mm256_unpackhi_epi8(diff, zero);
      block = _mm256_add_epi32(block, _mm256_madd_epi16(low, low));
      block = _mm256_add_epi32(block, _mm256_madd_epi16(high, high));
    }
    total = _mm256_add_epi64(total, _mm256_unpacklo_epi32(block, zero));
    total = _mm256_add_epi64(total, _mm256_unpackhi_epi32(block, zero));
  }
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), total);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3] +
         sumOfSquaredDifferencesSse2(a + i, b + i, length - i);
}

bool sse2Available() {
  return true; // part of the x86-64 baseline
}

bool avx2Available() {
  static const bool available = [] {
    __builtin_cpu_init(); // may run before the library's constructors
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return available;
}

#else

uint64_t sumOfSquaredDifferencesSse2(const uint8_t *a, const uint8_t *b, size_t length) {
  return sumOfSquaredDifferencesScalar(a, b, length);
}

uint64_t sumOfSquaredDifferencesAvx2(const uint8_t *a, const uint8_t *b, size_t length) {
  return sumOfSquaredDifferencesScalar(a, b, length);
}

bool sse2Available() {
  return false;
}

bool avx2Available() {
  return false;
}

#endif

} // namespace image_similarity_detail

namespace {

constexpr double kStopMargin = 1e-6; // dB

using Kernel = uint64_t (*)(const uint8_t *, const uint8_t *, size_t);

Kernel bestKernel() {
  using namespace image_similarity_detail;
  static const Kernel kernel = avx2Available()   ? sumOfSquaredDifferencesAvx2
                               : sse2Available() ? sumOfSquaredDifferencesSse2
                                                 : sumOfSquaredDifferencesScalar;
  return kernel;
}

bool fastPathApplies(const cv::Mat &a, const cv::Mat &b) {
  return !a.empty() && a.depth() == CV_8U && a.dims == 2 && b.dims == 2 && a.type() == b.type() &&
         a.size() == b.size();
}

} // namespace

namespace {

// Walks both frames in stretches of about kChunkBytes, adding each stretch's sum of squared
// differences to `sum`; after each stretch `keepGoing(sum)` may end the walk. Returns the sum
// so far.
constexpr size_t kChunkBytes = 64 * 1024;

template <typename KeepGoing>
uint64_t walkSumOfSquaredDifferences(const cv::Mat &a, const cv::Mat &b, KeepGoing keepGoing) {
  CV_Assert(a.depth() == CV_8U && a.dims <= 2 && b.dims <= 2);
  CV_Assert(a.type() == b.type() && a.size() == b.size());
  const Kernel kernel = bestKernel();
  uint64_t sum = 0;
  const size_t rowBytes = size_t(a.cols) * a.elemSize();
  if (a.isContinuous() && b.isContinuous()) {
    const size_t total = rowBytes * size_t(a.rows);
    for (size_t at = 0; at < total; at += kChunkBytes) {
      sum += kernel(a.data + at, b.data + at, std::min(kChunkBytes, total - at));
      if (!keepGoing(sum)) {
        break;
      }
    }
    return sum;
  }
  const int rowsPerChunk = int(std::max<size_t>(1, kChunkBytes / std::max<size_t>(rowBytes, 1)));
  for (int y = 0; y < a.rows; y++) {
    sum += kernel(a.ptr<uint8_t>(y), b.ptr<uint8_t>(y), rowBytes);
    if ((y + 1) % rowsPerChunk == 0 && !keepGoing(sum)) {
      break;
    }
  }
  return sum;
}

} // namespace

uint64_t imageSumOfSquaredDifferences(const cv::Mat &a, const cv::Mat &b) {
  return walkSumOfSquaredDifferences(a, b, [](uint64_t) { return true; });
}

double psnrFromSumOfSquaredDifferences(uint64_t sumOfSquares, size_t elementCount, double peak) {
  // The library's steps, in its order and types: the squared L2 norm as a double (exact, the
  // sum stays far below 2^53 for any frame size), divided by the element count, square root,
  // DBL_EPSILON added so that identical inputs give a finite value.
  const double diff = std::sqrt(double(sumOfSquares) / double(elementCount));
  return 20 * std::log10(peak / (diff + DBL_EPSILON));
}

double imagePSNR(const cv::Mat &a, const cv::Mat &b, double peak) {
  if (!fastPathApplies(a, b)) {
    return cv::PSNR(a, b, peak);
  }
  return psnrFromSumOfSquaredDifferences(imageSumOfSquaredDifferences(a, b),
                                         a.total() * size_t(a.channels()), peak);
}

bool imagePSNRAbove(const cv::Mat &a, const cv::Mat &b, double thresholdDb, double peak) {
  if (!fastPathApplies(a, b)) {
    return cv::PSNR(a, b, peak) > thresholdDb;
  }
  const size_t elements = a.total() * size_t(a.channels());
  // The PSNR falls as the sum grows, and the sum only grows as the walk goes on: once the part
  // summed so far gives a PSNR at least kStopMargin below the threshold, the whole frame's
  // PSNR is below it too. The margin dwarfs the rounding of the formula (well under 1e-12 dB),
  // so stopping early never changes the answer.
  const double stopAtOrBelow = thresholdDb - kStopMargin;
  const uint64_t sum = walkSumOfSquaredDifferences(a, b, [&](uint64_t partial) {
    return !(psnrFromSumOfSquaredDifferences(partial, elements, peak) <= stopAtOrBelow);
  });
  return psnrFromSumOfSquaredDifferences(sum, elements, peak) > thresholdDb;
}
