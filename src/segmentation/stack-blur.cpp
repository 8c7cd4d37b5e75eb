#include "segmentation/stack-blur.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

// Triangular sums along one line of `n` samples lying `stride` elements apart:
//   out[x] = sum over i in [-r, r] of (r + 1 - |i|) * in[clamp(x + i, 0, n - 1)].
// The triangle is a box of width r + 1 applied twice, once looking back and once looking
// ahead; both boxes come from prefix sums over the line padded by r replicated samples per side.
template <typename Sample>
void triangleLine(const Sample *in, size_t stride, int n, int r, int64_t *out,
                  std::vector<int64_t> &prefix) {
  const int padded = n + 2 * r; // padded[j] = in[clamp(j - r)]; x sits at j = x + r
  prefix.assign(static_cast<size_t>(padded) + 1, 0);
  for (int j = 0; j < padded; ++j) {
    const int x = std::clamp(j - r, 0, n - 1);
    prefix[j + 1] = prefix[j] + static_cast<int64_t>(in[static_cast<size_t>(x) * stride]);
  }
  // back[j] = padded[j - r] + ... + padded[j] for j >= r, summed again over j = x + r .. x + 2r:
  // sample x + i (i in [-r, r]) is counted r + 1 - |i| times.
  int64_t sum = 0;
  auto back = [&](int j) { return prefix[j + 1] - prefix[j - r]; };
  for (int j = r; j <= 2 * r; ++j)
    sum += back(j);
  for (int x = 0; x < n; ++x) {
    out[x] = sum;
    if (x + 1 < n)
      sum += back(x + 2 * r + 1) - back(x + r);
  }
}

} // namespace

void stackBlur(const cv::Mat &src, cv::Mat &dst, cv::Size ksize) {
  CV_Assert(src.depth() == CV_8U);
  CV_Assert(ksize.width > 0 && ksize.height > 0 && ksize.width % 2 == 1 && ksize.height % 2 == 1);
  if (src.empty()) {
    dst.release();
    return;
  }
  const int rx = (ksize.width - 1) / 2;
  const int ry = (ksize.height - 1) / 2;
  const int rows = src.rows;
  const int cols = src.cols;
  const int channels = src.channels();
  const int rowElements = cols * channels;

  // Exact horizontal sums of every row and channel (at most 255 (rx + 1)^2 each).
  std::vector<int64_t> horizontal(static_cast<size_t>(rows) * rowElements);
  std::vector<int64_t> prefix;
  std::vector<int64_t> line(static_cast<size_t>(std::max(rows, cols)));
  for (int y = 0; y < rows; ++y) {
    const uint8_t *row = src.ptr<uint8_t>(y);
    int64_t *sums = horizontal.data() + static_cast<size_t>(y) * rowElements;
    for (int c = 0; c < channels; ++c) {
      triangleLine(row + c, static_cast<size_t>(channels), cols, rx, line.data(), prefix);
      for (int x = 0; x < cols; ++x)
        sums[x * channels + c] = line[x];
    }
  }

  // Vertical sums over those, then one division rounded to nearest (halves up).
  const int64_t divisor = static_cast<int64_t>(rx + 1) * (rx + 1) * (ry + 1) * (ry + 1);
  cv::Mat result(rows, cols, src.type());
  for (int e = 0; e < rowElements; ++e) {
    triangleLine(horizontal.data() + e, static_cast<size_t>(rowElements), rows, ry, line.data(),
                 prefix);
    for (int y = 0; y < rows; ++y)
      result.ptr<uint8_t>(y)[e] = static_cast<uint8_t>((2 * line[y] + divisor) / (2 * divisor));
  }
  dst = result;
}
