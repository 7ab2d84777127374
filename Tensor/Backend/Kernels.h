#pragma once
// The heavy kernels behind the ops: matrix products, convolutions, quantized products, attention and
// the fused norms/rope. They work on raw, evaluated buffers; the core's primitives lay their inputs
// out as each function documents (making copies where a view does not fit) and call them.
// Matrix products and convolutions run on oneDNN; nothing outside Tensor/Backend includes it.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Tensor/Backend/Threads.h"
#include "Tensor/Dtype.h"
#include "Tensor/Ops.h"

namespace tensor::backend {

// ---- C[b] = alpha·op(A[b])·op(B[b]) + beta·C[b] (+ bias[n] when given), row-major.
// A, B share `inDtype` (float32, bfloat16 or float16); C has `outDtype` (float32 or inDtype); bias
// has outDtype. Accumulation in float32. Batch strides (elements) may be 0 to broadcast an operand.
// Leading dimensions of 0 mean packed rows; float16 runs through float32 where the CPU has no f16 units.
struct GemmDesc {
  Dtype inDtype = Dtype::Float32;
  Dtype outDtype = Dtype::Float32;
  int64_t batch = 1, M = 0, N = 0, K = 0;
  bool transA = false, transB = false;
  int64_t lda = 0, ldb = 0, ldc = 0;
  int64_t strideA = 0, strideB = 0, strideC = 0;
  float alpha = 1.0f, beta = 0.0f;
};
void gemm(const GemmDesc& d, const void* A, const void* B, void* C, const void* bias = nullptr);

// ---- convolution over 1-3 spatial axes, channels-last: input [N, spatial..., Cin] contiguous,
// weight [Cout, kernel..., Cin/groups] contiguous, output [N, outSpatial..., Cout].
// Transposed convolution computes the gradient-of-input form with the same weight layout.
// transposed = false: out[o] = Σ_k in'[o·stride + k·dilation − padLo] · w[flip ? K−1−k : k], where in'
//   is the input with inputDilation − 1 zeros between elements (the general form; outSize may be empty
//   to take convOutputSize).
// transposed = true: stride, padLo and dilation are those of the transposed convolution itself:
//   out[i·stride − padLo + k·dilation] += in[i] · w[k]; outSize (or padHi) fixes the output length, so
//   output padding is outSize − convOutputSize; inputDilation and flip are ignored.
struct ConvDesc {
  Dtype dtype = Dtype::Float32;  // input, weight and output share it
  int spatialDims = 2;
  int64_t N = 1, Cin = 0, Cout = 0, groups = 1;
  std::vector<int64_t> inSize, kernel, outSize;
  std::vector<int64_t> stride, padLo, padHi, dilation, inputDilation;
  bool transposed = false;
  bool flip = false;
  // float32 operands may be rounded to bfloat16 where oneDNN convolves bf16 in AMX tiles (sums and
  // results stay float32): the large convolutions a caller lets multiply at that rate. Elsewhere
  // they stay float32: without AMX, oneDNN's bf16 convolutions ran no faster than its float32 ones
  // on the same Xeon.
  bool bf16Products = false;

  // Compiled once, out of line: a kernel level that copied or destroyed one inline would emit its
  // own copy of these (see Tensor/Backend/Level.h).
  ConvDesc();
  ConvDesc(const ConvDesc&);
  ConvDesc(ConvDesc&&) noexcept;
  ConvDesc& operator=(const ConvDesc&);
  ConvDesc& operator=(ConvDesc&&) noexcept;
  ~ConvDesc();
};
// Output spatial size of a forward convolution (or of the transposed one with outputPadding).
std::vector<int64_t> convOutputSize(const ConvDesc& d, const std::vector<int64_t>& outputPadding = {});
// weightOwner, when given, holds the weight's memory and vouches that its contents do not change
// while it lives (an evaluated array's buffer): the weight is then reordered into a primitive's
// layout once and kept for later calls, instead of at every call.
void conv(const ConvDesc& d, const void* input, const void* weight, void* output,
          const std::shared_ptr<const void>& weightOwner = nullptr);

// ---- quantization (formats in Ops.h). w rows of length K, `rows` rows, contiguous.
struct QuantSpec {
  QuantizationMode mode = QuantizationMode::Affine;
  int bits = 4;
  int groupSize = 64;
};
// w [rows, K] of dtype `dtype` -> packed [rows, K*bits/32] uint32, scales [rows, K/group] (dtype for
// affine, uint8 codes for fp modes), biases [rows, K/group] (affine only; null otherwise).
void quantizeRows(const QuantSpec& q, Dtype dtype, int64_t rows, int64_t K, const void* w, uint32_t* packed,
                  void* scales, void* biases);
void dequantizeRows(const QuantSpec& q, Dtype dtype, int64_t rows, int64_t K, const uint32_t* packed,
                    const void* scales, const void* biases, void* out);
// How a quantized product may take x. Int8: where integer lanes serve the call better (affine 8-
// and 4-bit weights, x.Wᵀ, rows of finite values: up to 8 rows on every level, any number on the
// AVX2 level and on the AVX-512 VNNI level where oneDNN has no AMX tiles, whose float tiles are
// slower than their integer ones), each row of x is rounded per group of the weight's size g to
// symmetric int8, s = max|x|/127 and q = round(x/s) (a group below 2^-100 throughout counts as
// zeros), and the codes meet q in integer multiply-adds; the result is the dequantized weight ŵ
// times s·q up to float32 rounding, so a group's error against ŵ times x is at most
// max|x|/254 · Σ|ŵ| over its g weights (max|x| · Σ|ŵ| for a group counted as zeros). Rows these
// lanes do not take may multiply x and ŵ rounded to bf16 on bf16 units instead (each within 2^-9
// of its own, so within max|x| · Σ|ŵ| / 255.9 of the group's product), float32 x included.
// Exact: x as it is, in float arithmetic (what a function being differentiated needs).
enum class QuantizedInput { Int8, Exact };
// out [M, N] = x [M, K] · Wᵀ where W [N, K] is packed (transpose = true), or x · W with W [K, N]
// packed along N (transpose = false). x, scales, biases and out share `dtype` (fp modes: scales uint8).
void quantizedMatmul(const QuantSpec& q, Dtype dtype, bool transpose, int64_t M, int64_t N, int64_t K, const void* x,
                     const uint32_t* packed, const void* scales, const void* biases, void* out,
                     QuantizedInput input = QuantizedInput::Int8);

// ---- attention: q [B, Hq, Lq, D], k [B, Hkv, Lk, D], v [B, Hkv, Lk, Dv], out [B, Hq, Lq, Dv], all
// contiguous and of one dtype. mask (optional) is float (additive) or bool (keep), contiguous with
// the given broadcast strides over (B, H, Lq, Lk) in elements (0 = broadcast). maskDtype Bool or
// UInt8 keeps where nonzero; float32/bfloat16/float16 is added to the scaled scores. A query row
// whose keys are all masked gives zeros.
struct AttentionDesc {
  Dtype dtype = Dtype::Float32;
  int64_t B = 1, Hq = 1, Hkv = 1, Lq = 0, Lk = 0, D = 0, Dv = 0;
  float scale = 1.0f;
  bool causal = false;  // query i sees keys j <= i + (Lk - Lq)
  Dtype maskDtype = Dtype::Float32;
  const void* mask = nullptr;
  int64_t maskStrides[4] = {0, 0, 0, 0};
  const void* sinks = nullptr;  // optional [Hq] float32 logits added to every softmax
  // Elements between batch entries and between heads of k and of v; both 0: packed [B, Hkv, Lk, D].
  // Rows within a head are always packed (a view of the first Lk positions of a longer cache).
  int64_t kStrides[2] = {0, 0}, vStrides[2] = {0, 0};
};
void attention(const AttentionDesc& d, const void* q, const void* k, const void* v, void* out);

// Keys (or values) in pieces along the key axis, attended as if concatenated: element (b, h, j, c)
// of a piece at data + b·strides[0] + h·strides[1] + j·strides[2] + c·strides[3] (elements of its
// own dtype: float32, bfloat16 or float16).
struct AttentionPiece {
  Dtype dtype = Dtype::Float32;
  const void* data = nullptr;
  int64_t length = 0;
  int64_t strides[4] = {0, 0, 0, 0};
};
// Queries per head up to which attentionFew is the faster road (a decoding step).
constexpr int64_t kFewQueryRows = 8;
// Attention of a few queries over keys and values in pieces, read where they lie (no copy or
// conversion): q and out [B, Hq, Lq, D / Dv] packed in d.dtype; d.Lk is the pieces' total length,
// and mask and causal rule apply along the concatenated key axis. d's k/v strides are not used.
void attentionFew(const AttentionDesc& d, const void* q, const std::vector<AttentionPiece>& keys,
                  const std::vector<AttentionPiece>& values, void* out);

// ---- a decoding step's attention over a key/value cache kept in place: L new positions of q
// [B, L, Hq, D] and k, v [B, L, Hkv, D] (element (b, l, h, i) at b·strides[0] + l·strides[1] + h·D + i
// of each pointer, strides per operand, so they may be column ranges of one projection's output), each q and k row
// RMS-normalised over D with its weight (when given) and rotated at its position (offsets[b] + l,
// one offset for every batch entry when offsetCount is 1) as rmsNorm and rope compute them; the new
// keys and values are written into the caches [B, Hkv, capacity, D] at rows [length, length + L),
// and out [B, L, Hq·D] gets each query row's attention over cache rows up to its own position, as
// attention() computes it. Everything but the float32 rope frequencies is in `dtype`.
struct CachedAttentionDesc {
  Dtype dtype = Dtype::Float32;
  int64_t B = 1, L = 1, Hq = 1, Hkv = 1, D = 0;
  int64_t qStrides[2] = {0, 0}, kStrides[2] = {0, 0}, vStrides[2] = {0, 0};  // batch, position
  int64_t capacity = 0, length = 0;
  float scale = 1.0f;
  const void* qNorm = nullptr;  // [D] weights, or null: no norm
  const void* kNorm = nullptr;
  float eps = 1e-6f;
  int ropeDims = 0;  // 0: no rotary embedding
  bool ropeTraditional = false;
  const float* ropeFreqs = nullptr;  // [ropeDims / 2] inverse frequencies
  float ropeScale = 1.0f;
  const int32_t* offsets = nullptr;
  int64_t offsetCount = 1;
};
void cachedAttention(const CachedAttentionDesc& d, const void* q, const void* k, const void* v, void* kCache,
                     void* vCache, void* out);

// ---- fused row kernels over `rows` rows of `dims` contiguous elements of `dtype`; weight and bias
// may be null (no affine part). Statistics in float32.
void rmsNorm(Dtype dtype, int64_t rows, int64_t dims, const void* x, const void* weight, float eps, void* out);
void layerNorm(Dtype dtype, int64_t rows, int64_t dims, const void* x, const void* weight, const void* bias, float eps,
               void* out);
// x [B, L, D] contiguous (B folds the leading axes); rotates the first `dims` features of each row;
// position of (b, l) is (offsets[b / (B / offsetCount)] + l) * scale (offsetCount divides B: one
// offset per leading batch entry); freqs [dims/2] float32 (inverse
// frequencies).
void rope(Dtype dtype, int64_t B, int64_t L, int64_t D, int dims, bool traditional, const float* freqs,
          const int32_t* offsets, int64_t offsetCount, float scale, const void* x, void* out);

// ---- group normalisation of channels-last maps x [B, P, C] (P positions; the C channels form
// `groups` runs of consecutive channels), statistics in float32 (partial sums in a fixed order, so
// results do not depend on the thread count).
// sums [B, groups] = Σ over each group's elements of x, or of (x − mean)² when mean [B, groups] is given.
void groupMoments(Dtype dtype, int64_t B, int64_t P, int64_t C, int64_t groups, const void* x, const float* mean,
                  float* sums);
// out (outDtype) = (x − mean)·invStd·weight + bias per channel (weight, bias float32 [C] or null);
// with silu, SiLU of that value after rounding it to outDtype.
void groupNormalize(Dtype dtype, Dtype outDtype, int64_t B, int64_t P, int64_t C, int64_t groups, const void* x,
                    const float* mean, const float* invStd, const float* weight, const float* bias, bool silu,
                    void* out);
// Both: the biased variance about the mean, invStd = 1/√(var + eps).
void groupNorm(Dtype dtype, Dtype outDtype, int64_t B, int64_t P, int64_t C, int64_t groups, const void* x,
               const float* weight, const float* bias, float eps, bool silu, void* out);

// ---- element-wise math over n contiguous elements of `dtype` (float32, bfloat16 or float16),
// computed in float32 vector lanes (the functions' errors are documented in VecMath.h). Returns
// false, doing nothing, when this build has no vector lanes; the caller then loops itself.
enum class UnaryMath { Exp, Sigmoid, Silu, Tanh, Erf, Gelu, GeluApprox, GeluFast, Sin, Cos };
bool unaryMath(UnaryMath op, Dtype dtype, int64_t n, const void* x, void* out);
// Softmax over each of `rows` contiguous rows of `dims` elements, in float32: exp(x − max) / Σ.
// A row of −inf gives exp(−inf − 0) = 0 everywhere, divided by 0 (NaN), as the scalar form does.
bool softmaxRows(Dtype dtype, int64_t rows, int64_t dims, const void* x, void* out);

// ---- a chain of float32 element-wise operations in registers: each step combines the previous
// step's value with values read from memory, and only the last step's value is written, so a fused
// chain of cheap operations costs one pass instead of one store per step. Every operation gives
// exactly the bits of its scalar form (the NaN-propagating maximum/minimum included).
enum class LaneOp : uint8_t { Add, Subtract, Multiply, Divide, Maximum, Minimum, Negative, Abs, Square, Relu };
struct LaneStep {
  LaneOp op;
  // n values each, or nullptr for the previous step's value (never for the first step). Unary
  // operations read only `a`.
  const float* a = nullptr;
  const float* b = nullptr;
  bool aScalar = false, bScalar = false;  // the operand is one value, used at every element
};
bool lanePrograms();  // whether this build has them
// out[0, n) = the last step's values. Runs on the calling thread.
void laneProgram(const LaneStep* steps, int count, int64_t n, float* out);

// Drop the primitives made for the shapes of products and of convolutions; each is made again at
// its next use.
void releaseGemmPlans();
void releaseConvPlans();
// Both, and oneDNN's own cache of primitives.
void releasePlans();

// The oneDNN primitives the backend has built since the process started, by kind (a plan found in
// its caches is not counted; a plan made again after releasePlans is), the seconds the builds took,
// and how many times a convolution's weight was reordered into a primitive's layout: what tests and
// benchmarks read to see that recurring work builds and reorders nothing new. plansKept: the plans
// held now (each cache keeps a bounded number, the least recently used dropped first).
struct PrimitiveCounts {
  int64_t products = 0, convolutions = 0, reorders = 0;
  double seconds = 0.0;
  int64_t weightsReordered = 0;
  int64_t plansKept = 0;
};
PrimitiveCounts primitivesCreated();

// Name of the instruction set oneDNN dispatches to on this machine (for reports).
const char* isaName();
// Whether a float32 convolution that allows it (ConvDesc::bf16Products) multiplies bf16-rounded
// operands on this processor: where oneDNN convolves bf16 in AMX tiles (for reports).
bool bf16ConvolutionProducts();
// Name of the instruction-set level the kernels above run at: "avx2", "avx512" or "avx512_bf16",
// the best the processor has unless SV_CPU_ISA caps it (for reports).
const char* kernelLevel();

}  // namespace tensor::backend
