#pragma once

#include "Platform/Image/RgbImage.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The one way the libraries open an image file: the format is recognised from the first bytes
// (PNG, JPEG, WebP, BMP, TIFF), whatever the file's name, and decoded to 8-bit RGB.
struct ImageDecoder {
  enum class Format { png, jpeg, webp, bmp, tiff };
  // None for data of any other format (or too short to tell).
  static std::optional<Format> format(const uint8_t* bytes, size_t size);
  // None when the file cannot be read, is of another format or does not decode.
  static std::optional<RgbImage> read(const std::string& path, Alpha alpha = Alpha::strip);
  // The same from the bytes of a whole file in memory.
  static std::optional<RgbImage> decode(const std::vector<uint8_t>& bytes, Alpha alpha = Alpha::strip);
};

}  // namespace platform
