#pragma once

#include <cstdint>
#include <vector>

#include "Platform/Image/RgbImage.h"

namespace flux2 {

// An 8-bit image of 1 (gray), 3 (RGB) or 4 (RGBA, straight alpha) channels, rows top to bottom,
// no row padding: what mask images arrive as.
struct PixelImage {
  int width = 0;
  int height = 0;
  int channels = 3;
  std::vector<uint8_t> pixels;

  PixelImage() = default;
  PixelImage(int width, int height, int channels)
      : width(width), height(height), channels(channels), pixels(size_t(width) * size_t(height) * size_t(channels)) {}
  static PixelImage fromRgb(const platform::RgbImage& image) {
    PixelImage p;
    p.width = image.width;
    p.height = image.height;
    p.channels = 3;
    p.pixels = image.pixels;
    return p;
  }

  bool valid() const {
    return width > 0 && height > 0 && (channels == 1 || channels == 3 || channels == 4) &&
           pixels.size() == size_t(width) * size_t(height) * size_t(channels);
  }
};

}  // namespace flux2
