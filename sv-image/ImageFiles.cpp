#include "sv-image/ImageFiles.h"

#include <cerrno>
#include <cstring>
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
// or writing fails (2), the target cannot be replaced. The text names the target the request
// gave, not the temporary beside it.
[[noreturn]] void fail(const FileError& error, const std::string& target) {
  switch (error.kind()) {
    case FileError::Kind::notOrdinaryFile:
      if (error.path() != target) throw EngineError::imageFile(1, error.forTarget(target));
      [[fallthrough]];
    case FileError::Kind::replace:
      throw ReplaceError(error, target);
    case FileError::Kind::write:
      throw EngineError::imageFile(2, error.forTarget(target));
    default:
      throw EngineError::imageFile(1, error.forTarget(target));
  }
}

// The temporary beside the target, or the failure a write meets there.
void open(std::optional<AtomicFile>& file, const std::string& path) {
  try {
    file.emplace(path);
  } catch (const FileError& error) {
    fail(error, path);
  }
}

template <typename Encode>
void writeAtomically(const std::string& path, Encode encode) {
  std::optional<AtomicFile> file;
  open(file, path);
  bool encoded = false;
  errno = 0;
  try {
    encoded = encode(file->stream());
  } catch (const FileError& error) {
    throw EngineError::imageFile(2, error.forTarget(path));
  }
  if (!encoded) {
    const int error = errno;
    throw EngineError::imageFile(2, path + ": " + (error != 0 ? std::strerror(error) : "encoding failed"));
  }
  try {
    file->commit();
  } catch (const FileError& error) {
    fail(error, path);
  }
}

}  // namespace

void writePNG(const platform::RgbImage& image, const std::string& path) {
  writeAtomically(path, [&](FILE* file) { return platform::PngCodec::write(image, file); });
}

void checkPNGTarget(const std::string& path) {
  try {
    AtomicFile::tryBegin(path);
  } catch (const FileError& error) {
    fail(error, path);
  }
}

bool writeJPEG(const platform::RgbImage& image, const std::string& path) noexcept {
  try {
    writeAtomically(path, [&](FILE* file) { return platform::JpegCodec::write(image, file, 0.8); });
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace svimage
