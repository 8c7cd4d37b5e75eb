#include "host/reused-texture.h"

#include <cstring>

#include <graphics/graphics.h>

gs_texture_t *ReusedTexture::update(const cv::Mat &picture, gs_color_format format,
                                    uint64_t version) {
  if (picture.empty())
    return nullptr;
  const auto width = static_cast<uint32_t>(picture.cols);
  const auto height = static_cast<uint32_t>(picture.rows);
  if (texture_ && (format_ != format || gs_texture_get_width(texture_) != width ||
                   gs_texture_get_height(texture_) != height))
    release();
  if (!texture_) {
    texture_ = gs_texture_create(width, height, format, 1, nullptr, GS_DYNAMIC);
    if (!texture_)
      return nullptr;
    format_ = format;
  }
  if (filled_ && version_ == version)
    return texture_;
  // Rows are written at the row pitch the mapping gives: a texture filled from a tightly
  // packed buffer comes out sheared on OpenGL when a row is not a multiple of 4 bytes long
  // (rows are read 4-byte aligned there).
  uint8_t *pixels = nullptr;
  uint32_t linesize = 0;
  if (!gs_texture_map(texture_, &pixels, &linesize))
    return nullptr;
  const size_t rowBytes = static_cast<size_t>(picture.cols) * picture.elemSize();
  for (int y = 0; y < picture.rows; ++y)
    std::memcpy(pixels + static_cast<size_t>(y) * linesize, picture.ptr(y), rowBytes);
  gs_texture_unmap(texture_);
  version_ = version;
  filled_ = true;
  return texture_;
}

void ReusedTexture::release() {
  gs_texture_destroy(texture_);
  texture_ = nullptr;
  format_ = GS_UNKNOWN;
  filled_ = false;
}
