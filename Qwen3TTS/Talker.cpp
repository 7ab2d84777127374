#include "Qwen3TTS/Talker.h"

#include <cmath>

#include "Tensor/Fast.h"
#include "Tensor/Ops.h"

namespace qwen3tts {

using mlxcommon::makeMaybeQuantizedLinear;
using tensor::Array;

Array positionArray(int64_t position) { return Array::scalar(double(position), tensor::int32); }

tensor::fast::HeadTransform headTransform(const tensor::nn::RMSNorm& qNorm, const tensor::nn::RMSNorm& kNorm,
                                          int64_t headDim, float ropeTheta) {
  tensor::fast::HeadTransform t;
  t.qNorm = qNorm.weight;
  t.kNorm = kNorm.weight;
  t.eps = qNorm.eps;
  t.ropeDims = int(headDim);
  t.ropeBase = ropeTheta;
  return t;
}

TalkerAttention::TalkerAttention(const TalkerConfig& c)
    : numHeads(c.numHeads),
      numKVHeads(c.numKVHeads),
      headDim(c.headDim),
      scale(1.0f / std::sqrt(float(c.headDim))),
      ropeTheta(c.ropeTheta) {
  const int g = int(c.groupSize), b = int(c.bits);
  registerChild("qProj", qProj = makeMaybeQuantizedLinear(c.hiddenSize, numHeads * headDim, false, g, b));
  registerChild("kProj", kProj = makeMaybeQuantizedLinear(c.hiddenSize, numKVHeads * headDim, false, g, b));
  registerChild("vProj", vProj = makeMaybeQuantizedLinear(c.hiddenSize, numKVHeads * headDim, false, g, b));
  registerChild("oProj", oProj = makeMaybeQuantizedLinear(numHeads * headDim, c.hiddenSize, false, g, b));
  registerChild("qNorm", qNorm = std::make_shared<tensor::nn::RMSNorm>(headDim, c.rmsNormEps));
  registerChild("kNorm", kNorm = std::make_shared<tensor::nn::RMSNorm>(headDim, c.rmsNormEps));
}

Array TalkerAttention::operator()(const Array& x, const tensor::nn::RMSNorm& norm, const Array& offset,
                                  const Array& attentionMask, mlxcommon::LayerKVCache& cache) const {
  const std::vector<Array> qkv = qkvProj(x, &norm);
  tensor::fast::HeadTransform heads = headTransform(*qNorm, *kNorm, headDim, ropeTheta);
  heads.offset = offset;
  const Array out = cache.attend(qkv[0], qkv[1], qkv[2], headDim, scale, heads, attentionMask);
  return tensor::fast::linear(out, oProj->weights(), tensor::fast::LinearStep::add(x));
}

TalkerDecoderLayer::TalkerDecoderLayer(const TalkerConfig& c) {
  registerChild("selfAttn", selfAttn = std::make_shared<TalkerAttention>(c));
  registerChild("mlp", mlp = std::make_shared<mlxcommon::QuantizedMLP>(c.hiddenSize, c.intermediateSize,
                                                                       int(c.groupSize), int(c.bits)));
  registerChild("inputLayerNorm", inputLayerNorm = std::make_shared<tensor::nn::RMSNorm>(c.hiddenSize, c.rmsNormEps));
  registerChild("postAttentionLayerNorm",
                postAttentionLayerNorm = std::make_shared<tensor::nn::RMSNorm>(c.hiddenSize, c.rmsNormEps));
}

Array TalkerDecoderLayer::operator()(const Array& x, const Array& offset, const Array& attentionMask,
                                     mlxcommon::LayerKVCache& cache) const {
  return mlp->residual((*selfAttn)(x, *inputLayerNorm, offset, attentionMask, cache), *postAttentionLayerNorm);
}

TextProjectionMLP::TextProjectionMLP(int64_t textHiddenSize, int64_t hiddenSize, int64_t groupSize, int64_t bits) {
  registerChild("fc1", fc1 = makeMaybeQuantizedLinear(textHiddenSize, textHiddenSize, true, int(groupSize), int(bits)));
  registerChild("fc2", fc2 = makeMaybeQuantizedLinear(textHiddenSize, hiddenSize, true, int(groupSize), int(bits)));
}

Array TextProjectionMLP::operator()(const Array& x) const { return (*fc2)(tensor::silu((*fc1)(x))); }

TalkerModel::TalkerModel(const TalkerConfig& c) : config(c) {
  registerChild("codecEmbedding",
                codecEmbedding = std::make_shared<tensor::nn::Embedding>(c.codecVocabSize, c.hiddenSize));
  registerChild("textEmbedding",
                textEmbedding = std::make_shared<tensor::nn::Embedding>(c.textVocabSize, c.textHiddenSize));
  registerChild("textProjection", textProjection = std::make_shared<TextProjectionMLP>(c.textHiddenSize, c.hiddenSize,
                                                                                       c.groupSize, c.bits));
  for (int64_t i = 0; i < c.numLayers; ++i) layers.push_back(std::make_shared<TalkerDecoderLayer>(c));
  registerChildList("layers", layers);
  registerChild("norm", norm = std::make_shared<tensor::nn::RMSNorm>(c.hiddenSize, c.rmsNormEps));
  registerChild("codecHead", codecHead = makeMaybeQuantizedLinear(c.hiddenSize, c.codecVocabSize, false,
                                                                  int(c.groupSize), int(c.bits)));
}

Array TalkerModel::embedText(const Array& ids) const { return (*textProjection)((*textEmbedding)(ids)); }

Array TalkerModel::embedCodec(const Array& ids) const { return (*codecEmbedding)(ids); }

TalkerModel::Output TalkerModel::operator()(const Array& inputsEmbeds, const Array& offset, const Array& attentionMask,
                                            mlxcommon::KVCache& cache) const {
  if (cache.size() < layers.size()) cache.resize(layers.size());
  Array x = inputsEmbeds;
  for (size_t i = 0; i < layers.size(); ++i) x = (*layers[i])(x, offset, attentionMask, cache[i]);
  const Array h = (*norm)(x);
  return {(*codecHead)(h), h};
}

}  // namespace qwen3tts
