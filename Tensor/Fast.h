#pragma once
// Fused kernels: norms, rotary embeddings and attention, each one node of the graph computed in one
// pass (float32 accumulation for half-precision inputs); and the pieces of a decoding step, each
// one node and one parallel region: a product with the norm before it and the residual add or
// gated unit after it, and attention over a key/value cache written in place.
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Tensor/Array.h"
#include "Tensor/Ops.h"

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
// The same over keys and values given in pieces along the key axis (a cache and this step's new
// positions, say), attended as if concatenated; mask and causal rule apply along the joined axis.
// For a few queries (a decoding step) each piece is read where it lies, in its own float dtype
// and layout (a view of a cache buffer, a cache kept channel-major) without a copy or conversion;
// with more queries the pieces are joined first. The result has q's dtype.
Array scaledDotProductAttention(const Array& q, const std::vector<Array>& keys, const std::vector<Array>& values,
                                float scale, const AttentionMask& mask = {});

// The head layout attention works in, and back: x [B, L, H·D] → [B, H, L, D] for `heads` heads of
// equal width, and [B, H, L, D] → [B, L, H·D].
Array splitHeads(const Array& x, int64_t heads);
Array mergeHeads(const Array& heads);

// ---- decoding steps
// A linear layer's arrays as the products read them: a dense weight [N, K], or packed codes
// [N, K·bits/32] (uint32) with their group scales and, for affine codes, offsets (null: zero); a
// bias [N] or null.
struct LinearWeights {
  Array weight;
  Array scales, biases;  // null for a dense weight (biases: for the fp modes, and zero offsets)
  Array bias;
  int groupSize = 64, bits = 4;
  QuantizationMode mode = QuantizationMode::Affine;
  bool quantized() const { return !scales.isNull(); }
};
// What a step does right around a product, in the same node.
struct LinearStep {
  Array norm;  // RMS norm weight [K] applied to x before the product; null: none
  float eps = 1e-6f;
  enum class Then { None, Add, SwiGLU } then = Then::None;
  Array residual;  // Add: the result is residual + product (residual of the product's shape)
  static LinearStep add(const Array& residual) { return {Array(), 1e-6f, Then::Add, residual}; }
};
// epilogue(rmsNorm(x, norm, eps)·Wᵀ + bias): the values, dtypes and shapes of those ops written
// separately (rmsNorm, quantizedMatmul or matmul, then add, or for SwiGLU silu(gate) · up with
// gate and up the two halves of the product, as two products of their own would give them; the
// result is [..., N/2]). When the operands share one floating dtype the whole is
// one node whose only parallel work is the product; otherwise (and for traced inputs) it is built
// from the separate ops.
Array linear(const Array& x, const LinearWeights& w, const LinearStep& step = {});

// How queries and keys are transformed before attention: per head, an RMS norm over the head's
// features (weights [D], null for none) and a rotary embedding as rope() computes it (dims 0 for
// none) at positions offset + l, the offset an int32 array (a scalar or one per batch entry) or,
// when that is null, offsetValue.
struct HeadTransform {
  Array qNorm, kNorm;
  float eps = 1e-6f;
  int ropeDims = 0;
  bool ropeTraditional = false;
  float ropeBase = 10000.0f;
  float ropeScale = 1.0f;
  Array offset;
  int64_t offsetValue = 0;
};
// The transform as separate ops on x [B, L, H·D] with `norm` (q's or k's): heads [B, H, L, D].
Array transformHeads(const Array& x, int64_t heads, const Array& norm, const HeadTransform& transform);
// Attention of L new positions over a key/value cache kept in place, the work of a decoding step,
// as one node: q [B, L, Hq·D] and k, v [B, L, Hkv·D] (column ranges of one projection's output
// are read where they lie) are transformed, the new keys and values are written into keys and
// values [B, Hkv, capacity, D] at rows [length, length + L), and query row l attends cache rows
// [0, length + l]. Returns [B, L, Hq·D] (heads merged). keys and values are evaluated row-major
// buffers of q's dtype that the caller owns: the write happens when the result is evaluated, after
// `after` (the previous step's result, so steps on one cache run in order). Falls back to the
// separate ops (same values) for other dtypes and for traced inputs, writing the cache first.
Array cachedAttention(const Array& q, const Array& k, const Array& v, const Array& keys, const Array& values,
                      int64_t length, float scale, const HeadTransform& transform = {}, const Array& after = Array());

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
