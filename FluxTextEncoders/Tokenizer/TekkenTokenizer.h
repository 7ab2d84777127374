#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/Tokenizers/Tokenizer.h"
#include "Platform/Tokenizers/UnicodeRegex.h"
#include "Tensor/Array.h"

namespace fluxtext {

using ChatMessage = platform::tokenizers::ChatMessage;

// The tokenizer of the Mistral Small 3.2 text encoder. Ids below numSpecialTokens are special
// tokens; a regular token of merge rank r has the id r + numSpecialTokens. Three sources, fixed
// at construction: a folder's "tekken.json" (byte-level BPE), else its "tokenizer.json" through
// the tokenizer library, else (only when no folder is given) a five-word built-in vocabulary.
// Immutable once built, so one instance may serve several callers.
class TekkenTokenizer {
 public:
  // Without a folder: the built-in vocabulary. With one: "tekken.json" (and the ids of
  // "generation_config.json"), or the library's "tokenizer.json" when there is no readable
  // "tekken.json". Throws TekkenTokenizerError when "tekken.json" does not decode, or when
  // neither file gives a tokenizer.
  explicit TekkenTokenizer(const std::optional<std::string>& modelPath = std::nullopt);
  static std::shared_ptr<TekkenTokenizer> fromPretrained(const std::string& modelPath);

  // Special-token text in the input is encoded as ordinary text, never as its special id.
  std::vector<int32_t> encode(const std::string& text, bool addSpecialTokens = true) const;
  // Bytes of all ids joined, then read as UTF-8 (ill-formed sequences become U+FFFD).
  std::string decode(const std::vector<int32_t>& ids, bool skipSpecialTokens = true) const;
  std::vector<std::string> batchDecode(const std::vector<std::vector<int32_t>>& ids,
                                       bool skipSpecialTokens = true) const;
  // "input_ids": the ids without special tokens as int32 [1, n]; with `padding` also
  // "attention_mask" of ones.
  std::map<std::string, tensor::Array> operator()(const std::string& text, bool padding = false) const;

  // The Mistral layout: "<s>", then per message "[SYSTEM_PROMPT]…[/SYSTEM_PROMPT]",
  // "[INST]…[/INST]" or the assistant's text and "</s>"; other roles are left out.
  // `addGenerationPrompt` changes nothing.
  std::string applyChatTemplate(const std::vector<ChatMessage>& messages, bool addGenerationPrompt = true) const;
  std::vector<int32_t> encodeChatMessages(const std::vector<ChatMessage>& messages,
                                          bool addGenerationPrompt = true) const;

  // Regular token texts (valid UTF-8 only) and their ranks; empty in library mode.
  std::map<std::string, int64_t> vocab() const;
  int64_t vocabSize() const;
  int32_t bosToken() const { return bosTokenId; }
  int32_t eosToken() const { return eosTokenId; }
  int32_t padToken() const { return padTokenId; }
  int32_t instToken() const { return instTokenId; }
  int32_t endInstToken() const { return endInstTokenId; }
  int32_t systemPromptToken() const { return systemPromptTokenId; }
  int32_t endSystemPromptToken() const { return endSystemPromptTokenId; }
  bool usesLibraryTokenizer() const { return hfTokenizer != nullptr; }

 private:
  void loadTekkenFile(const std::string& modelPath, const std::string& text);
  void applyGenerationConfig(const std::string& modelPath);
  void loadLibraryTokenizer(const std::string& modelPath);
  void loadDefaultTokenizer();
  std::vector<std::string> splitByPattern(const std::string& text) const;
  std::vector<int64_t> encodeBPEChunk(const std::string& chunk) const;
  std::optional<std::vector<int32_t>> libraryChatIds(const std::vector<ChatMessage>& messages,
                                                     bool addGenerationPrompt) const;

  std::unordered_map<std::string, int64_t> mergeableRanks;
  std::unordered_map<int64_t, std::string> rankToBytes;
  std::shared_ptr<const platform::tokenizers::Tokenizer> hfTokenizer;
  std::optional<platform::tokenizers::UnicodeRegex> compiledRegex;
  int64_t numSpecialTokens = 0;
  std::unordered_map<int64_t, std::string> reverseSpecialTokensMap;
  int32_t bosTokenId = 1;
  int32_t eosTokenId = 2;
  int32_t padTokenId = 11;
  int32_t instTokenId = 3;
  int32_t endInstTokenId = 4;
  int32_t systemPromptTokenId = 17;
  int32_t endSystemPromptTokenId = 18;
};

}  // namespace fluxtext
