#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "Tensor/NN/DecoderRotary.h"

namespace fluxtext {

// The partial multimodal rotary embedding of Qwen3.5: the first rotaryDim features of each head
// turn in halves layout; frequency slot j follows the temporal position row, except the slots
// 3i + 1 (height row, i below the height section) and 3i + 2 (width row, i below the width
// section). Holds no parameters.
class Qwen35MRoPE : public tensor::nn::DecoderRotary {
 public:
  Qwen35MRoPE(int64_t rotaryDim, float base, std::vector<int64_t> mropeSections);

  // positionIds [3, B, L] (temporal, height, width) → (cos, sin), each float32 [B, L, rotaryDim].
  std::pair<tensor::Array, tensor::Array> computeCosSin(const tensor::Array& positionIds) const;
  // x [B, H, L, D]: its first rotaryDim features rotated, the rest passed through; keeps x's type.
  static tensor::Array applyPartialRotary(const tensor::Array& x, const tensor::Array& cos, const tensor::Array& sin,
                                          int64_t rotaryDim);
  // Queries and keys turned by the tables of positions.positionIds, computed once for both.
  std::pair<tensor::Array, tensor::Array> rotate(const tensor::Array& q, const tensor::Array& k,
                                                 const tensor::nn::DecoderPositions& positions) const override;
  // int32 [3, 1, seqLen]: row 0 counts from offset, the height and width rows are zeros.
  static tensor::Array textOnlyPositionIds(int64_t seqLen, int64_t offset);

  int64_t rotaryDim;
  float base;
  std::vector<int64_t> mropeSections;
  tensor::Array invFreq;  // [rotaryDim / 2]
};

}  // namespace fluxtext
