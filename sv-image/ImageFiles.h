#pragma once

#include "Platform/Image/RgbImage.h"
#include "sv-image/EngineError.h"

#include <string>

namespace svimage {

// Both writers encode into the target path plus ".tmp" (platform::files::AtomicFile) and then
// rename that over the target, so a reader sees the complete old file or the complete new one.
// Neither creates folders; a target that is not an ordinary file is left alone, and the
// temporary is removed after every failure.

// Throws EngineError::imageFile, or std::system_error ("could not replace <path>: <reason>") when the
// target cannot be replaced.
void writePNG(const platform::RgbImage& image, const std::string& path);

// Throws what writePNG(_, path) would throw for a target it cannot even begin: a folder that does
// not exist or cannot be written in, a target that is not an ordinary file. Leaves nothing behind.
void checkPNGTarget(const std::string& path);

// JPEG at quality 0.8; never fails towards its caller. Returns whether the file was written.
bool writeJPEG(const platform::RgbImage& image, const std::string& path) noexcept;

}  // namespace svimage
