/*
 * Runs a text-only decoder whose positions are consecutive numbers continuing from the cache. The
 * model works out where the new tokens start and leaves the pass to its base class; the causal
 * wrapper turns the result into logits, for the whole input or for the last position.
 */
#include "FluxTextEncoders/Model/Qwen3Model.h"

namespace fluxtext {

using tensor::Array;

// The factory reads the argument c because the base is built before the member config exists.
Qwen3Model::Qwen3Model(const Qwen3TextConfig& c)
    : DecoderModel(c.vocabSize, c.numHiddenLayers, c.blockSpec(),
                   [&c] { return std::make_shared<Qwen3RoPE>(int(c.headDim), false, c.ropeTheta, 1.0f); }),
      config(c) {}

DecoderModel::Output Qwen3Model::operator()(const Array& inputIds, std::vector<tensor::nn::KVCache>* cache,
                                            bool outputHiddenStates, const Array& attentionMask) {
  // With 10 tokens cached, the first new token is rotated as position 10, not 0.
  return run(inputIds, {.offset = cachedLength(cache)}, cache, outputHiddenStates, attentionMask);
}

std::map<int, Array> Qwen3Model::forwardWithHiddenStates(const Array& inputIds, const std::vector<int>& layerIndices,
                                                         const Array& attentionMask) {
  // Empty positions keep the default offset, as no cache is involved.
  return runWithHiddenStates(inputIds, layerIndices, {}, attentionMask);
}

Qwen3ModelOutput Qwen3ForCausalLM::operator()(const Array& inputIds, std::vector<tensor::nn::KVCache>* cache,
                                              bool outputHiddenStates, const Array& attentionMask) {
  return withLogits((*model)(inputIds, cache, outputHiddenStates, attentionMask));
}

Array Qwen3ForCausalLM::forward(const Array& inputIds, std::vector<tensor::nn::KVCache>* cache) {
  return (*this)(inputIds, cache, false, Array()).logits;
}

Array Qwen3ForCausalLM::nextTokenLogits(const Array& inputIds, std::vector<tensor::nn::KVCache>* cache) {
  return lastPositionLogits((*model)(inputIds, cache));
}

}  // namespace fluxtext
