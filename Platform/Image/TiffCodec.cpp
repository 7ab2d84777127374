#include "Platform/Image/TiffCodec.h"

#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "Platform/Files/InputFile.h"

namespace platform {
namespace {

// libtiff's messages would go to standard error, which carries other programs' diagnostics.
int quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct Options {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  Options() {
    TIFFOpenOptionsSetErrorHandlerExtR(options, quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, quiet, nullptr);
  }
  ~Options() { TIFFOpenOptionsFree(options); }
};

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
tmsize_t writeBytes(thandle_t, void*, tmsize_t) { return -1; }
toff_t seekBytes(thandle_t handle, toff_t offset, int whence) {
  auto* memory = static_cast<Memory*>(handle);
  const toff_t base = whence == SEEK_CUR ? memory->position : whence == SEEK_END ? memory->size : 0;
  memory->position = base + offset;
  return memory->position;
}
int closeBytes(thandle_t) { return 0; }
toff_t sizeBytes(thandle_t handle) { return static_cast<Memory*>(handle)->size; }

struct Closer {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using TiffHandle = std::unique_ptr<TIFF, Closer>;

}  // namespace

std::optional<std::pair<int, int>> TiffCodec::size(const std::string& path) {
  auto file = files::InputFile::tryOpen(path);
  if (!file) return std::nullopt;
  Options options;
  // An open handle closes the descriptor; a failed open leaves it to us.
  const int descriptor = file->release();
  TiffHandle tiff(TIFFFdOpenExt(descriptor, path.c_str(), "r", options.options));
  if (!tiff) {
    ::close(descriptor);
    return std::nullopt;
  }
  uint32_t width = 0, height = 0;
  if (!TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height) ||
      width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF)
    return std::nullopt;
  return std::pair{int(width), int(height)};
}

std::optional<RgbImage> TiffCodec::decode(const std::vector<uint8_t>& bytes, Alpha alpha) {
  if (bytes.empty()) return std::nullopt;
  Options options;
  Memory memory{bytes.data(), toff_t(bytes.size())};
  TiffHandle tiff(TIFFClientOpenExt("memory", "rm", &memory, readBytes, writeBytes, seekBytes, closeBytes, sizeBytes,
                                    nullptr, nullptr, options.options));
  if (!tiff) return std::nullopt;
  char message[1024];
  if (!TIFFRGBAImageOK(tiff.get(), message)) return std::nullopt;
  TIFFRGBAImage reader;
  if (!TIFFRGBAImageBegin(&reader, tiff.get(), 0, message)) return std::nullopt;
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

}  // namespace platform
