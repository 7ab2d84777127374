#pragma once

#include "Platform/Image/RgbImage.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace platform {

// Decoding of uncompressed Windows bitmaps (every header version, 1/4/8-bit palettes, 16/24/32-bit
// pixels with or without colour masks, rows bottom-up or top-down). Run-length-compressed and
// embedded PNG/JPEG bitmaps are refused.
struct BmpCodec {
  struct Header {
    int width = 0;
    int height = 0;  // always positive; topDown says the row order
    bool topDown = false;
  };
  // The size in the header alone; none when the bytes are not a bitmap header this reader takes.
  static std::optional<Header> header(const uint8_t* bytes, size_t size);
  // Where the file's pixels end, from its headers alone; none when they are not a bitmap header
  // this reader takes or the picture is larger than the decoders make.
  static std::optional<uint64_t> fileBytes(const uint8_t* bytes, size_t size);
  // None when the bytes are not such a bitmap or its pixels lie beyond the end of the data.
  static std::optional<RgbImage> decode(const std::vector<uint8_t>& bytes, Alpha alpha = Alpha::strip);
};

}  // namespace platform
