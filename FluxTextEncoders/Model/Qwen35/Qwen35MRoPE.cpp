/*
 * Turns three-row position ids into cosine and sine tables and applies them to the leading
 * features of each head. Frequencies are fixed at construction; each call scales them by all three
 * position rows, then picks one row per frequency slot.
 */
#include "FluxTextEncoders/Model/Qwen35/Qwen35MRoPE.h"

#include <cmath>

#include "Tensor/Ops.h"

namespace fluxtext {

using tensor::Array;

Qwen35MRoPE::Qwen35MRoPE(int64_t rotaryDim, float base, std::vector<int64_t> sections)
    : rotaryDim(rotaryDim), base(base), mropeSections(std::move(sections)) {
  std::vector<float> f(static_cast<size_t>(rotaryDim / 2), 0.0f);
  for (int64_t i = 0; i < rotaryDim / 2; ++i) {
    const float exponent = float(2 * i) / float(rotaryDim);
    // For rotaryDim = 8 and base = 10000 the frequencies are 1, 0.1, 0.01 and 0.001.
    f[size_t(i)] = 1.0f / std::pow(base, exponent);
  }
  invFreq = Array::fromVector(f, {rotaryDim / 2});
}

std::pair<Array, Array> Qwen35MRoPE::computeCosSin(const Array& positionIds) const {
  const int64_t half = rotaryDim / 2, B = positionIds.shape(1), L = positionIds.shape(2);
  // freqs [3, B, L, half]
  const Array p = tensor::astype(tensor::reshape(positionIds, {3, B, 1, L}), tensor::float32);
  const Array freqs = tensor::transpose(tensor::reshape(invFreq, {1, 1, half, 1}) * p, {0, 1, 3, 2});
  // Which position row drives each frequency slot.
  std::vector<int32_t> rowOf(static_cast<size_t>(half), 0);
  // With half = 8, a height section of 3 takes slots 1, 4 and 7, a width section of 2 takes slots
  // 2 and 5, and slots 0, 3 and 6 stay temporal. Slots past the end are dropped, and
  // mropeSections[0] is not read.
  for (int s = 1; s <= 2; ++s) {
    for (int64_t i = 0; i < mropeSections[size_t(s)]; ++i) {
      const int64_t j = 3 * i + s;
      if (j < half) rowOf[size_t(j)] = s;
    }
  }
  Array f = tensor::take(freqs, 0, 0);
  for (int s = 1; s <= 2; ++s) {
    std::vector<uint8_t> mask(static_cast<size_t>(half), 0);
    for (int64_t j = 0; j < half; ++j) mask[size_t(j)] = rowOf[size_t(j)] == s;
    f = tensor::where(Array::fromVector(mask, {half}, tensor::bool_), tensor::take(freqs, s, 0), f);
  }
  // Repeating the angles gives features j and j + half the same one, as the halves layout needs.
  const Array emb = tensor::concatenate({f, f}, -1);
  return {tensor::cos(emb), tensor::sin(emb)};
}

Array Qwen35MRoPE::applyPartialRotary(const Array& x, const Array& cos, const Array& sin, int64_t rotaryDim) {
  // The added axis of size 1 lets one table serve all heads.
  return tensor::nn::rotateByTables(x, tensor::expandDims(cos, 1), tensor::expandDims(sin, 1), rotaryDim);
}

std::pair<Array, Array> Qwen35MRoPE::rotate(const Array& q, const Array& k,
                                            const tensor::nn::DecoderPositions& positions) const {
  const auto [cos, sin] = computeCosSin(positions.positionIds);
  const Array c = tensor::expandDims(cos, 1), s = tensor::expandDims(sin, 1);
  return {tensor::nn::rotateByTables(q, c, s, rotaryDim), tensor::nn::rotateByTables(k, c, s, rotaryDim)};
}

Array Qwen35MRoPE::textOnlyPositionIds(int64_t seqLen, int64_t offset) {
  // An offset of 5 and a length of 3 give 5, 6, 7. Zero height and width positions give angle 0,
  // so their slots are left unturned.
  const Array row = tensor::arange(double(offset), double(offset + seqLen), 1.0, tensor::int32);
  const Array zeros = tensor::zeros({seqLen}, tensor::int32);
  return tensor::reshape(tensor::stack({row, zeros, zeros}, 0), {3, 1, seqLen});
}

}  // namespace fluxtext
