#pragma once

#include <exception>
#include <string>

namespace fluxtext {

class ImageProcessorError : public std::exception {
 public:
  enum class Kind { fileNotFound };

  // Also for a file that is not a readable PNG or JPEG image.
  static ImageProcessorError fileNotFound(const std::string& path) {
    return {Kind::fileNotFound, "Image file not found: " + path};
  }

  Kind kind() const { return kind_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  ImageProcessorError(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}
  Kind kind_;
  std::string description_;
};

}  // namespace fluxtext
