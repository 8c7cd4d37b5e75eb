#pragma once

// A texture that a render fills from a matrix, made once per size and format and rewritten only
// when the matrix holds something new: no texture is made per frame. Graphics thread only, with
// the graphics context entered; the owner releases it there too.

#include <cstdint>

#include <obs-module.h>

#include <opencv2/core.hpp>

class ReusedTexture {
public:
  ReusedTexture() = default;
  ReusedTexture(const ReusedTexture &) = delete;
  ReusedTexture &operator=(const ReusedTexture &) = delete;

  // The texture holding `picture` (rows of the format's pixels), whose content is numbered
  // `version` by its producer: written through a mapping when the texture holds another
  // version, made anew when the size or format changes. Null when the texture cannot be made
  // or mapped.
  gs_texture_t *update(const cv::Mat &picture, gs_color_format format, uint64_t version);

  void release();

private:
  gs_texture_t *texture_ = nullptr;
  gs_color_format format_ = GS_UNKNOWN;
  uint64_t version_ = 0;
  bool filled_ = false;
};
