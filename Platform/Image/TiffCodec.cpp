#include "Platform/Image/TiffCodec.h"

#include <sys/stat.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "Platform/Files/InputFile.h"
#include "Platform/Image/ImageLog.h"

namespace platform {
namespace {

// libtiff's messages go to the log (they would go to standard error in its own format): its
// errors say why a file was refused, its warnings concern files that still decode.
std::string formatted(const char* module, const char* format, va_list arguments) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, arguments);
  return module && *module ? std::string(module) + ": " + text : std::string(text);
}
int onError(TIFF*, void*, const char* module, const char* format, va_list arguments) {
  ImageLog::tiff.notice(formatted(module, format, arguments));
  return 1;
}
int onWarning(TIFF*, void*, const char* module, const char* format, va_list arguments) {
  ImageLog::tiff.debug(formatted(module, format, arguments));
  return 1;
}

// What libtiff may allocate in one piece: reading a directory needs little, so a file is first
// opened under this bound; decoding then may take a strip or tile as large as the whole picture's
// samples, and no more.
constexpr tmsize_t kDirectoryAllocation = tmsize_t(16) << 20;
// Colour, alpha and a few further channels. Every sample is read with the pixels, so a file with a
// thousand samples per pixel would cost a thousand times the picture.
constexpr uint16_t kMostSamples = 8;

struct Options {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  explicit Options(tmsize_t largestAllocation) {
    TIFFOpenOptionsSetErrorHandlerExtR(options, onError, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, onWarning, nullptr);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, largestAllocation);
  }
  ~Options() { TIFFOpenOptionsFree(options); }
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;
};

struct Closer {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using TiffHandle = std::unique_ptr<TIFF, Closer>;

// A read-only view of the bytes for libtiff's client interface.
struct Memory {
  const uint8_t* data;
  toff_t size;
  toff_t position = 0;
};

tmsize_t readBytes(thandle_t handle, void* buffer, tmsize_t count) {
  auto* memory = static_cast<Memory*>(handle);
  if (count <= 0 || memory->position >= memory->size) return 0;
  const toff_t n = std::min<toff_t>(toff_t(count), memory->size - memory->position);
  std::memcpy(buffer, memory->data + memory->position, size_t(n));
  memory->position += n;
  return tmsize_t(n);
}
tmsize_t writeNothing(thandle_t, void*, tmsize_t) { return -1; }
toff_t seekBytes(thandle_t handle, toff_t offset, int whence) {
  auto* memory = static_cast<Memory*>(handle);
  const toff_t base = whence == SEEK_CUR ? memory->position : whence == SEEK_END ? memory->size : 0;
  memory->position = base + offset;
  return memory->position;
}
int closeNothing(thandle_t) { return 0; }
toff_t sizeBytes(thandle_t handle) { return static_cast<Memory*>(handle)->size; }

// The same over a C stream, read only where the directory points.
tmsize_t readStream(thandle_t handle, void* buffer, tmsize_t count) {
  return count <= 0 ? 0 : tmsize_t(std::fread(buffer, 1, size_t(count), static_cast<FILE*>(handle)));
}
toff_t seekStream(thandle_t handle, toff_t offset, int whence) {
  FILE* file = static_cast<FILE*>(handle);
  if (::fseeko(file, off_t(offset), whence) != 0) return toff_t(-1);
  return toff_t(::ftello(file));
}
toff_t sizeStream(thandle_t handle) {
  struct stat status {};
  return ::fstat(::fileno(static_cast<FILE*>(handle)), &status) == 0 ? toff_t(status.st_size) : 0;
}

// A file as libtiff reads it: opened from its start under an allocation bound ("m": libtiff maps
// nothing, so a large file costs neither memory nor address space beyond what is read), and read
// at an offset for the directory's own accounting below.
struct Source {
  std::function<TiffHandle(const Options&)> open;
  std::function<bool(uint64_t at, void* out, size_t n)> read;  // false when the bytes are not all there
  uint64_t size = 0;
};

Source memorySource(const std::vector<uint8_t>& bytes, Memory& memory) {
  Source source;
  source.open = [&bytes, &memory](const Options& options) {
    memory = Memory{bytes.data(), toff_t(bytes.size())};
    return TiffHandle(TIFFClientOpenExt("memory", "rm", &memory, readBytes, writeNothing, seekBytes, closeNothing,
                                        sizeBytes, nullptr, nullptr, options.options));
  };
  source.read = [&bytes](uint64_t at, void* out, size_t n) {
    if (at > bytes.size() || n > bytes.size() - at) return false;
    std::memcpy(out, bytes.data() + at, n);
    return true;
  };
  source.size = bytes.size();
  return source;
}

Source streamSource(FILE* file) {
  Source source;
  source.open = [file](const Options& options) {
    if (::fseeko(file, 0, SEEK_SET) != 0) return TiffHandle();
    return TiffHandle(TIFFClientOpenExt("file", "rm", file, readStream, writeNothing, seekStream, closeNothing,
                                        sizeStream, nullptr, nullptr, options.options));
  };
  source.read = [file](uint64_t at, void* out, size_t n) {
    return at <= uint64_t(INT64_MAX) && ::fseeko(file, off_t(at), SEEK_SET) == 0 && std::fread(out, 1, n, file) == n;
  };
  source.size = sizeStream(file);
  return source;
}

// The bytes of the first directory's values that libtiff reads when it opens the file: every value
// stored outside its entry that lies in the file and is no larger than `largest` (it skips larger
// ones), each kept in an allocation of its own. A few hundred entries that all point at the same
// megabyte would cost hundreds of megabytes, in a file of one.
uint64_t directoryValueBytes(const Source& source, uint64_t largest) {
  uint8_t header[16];
  if (!source.read(0, header, 8)) return 0;
  const bool little = header[0] == 'I';
  const auto number = [little](const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t(p[little ? i : bytes - 1 - i]) << (8 * i);
    return v;
  };
  const bool big = number(header + 2, 2) == 43;
  if (big && !source.read(0, header, 16)) return 0;
  const uint64_t directory = big ? number(header + 8, 8) : number(header + 4, 4);
  const int countBytes = big ? 8 : 2, entryBytes = big ? 20 : 12, inlineBytes = big ? 8 : 4;
  uint8_t countField[8];
  if (!source.read(directory, countField, size_t(countBytes))) return 0;
  // libtiff reads the entries in one allocation as well: no more of them than fit in one.
  const uint64_t count = std::min(number(countField, countBytes), largest / uint64_t(entryBytes));
  static const uint8_t typeBytes[19] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};
  uint64_t total = 0;
  std::vector<uint8_t> block;
  constexpr uint64_t kBlock = 1024;
  for (uint64_t first = 0; first < count; first += kBlock) {
    const uint64_t n = std::min(kBlock, count - first);
    block.resize(size_t(n) * size_t(entryBytes));
    if (!source.read(directory + uint64_t(countBytes) + first * uint64_t(entryBytes), block.data(), block.size()))
      break;
    for (uint64_t i = 0; i < n; ++i) {
      const uint8_t* entry = block.data() + i * uint64_t(entryBytes);
      const uint64_t type = number(entry + 2, 2);
      const uint64_t values = big ? number(entry + 4, 8) : number(entry + 4, 4);
      const uint64_t at = big ? number(entry + 12, 8) : number(entry + 8, 4);
      uint64_t bytes = 0;
      if (type >= sizeof typeBytes || typeBytes[type] == 0 || __builtin_mul_overflow(values, typeBytes[type], &bytes))
        continue;
      if (bytes <= uint64_t(inlineBytes) || bytes > largest || at > source.size || bytes > source.size - at) continue;
      total += bytes;
    }
  }
  return total;
}

// Room for a directory's values beside the largest one libtiff may take: colour profiles, metadata,
// the strips' or tiles' offsets and sizes, a layered editor's own data.
constexpr uint64_t kMostValuesBeside = uint64_t(64) << 20;

bool valuesFit(const Source& source, tmsize_t largest) {
  const uint64_t bytes = directoryValueBytes(source, uint64_t(largest));
  if (bytes <= uint64_t(largest) + kMostValuesBeside) return true;
  ImageLog::tiff.notice(std::to_string(bytes) + " bytes of values in the directory are more than the reader takes");
  return false;
}

// The largest single allocation decoding the first image may need: its samples in one piece
// (a file stored as one strip), or none when the directory already rules the image out.
std::optional<tmsize_t> decodingAllocation(const Source& source) {
  if (!valuesFit(source, kDirectoryAllocation)) return std::nullopt;
  const Options options(kDirectoryAllocation);
  const TiffHandle tiff = source.open(options);
  if (!tiff) return std::nullopt;
  uint32_t width = 0, height = 0;
  uint16_t samples = 1, bits = 1;
  TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits);
  if (!decodableSize(width, height)) return std::nullopt;
  if (samples > kMostSamples || bits > 16) {
    ImageLog::tiff.notice(std::to_string(samples) + " samples of " + std::to_string(bits) +
                          " bits per pixel are more than the reader takes");
    return std::nullopt;
  }
  const uint64_t scanline = TIFFScanlineSize64(tiff.get());
  if (scanline == 0) return std::nullopt;
  return tmsize_t(std::max<uint64_t>(uint64_t(kDirectoryAllocation), scanline * height));
}

std::optional<RgbImage> decodeFirstImage(const Source& source, Alpha alpha) {
  const auto largest = decodingAllocation(source);
  if (!largest || !valuesFit(source, *largest)) return std::nullopt;
  const Options options(*largest);
  const TiffHandle tiff = source.open(options);
  if (!tiff) return std::nullopt;
  char message[1024];
  if (!TIFFRGBAImageOK(tiff.get(), message)) {
    ImageLog::tiff.notice(message);
    return std::nullopt;
  }
  TIFFRGBAImage reader;
  if (!TIFFRGBAImageBegin(&reader, tiff.get(), 0, message)) {
    ImageLog::tiff.notice(message);
    return std::nullopt;
  }
  const uint32_t width = reader.width, height = reader.height;
  const bool unassociated = reader.alpha == EXTRASAMPLE_UNASSALPHA;
  const bool hasAlpha = reader.alpha != 0;
  reader.req_orientation = ORIENTATION_TOPLEFT;
  if (!decodableSize(width, height)) {
    TIFFRGBAImageEnd(&reader);
    return std::nullopt;
  }
  std::vector<uint32_t> raster(size_t(width) * size_t(height));
  const bool ok = TIFFRGBAImageGet(&reader, raster.data(), width, height) != 0;
  TIFFRGBAImageEnd(&reader);
  if (!ok) return std::nullopt;

  // The raster holds colour times alpha (libtiff premultiplies unassociated alpha). Stripping
  // the alpha of such a file gives back the colour as stored; associated alpha is stored
  // premultiplied, so its colour as stored is what the raster holds. Where alpha is 0 the colour
  // is lost either way.
  RgbImage image{int(width), int(height)};
  for (size_t i = 0; i < raster.size(); ++i) {
    const uint32_t p = raster[i];
    const unsigned a = TIFFGetA(p);
    const unsigned rgb[3] = {TIFFGetR(p), TIFFGetG(p), TIFFGetB(p)};
    for (size_t c = 0; c < 3; ++c) {
      unsigned v = rgb[c];
      if (hasAlpha && unassociated && alpha == Alpha::strip && a != 0 && a != 255)
        v = std::min(255u, (v * 255 + a / 2) / a);
      image.pixels[i * 3 + c] = uint8_t(v);
    }
  }
  return image;
}

}  // namespace

std::optional<std::pair<int, int>> TiffCodec::size(const std::string& path) {
  auto file = files::InputFile::tryOpen(path);
  if (!file) return std::nullopt;
  const Source source = streamSource(file->cStream());
  if (!valuesFit(source, kDirectoryAllocation)) return std::nullopt;
  const Options options(kDirectoryAllocation);
  const TiffHandle tiff = source.open(options);
  if (!tiff) return std::nullopt;
  uint32_t width = 0, height = 0;
  if (!TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) ||
      !TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height) || width == 0 || height == 0 || width > 0x7FFFFFFF ||
      height > 0x7FFFFFFF)
    return std::nullopt;
  return std::pair{int(width), int(height)};
}

std::optional<RgbImage> TiffCodec::read(FILE* file, Alpha alpha) {
  if (file == nullptr) return std::nullopt;
  return decodeFirstImage(streamSource(file), alpha);
}

std::optional<RgbImage> TiffCodec::decode(const std::vector<uint8_t>& bytes, Alpha alpha) {
  if (bytes.empty()) return std::nullopt;
  Memory memory{};
  return decodeFirstImage(memorySource(bytes, memory), alpha);
}

}  // namespace platform
