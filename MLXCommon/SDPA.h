#pragma once
// The speech networks' attention entry points over the array library's fused attention and its
// head layout (tensor::fast).

#include "Tensor/Fast.h"

namespace mlxcommon {

struct SDPA {
  // q [B, L, H·D], k and v [B, S, H·D] → [B, L, H·D].
  static tensor::Array multiHead(const tensor::Array& q, const tensor::Array& k, const tensor::Array& v,
                                 int64_t numHeads, int64_t headDim, float scale,
                                 const tensor::Array& mask = tensor::Array());
  // Grouped form: k and v [B, S, Hkv·D].
  static tensor::Array multiHead(const tensor::Array& q, const tensor::Array& k, const tensor::Array& v,
                                 int64_t numQueryHeads, int64_t numKVHeads, int64_t headDim, float scale,
                                 const tensor::Array& mask = tensor::Array());
  // Heads already split: q [B, H, L, D], k and v [B, Hkv, S, D] → [B, L, H·D].
  static tensor::Array attendAndMerge(const tensor::Array& qHeads, const tensor::Array& kHeads,
                                      const tensor::Array& vHeads, float scale,
                                      const tensor::Array& mask = tensor::Array());
  static tensor::Array attendAndMerge(const tensor::Array& qHeads, const tensor::Array& kHeads,
                                      const tensor::Array& vHeads, float scale,
                                      const tensor::fast::AttentionMask& mask);
  // [B, H, L, D] → [B, L, H·D].
  static tensor::Array mergeHeads(const tensor::Array& heads);
};

// Additive causal mask [1, 1, L, offset + L]: −1e9 where a key lies after the query, in `dtype`.
tensor::Array causalMask(int64_t L, int64_t offset, tensor::Dtype dtype);

}  // namespace mlxcommon
