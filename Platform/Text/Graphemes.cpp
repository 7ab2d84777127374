#include "Platform/Text/Graphemes.h"

#include <algorithm>

#include "Platform/Text/UserCharacters.h"

namespace platform {

// Both measures walk the clusters that userCharacters finds, so the image engine's message cut and
// the audio engine's text lengths count alike.
std::string Graphemes::prefix(std::string_view utf8, size_t count) {
  // Only the front is split, so a prefix of a huge text (a log excerpt of a 50 MB prompt) costs
  // what the prefix costs. A front window ending before a lead byte counts its clusters exactly
  // up to its last one, whose end may depend on what follows; so the window grows until it holds
  // one cluster more than wanted, or the whole text.
  size_t window = std::max<size_t>(256, count * 16);
  for (;;) {
    if (window >= utf8.size()) {
      const std::vector<std::string> characters = text::userCharacters(std::string(utf8));
      std::string out;
      for (size_t i = 0; i < characters.size() && i < count; ++i) out += characters[i];
      return out;
    }
    size_t end = window;
    while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
    const std::vector<std::string> characters = text::userCharacters(std::string(utf8.substr(0, end)));
    if (characters.size() > count) {
      std::string out;
      for (size_t i = 0; i < count; ++i) out += characters[i];
      return out;
    }
    window *= 2;
  }
}

size_t Graphemes::count(std::string_view utf8) { return text::userCharacters(std::string(utf8)).size(); }

}  // namespace platform
