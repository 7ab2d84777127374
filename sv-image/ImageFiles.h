#pragma once

#include "Platform/Image/RgbImage.h"

#include <exception>
#include <string>

namespace svimage {

// A failure of the PNG writer, in the error domain "sv-image": code 1 when the temporary file
// cannot be created, 2 when encoding or writing it fails. The text is the domain's standard one
// followed by the file and the system's reason, when there is one.
class ImageFileError : public std::exception {
 public:
  explicit ImageFileError(int code, const std::string& detail = "");
  int code() const { return code_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  int code_;
  std::string description_;
};

// Both writers encode into the target path plus ".tmp" (platform::files::AtomicFile) and then
// rename that over the target, so a reader sees the complete old file or the complete new one.
// Neither creates folders; a target that is not an ordinary file is left alone, and the
// temporary is removed after every failure.

// Throws ImageFileError, or std::system_error ("could not replace <path>: <reason>") when the
// target cannot be replaced.
void writePNG(const platform::RgbImage& image, const std::string& path);

// JPEG at quality 0.8; never fails towards its caller. Returns whether the file was written.
bool writeJPEG(const platform::RgbImage& image, const std::string& path) noexcept;

}  // namespace svimage
