#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Text measured in user-perceived characters (extended grapheme clusters), as a reader counts
// them: an emoji with its modifiers or a letter with combining marks is one character.
struct Graphemes {
  // The first `count` characters of UTF-8 text, or the whole text when it is shorter. The
  // result is always valid UTF-8: malformed bytes become U+FFFD.
  static std::string prefix(std::string_view utf8, size_t count);

  static size_t count(std::string_view utf8);
};

}  // namespace platform
