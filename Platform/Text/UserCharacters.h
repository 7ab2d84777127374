#pragma once

#include <string>
#include <vector>

namespace platform::text {

// User-perceived characters: the extended grapheme clusters of UTF-8 text, each as its own UTF-8
// string, in order. Invalid UTF-8 sequences become U+FFFD.
std::vector<std::string> userCharacters(const std::string& utf8);

// True when two texts are canonically equivalent (equal after canonical decomposition).
bool canonicallyEqual(const std::string& a, const std::string& b);

// The canonical decomposition (NFD) of a text: equal results mean canonically equivalent texts.
std::string canonicalDecomposition(const std::string& utf8);
// The canonical composition (NFC): precomposed characters wherever they exist.
std::string canonicalComposition(const std::string& utf8);

}  // namespace platform::text
