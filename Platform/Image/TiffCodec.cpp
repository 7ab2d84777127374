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

// Opens the first image from the start of the source, under an allocation bound. "m": libtiff
// maps nothing, so a large file costs neither memory nor address space beyond what is read.
using Opener = std::function<TiffHandle(const Options&)>;

Opener memoryOpener(const std::vector<uint8_t>& bytes, Memory& memory) {
  return [&bytes, &memory](const Options& options) {
    memory = Memory{bytes.data(), toff_t(bytes.size())};
    return TiffHandle(TIFFClientOpenExt("memory", "rm", &memory, readBytes, writeNothing, seekBytes, closeNothing,
                                        sizeBytes, nullptr, nullptr, options.options));
  };
}

Opener streamOpener(FILE* file) {
  return [file](const Options& options) {
    if (::fseeko(file, 0, SEEK_SET) != 0) return TiffHandle();
    return TiffHandle(TIFFClientOpenExt("file", "rm", file, readStream, writeNothing, seekStream, closeNothing,
                                        sizeStream, nullptr, nullptr, options.options));
  };
}

// The largest single allocation decoding the first image may need: its samples in one piece
// (a file stored as one strip), or none when the directory already rules the image out.
std::optional<tmsize_t> decodingAllocation(const Opener& open) {
  const Options options(kDirectoryAllocation);
  const TiffHandle tiff = open(options);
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

std::optional<RgbImage> decodeFirstImage(const Opener& open, Alpha alpha) {
  const auto largest = decodingAllocation(open);
  if (!largest) return std::nullopt;
  const Options options(*largest);
  const TiffHandle tiff = open(options);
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
  const Options options(kDirectoryAllocation);
  const TiffHandle tiff = streamOpener(file->cStream())(options);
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
  return decodeFirstImage(streamOpener(file), alpha);
}

std::optional<RgbImage> TiffCodec::decode(const std::vector<uint8_t>& bytes, Alpha alpha) {
  if (bytes.empty()) return std::nullopt;
  Memory memory{};
  return decodeFirstImage(memoryOpener(bytes, memory), alpha);
}

}  // namespace platform
