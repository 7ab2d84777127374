/*
 * Runs the decoder stack and turns its hidden states into vocabulary logits. Each layer mixes
 * tokens either by full attention or by the linear recurrent net, as the config decides per index,
 * and then applies an MLP. With a cache, full layers extend their keys and values while linear
 * layers replace a small state, so entries must match the layers in number, order and kind.
 * Positions and the causal mask are worked out once per call, before the layers change the cache.
 */
#include "FluxTextEncoders/Model/Qwen35/Qwen35Model.h"

#include "FluxTextEncoders/Model/CausalMask.h"
#include "Tensor/Memory.h"
#include "Tensor/Ops.h"

namespace fluxtext {

using tensor::Array;

Qwen35LayerCache::Qwen35LayerCache(bool linear) : isLinear(linear) {
  if (!linear) kvCache.emplace(tensor::nn::KVCacheQuantizationConfig::none);
}

// Linear layers hold no keys to count, so their length comes from the offset that the model
// advances after each call.
int64_t Qwen35LayerCache::length() const {
  if (isLinear) return offset;
  return kvCache ? kvCache->length() : 0;
}

// Just one of linear_attn and self_attn is built and the other stays null, so callers must branch
// on isLinear.
Qwen35DecoderLayer::Qwen35DecoderLayer(const Qwen35TextConfig& c, int64_t layerIndex)
    : isLinear(c.isLinearLayer(layerIndex)) {
  const tensor::nn::DecoderBlockSpec spec = c.blockSpec();
  if (isLinear) {
    linear_attn = std::make_shared<Qwen35GatedDeltaNet>(c);
  } else {
    self_attn = std::make_shared<Qwen35Attention>(
        spec, std::make_shared<Qwen35MRoPE>(c.rotaryDim(), c.ropeTheta, c.mropeSectionSizes));
  }
  registerChild("linear_attn", linear_attn);
  registerChild("self_attn", self_attn);
  registerChild("mlp", mlp = std::make_shared<Qwen35MLP>(spec));
  registerChild("input_layernorm", input_layernorm = std::make_shared<RMSNorm>(c.hiddenSize, c.rmsNormEps));
  registerChild("post_attention_layernorm",
                post_attention_layernorm = std::make_shared<RMSNorm>(c.hiddenSize, c.rmsNormEps));
}

Array Qwen35DecoderLayer::operator()(const Array& x, const Array& mask, const Array& positionIds,
                                     tensor::nn::KVCache* kvCache, Qwen35DeltaState& deltaState) const {
  // The linear branch does its normalisation and residual sum here. The attention branch hands the
  // raw x and the norm to self_attn and takes the result as the new hidden state.
  const Array h = isLinear ? x + (*linear_attn)((*input_layernorm)(x), Array(), deltaState)
                           : (*self_attn)(x, *input_layernorm, mask, {.positionIds = positionIds}, kvCache);
  return (*mlp)(h, *post_attention_layernorm);
}

Qwen35LanguageModel::Qwen35LanguageModel(const Qwen35TextConfig& c) : config(c) {
  registerChild("embed_tokens", embed_tokens = std::make_shared<tensor::nn::Embedding>(c.vocabSize, c.hiddenSize));
  for (int64_t i = 0; i < c.numHiddenLayers; ++i) layers.push_back(std::make_shared<Qwen35DecoderLayer>(c, i));
  registerChildList("layers", layers);
  registerChild("norm", norm = std::make_shared<RMSNorm>(c.hiddenSize, c.rmsNormEps));
}

Array Qwen35LanguageModel::operator()(const Array& inputIds, const Array& positionIds,
                                      std::vector<Qwen35LayerCache>* cache, const Array&,
                                      const Array& inputEmbeddings) {
  // Given embeddings replace the lookup, and inputIds is then not read.
  Array h = inputEmbeddings.isNull() ? (*embed_tokens)(inputIds) : inputEmbeddings;
  const int64_t L = h.shape(1);
  int64_t offset = 0;
  if (cache) {
    // The first full-attention entry tells how many tokens came before: with 5 cached, one new
    // token gets position 5. If every layer is linear the offset stays 0, which does no harm
    // because linear layers use neither positions nor mask.
    for (const auto& entry : *cache) {
      if (entry.isLinear) continue;
      offset = entry.kvCache ? entry.kvCache->length() : 0;
      break;
    }
  }
  const Array positions = positionIds.isNull() ? Qwen35MRoPE::textOnlyPositionIds(L, offset) : positionIds;
  const Array mask = createCausalMask(L, offset, Array());
  for (size_t i = 0; i < layers.size(); ++i) {
    Qwen35LayerCache* entry = cache ? &(*cache)[i] : nullptr;
    // Without a cache each layer starts from a null state, meaning zeros, and its update is
    // dropped after the layer.
    Qwen35DeltaState fresh;
    Qwen35DeltaState& delta = entry ? entry->deltaCache : fresh;
    const bool linear = layers[i]->isLinear;
    tensor::nn::KVCache* kv = entry && !linear && entry->kvCache ? &*entry->kvCache : nullptr;
    h = (*layers[i])(h, linear ? Array() : mask, positions, kv, delta);
    if (entry) entry->offset += L;
    const int64_t k = int64_t(i) + 1;
    // A frequency of 4 over 10 layers evaluates after layers 4 and 8. Zero turns this off, and
    // testing it first also avoids a modulo by zero.
    if (memoryConfig.evalFrequency > 0 && k % memoryConfig.evalFrequency == 0) {
      h.eval();
      if (memoryConfig.clearCacheOnEval) tensor::memory::clearCache();
    }
  }
  return (*norm)(h);
}

Qwen35ForConditionalGeneration::Qwen35ForConditionalGeneration(const Qwen35Config& c) : config(c) {
  const auto& t = c.textConfig;
  registerChild("model", model = std::make_shared<Qwen35LanguageModel>(t));
  registerChild("lm_head", lm_head = std::make_shared<tensor::nn::Linear>(t.hiddenSize, t.vocabSize, false));
}

std::vector<Qwen35LayerCache> Qwen35ForConditionalGeneration::createCache() const {
  std::vector<Qwen35LayerCache> cache;
  for (int64_t i = 0; i < config.textConfig.numHiddenLayers; ++i)
    cache.emplace_back(config.textConfig.isLinearLayer(i));
  return cache;
}

Array Qwen35ForConditionalGeneration::computeLogits(const Array& h) const {
  // A quantized table multiplies in packed form.
  if (useTiedWeights) return model->embed_tokens->asLinear(h);
  return (*lm_head)(h);
}

Array Qwen35ForConditionalGeneration::forward(const Array& inputIds, std::vector<Qwen35LayerCache>* cache,
                                              const Array& inputEmbeddings) {
  return computeLogits((*model)(inputIds, Array(), cache, Array(), inputEmbeddings));
}

Array Qwen35ForConditionalGeneration::nextTokenLogits(const Array& inputIds, std::vector<Qwen35LayerCache>* cache,
                                                      const Array& inputEmbeddings) {
  const Array h = (*model)(inputIds, Array(), cache, Array(), inputEmbeddings);
  // Slicing before the head projects one position instead of all L. The reshape to a flat
  // vocabSize vector fits only a batch of one, and the input needs at least one token.
  const Array last = tensor::sliceAxis(h, 1, h.shape(1) - 1, h.shape(1));
  return tensor::reshape(computeLogits(last), {config.textConfig.vocabSize});
}

}  // namespace fluxtext
