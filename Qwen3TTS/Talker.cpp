/*
 * Builds the talker network and runs its forward pass. Text ids go through an embedding and a
 * two-layer projection, codec ids through an embedding alone, and both come out hiddenSize wide,
 * the width the decoder layers take. A pass sends such embeddings through the layers in order,
 * each with its own entry of the caller's cache, then through the final norm and the codec head.
 */
#include "Qwen3TTS/Talker.h"

#include "Tensor/Fast.h"
#include "Tensor/Ops.h"

namespace qwen3tts {

using mlxcommon::makeMaybeQuantizedLinear;
using tensor::Array;

Array positionArray(int64_t position) { return Array::scalar(double(position), tensor::int32); }

std::shared_ptr<TalkerDecoderLayer> speechDecoderLayer(const tensor::nn::DecoderBlockSpec& spec, float ropeTheta,
                                                       int64_t groupSize, int64_t bits) {
  return std::make_shared<TalkerDecoderLayer>(
      spec, std::make_shared<tensor::nn::RotaryEmbedding>(int(spec.headDim), false, ropeTheta, 1.0f),
      mlxcommon::maybeQuantizedLayers(int(groupSize), int(bits)));
}

tensor::fast::AttentionMask speechMask(const Array& attentionMask) {
  // A null handle means no mask was given. An explicit mask replaces the causal rule instead of
  // adding to it, so it must itself hide later positions.
  if (attentionMask.isNull()) return tensor::fast::Causal{};
  return attentionMask;
}

TextProjectionMLP::TextProjectionMLP(int64_t textHiddenSize, int64_t hiddenSize, int64_t groupSize, int64_t bits) {
  // fc1 keeps the text width; only fc2 changes it to hiddenSize.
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
  for (int64_t i = 0; i < c.numLayers; ++i)
    layers.push_back(speechDecoderLayer(c.blockSpec(), c.ropeTheta, c.groupSize, c.bits));
  registerChildList("layers", layers);
  registerChild("norm", norm = std::make_shared<tensor::nn::RMSNorm>(c.hiddenSize, c.rmsNormEps));
  registerChild("codecHead", codecHead = makeMaybeQuantizedLinear(c.hiddenSize, c.codecVocabSize, false,
                                                                  int(c.groupSize), int(c.bits)));
}

Array TalkerModel::embedText(const Array& ids) const { return (*textProjection)((*textEmbedding)(ids)); }

Array TalkerModel::embedCodec(const Array& ids) const { return (*codecEmbedding)(ids); }

TalkerModel::Output TalkerModel::operator()(const Array& inputsEmbeds, const Array& offset, const Array& attentionMask,
                                            std::vector<tensor::nn::KVCache>& cache) const {
  // Must precede the loop, which indexes the cache by layer. With 4 layers, an empty cache grows
  // to 4 entries; the next call finds 4 and keeps their contents.
  if (cache.size() < layers.size()) cache.resize(layers.size());
  const tensor::fast::AttentionMask mask = speechMask(attentionMask);
  Array x = inputsEmbeds;
  // Every layer gets the same offset, which must match what is cached: after a prefill of 10
  // positions from 0, the next call passes 10.
  for (size_t i = 0; i < layers.size(); ++i) x = (*layers[i])(x, mask, {.offsetArray = offset}, &cache[i]);
  const Array h = (*norm)(x);
  return {(*codecHead)(h), h};
}

}  // namespace qwen3tts
