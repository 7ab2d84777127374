#pragma once
// The token table of a Parakeet bundle: id -> SentencePiece-style piece, the special and
// language-tag ids, text decoding and timed words.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "AudioCommon/SpeechModels.h"

namespace parakeet {

// One word with the log-probabilities of the tokens that formed it.
struct ParakeetDecodedWord {
  audio::WordConfidence value;
  std::vector<float> tokenLogProbs;
};

class ParakeetVocabulary {
 public:
  ParakeetVocabulary() = default;
  explicit ParakeetVocabulary(std::map<int64_t, std::string> idToToken);

  // "vocab.json": one object from decimal id (optional sign) to piece; other keys are ignored.
  // Throws std::runtime_error when the file cannot be read, is not JSON or holds a non-text value.
  static ParakeetVocabulary load(const std::filesystem::path& file);

  const std::map<int64_t, std::string>& idToToken() const { return idToToken_; }
  const std::set<int64_t>& specialTokenIds() const { return specialTokenIds_; }
  const std::map<std::string, int64_t>& languageTagIds() const { return languageTagIds_; }
  bool hasPiece(int64_t id) const { return idToToken_.count(id) != 0; }

  // Pieces with the word marker as a space, concatenated, trimmed of spaces and tabs.
  std::string decode(const std::vector<int64_t>& ids) const;
  std::vector<audio::WordConfidence> decodeWords(const std::vector<int64_t>& ids, const std::vector<float>& logProbs,
                                                 const std::optional<std::vector<double>>& tokenStartTimes,
                                                 const std::optional<double>& frameDuration) const;
  std::vector<ParakeetDecodedWord> decodeTimedWords(const std::vector<int64_t>& ids, const std::vector<float>& logProbs,
                                                    const std::optional<std::vector<double>>& starts,
                                                    const std::optional<std::vector<double>>& ends,
                                                    bool punctuationUsesPreviousEnd) const;
  // The language-tag ids to mask so that only the listed codes (comma-separated) can be emitted;
  // empty (nothing masked) without a list or when no listed code has a tag.
  std::set<int64_t> maskedLanguageTokenIds(const std::optional<std::string>& allowing) const;

 private:
  std::map<int64_t, std::string> idToToken_;
  std::set<int64_t> specialTokenIds_;
  std::map<std::string, int64_t> languageTagIds_;
};

// min(exp(mean), 1); 0 for an empty list.
float meanConfidence(const std::vector<float>& logProbs);

}  // namespace parakeet
