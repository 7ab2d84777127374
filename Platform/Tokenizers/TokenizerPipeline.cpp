/*
 * Builds the tokenizer stages from parsed JSON and the folder's settings, then runs text through
 * them in both directions. Encoding repairs the UTF-8, cuts out added tokens, and sends the
 * stretches between them through normalizer, second split, pre-tokenizer and model, all appending
 * to one id list that the post-processor may frame. Decoding looks ids up and joins the pieces
 * through the decoder. Construction order matters, since later stages and the special token ids
 * depend on earlier ones; the encoding and decoding methods are const and leave the stages in
 * place.
 */
#include "Platform/Tokenizers/TokenizerPipeline.h"

#include "Platform/Tokenizers/Utf8.h"

namespace platform::tokenizers {

namespace {

// The vocabulary and merges as the reader collected them, or from the tree where they were not an
// object and a list (which then fail here with a message).
BpeModel::Vocabulary vocabularyOf(TokenizerJson& file, const nlohmann::json& model, const ComponentContext& context) {
  if (file.vocab) return std::move(*file.vocab);
  if (!model.contains("vocab") || !model["vocab"].is_object()) context.invalid("the BPE model has no \"vocab\" object");
  BpeModel::Vocabulary vocabulary;
  for (auto it = model["vocab"].begin(); it != model["vocab"].end(); ++it) {
    if (!it.value().is_number_integer()) context.invalid("vocabulary entry \"" + it.key() + "\" has no valid id");
    vocabulary.emplace_back(it.key(), it.value().get<int64_t>());
  }
  return vocabulary;
}

BpeModel::Merges mergesOf(TokenizerJson& file, const nlohmann::json& model, const ComponentContext& context) {
  if (file.merges) return std::move(*file.merges);
  // A captured list also leaves null in the tree, but it has already been returned above, so null
  // here means that the file gave no merges.
  if (!model.contains("merges") || model["merges"].is_null()) return {};
  if (!model["merges"].is_array()) context.invalid("\"merges\" is not a list");
  if (!model["merges"].empty()) context.invalid("\"merges\" is not a list of merges");
  return {};
}

}  // namespace

TokenizerPipeline::TokenizerPipeline(TokenizerJson file, const TokenizerSettings& settings,
                                     const ComponentContext& context, std::unique_ptr<PreTokenizer> preTokenizer) {
  // Refers into the by-value parameter, so it stays valid while the vocabulary and merges are
  // moved out of `file` below.
  const nlohmann::json& root = file.root;
  if (!root.is_object()) context.invalid("not a JSON object");
  const auto member = [&](const char* key) -> const nlohmann::json& {
    // Static because the lambda returns a reference; a missing member then looks the same as one
    // written as null.
    static const nlohmann::json null;
    return root.contains(key) ? root[key] : null;
  };
  if (!root.contains("model") || !root["model"].is_object()) context.invalid("no \"model\" object");
  const auto& model = root["model"];
  // Files written before the type field existed describe BPE by its merges.
  const std::string type =
      model.contains("type") ? context.typeOf(model, "model") : (model.contains("merges") ? "BPE" : "");
  if (type != "BPE") {
    // Without a model nothing can be encoded, so lenient mode refuses it too.
    throw TokenizerError(TokenizerErrorKind::unsupportedType, context.file + ": model type \"" + type + "\"");
  }
  normalizer_ = makeNormalizer(member("normalizer"), context);
  preTokenizer_ = preTokenizer ? std::move(preTokenizer) : makePreTokenizer(member("pre_tokenizer"), context);
  // Checked after the type, so a model of another kind is refused for its type first, and before
  // the lists are used, because malformed entries were left out of them.
  if (file.malformedEntry) context.invalid("a vocabulary entry or merge has the wrong shape: " + *file.malformedEntry);
  auto vocabulary = vocabularyOf(file, model, context);
  const auto merges = mergesOf(file, model, context);
  model_ = std::make_unique<BpeModel>(model, std::move(vocabulary), merges, context);
  postProcessor_ = makePostProcessor(member("post_processor"), context);
  decoder_ = makeDecoder(member("decoder"), context);
  // Needs the finished normalizer. It must also precede the id lookups below, which search added_
  // before the model.
  added_ = AddedVocabulary(member("added_tokens"), normalizer_.get(), context);

  // A configured token that neither vocabulary knows gets no id, yet its text is still handed to
  // the chat template.
  const auto idOf = [&](const std::optional<std::string>& text) -> std::optional<int32_t> {
    return text ? tokenToId(*text) : std::nullopt;
  };
  bosTokenId = idOf(settings.bosToken);
  eosTokenId = idOf(settings.eosToken);
  padTokenId = idOf(settings.padToken);
  if (settings.bosToken) specialTokenTexts_["bos_token"] = *settings.bosToken;
  if (settings.eosToken) specialTokenTexts_["eos_token"] = *settings.eosToken;
  if (settings.padToken) specialTokenTexts_["pad_token"] = *settings.padToken;
  // A template this library cannot read does not stop the tokenizer from loading: only the chat
  // layout is refused, and callers have their own.
  if (!settings.chatTemplate) {
    chatTemplateProblem_ = "the configuration has no chat template";
  } else {
    try {
      chatTemplate_.emplace(*settings.chatTemplate);
    } catch (const TokenizerError& e) {
      // Keeps detail() and not what(), because renderChat puts it in a new error that adds the
      // kind's text again.
      chatTemplateProblem_ = e.detail();
    }
  }
  // A file without a post-processor leaves the framing to the configuration's flags.
  if (!postProcessor_ && member("post_processor").is_null())
    postProcessor_ = makeFraming(settings.addBosToken.value_or(false) ? bosTokenId : std::nullopt,
                                 settings.addEosToken.value_or(false) ? eosTokenId : std::nullopt);
}

void TokenizerPipeline::encodeSegment(std::string_view text, bool atStart, std::vector<int32_t>& ids) const {
  std::string normalized(text);
  if (normalizer_) normalizer_->normalize(normalized);
  // The second split, now on normalized text. The parts point into `normalized`, which therefore
  // must not change during the loop.
  for (const auto& part : added_.split(normalized, true)) {
    if (part.id) {
      ids.push_back(*part.id);
      continue;
    }
    // Only the piece that opens the whole input is marked as the start. If "<s>" is an added
    // token, "Hello" in "<s>Hello" begins at byte 3, so encode passes atStart as false and the
    // mark stays off.
    std::vector<PreToken> words{{std::string(part.text), atStart && part.text.data() == normalized.data()}};
    if (preTokenizer_) preTokenizer_->apply(words);
    for (const auto& word : words) model_->tokenize(word.text, ids);
  }
}

std::vector<int32_t> TokenizerPipeline::encode(std::string_view text, bool addSpecialTokens) const {
  const std::string repaired = repairedUtf8(text);
  std::vector<int32_t> ids;
  // A guess of one id per three bytes, only to save reallocations: 300 bytes reserve 108 places.
  ids.reserve(repaired.size() / 3 + 8);
  // Segments are views into `repaired`; comparing data pointers in the loop tells whether a
  // segment begins the input.
  for (const auto& segment : added_.split(repaired, false)) {
    if (segment.id)
      ids.push_back(*segment.id);
    else
      encodeSegment(segment.text, segment.text.data() == repaired.data(), ids);
  }
  if (addSpecialTokens && postProcessor_) return postProcessor_->process(std::move(ids));
  return ids;
}

std::string TokenizerPipeline::decode(const std::vector<int32_t>& ids, bool skipSpecialTokens) const {
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (const int32_t id : ids) {
    if (const auto* token = added_.byId(id)) {
      // Skipping applies only to added tokens flagged special; a token known to the model alone is
      // kept. An id that neither side knows is dropped without an error.
      if (!(skipSpecialTokens && token->special)) tokens.push_back(token->content);
    } else if (const auto* token = model_->idToToken(id)) {
      tokens.push_back(*token);
    }
  }
  std::string text;
  if (decoder_) {
    for (const auto& piece : decoder_->decode(std::move(tokens))) text += piece;
  } else {
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (i > 0) text += ' ';
      text += tokens[i];
    }
  }
  // Repaired after joining, since a character whose bytes are spread over several pieces is whole
  // only here.
  return repairedUtf8(text);
}

std::string TokenizerPipeline::renderChat(const std::vector<std::map<std::string, std::string>>& messages,
                                          bool addGenerationPrompt) const {
  if (!chatTemplate_) throw TokenizerError(TokenizerErrorKind::unsupportedChatTemplate, chatTemplateProblem_);
  return chatTemplate_->render({messages, addGenerationPrompt, specialTokenTexts_});
}

std::optional<int32_t> TokenizerPipeline::tokenToId(std::string_view token) const {
  // Added tokens win over the model, the same precedence as in idToToken and decode.
  if (auto id = added_.idOf(token)) return id;
  return model_->tokenToId(token);
}

std::optional<std::string> TokenizerPipeline::idToToken(int32_t id) const {
  if (const auto* token = added_.byId(id)) return token->content;
  if (const auto* token = model_->idToToken(id)) return *token;
  return std::nullopt;
}

size_t TokenizerPipeline::vocabSize() const {
  // One past the highest id, not a count of tokens: with a model limit of 32000 and a highest
  // added id of 32001 the result is 32002.
  return std::max(model_->idLimit(), static_cast<size_t>(added_.highestId() + 1));
}

}  // namespace platform::tokenizers
