#include "Platform/Image/ImageDecoder.h"

#include "Platform/Image/BmpCodec.h"
#include "Platform/Image/JpegCodec.h"
#include "Platform/Image/PngCodec.h"
#include "Platform/Image/TiffCodec.h"
#include "Platform/Image/WebpCodec.h"

#include <cstring>

#include "Platform/Files/FileError.h"
#include "Platform/Files/InputFile.h"

namespace platform {

std::optional<ImageDecoder::Format> ImageDecoder::format(const uint8_t* bytes, size_t size) {
  const auto starts = [&](const char* magic, size_t length, size_t at = 0) {
    return size >= at + length && std::memcmp(bytes + at, magic, length) == 0;
  };
  if (starts("\x89PNG\r\n\x1a\n", 8)) return Format::png;
  if (starts("\xFF\xD8\xFF", 3)) return Format::jpeg;
  if (starts("RIFF", 4) && starts("WEBP", 4, 8)) return Format::webp;
  if (starts("BM", 2)) return Format::bmp;
  // Classic and big TIFF, in both byte orders.
  if (starts("II*\0", 4) || starts("MM\0*", 4) || starts("II+\0", 4) || starts("MM\0+", 4)) return Format::tiff;
  return std::nullopt;
}

std::optional<RgbImage> ImageDecoder::read(const std::string& path, Alpha alpha) {
  // Only an ordinary file: reading a folder fails, and a pipe or a device could block or not end.
  std::vector<uint8_t> bytes;
  try {
    files::InputFile file(path);
    bytes.resize(static_cast<size_t>(file.size()));
    if (file.read(bytes.data(), bytes.size()) != bytes.size()) return std::nullopt;
  } catch (const files::FileError&) {
    return std::nullopt;
  }
  return decode(bytes, alpha);
}

std::optional<RgbImage> ImageDecoder::decode(const std::vector<uint8_t>& bytes, Alpha alpha) {
  const auto kind = format(bytes.data(), bytes.size());
  if (!kind) return std::nullopt;
  switch (*kind) {
    case Format::png: return PngCodec::decode(bytes, alpha);
    case Format::jpeg: return JpegCodec::decode(bytes);
    case Format::webp: return WebpCodec::decode(bytes, alpha);
    case Format::bmp: return BmpCodec::decode(bytes, alpha);
    case Format::tiff: return TiffCodec::decode(bytes, alpha);
  }
  return std::nullopt;
}

}  // namespace platform
