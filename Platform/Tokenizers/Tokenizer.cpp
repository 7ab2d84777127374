/*
 * Builds tokenizers from a model folder or an in-memory vocabulary, and forwards their work to a
 * TokenizerPipeline that each instance owns alone. Both factories end the same way: a
 * TokenizerJson is filled, moved into a new pipeline, and wrapped in a shared pointer to a const
 * Tokenizer. Chat messages pass through the pipeline twice, first rendered to text and then
 * encoded.
 */
#include "Platform/Tokenizers/Tokenizer.h"

#include <algorithm>

#include "Platform/Tokenizers/JsonFile.h"
#include "Platform/Tokenizers/LeadingIds.h"
#include "Platform/Tokenizers/TokenizerPipeline.h"

namespace platform::tokenizers {

Tokenizer::Tokenizer(std::unique_ptr<TokenizerPipeline> pipeline) : pipeline_(std::move(pipeline)) {}

// Defined here because the header only forward-declares TokenizerPipeline, and unique_ptr needs
// the complete type to delete it.
Tokenizer::~Tokenizer() = default;

std::shared_ptr<const Tokenizer> Tokenizer::fromFolder(const std::filesystem::path& folder, bool strict) {
  const auto path = folder / "tokenizer.json";
  // Read before the settings, so an error in this file is the one reported when both are bad.
  auto file = TokenizerJson::read(path);
  const auto settings = TokenizerSettings::fromFolder(folder, strict);
  auto pipeline =
      std::make_unique<TokenizerPipeline>(std::move(file), settings, ComponentContext{path.string(), strict});
  // The constructor is private, which rules out make_shared; a member can still call new directly.
  return std::shared_ptr<const Tokenizer>(new Tokenizer(std::move(pipeline)));
}

std::shared_ptr<const Tokenizer> Tokenizer::fromVocabulary(std::vector<std::pair<std::string, int64_t>> vocabulary,
                                                           std::vector<std::pair<std::string, std::string>> merges,
                                                           WordSplit split) {
  TokenizerJson file;
  // Stands in for a parsed "tokenizer.json", so the pipeline is set up the same way as for a
  // folder.
  file.root = {{"model", {{"type", "BPE"}}}, {"decoder", {{"type", "ByteLevel"}}}};
  // The two splits exclude each other: bytePattern is set as a pre-tokenizer here, while
  // beforeBlanks leaves that key out and passes makeBlankSplit() to the pipeline instead.
  if (split == WordSplit::bytePattern)
    file.root["pre_tokenizer"] = {{"type", "ByteLevel"}, {"add_prefix_space", false}};
  file.vocab = std::move(vocabulary);
  file.merges = std::move(merges);
  auto pipeline =
      std::make_unique<TokenizerPipeline>(std::move(file), TokenizerSettings{}, ComponentContext{"vocabulary", true},
                                          split == WordSplit::beforeBlanks ? makeBlankSplit() : nullptr);
  return std::shared_ptr<const Tokenizer>(new Tokenizer(std::move(pipeline)));
}

std::vector<int32_t> Tokenizer::encode(std::string_view text, bool addSpecialTokens) const {
  return pipeline_->encode(text, addSpecialTokens);
}

std::vector<int32_t> Tokenizer::encodeLeading(std::string_view text, size_t maxTokens, bool addSpecialTokens) const {
  // The callback carries addSpecialTokens along, so ids added at the front count towards
  // maxTokens.
  return leadingIds(text, maxTokens, [&](std::string_view part) { return encode(part, addSpecialTokens); });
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
