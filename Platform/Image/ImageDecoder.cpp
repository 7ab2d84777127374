#include "Platform/Image/ImageDecoder.h"

#include "Platform/Image/BmpCodec.h"
#include "Platform/Image/JpegCodec.h"
#include "Platform/Image/PngCodec.h"
#include "Platform/Image/TiffCodec.h"
#include "Platform/Image/WebpCodec.h"

#include <algorithm>
#include <cstdio>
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

namespace {

// Room for what a whole-file format holds besides its pixels (headers, palette, colour profile,
// metadata).
constexpr uint64_t kBesidesPixels = uint64_t(16) << 20;

// How many bytes of a WebP or bitmap file are read into memory to decode it: what its header says
// the picture needs, and none when that is more than its pixels (at four bytes each, as stored
// uncompressed) with room beside them. A header that states more is refused before reading.
std::optional<uint64_t> wholeFileBytes(ImageDecoder::Format format, const uint8_t* start, size_t size) {
  std::optional<uint64_t> bytes;
  uint64_t width = 0, height = 0;
  if (format == ImageDecoder::Format::webp) {
    const auto dimensions = WebpCodec::size(start, size);
    if (!dimensions) return std::nullopt;
    width = uint64_t(dimensions->first), height = uint64_t(dimensions->second);
    bytes = WebpCodec::fileBytes(start, size);
  } else {
    const auto header = BmpCodec::header(start, size);
    if (!header) return std::nullopt;
    width = uint64_t(header->width), height = uint64_t(header->height);
    bytes = BmpCodec::fileBytes(start, size);
  }
  if (!bytes || !decodableSize(width, height) || *bytes > width * height * 4 + kBesidesPixels) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<RgbImage> ImageDecoder::read(const std::string& path, Alpha alpha) {
  // Only an ordinary file: reading a folder fails, and a pipe or a device could block or not end.
  // The streaming formats read only as far as their pixels; nothing is read whole before the
  // header has been checked.
  try {
    files::InputFile file(path);
    FILE* stream = file.cStream();
    uint8_t start[64];
    const size_t got = std::fread(start, 1, sizeof start, stream);
    const auto kind = format(start, got);
    if (!kind || ::fseeko(stream, 0, SEEK_SET) != 0) return std::nullopt;
    switch (*kind) {
      case Format::png: return PngCodec::read(stream, alpha);
      case Format::jpeg: return JpegCodec::read(stream);
      case Format::tiff: return TiffCodec::read(stream, alpha);
      case Format::webp:
      case Format::bmp: {
        const auto needed = wholeFileBytes(*kind, start, got);
        if (!needed) return std::nullopt;
        std::vector<uint8_t> bytes(size_t(std::min(*needed, file.size())));
        if (std::fread(bytes.data(), 1, bytes.size(), stream) != bytes.size()) return std::nullopt;
        return decode(bytes, alpha);
      }
    }
  } catch (const files::FileError&) {
  }
  return std::nullopt;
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
