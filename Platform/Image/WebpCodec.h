#pragma once

#include "Platform/Image/RgbImage.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace platform {

// Decoding of still WebP images (lossy and lossless, with or without alpha) with libwebp;
// animations are refused.
struct WebpCodec {
  // The canvas size from the first bytes of a file; none when they are not a WebP header.
  static std::optional<std::pair<int, int>> size(const uint8_t* bytes, size_t count);
  // The length of the file its RIFF header states; none when the bytes are not a RIFF header.
  static std::optional<uint64_t> fileBytes(const uint8_t* bytes, size_t count);
  static std::optional<RgbImage> decode(const std::vector<uint8_t>& bytes, Alpha alpha = Alpha::strip);
};

}  // namespace platform
