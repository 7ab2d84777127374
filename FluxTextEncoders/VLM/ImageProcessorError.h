#pragma once

#include <string>

#include "FluxTextEncoders/FluxEncoderError.h"

namespace fluxtext {

// The image processor's cases: each makes a FluxEncoderError of its kind.
struct ImageProcessorError {
  // Also for a file that is not a readable PNG or JPEG image.
  static FluxEncoderError fileNotFound(const std::string& path) {
    return {FluxEncoderError::Kind::imageFileNotFound, "Image file not found: " + path};
  }
  static FluxEncoderError invalidImage() { return {FluxEncoderError::Kind::invalidImage, "Invalid image format"}; }
  // Also for a target size with a side of 0 pixels.
  static FluxEncoderError contextCreationFailed() {
    return {FluxEncoderError::Kind::contextCreationFailed, "Failed to create graphics context"};
  }
  static FluxEncoderError unsupportedFormat() {
    return {FluxEncoderError::Kind::unsupportedFormat, "Unsupported image format"};
  }
};

}  // namespace fluxtext
