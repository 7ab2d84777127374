#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

// An 8-bit RGB image, rows top to bottom, three bytes per pixel with no row padding.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 3 bytes

  RgbImage() = default;
  RgbImage(int width, int height) : width(width), height(height), pixels(size_t(width) * size_t(height) * 3) {}

  uint8_t* pixel(int x, int y) { return pixels.data() + (size_t(y) * size_t(width) + size_t(x)) * 3; }
  const uint8_t* pixel(int x, int y) const { return pixels.data() + (size_t(y) * size_t(width) + size_t(x)) * 3; }
  bool valid() const { return width > 0 && height > 0 && pixels.size() == size_t(width) * size_t(height) * 3; }
};

}  // namespace platform
