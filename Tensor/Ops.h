#pragma once
// The operations on arrays. Every function checks its arguments, works out the result's shape and
// dtype at once and records a node; nothing is computed until eval(). Axes may be negative.
// Binary functions broadcast their operands (numpy rules) and promote their dtypes (Dtype.h; a weak
// scalar takes the other operand's dtype).
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Tensor/Array.h"

namespace tensor {

using Axes = std::vector<int>;

// ---- creation
Array zeros(const Shape& shape, Dtype dtype = float32);
Array ones(const Shape& shape, Dtype dtype = float32);
Array full(const Shape& shape, double value, Dtype dtype = float32);
Array full(const Shape& shape, const Array& value);  // broadcasts value, keeps its dtype
Array zerosLike(const Array& a);
Array onesLike(const Array& a);
Array arange(double start, double stop, double step = 1.0, Dtype dtype = float32);
Array arange(int64_t stop, Dtype dtype = int32);
Array linspace(double start, double stop, int64_t count, Dtype dtype = float32);
Array eye(int64_t n, Dtype dtype = float32);
Array tri(int64_t n, int64_t m, int k = 0, Dtype dtype = float32);  // ones on and below diagonal k
Array tril(const Array& a, int k = 0);
Array triu(const Array& a, int k = 0);
Array astype(const Array& a, Dtype dtype);
Array copy(const Array& a);
Array contiguous(const Array& a);  // row-major copy when `a` is a strided view
Array stopGradient(const Array& a);

// ---- element-wise binary
Array add(const Array& a, const Array& b);
Array subtract(const Array& a, const Array& b);
Array multiply(const Array& a, const Array& b);
Array divide(const Array& a, const Array& b);  // true division; integers give float32
Array floorDivide(const Array& a, const Array& b);
Array remainder(const Array& a, const Array& b);  // sign of the divisor, like Python
Array power(const Array& a, const Array& b);
Array maximum(const Array& a, const Array& b);  // NaN-propagating
Array minimum(const Array& a, const Array& b);
Array arctan2(const Array& a, const Array& b);
Array equal(const Array& a, const Array& b);  // bool results
Array notEqual(const Array& a, const Array& b);
Array less(const Array& a, const Array& b);
Array lessEqual(const Array& a, const Array& b);
Array greater(const Array& a, const Array& b);
Array greaterEqual(const Array& a, const Array& b);
Array logicalAnd(const Array& a, const Array& b);
Array logicalOr(const Array& a, const Array& b);
Array bitwiseAnd(const Array& a, const Array& b);
Array bitwiseOr(const Array& a, const Array& b);
Array leftShift(const Array& a, const Array& b);
Array rightShift(const Array& a, const Array& b);
Array where(const Array& condition, const Array& a, const Array& b);
Array allClose(const Array& a, const Array& b, double rtol = 1e-5, double atol = 1e-8);  // bool scalar

// ---- element-wise unary
Array negative(const Array& a);
Array abs(const Array& a);
Array sign(const Array& a);
Array square(const Array& a);
Array sqrt(const Array& a);
Array rsqrt(const Array& a);
Array reciprocal(const Array& a);
Array exp(const Array& a);
Array expm1(const Array& a);
Array log(const Array& a);
Array log1p(const Array& a);
Array log2(const Array& a);
Array log10(const Array& a);
Array sin(const Array& a);
Array cos(const Array& a);
Array tan(const Array& a);
Array arctan(const Array& a);
Array sinh(const Array& a);
Array cosh(const Array& a);
Array tanh(const Array& a);
Array erf(const Array& a);
Array erfinv(const Array& a);
Array sigmoid(const Array& a);
Array floor(const Array& a);
Array ceil(const Array& a);
Array round(const Array& a, int decimals = 0);  // half to even
Array clip(const Array& a, std::optional<Array> lo, std::optional<Array> hi);
Array logicalNot(const Array& a);
Array isnan(const Array& a);
Array isinf(const Array& a);
Array isfinite(const Array& a);
Array nanToNum(const Array& a, double nan = 0.0, std::optional<double> posinf = {}, std::optional<double> neginf = {});

// Activations (also wrapped as modules in tensor::nn).
Array relu(const Array& a);
Array silu(const Array& a);
Array gelu(const Array& a);            // exact, erf-based
Array geluApprox(const Array& a);      // tanh approximation
Array geluFastApprox(const Array& a);  // x * sigmoid(1.702 x)
Array elu(const Array& a, double alpha = 1.0);
Array softplus(const Array& a);
Array leakyRelu(const Array& a, double slope = 0.01);
Array logSigmoid(const Array& a);
Array mish(const Array& a);

// ---- reductions (no axes: over all axes)
Array sum(const Array& a, const Axes& axes, bool keepDims = false);
Array sum(const Array& a, bool keepDims = false);
Array sum(const Array& a, int axis, bool keepDims = false);
Array mean(const Array& a, const Axes& axes, bool keepDims = false);
Array mean(const Array& a, bool keepDims = false);
Array mean(const Array& a, int axis, bool keepDims = false);
Array var(const Array& a, const Axes& axes, bool keepDims = false, int ddof = 0);
Array var(const Array& a, int axis, bool keepDims = false, int ddof = 0);
Array stdDev(const Array& a, const Axes& axes, bool keepDims = false, int ddof = 0);
Array prod(const Array& a, const Axes& axes, bool keepDims = false);
Array max(const Array& a, const Axes& axes, bool keepDims = false);
Array max(const Array& a, bool keepDims = false);
Array max(const Array& a, int axis, bool keepDims = false);
Array min(const Array& a, const Axes& axes, bool keepDims = false);
Array min(const Array& a, bool keepDims = false);
Array min(const Array& a, int axis, bool keepDims = false);
Array all(const Array& a, const Axes& axes, bool keepDims = false);
Array all(const Array& a, bool keepDims = false);
Array any(const Array& a, const Axes& axes, bool keepDims = false);
Array any(const Array& a, bool keepDims = false);
// Whether no element is a NaN or an infinity (evaluates a): the pipelines' check of their results.
bool allFinite(const Array& a);
Array argmax(const Array& a, int axis, bool keepDims = false);  // uint32 results
Array argmax(const Array& a, bool keepDims = false);            // over the flattened array
Array argmin(const Array& a, int axis, bool keepDims = false);
Array logsumexp(const Array& a, const Axes& axes, bool keepDims = false);
Array logsumexp(const Array& a, int axis, bool keepDims = false);
// precise: accumulate half-precision inputs in float32 (the result keeps the input dtype).
Array softmax(const Array& a, const Axes& axes, bool precise = false);
Array softmax(const Array& a, int axis = -1, bool precise = false);
Array cumsum(const Array& a, int axis, bool reverse = false, bool inclusive = true);
Array cumprod(const Array& a, int axis, bool reverse = false, bool inclusive = true);
Array cummax(const Array& a, int axis, bool reverse = false, bool inclusive = true);
Array sort(const Array& a, int axis = -1);
Array argsort(const Array& a, int axis = -1);      // stable; uint32 results
Array topk(const Array& a, int k, int axis = -1);  // the k largest, in no particular order
Array argpartition(const Array& a, int kth, int axis = -1);

// ---- shape and indexing
Array reshape(const Array& a, const Shape& shape);  // one dimension may be -1
Array flatten(const Array& a, int startAxis = 0, int endAxis = -1);
Array unflatten(const Array& a, int axis, const Shape& shape);
Array transpose(const Array& a, const Axes& permutation);
Array transpose(const Array& a);  // reverses the axes
Array swapaxes(const Array& a, int axis1, int axis2);
Array moveaxis(const Array& a, int source, int destination);
Array expandDims(const Array& a, int axis);
Array expandDims(const Array& a, const Axes& axes);
Array squeeze(const Array& a, int axis);
Array squeeze(const Array& a, const Axes& axes);
Array squeeze(const Array& a);
Array broadcastTo(const Array& a, const Shape& shape);
std::vector<Array> broadcastArrays(const std::vector<Array>& arrays);
Array concatenate(const std::vector<Array>& arrays, int axis = 0);
Array stack(const std::vector<Array>& arrays, int axis = 0);
std::vector<Array> split(const Array& a, int parts, int axis = 0);                            // equal parts
std::vector<Array> split(const Array& a, const std::vector<int64_t>& indices, int axis = 0);  // cut points
// Strided slice over every axis: start/stop/step per axis (shorter vectors leave later axes whole).
Array slice(const Array& a, const Shape& start, const Shape& stop, const Shape& step = {});
// Slice of one axis: a[..., start:stop:step, ...]; stop may exceed the size (clamped).
Array sliceAxis(const Array& a, int axis, int64_t start, int64_t stop, int64_t step = 1);
// A copy of `a` with the region [start, stop) (step) replaced by `update` (broadcast to the region).
Array sliceUpdate(const Array& a, const Array& update, const Shape& start, const Shape& stop, const Shape& step = {});
// `a` with positions [start, start + update.shape(axis)) of `axis` replaced by `update` (every other
// axis whole), written into a's own memory when evaluated instead of into a copy: the result
// shares a's memory. For append-only stores such as a key/value cache, where nothing reads those
// positions through `a` or an earlier view of it (they see only the positions written before);
// `a` must be a row-major buffer of its own (a fresh evaluated array, or the result of this op).
Array sliceUpdateInPlace(const Array& a, const Array& update, int axis, int64_t start);
Array take(const Array& a, const Array& indices, int axis);  // gather whole slices along axis
Array take(const Array& a, const Array& indices);            // from the flattened array
Array take(const Array& a, int64_t index, int axis);         // drops the axis
Array takeAlongAxis(const Array& a, const Array& indices, int axis);
Array putAlongAxis(const Array& a, const Array& indices, const Array& values, int axis);
// out = a; out[indices[0][i], indices[1][i], ...] = updates[i] (per listed axis), last write wins.
Array scatter(const Array& a, const std::vector<Array>& indices, const Array& updates, const Axes& axes);
Array scatterAdd(const Array& a, const std::vector<Array>& indices, const Array& updates, const Axes& axes);
Array repeat(const Array& a, int64_t repeats, int axis);
Array tile(const Array& a, const Shape& reps);
enum class PadMode { Constant, Edge };
// widths: one (before, after) pair per axis.
Array pad(const Array& a, const std::vector<std::pair<int64_t, int64_t>>& widths, double value = 0.0,
          PadMode mode = PadMode::Constant);
Array pad(const Array& a, const std::vector<std::pair<int64_t, int64_t>>& widths, const Array& value);
Array outer(const Array& a, const Array& b);
Array diagonal(const Array& a, int offset = 0, int axis1 = 0, int axis2 = 1);
Array flip(const Array& a, int axis);
Array roll(const Array& a, int64_t shift, int axis);
Array asStrided(const Array& a, const Shape& shape, const Strides& strides, int64_t offset = 0);
Array view(const Array& a, Dtype dtype);  // reinterpret the bytes (last axis rescaled)

// ---- linear algebra
// Batched, broadcasting over leading axes; 1-D operands are promoted as in numpy. bf16/f16 inputs
// multiply in their own precision with float32 accumulation; the result has the promoted dtype.
Array matmul(const Array& a, const Array& b);
Array addmm(const Array& c, const Array& a, const Array& b, double alpha = 1.0, double beta = 1.0);

// ---- convolutions, channels-last like the models' reference framework
// conv1d: input [N, L, Cin], weight [Cout, K, Cin/groups] -> [N, Lout, Cout]
Array conv1d(const Array& input, const Array& weight, int stride = 1, int padding = 0, int dilation = 1,
             int groups = 1);
// conv2d: input [N, H, W, Cin], weight [Cout, KH, KW, Cin/groups] -> [N, Hout, Wout, Cout].
// bf16Products: float32 operands may be rounded to bfloat16 where oneDNN convolves bf16 in AMX
// tiles (sums and result in float32), a rounding of 2^-9 of each operand; the gradients are the
// float32 convolutions'.
Array conv2d(const Array& input, const Array& weight, std::pair<int, int> stride = {1, 1},
             std::pair<int, int> padding = {0, 0}, std::pair<int, int> dilation = {1, 1}, int groups = 1,
             bool bf16Products = false);
// conv3d: input [N, D, H, W, Cin], weight [Cout, KD, KH, KW, Cin/groups]
Array conv3d(const Array& input, const Array& weight, std::array<int, 3> stride = {1, 1, 1},
             std::array<int, 3> padding = {0, 0, 0}, std::array<int, 3> dilation = {1, 1, 1}, int groups = 1);
// General form with asymmetric padding (lo, hi per spatial axis) and input dilation.
Array convGeneral(const Array& input, const Array& weight, const std::vector<int>& stride,
                  const std::vector<std::pair<int, int>>& padding, const std::vector<int>& kernelDilation,
                  const std::vector<int>& inputDilation, int groups = 1, bool flip = false,
                  bool bf16Products = false);
// convTranspose1d: input [N, L, Cin], weight [Cout, K, Cin/groups] -> [N, (L-1)*stride - 2*padding + dilation*(K-1) +
// outputPadding + 1, Cout]
Array convTranspose1d(const Array& input, const Array& weight, int stride = 1, int padding = 0, int dilation = 1,
                      int outputPadding = 0, int groups = 1);
Array convTranspose2d(const Array& input, const Array& weight, std::pair<int, int> stride = {1, 1},
                      std::pair<int, int> padding = {0, 0}, std::pair<int, int> dilation = {1, 1},
                      std::pair<int, int> outputPadding = {0, 0}, int groups = 1);

// ---- quantization in the formats of the models' reference framework
enum class QuantizationMode { Affine, Mxfp4, Mxfp8, Nvfp4 };
const char* quantizationModeName(QuantizationMode);  // "affine", "mxfp4", "mxfp8", "nvfp4"
std::optional<QuantizationMode> quantizationModeFromName(const std::string& name);
struct QuantizedWeight {
  Array weight;  // uint32 words [..., K*bits/32]
  Array scales;  // affine: input dtype [..., K/group]; fp modes: uint8 [..., K/group]
  Array biases;  // affine only; null for the fp modes
};
// affine: bits 2,3,4,5,6,8 and groups 32,64,128; mxfp4/mxfp8: group 32; nvfp4: group 16.
bool quantizationSupported(QuantizationMode mode, int groupSize, int bits);
// Bits of one code in the packed words: `bits` for affine, 4 for mxfp4 and nvfp4, 8 for mxfp8.
// Inline: the kernels read it too.
inline int codeBits(QuantizationMode mode, int bits) {
  switch (mode) {
    case QuantizationMode::Mxfp4:
    case QuantizationMode::Nvfp4:
      return 4;
    case QuantizationMode::Mxfp8:
      return 8;
    default:
      return bits;
  }
}
// w: [..., K] floating, K a multiple of groupSize (and of 32/bits words).
QuantizedWeight quantize(const Array& w, int groupSize = 64, int bits = 4,
                         QuantizationMode mode = QuantizationMode::Affine);
Array dequantize(const Array& w, const Array& scales, const Array& biases, int groupSize = 64, int bits = 4,
                 QuantizationMode mode = QuantizationMode::Affine, std::optional<Dtype> dtype = {});
// x [..., K] times the quantized matrix: transpose=true means w holds [N, K] rows (x·Wᵀ),
// transpose=false means w holds [K, N] (x·W). Never materialises the whole dequantized weight.
Array quantizedMatmul(const Array& x, const Array& w, const Array& scales, const Array& biases, bool transpose = true,
                      int groupSize = 64, int bits = 4, QuantizationMode mode = QuantizationMode::Affine);

// ---- stream and device: one CPU device; the arguments exist so callers can name them.
struct Device {
  enum class Type { CPU } type = Type::CPU;
};
struct Stream {
  int index = 0;
  Device device;
};
Stream defaultStream();
Device defaultDevice();
Stream newStream();

}  // namespace tensor
