/*
 * Runs the decoder with explicit rows of position ids, building text-only rows when the caller
 * gives none. The model settles the positions first and then hands them to the base class with the
 * tokens, cache and mask. The causal wrapper adds logits on top; its two short entry points use
 * the default positions.
 */
#include "FluxTextEncoders/Model/Qwen3VLModel.h"

namespace fluxtext {

using tensor::Array;

Qwen3VLModel::Qwen3VLModel(const Qwen3VLTextConfig& c)
    : DecoderModel(c.vocabSize, c.numHiddenLayers, c.blockSpec(),
                   [&c] { return std::make_shared<Qwen3VLMRoPE>(c.mropeSectionSizes, c.ropeTheta); }),
      config(c) {}

DecoderModel::Output Qwen3VLModel::operator()(const Array& inputIds, const Array& positionIds,
                                              std::vector<tensor::nn::KVCache>* cache, bool outputHiddenStates,
                                              const Array& attentionMask) {
  // Read before the run, while the cache still holds only the earlier tokens. With 7 cached and 2
  // new tokens, the default first row is 7, 8.
  const int64_t offset = cachedLength(cache);
  // Ids from the caller are used as they are, with no offset added, so during cached generation
  // they must already count the earlier tokens.
  const Array positions =
      positionIds.isNull() ? Qwen3VLMRoPE::textOnlyPositionIds(inputIds.shape(1), offset) : positionIds;
  return run(inputIds, {.offset = offset, .positionIds = positions}, cache, outputHiddenStates, attentionMask);
}

std::map<int, Array> Qwen3VLModel::forwardWithHiddenStates(const Array& inputIds, const std::vector<int>& layerIndices,
                                                           const Array& positionIds, const Array& attentionMask) {
  // This pass has no cache, so default positions start at 0.
  const Array positions = positionIds.isNull() ? Qwen3VLMRoPE::textOnlyPositionIds(inputIds.shape(1), 0) : positionIds;
  return runWithHiddenStates(inputIds, layerIndices, {.positionIds = positions}, attentionMask);
}

Qwen3VLModelOutput Qwen3VLForCausalLM::operator()(const Array& inputIds, const Array& positionIds,
                                                  std::vector<tensor::nn::KVCache>* cache, bool outputHiddenStates,
                                                  const Array& attentionMask) {
  return withLogits((*model)(inputIds, positionIds, cache, outputHiddenStates, attentionMask));
}

Array Qwen3VLForCausalLM::forward(const Array& inputIds, std::vector<tensor::nn::KVCache>* cache) {
  // The null array stands for position ids and selects the text-only default.
  return (*this)(inputIds, Array(), cache, false, Array()).logits;
}

Array Qwen3VLForCausalLM::nextTokenLogits(const Array& inputIds, std::vector<tensor::nn::KVCache>* cache) {
  return lastPositionLogits((*model)(inputIds, Array(), cache));
}

}  // namespace fluxtext
