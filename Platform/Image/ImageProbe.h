#pragma once

#include <optional>
#include <string>

namespace platform {

// The pixel size stored in an image file's header, read without decoding the pixels (every
// format ImageDecoder reads). An orientation tag is not applied.
struct ImageProbe {
  struct Size {
    int width;
    int height;
    bool operator==(const Size&) const = default;
  };
  // None when the file cannot be read, is of another format or its header is cut short.
  static std::optional<Size> dimensions(const std::string& path);
};

}  // namespace platform
