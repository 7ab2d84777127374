/*
 * Reads a still WebP picture's dimensions, its container's stated length or its pixels, giving an
 * empty optional on failure. Decoding checks features and size before it allocates, then has
 * libwebp fill the RGB pixels directly, or goes through an RGBA buffer when transparency has to be
 * blended.
 */
#include "Platform/Image/WebpCodec.h"

#include <webp/decode.h>

namespace platform {

std::optional<std::pair<int, int>> WebpCodec::size(const uint8_t* bytes, size_t count) {
  int width = 0, height = 0;
  if (!WebPGetInfo(bytes, count, &width, &height) || width <= 0 || height <= 0) return std::nullopt;
  return std::pair{width, height};
}

std::optional<uint64_t> WebpCodec::fileBytes(const uint8_t* bytes, size_t count) {
  if (count < 12) return std::nullopt;
  // The little-endian size in bytes 4 to 7 leaves out the 8 bytes up to its own end: 24 00 00 00
  // is 36, so 44 in all. The 64-bit sum cannot overflow.
  const uint64_t riff =
      uint64_t(bytes[4]) | uint64_t(bytes[5]) << 8 | uint64_t(bytes[6]) << 16 | uint64_t(bytes[7]) << 24;
  return riff + 8;
}

std::optional<RgbImage> WebpCodec::decode(const std::vector<uint8_t>& bytes, Alpha alpha) {
  WebPBitstreamFeatures features;
  // The order matters: features is read only after WebPGetFeatures has filled it.
  if (bytes.empty() || WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK ||
      features.has_animation || features.width <= 0 || features.height <= 0 ||
      !decodableSize(uint64_t(features.width), uint64_t(features.height)))
    return std::nullopt;
  RgbImage image(features.width, features.height);
  if (alpha == Alpha::strip || !features.has_alpha) {
    const size_t stride = size_t(image.width) * 3;
    if (WebPDecodeRGBInto(bytes.data(), bytes.size(), image.pixels.data(), image.pixels.size(), int(stride)) ==
        nullptr)
      return std::nullopt;
    return image;
  }
  std::vector<uint8_t> rgba(size_t(image.width) * size_t(image.height) * 4);
  if (WebPDecodeRGBAInto(bytes.data(), bytes.size(), rgba.data(), rgba.size(), image.width * 4) == nullptr)
    return std::nullopt;
  // For pixel 2, green comes from rgba[9] with alpha rgba[11] and lands in pixels[7].
  for (size_t i = 0, n = size_t(image.width) * size_t(image.height); i < n; ++i)
    for (size_t c = 0; c < 3; ++c) image.pixels[i * 3 + c] = blendOntoBlack(rgba[i * 4 + c], rgba[i * 4 + 3]);
  return image;
}

}  // namespace platform
