/*
 * Computes the klein prompt embedding with a Qwen3-VL model, using text input alone. It shares the
 * prompt tokens and the layer choice with KleinEmbeddingExtractor, but this model also needs
 * position ids. The chosen hidden states are collected and joined into one array.
 */
#include "FluxTextEncoders/Embeddings/KleinVLEmbeddingExtractor.h"

#include "FluxTextEncoders/Embeddings/KleinEmbeddingError.h"
#include "FluxTextEncoders/Embeddings/KleinPromptTokens.h"
#include "FluxTextEncoders/Utils/FluxDebug.h"
#include "Tensor/Memory.h"
#include "Tensor/Ops.h"

namespace fluxtext {

KleinVLEmbeddingExtractor::KleinVLEmbeddingExtractor(std::shared_ptr<Qwen3VLForCausalLM> model,
                                                     std::shared_ptr<const platform::tokenizers::Tokenizer> tokenizer,
                                                     KleinVariant variant)
    : model(std::move(model)), tokenizer(std::move(tokenizer)), variant(variant) {}

tensor::Array KleinVLEmbeddingExtractor::extractKleinEmbeddings(const std::string& prompt, int64_t maxLength) {
  static const std::vector<int> layers{9, 18, 27};
  const auto tokens = KleinPromptTokens::make(*tokenizer, prompt, maxLength, "Klein-VL embeddings", false);
  // Positions cover the full maxLength, padding included, to match the length of the ids; the mask
  // is what marks the padding.
  const tensor::Array positions = Qwen3VLMRoPE::textOnlyPositionIds(maxLength, 0);
  const auto states =
      model->model->forwardWithHiddenStates(tokens.inputIds(), layers, positions, tokens.attentionMask());
  std::vector<tensor::Array> parts;
  // Walks the list rather than the returned map, so the features are joined in the order 9, 18,
  // 27.
  for (int index : layers) {
    const auto it = states.find(index);
    if (it == states.end()) throw KleinVLEmbeddingError::invalidLayerIndex(index, int(model->model->layers.size()));
    parts.push_back(it->second);
  }
  // Joining on the last axis triples the feature width and leaves the sequence length alone.
  tensor::Array result = tensor::concatenate(parts, -1);
  result.eval();
  tensor::memory::clearCache();
  FluxDebug::log("Klein-VL embeddings: shape " + shapeText(result.shape()));
  return result;
}

}  // namespace fluxtext
