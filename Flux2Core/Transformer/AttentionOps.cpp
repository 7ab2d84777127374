/*
 * Tensor helpers for attention over arrays laid out as [batch, heads, sequence, head width].
 * referenceMask builds a mask that attend can take, while tableRows and joinSequence cut and
 * assemble the pieces that go into it.
 */
#include "Flux2Core/Transformer/AttentionOps.h"

#include <cmath>
#include <limits>
#include <vector>

#include "Tensor/Ops.h"

namespace flux2 {

using tensor::Array;

Array AttentionOps::attend(const Array& q, const Array& k, const Array& v, const Array& mask) {
  // The scale uses the width of one head, so q must already be split into heads; width 64 gives
  // 1/8.
  const float scale = 1.0f / std::sqrt(static_cast<float>(q.shape(3)));
  if (mask.isNull()) return tensor::fast::scaledDotProductAttention(q, k, v, scale);
  return tensor::fast::scaledDotProductAttention(q, k, v, scale, tensor::fast::AttentionMask{mask});
}

Array AttentionOps::tableRows(const Array& table, int64_t start, int64_t stop) {
  return tensor::sliceAxis(table, 0, start, stop);
}

// With textLen 2, refLen 1 and totalSeq 5, limit is 3 and only row 2 has −inf, in columns 3 and 4.
// Adding −inf before the softmax gives those keys zero weight.
Array AttentionOps::referenceMask(int64_t textLen, int64_t refLen, int64_t totalSeq) {
  Array index = tensor::arange(totalSeq, tensor::int32);
  Array rows = tensor::reshape(index, {totalSeq, 1});
  Array cols = tensor::reshape(index, {1, totalSeq});
  const int limit = static_cast<int>(textLen + refLen);
  Array referenceRows = tensor::logicalAnd(rows >= static_cast<int>(textLen), rows < limit);
  Array blocked = tensor::logicalAnd(referenceRows, cols >= limit);
  Array mask = tensor::where(blocked, Array::scalar(-std::numeric_limits<float>::infinity(), tensor::float32),
                             Array::scalar(0.0, tensor::float32));
  return tensor::reshape(mask, {1, 1, totalSeq, totalSeq});
}

Array AttentionOps::joinSequence(std::vector<Array> parts) {
  std::vector<Array> kept;
  for (auto& p : parts) {
    if (p.shape(2) > 0) kept.push_back(std::move(p));
  }
  // A single remaining piece is returned without a concatenation.
  if (kept.size() == 1) return kept[0];
  return tensor::concatenate(kept, 2);
}

}  // namespace flux2
