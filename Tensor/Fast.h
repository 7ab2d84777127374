#pragma once
// Fused kernels: norms, rotary embeddings and attention, each one node of the graph computed in one
// pass (float32 accumulation for half-precision inputs).
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Tensor/Array.h"

namespace tensor::fast {

// x / sqrt(mean(x², -1) + eps) * weight; weight [D] may be null (no scaling). The norms' results
// have the promoted dtype of x and the given weight/bias.
Array rmsNorm(const Array& x, const Array& weight, float eps);
// (x - mean) / sqrt(var + eps) * weight + bias over the last axis; weight and bias may be null.
Array layerNorm(const Array& x, const Array& weight, const Array& bias, float eps);

// Group normalisation of a channels-last x [B, ..., C] (the channels in `groups` runs of consecutive
// channels, statistics over all middle axes, float32): (x − mean)/√(var + eps)·weight + bias, with
// weight and bias [C] or null, in the promoted dtype; with silu, SiLU of that result.
Array groupNorm(const Array& x, int groups, const Array& weight, const Array& bias, float eps, bool silu = false);
// The two halves of groupNorm, for statistics gathered over pieces of a map: the float32 sums
// [B, groups] of x, or of (x − mean)² for a given mean [B, groups]; and the normalisation with
// given statistics [B, groups] into `dtype` (with silu: SiLU after rounding to `dtype`).
Array groupMoments(const Array& x, int groups, const Array& mean = Array());
Array groupNormalize(const Array& x, int groups, const Array& mean, const Array& invStd, const Array& weight,
                     const Array& bias, Dtype dtype, bool silu = false);

// Rotary embedding over the first `dims` features of the last axis of x [..., L, D] (positions run
// along axis -2). traditional: rotate adjacent pairs (x0,x1),(x2,x3)...; otherwise rotate the two
// halves of the first `dims` features. Pair i turns by position·base^(-2i/dims), or by
// position / freqs[i] when `freqs` [dims/2] is given (then base must be absent). Position of row l is (offset + l) *
// scale; offset is an integer or an int32 array of one offset per batch entry.
Array rope(const Array& x, int dims, bool traditional, std::optional<float> base, float scale, int64_t offset,
           const Array& freqs = Array());
Array rope(const Array& x, int dims, bool traditional, std::optional<float> base, float scale, const Array& offset,
           const Array& freqs = Array());

// softmax(q·kᵀ·scale + mask)·v without materialising the whole score matrix for long sequences.
// q [B, Hq, Lq, D], k/v [B, Hkv, Lk, D(v)], Hq a multiple of Hkv (grouped key/value heads).
// mask: none, "causal" (queries aligned to the end of the keys), an additive float array or a bool
// array (true = keep), broadcastable to [B, Hq, Lq, Lk].
struct Causal {};
using AttentionMask = std::variant<std::monostate, Causal, Array>;
Array scaledDotProductAttention(const Array& q, const Array& k, const Array& v, float scale,
                                const AttentionMask& mask = {}, const Array& sinks = Array());

// The head layout attention works in, and back: x [B, L, H·D] → [B, H, L, D] for `heads` heads of
// equal width, and [B, H, L, D] → [B, L, H·D].
Array splitHeads(const Array& x, int64_t heads);
Array mergeHeads(const Array& heads);

// Custom kernels by name: stands in for GPU kernel sources. A kernel is a CPU function over
// evaluated inputs that returns its outputs; shapes and dtypes of the outputs are declared up front.
struct KernelOutputSpec {
  Shape shape;
  Dtype dtype;
};
using KernelFunction = std::function<std::vector<Array>(const std::vector<Array>& inputs)>;
void registerKernel(const std::string& name, KernelFunction fn);
bool hasKernel(const std::string& name);
std::vector<Array> callKernel(const std::string& name, const std::vector<Array>& inputs,
                              const std::vector<KernelOutputSpec>& outputs);

}  // namespace tensor::fast
