#pragma once
// Splits a long text into pieces of at most a number of words, cutting at the most natural place:
// a sentence end, then a semicolon, colon or comma, then before a conjunction, then before a
// preposition with the article.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qwen3tts {

struct TextChunker {
  static constexpr int defaultMaxWords = 35;
  static constexpr int minWords = 8;
  static const std::vector<std::string>& conjunctions();
  static const std::vector<std::string>& phraseStarters();

  // Trimmed, non-empty chunks in text order.
  static std::vector<std::string> chunk(const std::string& text, int maxWords = defaultMaxWords);

  // The next chunk (untrimmed) and the character count of the prefix that ends at the chosen
  // sentence mark; exposed for tests.
  static std::string findNaturalBreak(std::string_view text, int maxWords);
  static std::optional<size_t> findSentenceEnd(const std::string& window);
};

}  // namespace qwen3tts
