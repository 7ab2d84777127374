#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Tokenizers/AddedVocabulary.h"
#include "Platform/Tokenizers/BpeModel.h"
#include "Platform/Tokenizers/ChatTemplate.h"
#include "Platform/Tokenizers/ComponentContext.h"
#include "Platform/Tokenizers/Decoder.h"
#include "Platform/Tokenizers/Normalizer.h"
#include "Platform/Tokenizers/PostProcessor.h"
#include "Platform/Tokenizers/PreTokenizer.h"
#include "Platform/Tokenizers/TokenizerJson.h"
#include "Platform/Tokenizers/TokenizerSettings.h"

namespace platform::tokenizers {

// The stages of a "tokenizer.json" in the order text passes through them: added tokens,
// normalizer, pre-tokenizer, model, post-processor; and back through the decoder.
class TokenizerPipeline {
 public:
  // `preTokenizer`, when given, stands in for the file's "pre_tokenizer".
  TokenizerPipeline(TokenizerJson file, const TokenizerSettings& settings, const ComponentContext& context,
                    std::unique_ptr<PreTokenizer> preTokenizer = nullptr);

  std::vector<int32_t> encode(std::string_view text, bool addSpecialTokens) const;
  std::string decode(const std::vector<int32_t>& ids, bool skipSpecialTokens) const;

  std::optional<int32_t> tokenToId(std::string_view token) const;
  std::optional<std::string> idToToken(int32_t id) const;
  size_t vocabSize() const;

  // The chat layout with its messages; throws TokenizerError(unsupportedChatTemplate).
  std::string renderChat(const std::vector<std::map<std::string, std::string>>& messages,
                         bool addGenerationPrompt) const;

  std::optional<int32_t> bosTokenId, eosTokenId, padTokenId;

 private:
  void encodeSegment(std::string_view text, bool atStart, std::vector<int32_t>& ids) const;

  std::unique_ptr<Normalizer> normalizer_;
  std::unique_ptr<PreTokenizer> preTokenizer_;
  std::unique_ptr<BpeModel> model_;
  std::unique_ptr<PostProcessor> postProcessor_;
  std::unique_ptr<Decoder> decoder_;
  AddedVocabulary added_;
  std::optional<ChatTemplate> chatTemplate_;
  std::string chatTemplateProblem_;  // why there is no usable template
  std::map<std::string, std::string> specialTokenTexts_;
};

}  // namespace platform::tokenizers
