#pragma once

#include <string>

#include "Platform/Text/Graphemes.h"

namespace flux2 {

// A quoted excerpt of the first `count` characters, as the log lines show prompts: "…...".
inline std::string promptExcerpt(const std::string& text, size_t count) {
  std::string quoted(1, '"');
  quoted += platform::Graphemes::prefix(text, count);
  quoted += "...\"";
  return quoted;
}

}  // namespace flux2
