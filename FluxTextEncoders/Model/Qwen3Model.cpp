#include "FluxTextEncoders/Model/Qwen3Model.h"

#include <cmath>
#include <set>

#include "FluxTextEncoders/Model/CausalMask.h"
#include "FluxTextEncoders/Model/DecoderGate.h"
#include "Tensor/Fast.h"
#include "Tensor/Memory.h"
#include "Tensor/Ops.h"
#include "Tensor/Transforms.h"

namespace fluxtext {

using tensor::Array;
using tensor::nn::Linear;

Qwen3RoPE::Qwen3RoPE(int dimensions, bool traditional, float base, float scale)
    : dimensions(dimensions), traditional(traditional), base(base), scale(scale) {}

Array Qwen3RoPE::operator()(const Array& x, int64_t offset) const {
  return tensor::fast::rope(x, dimensions, traditional, base, scale, offset);
}

Qwen3Attention::Qwen3Attention(const Qwen3TextConfig& c)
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
  registerChild("rope", rope = std::make_shared<Qwen3RoPE>(int(headDim), false, c.ropeTheta, 1.0f));
}

Array Qwen3Attention::operator()(const Array& x, const Array& mask, KVCache* cache) const {
  const int64_t B = x.shape(0), L = x.shape(1);
  Array q = tensor::reshape((*q_proj)(x), {B, L, numHeads, headDim});
  Array k = tensor::reshape((*k_proj)(x), {B, L, numKVHeads, headDim});
  Array v = tensor::reshape((*v_proj)(x), {B, L, numKVHeads, headDim});
  q = tensor::transpose((*q_norm)(q), {0, 2, 1, 3});
  k = tensor::transpose((*k_norm)(k), {0, 2, 1, 3});
  v = tensor::transpose(v, {0, 2, 1, 3});
  const int64_t offset = cache ? cache->offset() : 0;
  q = (*rope)(q, offset);
  k = (*rope)(k, offset);
  if (cache) std::tie(k, v) = cache->update(k, v);
  // The attention kernel serves query head h from key/value head h / (numHeads / numKVHeads).
  tensor::fast::AttentionMask m;
  if (!mask.isNull()) m = mask;
  Array out = tensor::fast::scaledDotProductAttention(q, k, v, scale, m);
  out = tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {B, L, numHeads * headDim});
  return (*o_proj)(out);
}

Qwen3MLP::Qwen3MLP(const Qwen3TextConfig& c) : config(c) {
  registerChild("gate_proj", gate_proj = std::make_shared<Linear>(c.hiddenSize, c.intermediateSize, false));
  registerChild("up_proj", up_proj = std::make_shared<Linear>(c.hiddenSize, c.intermediateSize, false));
  registerChild("down_proj", down_proj = std::make_shared<Linear>(c.intermediateSize, c.hiddenSize, false));
}

Array Qwen3MLP::operator()(const Array& x) const {
  static const tensor::ArrayFunction compiledGate = makeCompiledGate();
  return (*down_proj)(compiledGate({(*gate_proj)(x), (*up_proj)(x)})[0]);
}

Qwen3DecoderLayer::Qwen3DecoderLayer(const Qwen3TextConfig& c) : config(c) {
  registerChild("self_attn", self_attn = std::make_shared<Qwen3Attention>(c));
  registerChild("mlp", mlp = std::make_shared<Qwen3MLP>(c));
  registerChild("input_layernorm", input_layernorm = std::make_shared<RMSNorm>(c.hiddenSize, c.rmsNormEps));
  registerChild("post_attention_layernorm",
                post_attention_layernorm = std::make_shared<RMSNorm>(c.hiddenSize, c.rmsNormEps));
}

Array Qwen3DecoderLayer::operator()(const Array& x, const Array& mask, KVCache* cache) const {
  const Array h = x + (*self_attn)((*input_layernorm)(x), mask, cache);
  return h + (*mlp)((*post_attention_layernorm)(h));
}

Qwen3Model::Qwen3Model(const Qwen3TextConfig& c) : config(c) {
  registerChild("embed_tokens", embed_tokens = std::make_shared<tensor::nn::Embedding>(c.vocabSize, c.hiddenSize));
  for (int64_t i = 0; i < c.numHiddenLayers; ++i) layers.push_back(std::make_shared<Qwen3DecoderLayer>(c));
  registerChildList("layers", layers);
  registerChild("norm", norm = std::make_shared<RMSNorm>(c.hiddenSize, c.rmsNormEps));
}

Qwen3Model::Output Qwen3Model::operator()(const Array& inputIds, std::vector<KVCache>* cache, bool outputHiddenStates,
                                          const Array& attentionMask) {
  Array h = (*embed_tokens)(inputIds);
  const int64_t L = inputIds.shape(1);
  const bool cached = cache && !cache->empty();
  const int64_t offset = cached ? cache->front().offset() : 0;
  const Array mask = createCausalMask(L, offset, attentionMask);
  std::optional<std::vector<Array>> all;
  if (outputHiddenStates) all.emplace();
  for (size_t i = 0; i < layers.size(); ++i) {
    if (all) {
      h.eval();
      all->push_back(h);
    }
    h = (*layers[i])(h, mask, cached ? &(*cache)[i] : nullptr);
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

std::map<int, Array> Qwen3Model::forwardWithHiddenStates(const Array& inputIds, const std::vector<int>& layerIndices,
                                                         const Array& attentionMask) {
  Array h = (*embed_tokens)(inputIds);
  h.eval();
  const Array mask = createCausalMask(inputIds.shape(1), 0, attentionMask);
  if (!mask.isNull()) mask.eval();
  const std::set<int> wanted(layerIndices.begin(), layerIndices.end());
  const int n = int(layers.size());
  std::map<int, Array> result;
  if (wanted.count(0)) result[0] = h;
  for (int i = 0; i < n; ++i) {
    h = (*layers[i])(h, mask, nullptr);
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

Qwen3ForCausalLM::Qwen3ForCausalLM(const Qwen3TextConfig& c) : config(c) {
  registerChild("model", model = std::make_shared<Qwen3Model>(c));
  registerChild("lm_head", lm_head = std::make_shared<Linear>(c.hiddenSize, c.vocabSize, false));
}

Array Qwen3ForCausalLM::computeLogits(const Array& h) const {
  // A quantized table multiplies in packed form (its asLinear never dequantizes the whole table).
  if (useTiedWeights) return model->embed_tokens->asLinear(h);
  return (*lm_head)(h);
}

Qwen3ModelOutput Qwen3ForCausalLM::operator()(const Array& inputIds, std::vector<KVCache>* cache,
                                              bool outputHiddenStates, const Array& attentionMask) {
  auto out = (*model)(inputIds, cache, outputHiddenStates, attentionMask);
  return {computeLogits(out.hiddenStates), out.allHiddenStates, out.hiddenStates};
}

Array Qwen3ForCausalLM::forward(const Array& inputIds, std::vector<KVCache>* cache) {
  return (*this)(inputIds, cache, false, Array()).logits;
}

std::vector<KVCache> Qwen3ForCausalLM::createCache() const {
  return std::vector<KVCache>(model->layers.size(), KVCache(KVCacheQuantizationConfig::none));
}

}  // namespace fluxtext
