/*
 * Adapts the shared decoder to Mistral by working out each call's positions and, beyond the
 * original context, a factor per query position. Passes that accept a cache start at its length;
 * the hidden-state passes start at 0. The causal wrapper then turns the final states into logits,
 * for every position or only the last.
 */
#include "FluxTextEncoders/Model/MistralModel.h"

#include "Tensor/Ops.h"

namespace fluxtext {

using tensor::Array;

Array getLlama4AttentionScale(int64_t start, int64_t stop, float beta, int64_t maxPositionEmbeddings) {
  const Array positions = tensor::arange(double(start), double(stop), 1.0, tensor::float32);
  // With maxPositionEmbeddings 8192 and beta 0.1, position 8191 is in band 0 and gets 1 + 0.1·ln 1
  // = 1; position 8192 is in band 1 and gets 1 + 0.1·ln 2, about 1.069.
  const Array bands = tensor::floor(positions / Array::scalar(double(maxPositionEmbeddings), tensor::float32));
  const Array scale = Array::scalar(1.0, tensor::float32) +
                      Array::scalar(double(beta), tensor::float32) * tensor::log(bands + Array(1.0f));
  return tensor::reshape(scale, {stop - start, 1});
}

// The lambda may hold c by reference because the base constructor makes all its calls before
// returning. The base reads c and not config, which is not yet constructed at that point.
MistralModel::MistralModel(const MistralTextConfig& c)
    : DecoderModel(c.vocabSize, c.numHiddenLayers, c.blockSpec(),
                   [&c] { return std::make_shared<MistralRoPE>(int(c.headDim), false, c.ropeTheta, 1.0f); }),
      config(c) {}

tensor::nn::DecoderPositions MistralModel::positions(int64_t offset, int64_t length) const {
  tensor::nn::DecoderPositions p{.offset = offset};
  // Below the original context every factor is exactly 1, so the product is left out.
  if (offset + length > config.originalMaxPositionEmbeddings) {
    // One late position is enough to scale the call. With a limit of 8192, offset 8190 and length
    // 4, the first two factors are 1 and the last two are larger; offset 8188 would end exactly at
    // the limit and skip this.
    p.queryScale = tensor::reshape(getLlama4AttentionScale(offset, offset + length, config.llama4ScalingBeta,
                                                           config.originalMaxPositionEmbeddings),
                                   {1, 1, length, 1});
  }
  return p;
}

DecoderModel::Output MistralModel::operator()(const Array& inputIds, std::vector<tensor::nn::KVCache>* cache,
                                              bool outputHiddenStates, const Array& attentionMask) {
  // The cached length is read before the layers run, since they advance the caches.
  return run(inputIds, positions(cachedLength(cache), inputIds.shape(1)), cache, outputHiddenStates, attentionMask);
}

std::map<int, Array> MistralModel::forwardWithHiddenStates(const Array& inputIds, const std::vector<int>& layerIndices,
                                                           const Array& attentionMask) {
  return runWithHiddenStates(inputIds, layerIndices, positions(0, inputIds.shape(1)), attentionMask);
}

DecoderModel::Output MistralModel::forwardEmbeddings(const Array& embeddings, std::vector<tensor::nn::KVCache>* cache) {
  // The null attention mask means no padding: every embedding counts as a real token.
  return runEmbedded(embeddings, positions(cachedLength(cache), embeddings.shape(1)), cache, false, Array());
}

std::map<int, Array> MistralModel::forwardEmbeddingsWithHiddenStates(const Array& embeddings,
                                                                     const std::vector<int>& layerIndices) {
  // The final false leaves out the final norm for the top index.
  return runEmbeddedWithHiddenStates(embeddings, layerIndices, positions(0, embeddings.shape(1)), Array(), false);
}

MistralModelOutput MistralForCausalLM::operator()(const Array& inputIds, std::vector<tensor::nn::KVCache>* cache,
                                                  bool outputHiddenStates, const Array& attentionMask) {
  return withLogits((*model)(inputIds, cache, outputHiddenStates, attentionMask));
}

Array MistralForCausalLM::forward(const Array& inputIds, std::vector<tensor::nn::KVCache>* cache) {
  return (*this)(inputIds, cache, false, Array()).logits;
}

Array MistralForCausalLM::nextTokenLogits(const Array& inputIds, std::vector<tensor::nn::KVCache>* cache) {
  // The last position is cut out before the output head, so a long prompt costs one row of logits.
  // The result is reshaped to [vocabulary], which fits a batch of one only.
  return lastPositionLogits((*model)(inputIds, cache));
}

}  // namespace fluxtext

namespace fluxtext {

Array MistralForCausalLM::forwardEmbeddings(const Array& embeddings, std::vector<tensor::nn::KVCache>* cache) {
  // Logits are computed for all L positions here, unlike in nextTokenLogits.
  return computeLogits(model->forwardEmbeddings(embeddings, cache).hiddenStates);
}

}  // namespace fluxtext
