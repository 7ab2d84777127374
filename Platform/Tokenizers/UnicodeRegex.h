#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::tokenizers {

// A regular expression over UTF-8 text with Unicode classes (\p{L}, \s, ...) and look-around,
// compiled once and shared by every thread.
class UnicodeRegex {
 public:
  // Throws std::invalid_argument with the engine's message when the pattern does not compile.
  explicit UnicodeRegex(const std::string& pattern);
  // A pattern that matches `literal` exactly.
  static UnicodeRegex literal(const std::string& literal);

  // Byte ranges [begin, end) of the non-overlapping non-empty matches, left to right.
  std::vector<std::pair<size_t, size_t>> findAll(std::string_view text) const;
  std::string replaceAll(std::string_view text, std::string_view replacement) const;

  struct Code;

 private:
  UnicodeRegex() = default;
  std::shared_ptr<Code> code_;
};

}  // namespace platform::tokenizers
