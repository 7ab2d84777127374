#pragma once

#include <utility>
#include <vector>

#include "Tensor/NN/DecoderRotary.h"

namespace fluxtext {

// Multimodal rotary embedding: consecutive blocks of the head features, one per section, each
// rotating adjacent pairs by its own row of position ids and its own frequency table; features
// after the last section pass through.
class Qwen3VLMRoPE : public tensor::nn::DecoderRotary {
 public:
  Qwen3VLMRoPE(std::vector<int64_t> sectionSizes, float base);
  // x [B, heads, L, headDim], positionIds [sections, L].
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& positionIds) const;
  std::pair<tensor::Array, tensor::Array> rotate(const tensor::Array& q, const tensor::Array& k,
                                                 const tensor::nn::DecoderPositions& positions) const override {
    return {(*this)(q, positions.positionIds), (*this)(k, positions.positionIds)};
  }
  // int32 [3, seqLen]: row 0 counts from offset, rows 1 and 2 are zeros.
  static tensor::Array textOnlyPositionIds(int64_t seqLen, int64_t offset);

  std::vector<int64_t> sectionSizes;
  float base;
  std::vector<tensor::Array> invFreqs;
};

}  // namespace fluxtext
