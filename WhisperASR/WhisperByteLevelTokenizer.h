#pragma once
// Token ids of the Whisper decoder back to text: the vocabulary and added tokens of
// "tokenizer.json", special tokens skipped, the byte-level alphabet of the tokenizer library
// (GPT-2's byte-to-character mapping) undone character by character.
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace whisper {

class WhisperByteLevelTokenizer {
 public:
  // Throws AudioModelError weightLoadingFailed with the path of "tokenizer.json".
  explicit WhisperByteLevelTokenizer(const std::filesystem::path& modelFolder);
  // Invalid UTF-8 becomes U+FFFD; never fails.
  std::string decode(const std::vector<int64_t>& ids) const;

  const std::map<int64_t, std::string>& idToToken() const { return idToToken_; }
  const std::set<int64_t>& specialIds() const { return specialIds_; }

 private:
  std::map<int64_t, std::string> idToToken_;
  std::set<int64_t> specialIds_;
};

}  // namespace whisper
