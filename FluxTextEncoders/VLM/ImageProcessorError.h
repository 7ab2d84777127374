#pragma once

#include <exception>
#include <string>

namespace fluxtext {

class ImageProcessorError : public std::exception {
 public:
  enum class Kind { fileNotFound, invalidImage, contextCreationFailed, unsupportedFormat };

  // Also for a file that is not a readable PNG or JPEG image.
  static ImageProcessorError fileNotFound(const std::string& path) {
    return {Kind::fileNotFound, "Image file not found: " + path};
  }
  static ImageProcessorError invalidImage() { return {Kind::invalidImage, "Invalid image format"}; }
  // Also for a target size with a side of 0 pixels.
  static ImageProcessorError contextCreationFailed() {
    return {Kind::contextCreationFailed, "Failed to create graphics context"};
  }
  static ImageProcessorError unsupportedFormat() { return {Kind::unsupportedFormat, "Unsupported image format"}; }

  Kind kind() const { return kind_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  ImageProcessorError(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}
  Kind kind_;
  std::string description_;
};

}  // namespace fluxtext
