/*
 * Turns logits into token ids, for one sequence or a batch. Both main samplers suppress a token
 * range first and end in a plain argmax at temperature zero or below, or in the shared filtered
 * draw otherwise; only the single-sequence one applies the repetition penalty. The lazy sampler is
 * a shorter path with its own draw. Draws advance a global generator, so the order of calls
 * affects a seeded result.
 */
#include "Qwen3TTS/Sampling.h"

#include <vector>

#include "Tensor/Ops.h"
#include "Tensor/Random.h"

namespace qwen3tts {

using tensor::Array;

namespace {

// Finite, so that scaling and softmax stay finite too; a row made only of minus infinities would
// turn into NaN.
constexpr float kMasked = -1e9f;

// The filtered, temperature-scaled logits [B, V] (steps 5 to 9), then the Gumbel-max draw.
Array drawFiltered(Array s, const SamplingConfig& c, const std::optional<int64_t>& eos) {
  const int64_t V = s.shape(1);
  // Needs a temperature above zero; both callers handle the rest with argmax.
  s = s / Array(c.temperature);
  Array remembered;
  const bool hasEos = eos && *eos >= 0 && *eos < V;
  // The end token's score is saved after scaling but before the cuts, so top-k and top-p cannot
  // remove the chance to stop.
  if (hasEos) remembered = tensor::sliceAxis(s, 1, *eos, *eos + 1);
  s = Sampler::topK(s, c.topK);
  if (c.topP < 1.0f) s = Sampler::topP(s, c.topP);
  if (hasEos) {
    Array value = remembered;
    if (c.eosLogitBias != 0.0f) value = value + Array(c.eosLogitBias);
    const Array isEos = tensor::equal(tensor::arange(V), Array(int(*eos)));
    s = tensor::where(isEos, value, s);
  }
  // Adding Gumbel noise and taking the argmax draws from the softmax distribution without
  // computing it.
  const Array noise = tensor::random::gumbel(s.shape());
  return tensor::astype(tensor::argmax(s + noise, 1), tensor::int32);
}

}  // namespace

Array Sampler::suppress(const Array& s, const std::optional<TokenRange>& range, const std::optional<int64_t>& eos) {
  const int64_t V = s.shape(-1);
  // A missing, empty or out-of-bounds range suppresses nothing.
  if (!range || range->first < 0 || range->first >= range->second || range->second > V) return s;
  const Array idx = tensor::arange(V);
  Array inRange = tensor::logicalAnd(tensor::greaterEqual(idx, Array(int(range->first))),
                                     tensor::less(idx, Array(int(range->second))));
  // An end token inside the range keeps its score: range [10, 20) with end token 15 masks 10 to 14
  // and 16 to 19.
  if (eos && *eos >= range->first && *eos < range->second)
    inRange = tensor::logicalAnd(inRange, tensor::notEqual(idx, Array(int(*eos))));
  return tensor::where(inRange, Array(kMasked), s);
}

Array Sampler::topK(const Array& s, int64_t k) {
  const int64_t V = s.shape(-1);
  if (k < 1 || k >= V) return s;
  // The first returned value serves as the smallest of the top k. Ties with it survive: 5, 3, 3, 1
  // with k = 2 keeps three scores.
  const Array threshold = tensor::sliceAxis(tensor::topk(s, int(k), -1), -1, 0, 1);
  return tensor::where(tensor::less(s, threshold), Array(kMasked), s);
}

Array Sampler::topP(const Array& s, float p) {
  const Array order = tensor::argsort(s, -1);
  const Array sorted = tensor::takeAlongAxis(s, order, -1);
  const Array probs = tensor::softmax(sorted, -1);
  // The total probability of every more likely position (those after it in ascending order).
  const Array moreLikely = tensor::cumsum(probs, -1, true, false);
  // For probabilities 0.6, 0.3, 0.1 and p = 0.8, the sums before them are 0, 0.6 and 0.9, so only
  // the last is masked. The best token has sum 0 and stays.
  const Array maskedSorted = tensor::where(tensor::greater(moreLikely, Array(p)), Array(kMasked), sorted);
  return tensor::putAlongAxis(s, order, maskedSorted, -1);
}

int32_t Sampler::sampleToken(const Array& logits, const SamplingConfig& c, const std::vector<int32_t>& generated,
                             const std::optional<TokenRange>& range, const std::optional<int64_t>& eos) {
  Array s = tensor::reshape(tensor::astype(tensor::squeeze(logits), tensor::float32), {1, -1});
  const int64_t V = s.shape(1);
  s = suppress(s, range, eos);
  if (c.repetitionPenalty != 1.0f && !generated.empty()) {
    // Which logits the penalty reaches, as one mask made here: a comparison per distinct token
    // made a graph that grew with every frame of an utterance.
    std::vector<uint8_t> seen(static_cast<size_t>(V), 0);
    // A token generated several times is penalised once, and ids outside the vocabulary are
    // skipped.
    for (int32_t t : generated)
      if (t >= 0 && t < V) seen[static_cast<size_t>(t)] = 1;
    const Array mask = Array::fromVector(seen, {V}, tensor::bool_);
    // Negative scores are multiplied and others divided, so both fall: at 1.5, 3 becomes 2 and -3
    // becomes -4.5.
    const Array penalised =
        tensor::where(tensor::less(s, Array(0.0f)), s * Array(c.repetitionPenalty), s / Array(c.repetitionPenalty));
    s = tensor::where(mask, penalised, s);
  }
  if (c.temperature <= 0.0f) return tensor::argmax(s).item<int32_t>();
  return drawFiltered(s, c, eos).item<int32_t>();
}

Array Sampler::sampleTokensBatch(const Array& logits, const SamplingConfig& c, const Array& finishedMask,
                                 int32_t padToken, const std::optional<TokenRange>& range,
                                 const std::optional<int64_t>& eos) {
  Array s = tensor::astype(logits.ndim() == 3 ? tensor::squeeze(logits, 1) : logits, tensor::float32);
  s = suppress(s, range, eos);
  const Array tokens =
      c.temperature <= 0.0f ? tensor::astype(tensor::argmax(s, 1), tensor::int32) : drawFiltered(s, c, eos);
  // Finished rows are sampled like the others and then overwritten, which keeps the batch shape
  // fixed.
  return tensor::where(finishedMask, Array::scalar(padToken, tensor::int32), tokens);
}

Array Sampler::sampleTokenLazy(const Array& logits, const SamplingConfig& c) {
  Array s = tensor::astype(tensor::squeeze(logits), tensor::float32);
  if (c.temperature <= 0.0f) return tensor::astype(tensor::argmax(s), tensor::int32);
  s = topK(s / Array(c.temperature), c.topK);
  return tensor::astype(tensor::argmax(s + tensor::random::gumbel(s.shape())), tensor::int32);
}

}  // namespace qwen3tts
