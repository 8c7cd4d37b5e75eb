#pragma once

// Edge-aware upsampling of a mask to the frame's size, guided by the frame's luminance: the fast
// guided filter (He and Sun, "Fast Guided Filter", 2015, on the guided filter of He, Sun and
// Tang, 2010). At the mask's own resolution, against the frame's luminance sampled down to that
// size, each window of (2 radius + 1)² pixels fits the mask as a linear function of the
// luminance, mask ≈ a × luminance + b; every pixel's a and b are the means of those of the
// windows that hold it. Both are then interpolated bilinearly to the frame's size and applied
// to the frame's own luminance, so the mask's edges move onto the edges of the picture, at the
// frame's resolution, wherever the picture has an edge near the mask's one. Where the picture
// is flat (variance well below `epsilon`), a tends to 0 and the result to the mask averaged
// over the windows twice, interpolated bilinearly.
//
// Plain C++ over cv::Mat; one instance per computation (the tick's or the worker's), not shared
// between threads.

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

struct GuidedFilterParameters {
  // Window radius in pixels of the mask. 4 gives windows of 9 x 9 mask pixels (about 60 pixels
  // of a 1920 x 1080 frame for MediaPipe's 256 x 144). The silhouette smoothing has spread the
  // mask's edge over up to 4 mask pixels on either side (its default kernel of 9); a window
  // must reach past that spread into the plain person and the plain background, or near a
  // corner the smoothed values on the person's side average above the half and the corner
  // stays rounded (radius 2 leaves square shoulders 4 to 5 pixels off at 8 frame pixels per
  // mask pixel, radius 4 puts them on the picture's edge).
  int radius = 4;
  // Regularisation, in units of the luminance scaled to 0..1 (squared): where the picture's
  // contrast is well below sqrt(epsilon), 0.1 or about 25 grey levels, the mask keeps its own
  // (averaged) edge, so flat or faintly textured areas do not pull it about; sharper edges of
  // the picture take the mask's edge.
  float epsilon = 0.01f;
};

// Luminance of a BGRA pixel, 0..255: the BT.601 weights (0.114, 0.587, 0.299 for blue, green,
// red) in 14-bit fixed point, rounded to nearest. Both the guide at the mask's size and the
// frame's own pixels are measured by it, so the two agree exactly.
inline uint8_t pixelLuminance(const uint8_t *bgra) {
  return static_cast<uint8_t>((bgra[0] * 1868 + bgra[1] * 9617 + bgra[2] * 4899 + (1 << 13)) >> 14);
}

class GuidedUpsampler {
public:
  // `mask`: 8-bit, one channel, at any size; `frameBGRA`: 8-bit BGRA, the picture the mask was
  // computed from. Writes `frameMask` at the frame's size, 8-bit, one channel: the filtered
  // mask rounded to the nearest level, or with `binarize` 255 where that level is above 128 and
  // 0 elsewhere. frameMask's storage, and all the intermediate matrices, are reused from one
  // call to the next while the sizes stay.
  void upsample(const cv::Mat &mask, const cv::Mat &frameBGRA, cv::Mat &frameMask, bool binarize,
                const GuidedFilterParameters &parameters = {});

  // The first half of upsample alone, for a caller that applies the coefficients itself (the
  // compositing effect does, on the graphics card, with the luminance of the frame it draws):
  // a and b fitted at the mask's size against `guideBGRA`'s luminance (8-bit BGRA, resized to
  // the mask's size when it has another), each the mean over the windows that hold the pixel.
  // CV_32FC2 at the mask's size, a then b, a in units of the luminance scaled to 0..1; valid
  // until the next call.
  const cv::Mat &fit(const cv::Mat &mask, const cv::Mat &guideBGRA,
                     const GuidedFilterParameters &parameters = {});

private:
  void fitCoefficients(const cv::Mat &mask, const cv::Mat &frameBGRA,
                       const GuidedFilterParameters &parameters);
  void makeInterpolationTables(cv::Size from, cv::Size to);

  // Mask-sized matrices: the frame at that size; how many of each window's pixels lie inside;
  // per pixel I, p, I p, I² and their window sums; a and b, and their window means.
  cv::Mat smallBGRA_, windowCount_, moments_, momentSums_, coefficients_, meanCoefficients_;
  int windowRadius_ = -1;
  // The means of a and b interpolated along the two mask rows of the current frame rows, at
  // the frame columns computed: a over 255, b.
  std::vector<float> edgeA0_, edgeA1_, edgeB0_, edgeB1_;
  // Bilinear sampling, half-pixel centres, edges repeated: for each frame column the first of
  // the two mask columns and its weight; for each frame row the two mask rows and the weight
  // of the second.
  cv::Size tablesFrom_, tablesTo_;
  std::vector<int> column0_, column1_, row0_, row1_;
  std::vector<float> columnWeight1_, rowWeight1_;
  // The frame columns whose first sample is mask column c: [cellStart_[c], cellStart_[c + 1]).
  std::vector<int> cellStart_;
  // The lowest and highest mask value within 2 radius of each mask pixel, and for the current
  // pair of mask rows the stretches of frame columns [start, end) that take one level (`fill`)
  // or are computed (fill < 0).
  cv::Mat maskLow_, maskHigh_;
  struct Run {
    int start, end, fill;
  };
  std::vector<Run> runs_;
};
