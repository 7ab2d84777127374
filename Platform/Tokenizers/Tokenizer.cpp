#include "Platform/Tokenizers/Tokenizer.h"

#include <algorithm>

#include "Platform/Tokenizers/JsonFile.h"
#include "Platform/Tokenizers/TokenizerPipeline.h"

namespace platform::tokenizers {

Tokenizer::Tokenizer(std::unique_ptr<TokenizerPipeline> pipeline) : pipeline_(std::move(pipeline)) {}

Tokenizer::~Tokenizer() = default;

std::shared_ptr<const Tokenizer> Tokenizer::fromFolder(const std::filesystem::path& folder, bool strict) {
  const auto path = folder / "tokenizer.json";
  auto file = TokenizerJson::read(path);
  const auto settings = TokenizerSettings::fromFolder(folder, strict);
  auto pipeline =
      std::make_unique<TokenizerPipeline>(std::move(file), settings, ComponentContext{path.string(), strict});
  return std::shared_ptr<const Tokenizer>(new Tokenizer(std::move(pipeline)));
}

std::vector<int32_t> Tokenizer::encode(std::string_view text, bool addSpecialTokens) const {
  return pipeline_->encode(text, addSpecialTokens);
}

namespace {

// Where to cut a long text near `length` bytes: before the last blank of the final kilobyte
// (pre-tokenizers attach a blank to the word after it), else at a character boundary.
size_t prefixCut(std::string_view text, size_t length) {
  for (size_t at = length; at + 1024 > length && at > 0; --at)
    if (text[at] == ' ' || text[at] == '\n' || text[at] == '\t') return at;
  while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  return length;
}

}  // namespace

std::vector<int32_t> Tokenizer::encodeLeading(std::string_view text, size_t maxTokens, bool addSpecialTokens) const {
  // Enough slack that a piece changed by the cut stays beyond the ids kept.
  constexpr size_t margin = 64;
  for (size_t length = std::max<size_t>(4096, (maxTokens + margin) * 16); length < text.size(); length *= 2) {
    std::vector<int32_t> ids = encode(text.substr(0, prefixCut(text, length)), addSpecialTokens);
    if (ids.size() >= maxTokens + margin) {
      ids.resize(maxTokens);
      return ids;
    }
  }
  std::vector<int32_t> ids = encode(text, addSpecialTokens);
  if (ids.size() > maxTokens) ids.resize(maxTokens);
  return ids;
}

std::string Tokenizer::decode(const std::vector<int32_t>& ids, bool skipSpecialTokens) const {
  return pipeline_->decode(ids, skipSpecialTokens);
}

std::optional<int32_t> Tokenizer::tokenToId(std::string_view token) const { return pipeline_->tokenToId(token); }
std::optional<std::string> Tokenizer::idToToken(int32_t id) const { return pipeline_->idToToken(id); }
size_t Tokenizer::vocabSize() const { return pipeline_->vocabSize(); }
std::optional<int32_t> Tokenizer::bosTokenId() const { return pipeline_->bosTokenId; }
std::optional<int32_t> Tokenizer::eosTokenId() const { return pipeline_->eosTokenId; }
std::optional<int32_t> Tokenizer::padTokenId() const { return pipeline_->padTokenId; }

std::vector<int32_t> Tokenizer::applyChatTemplate(const std::vector<ChatMessage>& messages,
                                                  bool addGenerationPrompt) const {
  // The layout already holds every special token the template wants.
  return pipeline_->encode(pipeline_->renderChat(messages, addGenerationPrompt), false);
}

}  // namespace platform::tokenizers
