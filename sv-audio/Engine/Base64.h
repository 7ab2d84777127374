#pragma once

#include <optional>
#include <string>
#include <vector>

namespace svaudio {

// Strict standard base64: only the alphabet and "=" padding in the right places, length a multiple
// of four, no spaces or line breaks. nullopt for any other text.
std::optional<std::vector<unsigned char>> decodeBase64(const std::string& text);

// Signed 16-bit little-endian samples scaled by 2^-15; an odd last byte is ignored.
std::vector<float> pcm16ToFloat(const std::vector<unsigned char>& bytes);

}  // namespace svaudio
