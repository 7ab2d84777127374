#include "Platform/Text/Graphemes.h"

#include "Platform/Text/UserCharacters.h"

namespace platform {

// Both measures walk the clusters that userCharacters finds, so the image engine's message cut and
// the audio engine's text lengths count alike.
std::string Graphemes::prefix(std::string_view utf8, size_t count) {
  const std::vector<std::string> characters = text::userCharacters(std::string(utf8));
  std::string out;
  for (size_t i = 0; i < characters.size() && i < count; ++i) out += characters[i];
  return out;
}

size_t Graphemes::count(std::string_view utf8) { return text::userCharacters(std::string(utf8)).size(); }

}  // namespace platform
