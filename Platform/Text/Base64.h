#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform::text {

// Strict standard base64: only the alphabet and "=" padding in the right places, length a multiple
// of four, no spaces or line breaks. nullopt for any other text.
std::optional<std::vector<unsigned char>> decodeBase64(const std::string& text);

}  // namespace platform::text
