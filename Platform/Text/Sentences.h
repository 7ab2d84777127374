#pragma once

#include <string>
#include <vector>

namespace platform::text {

// The sentences of UTF-8 text by the Unicode sentence-boundary rules of the current locale, each
// with its trailing spaces and line breaks, covering the text without gaps.
std::vector<std::string> sentences(const std::string& utf8);

}  // namespace platform::text
