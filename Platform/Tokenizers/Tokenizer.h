#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Tokenizers/TokenizerError.h"

namespace platform::tokenizers {

// One chat message: the keys "role" and "content" (other keys are passed along unchanged).
using ChatMessage = std::map<std::string, std::string>;

class TokenizerPipeline;

// How a tokenizer built from a vocabulary cuts text into words before the merges: with the
// byte-level pattern (letters, digits, punctuation and blank runs apart, a word keeping one space
// in front), or only before each space, line feed and tab that is a user-perceived character of its
// own, which then stays at the front of its word.
enum class WordSplit { bytePattern, beforeBlanks };

// A tokenizer read from a model folder: "tokenizer.json" with "tokenizer_config.json" and, where
// present, "special_tokens_map.json". Immutable once loaded, so one instance may serve several
// threads at once.
class Tokenizer {
 public:
  // Loads the folder. Strict mode fails on a missing configuration file and on any component type
  // this library does not handle; lenient mode uses defaults for the first and leaves the second
  // out. Either way a missing or malformed "tokenizer.json" fails. Throws TokenizerError naming
  // the file and the problem; nothing half-loaded is ever returned.
  static std::shared_ptr<const Tokenizer> fromFolder(const std::filesystem::path& folder, bool strict = true);
  // A byte-level BPE tokenizer over a vocabulary and its merges, lowest rank first (what the
  // "vocab.json" and "merges.txt" of a folder hold, read by the caller): no added tokens, no
  // post-processing, the byte-level decoder. Characters the vocabulary lacks are left out. Throws
  // TokenizerError(invalidContent) for an id the index cannot hold or a merge naming a token the
  // vocabulary lacks.
  static std::shared_ptr<const Tokenizer> fromVocabulary(std::vector<std::pair<std::string, int64_t>> vocabulary,
                                                         std::vector<std::pair<std::string, std::string>> merges,
                                                         WordSplit split = WordSplit::bytePattern);

  // Text to ids. Added tokens (the chat markers, for instance) in the text become their single ids;
  // addSpecialTokens applies the post-processor of the tokenizer (e.g. a leading "<s>").
  std::vector<int32_t> encode(std::string_view text, bool addSpecialTokens = true) const;
  // The first maxTokens ids of encode(text), reading no more of a long text than they need: ids
  // depend on nearby text only, so a prefix that yields well over maxTokens ids (cut before a
  // blank where there is one) gives the same leading ids as the whole text.
  std::vector<int32_t> encodeLeading(std::string_view text, size_t maxTokens, bool addSpecialTokens = true) const;

  // Ids to text; ill-formed UTF-8 in the result becomes U+FFFD. Unknown ids contribute nothing.
  std::string decode(const std::vector<int32_t>& ids, bool skipSpecialTokens = false) const;

  std::optional<int32_t> tokenToId(std::string_view token) const;
  std::optional<std::string> idToToken(int32_t id) const;
  // One more than the highest id of the vocabulary and the added tokens.
  size_t vocabSize() const;

  // From the configuration files (absent when they name no such token or name an unknown one).
  std::optional<int32_t> bosTokenId() const;
  std::optional<int32_t> eosTokenId() const;
  std::optional<int32_t> padTokenId() const;

  // Lays the messages out with the folder's chat template (its variables: messages,
  // add_generation_prompt and the bos/eos/pad token texts) and encodes the result without
  // post-processing. Throws TokenizerError(unsupportedChatTemplate) when the folder has no
  // template, the template uses what this library does not render, or it refuses the messages;
  // callers fall back to their own layout.
  std::vector<int32_t> applyChatTemplate(const std::vector<ChatMessage>& messages,
                                         bool addGenerationPrompt = true) const;

  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

 private:
  explicit Tokenizer(std::unique_ptr<TokenizerPipeline> pipeline);
  std::unique_ptr<TokenizerPipeline> pipeline_;
};

}  // namespace platform::tokenizers
