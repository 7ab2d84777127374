/*
 * Turns prompts into embeddings by running the Mistral model once and combining chosen hidden
 * states. The general path tokenizes the prompt, resolves the layer indices, pools each state,
 * joins or stacks them and may normalize the result. The FLUX path instead builds a fixed-length,
 * left-padded id list with fluxTokens, masks the padding and joins fixed layers without pooling.
 * Both check the layer indices before the forward pass, so a bad index fails before the costly
 * work.
 */
#include "FluxTextEncoders/Embeddings/EmbeddingExtractor.h"

#include "FluxTextEncoders/Embeddings/EmbeddingError.h"
#include "FluxTextEncoders/Embeddings/FluxConfig.h"
#include "FluxTextEncoders/Embeddings/KleinPromptTokens.h"
#include "FluxTextEncoders/Utils/FluxDebug.h"
#include "Platform/Tokenizers/LeadingIds.h"
#include "Tensor/Ops.h"

namespace fluxtext {

using tensor::Array;

namespace {

std::string listText(const std::vector<int>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + std::to_string(values[i]);
  return out + "]";
}

// Axis 1 is the token axis. Slicing n - 1 to n, instead of picking one index, keeps that axis with
// length 1, so pooled states still join along the last axis.
Array pooled(const Array& state, PoolingStrategy pooling) {
  const int64_t n = state.shape(1);
  switch (pooling) {
    case PoolingStrategy::none:
      return state;
    case PoolingStrategy::lastToken:
      return tensor::sliceAxis(state, 1, n - 1, n);
    case PoolingStrategy::mean:
      return tensor::mean(state, 1, true);
    case PoolingStrategy::max:
      return tensor::max(state, 1, true);
    case PoolingStrategy::cls:
      return tensor::sliceAxis(state, 1, 0, 1);
  }
  return state;
}

}  // namespace

EmbeddingExtractor::EmbeddingExtractor(std::shared_ptr<MistralForCausalLM> model,
                                       std::shared_ptr<TekkenTokenizer> tokenizer)
    : model(std::move(model)), tokenizer(std::move(tokenizer)) {}

Array EmbeddingExtractor::extractEmbeddings(const std::string& prompt, const HiddenStatesConfig& config) {
  const auto ids = tokenizer->encode(prompt, true);
  const Array input = Array::fromVector(ids, {1, int64_t(ids.size())}, tensor::int32);
  FluxDebug::log("Extracting embeddings for " + std::to_string(ids.size()) +
                 " tokens from layers: " + listText(config.layerIndices));
  // Only the chosen states are kept (not the whole list); the indices mean the same.
  const int count = int(model->model->layers.size()) + 1;
  std::vector<int> resolved;
  // The list has one entry more than there are layers. With 40 layers count is 41, so -1 becomes
  // 40, the last entry, and -41 becomes 0.
  for (int index : config.layerIndices) resolved.push_back(index < 0 ? count + index : index);
  for (int index : resolved) {
    if (index < 0 || index >= count) throw EmbeddingError::invalidLayerIndex(index, count);
  }
  const auto states = model->model->forwardWithHiddenStates(input, resolved);
  std::vector<Array> parts;
  for (int index : resolved) parts.push_back(pooled(states.at(index), config.pooling));
  // A single state is returned without a layer axis. Three states of [1, n, h] become [1, n, 3h]
  // when joined and [1, 3, n, h] when stacked.
  Array result = parts.size() == 1                         ? parts.front()
                 : config.concatenate && parts.size() >= 2 ? tensor::concatenate(parts, -1)
                                                           : tensor::stack(parts, 1);
  // The norm runs over the last axis, so joined layers are scaled as one long vector and stacked
  // layers each on their own. The small constant keeps an all-zero vector from dividing by zero.
  if (config.normalize) {
    const Array norm = tensor::sqrt(tensor::sum(result * result, -1, true));
    result = result / (norm + Array(1e-8f));
  }
  result.eval();
  return result;
}

Array EmbeddingExtractor::extractPlainEmbeddings(const std::string& prompt) {
  return extractEmbeddings(prompt, HiddenStatesConfig::plainDefault());
}

Array EmbeddingExtractor::extractChatEmbeddings(const std::vector<ChatMessage>& messages,
                                                const HiddenStatesConfig& config) {
  return extractEmbeddings(tokenizer->applyChatTemplate(messages), config);
}

EmbeddingExtractor::FluxTokens EmbeddingExtractor::fluxTokens(const std::string& prompt, int64_t maxLength,
                                                              bool log) const {
  std::string cleaned = prompt;
  const std::string marker = "[IMG]";
  for (size_t at = cleaned.find(marker); at != std::string::npos; at = cleaned.find(marker, at))
    cleaned.erase(at, marker.size());
  // Only the leading ids are kept, so a long prompt is not tokenized whole (the prompt is the last
  // message, so the ids before the cut are those of the whole conversation).
  const auto chatIds = [&](std::string_view content) {
    const std::vector<ChatMessage> messages{{{"role", "system"}, {"content", FluxConfig::systemMessage()}},
                                            {{"role", "user"}, {"content", std::string(content)}}};
    return tokenizer->encodeChatMessages(messages);
  };
  // One id more than maxLength is asked for, so the test below can tell a prompt that is too long
  // from one that fits exactly.
  FluxTokens out{platform::tokenizers::leadingIds(cleaned, size_t(maxLength) + 1, chatIds), 0};
  if (log) FluxDebug::log("FLUX embeddings: encoded " + std::to_string(out.ids.size()) + " tokens before padding");
  if (int64_t(out.ids.size()) > maxLength) {
    out.ids.resize(size_t(maxLength));
    if (log) FluxDebug::log("FLUX embeddings: truncated to " + std::to_string(maxLength) + " tokens");
  }
  const size_t before = out.ids.size();
  // Not negative, since the list was cut to maxLength above. With 100 ids and a maxLength of 512
  // it is 412, and the prompt occupies the last 100 positions.
  out.padCount = maxLength - int64_t(before);
  out.ids.insert(out.ids.begin(), size_t(out.padCount), tokenizer->padToken());
  if (log) {
    FluxDebug::log("FLUX embeddings: padded from " + std::to_string(before) + " to " + std::to_string(out.ids.size()) +
                   " tokens (pad count: " + std::to_string(out.padCount) + ")");
  }
  return out;
}

// Shares fluxTokens with extractFluxEmbeddings, so the two cannot disagree; only the logging is
// turned off.
std::vector<int32_t> EmbeddingExtractor::getFluxTokenIds(const std::string& prompt, int64_t maxLength) const {
  return fluxTokens(prompt, maxLength, false).ids;
}

Array EmbeddingExtractor::extractFluxEmbeddings(const std::string& prompt, int64_t maxLength) {
  const auto tokens = fluxTokens(prompt, maxLength, true);
  const Array input = Array::fromVector(tokens.ids, {1, maxLength}, tensor::int32);
  std::vector<int32_t> mask(size_t(maxLength), 1);
  // The padding is at the front, so the first padCount entries are 0 and the rest stay 1.
  std::fill(mask.begin(), mask.begin() + tokens.padCount, 0);
  const Array attention = Array::fromVector(mask, {1, maxLength}, tensor::int32);
  FluxDebug::log("FLUX embeddings: attention mask created with " + std::to_string(tokens.padCount) +
                 " masked positions");
  const int count = int(model->model->layers.size()) + 1;
  // An index equal to count is already out of range: layer 30 needs a count of at least 31, that
  // is 30 decoder layers.
  for (int index : FluxConfig::hiddenStateLayers) {
    if (count <= index) throw EmbeddingError::invalidLayerIndex(index, count);
  }
  const auto states = model->model->forwardWithHiddenStates(input, FluxConfig::hiddenStateLayers, attention);
  std::vector<Array> parts;
  for (int index : FluxConfig::hiddenStateLayers) parts.push_back(states.at(index));
  Array result = tensor::concatenate(parts, -1);
  result.eval();
  FluxDebug::log("FLUX embeddings: shape " + shapeText(result.shape()));
  return result;
}

// The size of the last axis: three joined layers of 5120 give 15360, while stacked layers leave it
// at 5120.
int64_t EmbeddingExtractor::embeddingDimension(const HiddenStatesConfig& config) const {
  const int64_t hidden = model->config.hiddenSize;
  return config.concatenate ? hidden * int64_t(config.layerIndices.size()) : hidden;
}

void EmbeddingExtractor::exportEmbeddings(const Array& embeddings, const std::string& path, ExportFormat format) const {
  EmbeddingExport::write(embeddings, path, format, EmbeddingExport::JsonLayout::flat);
  FluxDebug::log("Exported embeddings to " + path + " (shape: " + shapeText(embeddings.shape()) + ")");
}

}  // namespace fluxtext
