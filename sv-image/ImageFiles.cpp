#include "sv-image/ImageFiles.h"

#include "Platform/Image/JpegCodec.h"
#include "Platform/Image/PngCodec.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace svimage {
namespace {

enum class WriteResult { written, noDestination, encodingFailed, replaceFailed };

template <typename Encode>
WriteResult writeAtomically(const std::string& path, Encode encode, int& replaceErrno) {
  // An embedded NUL would silently shorten the path the system sees.
  if (path.find('\0') != std::string::npos) return WriteResult::noDestination;
  const std::string temporary = path + ".tmp";
  FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) return WriteResult::noDestination;
  const bool encoded = encode(file);
  const bool flushed = std::fflush(file) == 0 && !std::ferror(file);
  const bool closed = std::fclose(file) == 0;
  if (!encoded || !flushed || !closed) return WriteResult::encodingFailed;
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    replaceErrno = errno;
    return WriteResult::replaceFailed;
  }
  return WriteResult::written;
}

}  // namespace

ImageFileError::ImageFileError(int code)
    : code_(code),
      description_("The operation couldn\u2019t be completed. (sv-image error " + std::to_string(code) + ".)") {}

void writePNG(const platform::RgbImage& image, const std::string& path) {
  int replaceErrno = 0;
  switch (writeAtomically(
      path, [&](FILE* file) { return platform::PngCodec::write(image, file); }, replaceErrno)) {
    case WriteResult::written:
      return;
    case WriteResult::noDestination:
      throw ImageFileError(1);
    case WriteResult::encodingFailed:
      throw ImageFileError(2);
    case WriteResult::replaceFailed:
      throw std::system_error(replaceErrno, std::generic_category(), "could not replace " + path);
  }
}

void writeJPEG(const platform::RgbImage& image, const std::string& path) noexcept {
  int replaceErrno = 0;
  writeAtomically(
      path, [&](FILE* file) { return platform::JpegCodec::write(image, file, 0.8); }, replaceErrno);
}

}  // namespace svimage
