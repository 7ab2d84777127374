#include "FluxTextEncoders/Model/Qwen3VLModel.h"

#include <cmath>
#include <set>

#include "FluxTextEncoders/Model/CausalMask.h"
#include "FluxTextEncoders/Model/DecoderGate.h"
#include "Tensor/Fast.h"
#include "Tensor/Memory.h"
#include "Tensor/Ops.h"

namespace fluxtext {

using tensor::Array;
using tensor::nn::Linear;

Qwen3VLAttention::Qwen3VLAttention(const Qwen3VLTextConfig& c)
    : config(c),
      hiddenSize(c.hiddenSize),
      numHeads(c.numAttentionHeads),
      numKVHeads(c.numKeyValueHeads),
      headDim(c.headDim),
      scale(1.0f / std::sqrt(float(c.headDim))) {
  registerChild("q_proj", q_proj = std::make_shared<Linear>(hiddenSize, numHeads * headDim, c.attentionBias));
  registerChild("k_proj", k_proj = std::make_shared<Linear>(hiddenSize, numKVHeads * headDim, c.attentionBias));
  registerChild("v_proj", v_proj = std::make_shared<Linear>(hiddenSize, numKVHeads * headDim, c.attentionBias));
  registerChild("o_proj", o_proj = std::make_shared<Linear>(numHeads * headDim, hiddenSize, c.attentionBias));
  registerChild("q_norm", q_norm = std::make_shared<RMSNorm>(headDim, c.rmsNormEps));
  registerChild("k_norm", k_norm = std::make_shared<RMSNorm>(headDim, c.rmsNormEps));
  registerChild("rope", rope = std::make_shared<Qwen3VLMRoPE>(c.mropeSectionSizes, c.ropeTheta));
}

Array Qwen3VLAttention::operator()(const Array& x, const Array& mask, const Array& positionIds, KVCache* cache) const {
  const int64_t B = x.shape(0), L = x.shape(1);
  Array q = tensor::reshape((*q_proj)(x), {B, L, numHeads, headDim});
  Array k = tensor::reshape((*k_proj)(x), {B, L, numKVHeads, headDim});
  Array v = tensor::reshape((*v_proj)(x), {B, L, numKVHeads, headDim});
  q = tensor::transpose((*q_norm)(q), {0, 2, 1, 3});
  k = tensor::transpose((*k_norm)(k), {0, 2, 1, 3});
  v = tensor::transpose(v, {0, 2, 1, 3});
  q = (*rope)(q, positionIds);
  k = (*rope)(k, positionIds);
  if (cache) std::tie(k, v) = cache->update(k, v);
  tensor::fast::AttentionMask m;
  if (!mask.isNull()) m = mask;
  Array out = tensor::fast::scaledDotProductAttention(q, k, v, scale, m);
  out = tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {B, L, numHeads * headDim});
  return (*o_proj)(out);
}

Qwen3VLMLP::Qwen3VLMLP(const Qwen3VLTextConfig& c) : config(c) {
  registerChild("gate_proj", gate_proj = std::make_shared<Linear>(c.hiddenSize, c.intermediateSize, false));
  registerChild("up_proj", up_proj = std::make_shared<Linear>(c.hiddenSize, c.intermediateSize, false));
  registerChild("down_proj", down_proj = std::make_shared<Linear>(c.intermediateSize, c.hiddenSize, false));
}

Array Qwen3VLMLP::operator()(const Array& x) const {
  static const tensor::ArrayFunction compiledGate = makeCompiledGate();
  return (*down_proj)(compiledGate({(*gate_proj)(x), (*up_proj)(x)})[0]);
}

Qwen3VLDecoderLayer::Qwen3VLDecoderLayer(const Qwen3VLTextConfig& c) : config(c) {
  registerChild("self_attn", self_attn = std::make_shared<Qwen3VLAttention>(c));
  registerChild("mlp", mlp = std::make_shared<Qwen3VLMLP>(c));
  registerChild("input_layernorm", input_layernorm = std::make_shared<RMSNorm>(c.hiddenSize, c.rmsNormEps));
  registerChild("post_attention_layernorm",
                post_attention_layernorm = std::make_shared<RMSNorm>(c.hiddenSize, c.rmsNormEps));
}

Array Qwen3VLDecoderLayer::operator()(const Array& x, const Array& mask, const Array& positionIds,
                                      KVCache* cache) const {
  const Array h = x + (*self_attn)((*input_layernorm)(x), mask, positionIds, cache);
  return h + (*mlp)((*post_attention_layernorm)(h));
}

Qwen3VLModel::Qwen3VLModel(const Qwen3VLTextConfig& c) : config(c) {
  registerChild("embed_tokens", embed_tokens = std::make_shared<tensor::nn::Embedding>(c.vocabSize, c.hiddenSize));
  for (int64_t i = 0; i < c.numHiddenLayers; ++i) layers.push_back(std::make_shared<Qwen3VLDecoderLayer>(c));
  registerChildList("layers", layers);
  registerChild("norm", norm = std::make_shared<RMSNorm>(c.hiddenSize, c.rmsNormEps));
}

Qwen3VLModel::Output Qwen3VLModel::operator()(const Array& inputIds, const Array& positionIds,
                                              std::vector<KVCache>* cache, bool outputHiddenStates,
                                              const Array& attentionMask) {
  Array h = (*embed_tokens)(inputIds);
  const int64_t L = inputIds.shape(1);
  const bool cached = cache && !cache->empty();
  const int64_t offset = cached ? cache->front().offset() : 0;
  const Array positions = positionIds.isNull() ? Qwen3VLMRoPE::textOnlyPositionIds(L, offset) : positionIds;
  const Array mask = createCausalMask(L, offset, attentionMask);
  std::optional<std::vector<Array>> all;
  if (outputHiddenStates) all.emplace();
  for (size_t i = 0; i < layers.size(); ++i) {
    if (all) {
      h.eval();
      all->push_back(h);
    }
    h = (*layers[i])(h, mask, positions, cached ? &(*cache)[i] : nullptr);
    if (memoryConfig.evalFrequency > 0 && int64_t(i + 1) % memoryConfig.evalFrequency == 0) {
      h.eval();
      if (memoryConfig.clearCacheOnEval) tensor::memory::clearCache();
    }
  }
  Array out = (*norm)(h);
  if (all) {
    out.eval();
    all->push_back(out);
  }
  return {out, all};
}

std::map<int, Array> Qwen3VLModel::forwardWithHiddenStates(const Array& inputIds, const std::vector<int>& layerIndices,
                                                           const Array& positionIds, const Array& attentionMask) {
  Array h = (*embed_tokens)(inputIds);
  h.eval();
  const int64_t L = inputIds.shape(1);
  const Array positions = positionIds.isNull() ? Qwen3VLMRoPE::textOnlyPositionIds(L, 0) : positionIds;
  const Array mask = createCausalMask(L, 0, attentionMask);
  if (!mask.isNull()) mask.eval();
  const std::set<int> wanted(layerIndices.begin(), layerIndices.end());
  const int n = int(layers.size());
  std::map<int, Array> result;
  if (wanted.count(0)) result[0] = h;
  for (int i = 0; i < n; ++i) {
    h = (*layers[i])(h, mask, positions, nullptr);
    const int k = i + 1;
    const bool isWanted = wanted.count(k) > 0;
    if (isWanted || (memoryConfig.evalFrequency > 0 && k % memoryConfig.evalFrequency == 0)) {
      h.eval();
      if (memoryConfig.clearCacheOnEval) tensor::memory::clearCache();
    }
    if (isWanted) result[k] = h;
  }
  if (wanted.count(n)) {
    result[n] = (*norm)(h);
    result[n].eval();
  }
  tensor::memory::clearCache();
  return result;
}

Qwen3VLForCausalLM::Qwen3VLForCausalLM(const Qwen3VLTextConfig& c) : config(c) {
  registerChild("model", model = std::make_shared<Qwen3VLModel>(c));
  registerChild("lm_head", lm_head = std::make_shared<Linear>(c.hiddenSize, c.vocabSize, false));
}

Array Qwen3VLForCausalLM::computeLogits(const Array& h) const {
  if (useTiedWeights) return model->embed_tokens->asLinear(h);
  return (*lm_head)(h);
}

Qwen3VLModelOutput Qwen3VLForCausalLM::operator()(const Array& inputIds, const Array& positionIds,
                                                  std::vector<KVCache>* cache, bool outputHiddenStates,
                                                  const Array& attentionMask) {
  auto out = (*model)(inputIds, positionIds, cache, outputHiddenStates, attentionMask);
  return {computeLogits(out.hiddenStates), out.allHiddenStates, out.hiddenStates};
}

Array Qwen3VLForCausalLM::forward(const Array& inputIds, std::vector<KVCache>* cache) {
  return (*this)(inputIds, Array(), cache, false, Array()).logits;
}

std::vector<KVCache> Qwen3VLForCausalLM::createCache() const {
  return std::vector<KVCache>(model->layers.size(), KVCache(KVCacheQuantizationConfig::none));
}

}  // namespace fluxtext
