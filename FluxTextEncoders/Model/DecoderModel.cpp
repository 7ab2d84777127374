/*
 * Runs token ids or ready embeddings through the decoder layers and the final norm. The token
 * entries only look up embeddings and pass them on, so both kinds of input share one path. One
 * pass can use caches and record every state; the other is uncached, keeps just the requested
 * states and stops at the deepest. In both, one mask serves all layers, and evaluation between
 * layers keeps the lazy graph from growing over the whole stack.
 */
#include "FluxTextEncoders/Model/DecoderModel.h"

#include <algorithm>
#include <set>

#include "FluxTextEncoders/Model/CausalMask.h"
#include "Tensor/Memory.h"

namespace fluxtext {

using tensor::Array;
using tensor::nn::DecoderPositions;
using tensor::nn::KVCache;

DecoderModel::DecoderModel(int64_t vocabSize, int64_t numLayers, const tensor::nn::DecoderBlockSpec& spec,
                           const MakeRotary& makeRotary) {
  registerChild("embed_tokens", embed_tokens = std::make_shared<tensor::nn::Embedding>(vocabSize, spec.hiddenSize));
  // The factory runs once per layer, so it decides whether layers share a rotary module or own one
  // each.
  for (int64_t i = 0; i < numLayers; ++i)
    layers.push_back(std::make_shared<tensor::nn::DecoderBlock>(spec, makeRotary()));
  registerChildList("layers", layers);
  registerChild("norm", norm = std::make_shared<RMSNorm>(spec.hiddenSize, spec.rmsNormEps));
}

// Reads the first cache only, which relies on all layers having been advanced together.
int64_t DecoderModel::cachedLength(const std::vector<KVCache>* cache) {
  return cache && !cache->empty() ? cache->front().offset() : 0;
}

void DecoderModel::evaluateAtLayer(const Array& h, int64_t k, bool wanted) const {
  // With evalFrequency 4 this evaluates after layers 4, 8, 12 and so on; zero or less leaves only
  // the wanted layers.
  if (!wanted && !(memoryConfig.evalFrequency > 0 && k % memoryConfig.evalFrequency == 0)) return;
  h.eval();
  if (memoryConfig.clearCacheOnEval) tensor::memory::clearCache();
}

DecoderModel::Output DecoderModel::run(const Array& inputIds, const DecoderPositions& positions,
                                       std::vector<KVCache>* cache, bool outputHiddenStates,
                                       const Array& attentionMask) {
  return runEmbedded((*embed_tokens)(inputIds), positions, cache, outputHiddenStates, attentionMask);
}

DecoderModel::Output DecoderModel::runEmbedded(const Array& embeddings, const DecoderPositions& positions,
                                               std::vector<KVCache>* cache, bool outputHiddenStates,
                                               const Array& attentionMask) {
  Array h = embeddings;
  // An empty vector counts as no cache. Otherwise it needs an entry for every layer, since the
  // indexing below is unchecked.
  const bool cached = cache && !cache->empty();
  const Array mask = createCausalMask(h.shape(1), positions.offset, attentionMask);
  std::optional<std::vector<Array>> all;
  if (outputHiddenStates) all.emplace();
  for (size_t i = 0; i < layers.size(); ++i) {
    // Stored before layer i runs, so entry i is the state after i layers. With 2 layers the list
    // is embeddings, the output of layer 1, then the normed output of layer 2.
    if (all) {
      h.eval();
      all->push_back(h);
    }
    h = (*layers[i])(h, mask, positions, cached ? &(*cache)[i] : nullptr);
    evaluateAtLayer(h, int64_t(i + 1), false);
  }
  Array out = (*norm)(h);
  if (all) {
    out.eval();
    all->push_back(out);
  }
  return {out, all};
}

std::map<int, Array> DecoderModel::runWithHiddenStates(const Array& inputIds, const std::vector<int>& layerIndices,
                                                       const DecoderPositions& positions, const Array& attentionMask) {
  return runEmbeddedWithHiddenStates((*embed_tokens)(inputIds), layerIndices, positions, attentionMask);
}

std::map<int, Array> DecoderModel::runEmbeddedWithHiddenStates(const Array& embeddings,
                                                               const std::vector<int>& layerIndices,
                                                               const DecoderPositions& positions,
                                                               const Array& attentionMask, bool normTop) {
  Array h = embeddings;
  h.eval();
  const Array mask = createCausalMask(h.shape(1), positions.offset, attentionMask);
  if (!mask.isNull()) mask.eval();
  // The set drops duplicates and puts the largest index last, where the depth is read.
  const std::set<int> wanted(layerIndices.begin(), layerIndices.end());
  const int n = int(layers.size());
  std::map<int, Array> result;
  if (wanted.count(0)) result[0] = h;
  // Layers past the deepest wanted state cannot change what is returned.
  const int deepest = wanted.empty() ? 0 : std::min(n, *wanted.rbegin());
  // With 40 layers and indices {10, 20, 30} only 30 layers run; {99} runs all 40 and returns
  // nothing for 99.
  for (int i = 0; i < deepest; ++i) {
    h = (*layers[i])(h, mask, positions, nullptr);
    const int k = i + 1;
    const bool isWanted = wanted.count(k) > 0;
    evaluateAtLayer(h, k, isWanted);
    if (isWanted) result[k] = h;
  }
  // Wanting n means every layer has run, so h is the last layer's output; its normed form replaces
  // the raw state stored by the loop.
  if (wanted.count(n) && normTop) {
    result[n] = (*norm)(h);
    result[n].eval();
  }
  // Done whatever the memory configuration says, unlike the clearing between layers.
  tensor::memory::clearCache();
  return result;
}

}  // namespace fluxtext
