#pragma once

#include <string>

namespace fluxtext {

// The text without any occurrence of `piece` (left to right, non-overlapping).
inline std::string removingAll(std::string text, const std::string& piece) {
  if (piece.empty()) return text;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at)) text.erase(at, piece.size());
  return text;
}

}  // namespace fluxtext
