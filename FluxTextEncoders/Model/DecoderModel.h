#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "FluxTextEncoders/Configuration/TextEncoderMemoryConfig.h"
#include "FluxTextEncoders/Model/RMSNorm.h"
#include "Tensor/NN/DecoderBlock.h"
#include "Tensor/Ops.h"

namespace fluxtext {

// The token embeddings, decoder layers and final norm every text-encoder language model shares.
// Hidden-state index k: the state after k decoder layers; 0 the token embeddings, n (the layer
// count) the output after the final norm, every other index un-normed.
class DecoderModel : public tensor::nn::Module {
 public:
  struct Output {
    tensor::Array hiddenStates;                                 // after the final norm
    std::optional<std::vector<tensor::Array>> allHiddenStates;  // n + 1 entries when asked for
  };

  TextEncoderMemoryConfig memoryConfig;
  std::shared_ptr<tensor::nn::Embedding> embed_tokens;
  std::vector<std::shared_ptr<tensor::nn::DecoderBlock>> layers;
  std::shared_ptr<RMSNorm> norm;

  // The positions already cached: the first cache's offset, 0 without caches.
  static int64_t cachedLength(const std::vector<tensor::nn::KVCache>* cache);

 protected:
  using MakeRotary = std::function<std::shared_ptr<tensor::nn::DecoderRotary>()>;
  DecoderModel(int64_t vocabSize, int64_t numLayers, const tensor::nn::DecoderBlockSpec& spec,
               const MakeRotary& makeRotary);

  // cache: none, or one cache per layer. attentionMask [B, offset + L], 1 for real tokens.
  Output run(const tensor::Array& inputIds, const tensor::nn::DecoderPositions& positions,
             std::vector<tensor::nn::KVCache>* cache, bool outputHiddenStates, const tensor::Array& attentionMask);
  // One uncached pass; the evaluated states of the wanted indices (others ignored).
  std::map<int, tensor::Array> runWithHiddenStates(const tensor::Array& inputIds, const std::vector<int>& layerIndices,
                                                   const tensor::nn::DecoderPositions& positions,
                                                   const tensor::Array& attentionMask);
  // The same two passes from embeddings [B, L, hidden] in place of the token lookup. Without
  // `normTop` the top index is the last layer's own output, not the final norm's.
  Output runEmbedded(const tensor::Array& embeddings, const tensor::nn::DecoderPositions& positions,
                     std::vector<tensor::nn::KVCache>* cache, bool outputHiddenStates,
                     const tensor::Array& attentionMask);
  std::map<int, tensor::Array> runEmbeddedWithHiddenStates(const tensor::Array& embeddings,
                                                           const std::vector<int>& layerIndices,
                                                           const tensor::nn::DecoderPositions& positions,
                                                           const tensor::Array& attentionMask, bool normTop = true);

 private:
  // Evaluates h after a wanted layer and every evalFrequency-th one (k counted from 1), emptying
  // the buffer cache when the memory configuration asks for it.
  void evaluateAtLayer(const tensor::Array& h, int64_t k, bool wanted) const;
};

// What a causal language model returns: the logits and the hidden states they came from.
struct DecoderModelOutput {
  tensor::Array logits;
  std::optional<std::vector<tensor::Array>> hiddenStates;
  tensor::Array lastHiddenState;
};

// A decoder with its output head. With tied weights the logits come from the embedding table
// (packed when it is quantized) and lm_head is never computed.
template <typename Model, typename Config>
class DecoderCausalLM : public tensor::nn::Module {
 public:
  explicit DecoderCausalLM(const Config& c) : config(c) {
    registerChild("model", model = std::make_shared<Model>(c));
    registerChild("lm_head", lm_head = std::make_shared<tensor::nn::Linear>(c.hiddenSize, c.vocabSize, false));
  }

  // One empty cache per decoder layer, never quantized.
  std::vector<tensor::nn::KVCache> createCache() const { return tensor::nn::layerCaches(model->layers.size()); }

  // Logits [vocabulary] of the last position of a pass: a prefill needs no others.
  tensor::Array lastPositionLogits(const DecoderModel::Output& out) const {
    const auto& h = out.hiddenStates;
    return tensor::reshape(computeLogits(tensor::sliceAxis(h, 1, h.shape(1) - 1, h.shape(1))), {config.vocabSize});
  }

  Config config;
  std::shared_ptr<Model> model;
  std::shared_ptr<tensor::nn::Linear> lm_head;
  bool useTiedWeights = false;

 protected:
  tensor::Array computeLogits(const tensor::Array& h) const {
    // A quantized table multiplies in packed form (its asLinear never dequantizes the whole table).
    if (useTiedWeights) return model->embed_tokens->asLinear(h);
    return (*lm_head)(h);
  }
  DecoderModelOutput withLogits(const DecoderModel::Output& out) const {
    return {computeLogits(out.hiddenStates), out.allHiddenStates, out.hiddenStates};
  }
};

}  // namespace fluxtext
