#pragma once

#include <string_view>

namespace flux2 {

// The library's own version text.
struct Flux2Core {
  static constexpr std::string_view version = "3.2.0";
};

}  // namespace flux2
