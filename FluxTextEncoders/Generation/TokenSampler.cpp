/*
 * Turns one row of logits into the next token id. pick() first adjusts the logits of recently
 * generated ids through applyRepetitionPenalty(), then takes the arg-max or draws from a top-p
 * filtered distribution. In this code only the penalty reads values back; the other steps just
 * build array expressions.
 */
#include "FluxTextEncoders/Generation/TokenSampler.h"

#include <set>

#include "Tensor/Ops.h"
#include "Tensor/Random.h"

namespace fluxtext {

using tensor::Array;

Array TokenSampler::applyRepetitionPenalty(const Array& logits, float penalty, const std::vector<int32_t>& history,
                                           int64_t window) {
  const int64_t count = std::min<int64_t>(int64_t(history.size()), std::max<int64_t>(window, 0));
  if (penalty == 1.0f || count == 0) return logits;
  std::vector<float> row = tensor::astype(logits, tensor::float32).toVector<float>();
  const std::set<int32_t> recent(history.end() - count, history.end());
  for (int32_t id : recent) {
    if (id < 0 || size_t(id) >= row.size()) continue;
    float& x = row[size_t(id)];
    // With a penalty above 1 both branches lower the logit: at 1.25, 2.5 becomes 2 and -2 becomes
    // -2.5.
    x = x > 0 ? x / penalty : x * penalty;
  }
  return Array::fromVector(row, {int64_t(row.size())});
}

Array TokenSampler::pick(const Array& logits, const GenerateParameters& p, const std::vector<int32_t>& history,
                         int64_t window) {
  const Array row = applyRepetitionPenalty(logits, p.repetitionPenalty, history, window);
  if (p.temperature == 0.0f) return tensor::astype(tensor::argmax(row, -1), tensor::int32);
  const Array probabilities =
      tensor::softmax(tensor::astype(row, tensor::float32) / Array::scalar(p.temperature, tensor::float32), -1);
  const Array order = tensor::argsort(probabilities, -1);
  const Array sorted = tensor::take(probabilities, order, -1);
  // For probabilities 0.1, 0.2, 0.7 and topP 0.8 the sums are 0.1, 0.3, 1.0 and the bound is 0.2,
  // so the last two stay.
  const Array cumulative = tensor::cumsum(sorted, -1);
  // Ascending order: a token stays when the tokens more likely than it hold less than topP.
  const Array keep = cumulative > Array::scalar(1.0 - double(p.topP), tensor::float32);
  const Array filtered = tensor::where(keep, sorted, tensor::zerosLike(sorted));
  // The small term keeps the logarithm finite for dropped tokens.
  const Array drawn = tensor::random::categorical(tensor::log(filtered + Array(1e-10f)), -1);
  // The draw is a position in the sorted row; order maps it back to a vocabulary id.
  return tensor::astype(tensor::take(order, drawn, -1), tensor::int32);
}

}  // namespace fluxtext
