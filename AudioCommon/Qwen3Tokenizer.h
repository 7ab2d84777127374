#pragma once
// The byte-level BPE tokenizer of the speech synthesiser's text vocabulary: "vocab.json", the
// optional added tokens of "tokenizer_config.json" and the optional "merges.txt" of one folder,
// read here; the merging runs in the tokenizer library, whose text split is set to cut only before
// spaces, line feeds and tabs. Special-token texts are not recognised (callers add the framing ids
// themselves).

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "AudioCommon/AudioModelError.h"
#include "AudioCommon/SpeechModels.h"
#include "Platform/Tokenizers/Tokenizer.h"

namespace audio {

// The tokenizer's case: an AudioModelError whose detail() is the text.
struct TokenizerError {
  static AudioModelError invalidFormat(const std::string& text) {
    AudioModelError error(AudioModelError::Case::invalidTokenizerFormat, "Invalid tokenizer format: " + text);
    error.detail_ = text;
    return error;
  }
};

class Qwen3Tokenizer : public TokenizerProtocol {
 public:
  Qwen3Tokenizer() = default;
  explicit Qwen3Tokenizer(const std::map<int64_t, std::string>& idToToken);

  // Reads the vocabulary at `vocabFile`, then the added tokens and merges beside it when present.
  // Adds to what is loaded. Throws std::system_error, nlohmann::json::exception or TokenizerError.
  void load(const std::filesystem::path& vocabFile);

  std::vector<int64_t> encode(const std::string& text) const override;
  std::string decode(const std::vector<int64_t>& tokens) const override;
  std::optional<int64_t> getTokenId(const std::string& token) const;
  std::optional<std::string> getToken(int64_t id) const;
  void debugTokenMappings() const;

  size_t vocabularySize() const { return idToToken_.size(); }
  size_t mergeCount() const { return bpeMerges_.size(); }

  int64_t eosTokenId = 151643;
  int64_t padTokenId = 151643;
  int64_t bosTokenId = 151644;

 private:
  void loadAddedTokens(const std::filesystem::path& file);
  void loadMerges(const std::filesystem::path& file);
  // The library tokenizer over what is loaded (none without merges).
  void buildMerger();

  std::unordered_map<int64_t, std::string> idToToken_;
  std::unordered_map<std::string, int64_t> tokenToId_;
  std::vector<std::pair<std::string, std::string>> bpeMerges_;
  std::unordered_map<std::string, int64_t> bpeMergeRanks_;
  std::shared_ptr<const platform::tokenizers::Tokenizer> merger_;
};

// The byte-to-character table of byte-level BPE (and its inverse).
const std::vector<std::string>& byteToUnicode();
const std::unordered_map<std::string, uint8_t>& unicodeToByte();

}  // namespace audio
