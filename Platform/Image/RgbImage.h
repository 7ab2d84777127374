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

// The largest picture the decoders make. Every road scales pictures down to a few megapixels, so
// a header claiming more (60000 x 60000 would be 10 GB of pixels for a file of a few bytes) is
// refused before any pixel is allocated. 8192 x 8192 and a 50-megapixel photo still decode.
constexpr uint64_t kMaxDecodedSide = 16384;
constexpr uint64_t kMaxDecodedPixels = uint64_t(1) << 26;
inline bool decodableSize(uint64_t width, uint64_t height) {
  return width > 0 && height > 0 && width <= kMaxDecodedSide && height <= kMaxDecodedSide &&
         width * height <= kMaxDecodedPixels;
}

// What a decoder does with an alpha channel: drops it (the colour as stored), or blends the colour
// onto black, which is what a premultiplied bitmap cleared to zero holds after drawing.
enum class Alpha { strip, overBlack };

// One colour channel blended onto black, rounded as libpng composites.
inline uint8_t blendOntoBlack(uint8_t colour, uint8_t alpha) {
  const unsigned t = unsigned(colour) * alpha + 128;
  return uint8_t((t + (t >> 8)) >> 8);
}

}  // namespace platform
