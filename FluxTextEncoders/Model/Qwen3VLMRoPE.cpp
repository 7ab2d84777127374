/*
 * Rotates query and key features by position, with a separate row of position ids for each block
 * of features. The constructor prepares one frequency table per section; the call operator slices
 * the features, turns each slice by its row and table, and joins the slices in their old order.
 * Text-only ids fill just the first row with real positions.
 */
#include "FluxTextEncoders/Model/Qwen3VLMRoPE.h"

#include <cmath>

#include "Tensor/Ops.h"

namespace fluxtext {

using tensor::Array;

Qwen3VLMRoPE::Qwen3VLMRoPE(std::vector<int64_t> sizes, float base) : sectionSizes(std::move(sizes)), base(base) {
  for (int64_t s : sectionSizes) {
    std::vector<float> f(static_cast<size_t>(s), 0.0f);
    // For s = 2 and base 10000 the table is 1 and 0.01: the exponents are 0/4 and 2/4.
    for (int64_t j = 0; j < s; ++j) f[j] = float(1.0 / std::pow(double(base), double(2 * j) / double(2 * s)));
    invFreqs.push_back(Array::fromVector(f, {s}));
  }
}

namespace {

// (a, b) pairs of adjacent features become (−b, a).
Array rotateInterleaved(const Array& xs) {
  const int64_t d = xs.shape(-1);
  const Array x1 = tensor::sliceAxis(xs, -1, 0, d, 2);
  const Array x2 = tensor::sliceAxis(xs, -1, 1, d, 2);
  // Stacking on a new last axis and flattening restores the interleaving: (1, 2, 3, 4) becomes
  // (-2, 1, -4, 3).
  return tensor::reshape(tensor::stack({tensor::negative(x2), x1}, -1), xs.shape());
}

}  // namespace

Array Qwen3VLMRoPE::operator()(const Array& x, const Array& positionIds) const {
  const int64_t headDim = x.shape(-1), L = x.shape(-2);
  std::vector<Array> parts;
  int64_t start = 0;
  for (size_t k = 0; k < sectionSizes.size(); ++k) {
    // A section of size s covers 2s features, as each frequency turns a pair. Sizes {2, 1} with
    // headDim 8 give features 0-3 to row 0 and 4-5 to row 1, while 6-7 pass through.
    const int64_t end = start + 2 * sectionSizes[k];
    const Array xs = tensor::sliceAxis(x, -1, start, end);
    const Array pos = tensor::astype(tensor::take(positionIds, int64_t(k), 0), tensor::float32);
    // Both features of a pair need the same angle, so each frequency appears twice in a row.
    Array freqs = tensor::repeat(tensor::outer(pos, invFreqs[k]), 2, 1);
    // The leading ones broadcast over batch and heads, so the whole batch shares one set of
    // positions.
    freqs = tensor::reshape(freqs, {1, 1, L, 2 * sectionSizes[k]});
    parts.push_back(xs * tensor::cos(freqs) + rotateInterleaved(xs) * tensor::sin(freqs));
    start = end;
  }
  if (start < headDim) parts.push_back(tensor::sliceAxis(x, -1, start, headDim));
  return tensor::concatenate(parts, -1);
}

Array Qwen3VLMRoPE::textOnlyPositionIds(int64_t seqLen, int64_t offset) {
  const Array row = tensor::arange(double(offset), double(offset + seqLen), 1.0, tensor::int32);
  // Position 0 means angle 0, with cosine 1 and sine 0, so the sections driven by these rows leave
  // their features unchanged.
  const Array zeros = tensor::zeros({seqLen}, tensor::int32);
  return tensor::stack({row, zeros, zeros}, 0);
}

}  // namespace fluxtext
