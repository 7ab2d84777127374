/*
 * Runs the code predictor transformer and turns its logits into the remaining codes of a frame.
 * Inputs pass through the optional projection and the cached layers, then through the norm and one
 * head per group. predictFrame() loops over this: a sampled code is embedded with its group's
 * table and fed back through the same caches, so groups have to be run in ascending order. The
 * batch embedding methods go the other way and sum the embeddings of codes that are already known.
 */
#include "Qwen3TTS/CodePredictor.h"

#include <cassert>
#include <stdexcept>

#include "MLXCommon/QuantizedLayers.h"
#include "MLXCommon/SDPA.h"
#include "Tensor/Fast.h"
#include "Tensor/Ops.h"

namespace qwen3tts {

using mlxcommon::makeMaybeQuantizedLinear;
using tensor::Array;

CodePredictorModel::CodePredictorModel(const CodePredictorConfig& c) : config(c) {
  const int g = int(c.groupSize), b = int(c.bits);
  // One table per predicted codebook: 16 code groups give 15 tables, and the heads below are
  // counted the same way.
  for (int64_t i = 0; i + 1 < c.numCodeGroups; ++i)
    codecEmbeddings.push_back(std::make_shared<tensor::nn::Embedding>(c.vocabSize, c.embeddingDim));
  registerChildList("codecEmbeddings", codecEmbeddings);
  for (int64_t i = 0; i < c.numLayers; ++i)
    layers.push_back(speechDecoderLayer(c.blockSpec(), c.ropeTheta, c.groupSize, c.bits));
  registerChildList("layers", layers);
  registerChild("norm", norm = std::make_shared<tensor::nn::RMSNorm>(c.hiddenSize, c.rmsNormEps));
  for (int64_t i = 0; i + 1 < c.numCodeGroups; ++i)
    lmHeads.push_back(makeMaybeQuantizedLinear(c.hiddenSize, c.vocabSize, false, g, b));
  registerChildList("lmHeads", lmHeads);
  if (c.needsProjection()) smallToMtpProjection = makeMaybeQuantizedLinear(c.embeddingDim, c.hiddenSize, true, g, b);
  registerChild("smallToMtpProjection", smallToMtpProjection);
}

Array CodePredictorModel::layersOver(const Array& x, std::vector<tensor::nn::KVCache>& cache,
                                     const Array& attentionMask) const {
  // Makes front() below valid for an empty cache, given that the model has at least one layer. The
  // offset is read once before the loop, since the caches fill while the layers run and all layers
  // must see the same positions.
  if (cache.size() < layers.size()) cache.resize(layers.size());
  const tensor::fast::AttentionMask mask = speechMask(attentionMask);
  // Rotary positions continue after the cached ones.
  const tensor::nn::DecoderPositions positions{.offset = cache.front().length()};
  Array h = x;
  for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, positions, &cache[i]);
  return h;
}

// The empty Array means no explicit mask. The result is not yet normalized, because the callers
// apply the norm themselves.
Array CodePredictorModel::hidden(const Array& inputsEmbeds, std::vector<tensor::nn::KVCache>& cache) const {
  return layersOver(smallToMtpProjection ? (*smallToMtpProjection)(inputsEmbeds) : inputsEmbeds, cache, Array());
}

Array CodePredictorModel::operator()(const Array& inputsEmbeds, int64_t groupIndex,
                                     std::vector<tensor::nn::KVCache>& cache) const {
  // The final norm and the group's head in one node.
  return tensor::fast::linear(hidden(inputsEmbeds, cache), lmHeads[size_t(groupIndex)]->weights(),
                              {norm->weight, norm->eps, tensor::fast::LinearStep::Then::None, Array()});
}

std::vector<Array> CodePredictorModel::predictAllGroupsParallel(const Array& inputsEmbeds) const {
  const Array projected = smallToMtpProjection ? (*smallToMtpProjection)(inputsEmbeds) : inputsEmbeds;
  std::vector<tensor::nn::KVCache> cache(layers.size());
  // Two positions with nothing cached before them, masked in the type of the layers' input. The
  // caches are local and dropped afterwards.
  const Array x = layersOver(projected, cache, mlxcommon::causalMask(2, 0, projected.dtype()));
  const Array h = tensor::sliceAxis((*norm)(x), 1, 1, 2);
  std::vector<Array> logits;
  for (const auto& head : lmHeads) logits.push_back((*head)(h));
  return logits;
}

// Squeezing leaves [V] only for a single sequence and position, so callers pass [1, 1, V].
// Sampling divides by temperature, which must therefore not be zero; the greedy branch returns
// before that.
Array sampleFrameToken(const Array& logits, const Array& temperature, const Array& gumbel, int64_t topK, bool greedy) {
  Array s = tensor::astype(tensor::squeeze(logits), tensor::float32);
  if (greedy) return tensor::astype(tensor::argmax(s), tensor::int32);
  s = s / tensor::astype(temperature, tensor::float32);
  const int64_t V = s.shape(-1);
  if (topK > 0 && topK < V) {
    // Relies on topk putting the smallest of its k values first. With topK 2, scores 1, 3, 2, 0
    // give a threshold of 2, and 1 and 0 are pushed out of reach. Scores equal to the threshold
    // stay in.
    const Array threshold = tensor::sliceAxis(tensor::topk(s, int(topK), -1), -1, 0, 1);
    s = tensor::where(tensor::less(s, threshold), Array(-1e9f), s);
  }
  // Adding Gumbel noise and taking the arg-max draws from the softmax of the scaled scores, with
  // the randomness supplied by the caller.
  return tensor::astype(tensor::argmax(s + tensor::reshape(gumbel, {V})), tensor::int32);
}

Array CodePredictorModel::predictFrame(const Array& inputsEmbeds, const Array& temperature, const Array& gumbels,
                                       int64_t topK, bool greedy) const {
  const int64_t G = config.numCodeGroups;
  if (G < 2 || gumbels.ndim() != 2 || gumbels.shape(0) != G - 1 || gumbels.shape(1) != config.vocabSize)
    throw std::invalid_argument("predictFrame: noise must be [numCodeGroups - 1, vocabSize]");
  const int64_t L = inputsEmbeds.shape(1);
  // Room for the frame's every position from the start: the cache never grows within a frame.
  std::vector<tensor::nn::KVCache> cache = tensor::nn::layerCaches(layers.size(), L + G - 2);
  // The prompt fills L positions and the loop adds G - 2 more, as the last code is not fed back: L
  // = 2 and G = 16 need 16. Only the prompt's last position predicts codebook 1.
  Array logits = tensor::sliceAxis((*this)(inputsEmbeds, 0, cache), 1, L - 1, L);
  std::vector<Array> codes;
  codes.push_back(sampleFrameToken(logits, temperature, tensor::sliceAxis(gumbels, 0, 0, 1), topK, greedy));
  // Step g embeds the previous code with table g - 1 and reads head g. With G = 2 the loop does
  // not run and the frame has one code.
  for (int64_t g = 1; g <= G - 2; ++g) {
    const Array e = (*codecEmbeddings[size_t(g - 1)])(tensor::reshape(codes.back(), {1, 1}));
    logits = (*this)(e, g, cache);
    codes.push_back(sampleFrameToken(logits, temperature, tensor::sliceAxis(gumbels, 0, g, g + 1), topK, greedy));
  }
  return tensor::stack(codes, 0);
}

Array CodePredictorModel::embedCodecGroup(const Array& codes, int64_t groupIndex) const {
  return (*codecEmbeddings[size_t(groupIndex)])(codes);
}

Array CodePredictorModel::batchEmbedAllGroups(const std::vector<int32_t>& codes) const {
  if (int64_t(codes.size()) != config.numCodeGroups - 1)
    throw std::invalid_argument("batchEmbedAllGroups: needs one code per predicted codebook");
  // Starts as a null array, so the first embedding fixes shape and type without a zero tensor.
  Array sum;
  for (size_t j = 0; j < codes.size(); ++j) {
    const Array e = (*codecEmbeddings[j])(Array::fromVector<int32_t>({codes[j]}, {1, 1}));
    sum = sum.isNull() ? e : sum + e;
  }
  return sum;
}

Array CodePredictorModel::batchEmbedAllGroupsBatch(const Array& codes) const {
  Array sum;
  for (size_t j = 0; j < codecEmbeddings.size(); ++j) {
    // The slice keeps its axis, so a column is [B, 1] and its embedding [B, 1, E].
    const Array e = (*codecEmbeddings[j])(tensor::sliceAxis(codes, 1, int64_t(j), int64_t(j) + 1));
    sum = sum.isNull() ? e : sum + e;
  }
  return sum;
}

}  // namespace qwen3tts
