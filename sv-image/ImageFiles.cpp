#include "sv-image/ImageFiles.h"

#include <cerrno>
#include <optional>
#include <system_error>

#include "Platform/Files/AtomicFile.h"
#include "Platform/Files/FileError.h"
#include "Platform/Image/JpegCodec.h"
#include "Platform/Image/PngCodec.h"

namespace svimage {
namespace {

using platform::files::AtomicFile;
using platform::files::FileError;

// A target that cannot be replaced, with the system's reason or the writer's own refusal.
class ReplaceError : public std::system_error {
 public:
  ReplaceError(const FileError& error, const std::string& target)
      : std::system_error(error.error() != 0 ? error.error() : EEXIST, std::generic_category()),
        text_("could not replace " + target + ": " + error.reason()) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// The writers' failures in the engine's terms: the temporary cannot be made (1), the encoding
// or writing fails (2), the target cannot be replaced.
[[noreturn]] void fail(const FileError& error, const std::string& target) {
  switch (error.kind()) {
    case FileError::Kind::notOrdinaryFile:
      if (error.path() != target) throw ImageFileError(1);
      [[fallthrough]];
    case FileError::Kind::replace:
      throw ReplaceError(error, target);
    case FileError::Kind::write:
      throw ImageFileError(2);
    default:
      throw ImageFileError(1);
  }
}

template <typename Encode>
void writeAtomically(const std::string& path, Encode encode) {
  std::optional<AtomicFile> file;
  try {
    file.emplace(path);
  } catch (const FileError& error) {
    fail(error, path);
  }
  bool encoded = false;
  try {
    encoded = encode(file->stream());
  } catch (const FileError&) {
  }
  if (!encoded) throw ImageFileError(2);
  try {
    file->commit();
  } catch (const FileError& error) {
    fail(error, path);
  }
}

}  // namespace

ImageFileError::ImageFileError(int code)
    : code_(code),
      description_("The operation couldn\u2019t be completed. (sv-image error " + std::to_string(code) + ".)") {}

void writePNG(const platform::RgbImage& image, const std::string& path) {
  writeAtomically(path, [&](FILE* file) { return platform::PngCodec::write(image, file); });
}

void writeJPEG(const platform::RgbImage& image, const std::string& path) noexcept {
  try {
    writeAtomically(path, [&](FILE* file) { return platform::JpegCodec::write(image, file, 0.8); });
  } catch (...) {
  }
}

}  // namespace svimage
