// The layers: weights in checkpoint layouts, initialised as the reference framework does.
#include "Tensor/NN/Layers.h"

#include <cmath>

#include "Tensor/Fast.h"
#include "Tensor/Random.h"
#include "Tensor/Transforms.h"

namespace tensor::nn {

namespace {
// The range is symmetric about zero, so callers work out one half-width, from the number of inputs
// that feed one output.
Array uniformInit(const Shape& shape, double bound, Dtype dtype) {
  return random::uniform(shape, dtype, -bound, bound);
}
// Packed layers stored without affine offsets multiply as if the offsets were zero.
Array offsetsOrZero(const Array& biases, const Array& scales, QuantizationMode mode) {
  // Substitutes only in affine mode. Other modes pass their null offsets through, and stored
  // offsets are returned as they are. The zeros take the shape and dtype of the scales, one per
  // group, and the layer's own member stays null.
  return mode == QuantizationMode::Affine && biases.isNull() ? zerosLike(scales) : biases;
}
// Input width of a packed [out, in * bits / 32] weight.
int64_t packedInputs(const Array& weight, QuantizationMode mode, int bits) {
  // Inverts the width formula of the packed constructors. At 4 code bits, 512 inputs pack into 64
  // words, and 64 * 32 / 4 gives back 512. A 0-d weight has no last axis to read and counts as
  // width 0; the max keeps the divisor from being zero.
  return weight.ndim() == 0 ? 0 : weight.shape(-1) * 32 / std::max(1, codeBits(mode, bits));
}
}  // namespace

Linear::Linear(int64_t inputDims, int64_t outputDims, bool hasBias, Dtype dtype) {
  // For 256 inputs the bound is 1/16. The max keeps a width of zero from dividing by zero.
  const double bound = 1.0 / std::sqrt(double(std::max<int64_t>(1, inputDims)));
  weight = uniformInit({outputDims, inputDims}, bound, dtype);
  registerParameter("weight", weight);
  if (hasBias) {
    bias = uniformInit({outputDims}, bound, dtype);
    registerParameter("bias", bias);
  }
}

std::shared_ptr<Linear> Linear::fromWeights(Array weight, Array bias) {
  // The default constructor is protected, so std::make_shared could not reach it; a static member
  // can call new directly.
  std::shared_ptr<Linear> layer(new Linear());
  layer->weight = std::move(weight);
  layer->bias = std::move(bias);
  layer->registerParameter("weight", layer->weight);
  // Registered even when null, whereas the public constructor registers a bias only when asked for
  // one.
  layer->registerParameter("bias", layer->bias);
  return layer;
}

Array Linear::operator()(const Array& x) const {
  // The weight is stored [out, in], so its transpose takes rows of width in to rows of width out.
  // With a bias, addmm does the product and the sum as one op.
  if (bias.isNull()) return matmul(x, transpose(weight));
  return addmm(bias, x, transpose(weight));
}

fast::LinearWeights Linear::weights() const {
  fast::LinearWeights w;
  w.weight = weight;
  w.bias = bias;
  return w;
}

QuantizedLinear::QuantizedLinear(int64_t inputDims, int64_t outputDims, bool hasBias, int groupSize_, int bits_,
                                 QuantizationMode mode_)
    : groupSize(groupSize_), bits(bits_), mode(mode_) {
  // Placeholders of the packed shapes, meant to be replaced by update() from a packed checkpoint;
  // they are lazy, so nothing is allocated unless they are used.
  const int cb = codeBits(mode, bits);
  // Each row must fill whole groups and whole 32-bit words. With groups of 64 and 4 code bits, 512
  // inputs make 8 groups and 64 words, while 100 inputs leave a remainder of 36 and throw.
  // groupSize is a divisor here, so it must not be zero.
  if (inputDims % groupSize != 0 || (inputDims * cb) % 32 != 0)
    throw TensorError("QuantizedLinear: input dimension not a multiple of the group size");
  weight = zeros({outputDims, inputDims * cb / 32}, Dtype::UInt32);
  const bool affine = mode == QuantizationMode::Affine;
  // One scale per group in each row: float32 in affine mode, bytes in the others.
  scales = zeros({outputDims, inputDims / groupSize}, affine ? Dtype::Float32 : Dtype::UInt8);
  registerParameter("weight", weight);
  registerParameter("scales", scales);
  if (affine) {
    biases = zeros({outputDims, inputDims / groupSize}, Dtype::Float32);
    registerParameter("biases", biases);
  }
  if (hasBias) {
    bias = zeros({outputDims}, Dtype::Float32);
    registerParameter("bias", bias);
  }
}

std::shared_ptr<QuantizedLinear> QuantizedLinear::fromLinear(const Linear& linear, int groupSize, int bits,
                                                             QuantizationMode mode) {
  const int64_t out = linear.weight.shape(0), in = linear.weight.shape(1);
  // Constructing first rejects unsuitable dimensions before any quantizing is done, and registers
  // the parameters. The placeholders are then replaced below; the bias is carried over
  // unquantized.
  auto q = std::make_shared<QuantizedLinear>(in, out, !linear.bias.isNull(), groupSize, bits, mode);
  QuantizedWeight w = quantize(linear.weight, groupSize, bits, mode);
  q->weight = w.weight;
  q->scales = w.scales;
  if (mode == QuantizationMode::Affine) q->biases = w.biases;
  if (!linear.bias.isNull()) q->bias = linear.bias;
  return q;
}

std::shared_ptr<QuantizedLinear> QuantizedLinear::fromPacked(Array weight, Array scales, Array biases, Array bias,
                                                             int groupSize, int bits, QuantizationMode mode) {
  const int64_t out = weight.ndim() == 0 ? 0 : weight.shape(0);
  // The input width is recovered from the packed shape so that the constructor's divisibility
  // checks run on it. The width and the null test of the bias must be read before the moves below
  // empty the arguments.
  auto layer = std::make_shared<QuantizedLinear>(packedInputs(weight, mode, bits), out, !bias.isNull(), groupSize,
                                                 bits, mode);
  layer->weight = std::move(weight);
  layer->scales = std::move(scales);
  // In affine mode this may put a null over the zero placeholder; operator() then supplies zeros
  // through offsetsOrZero.
  layer->biases = std::move(biases);
  layer->bias = std::move(bias);
  return layer;
}

Array QuantizedLinear::operator()(const Array& x) const {
  // The true argument selects the product with the transposed weight, matching transpose(weight)
  // in Linear. Packed codes cannot be transposed cheaply beforehand, so the op is told instead.
  Array y = quantizedMatmul(x, weight, scales, offsetsOrZero(biases, scales, mode), true, groupSize, bits, mode);
  return bias.isNull() ? y : add(y, bias);
}

fast::LinearWeights QuantizedLinear::weights() const {
  fast::LinearWeights w;
  w.weight = weight;
  w.scales = scales;
  // Passed on as stored: null affine offsets stay null here, unlike in operator().
  w.biases = biases;
  w.bias = bias;
  w.groupSize = groupSize;
  w.bits = bits;
  w.mode = mode;
  return w;
}

Embedding::Embedding(int64_t count, int64_t dims, Dtype dtype) {
  // The factor shrinks the entries as rows widen: for 1024 dims it is 1/32. The cast comes last,
  // so drawing and scaling are done before any rounding to a narrower dtype.
  weight = astype(multiply(random::normal({count, dims}), Array(std::sqrt(1.0 / double(std::max<int64_t>(1, dims))))),
                  dtype);
  registerParameter("weight", weight);
}

std::shared_ptr<Embedding> Embedding::fromWeights(Array weight) {
  std::shared_ptr<Embedding> table(new Embedding());
  table->weight = std::move(weight);
  table->registerParameter("weight", table->weight);
  return table;
}

// Axis 0 is replaced by the shape of ids, so ids of [N, L] give [N, L, dims].
Array Embedding::operator()(const Array& ids) const { return take(weight, ids, 0); }
Array Embedding::asLinear(const Array& x) const { return matmul(x, transpose(weight)); }

QuantizedEmbedding::QuantizedEmbedding(int64_t count, int64_t dims, int groupSize_, int bits_, QuantizationMode mode_)
    : groupSize(groupSize_), bits(bits_), mode(mode_) {
  const int cb = codeBits(mode, bits);
  if (dims % groupSize != 0 || (dims * cb) % 32 != 0)
    throw TensorError("QuantizedEmbedding: dimension not a multiple of the group size");
  // Each table row is packed on its own into whole words, which lets a lookup gather rows without
  // unpacking their neighbours.
  weight = zeros({count, dims * cb / 32}, Dtype::UInt32);
  const bool affine = mode == QuantizationMode::Affine;
  scales = zeros({count, dims / groupSize}, affine ? Dtype::Float32 : Dtype::UInt8);
  registerParameter("weight", weight);
  registerParameter("scales", scales);
  if (affine) {
    biases = zeros({count, dims / groupSize}, Dtype::Float32);
    registerParameter("biases", biases);
  }
}

std::shared_ptr<QuantizedEmbedding> QuantizedEmbedding::fromEmbedding(const Embedding& e, int groupSize, int bits,
                                                                      QuantizationMode mode) {
  auto q = std::make_shared<QuantizedEmbedding>(e.weight.shape(0), e.weight.shape(1), groupSize, bits, mode);
  QuantizedWeight w = quantize(e.weight, groupSize, bits, mode);
  q->weight = w.weight;
  q->scales = w.scales;
  if (mode == QuantizationMode::Affine) q->biases = w.biases;
  return q;
}

std::shared_ptr<QuantizedEmbedding> QuantizedEmbedding::fromPacked(Array weight, Array scales, Array biases,
                                                                   int groupSize, int bits, QuantizationMode mode) {
  const int64_t count = weight.ndim() == 0 ? 0 : weight.shape(0);
  // The row count comes first and the width second, the reverse of QuantizedLinear's constructor;
  // both are int64_t, so a swap would still compile.
  auto table = std::make_shared<QuantizedEmbedding>(count, packedInputs(weight, mode, bits), groupSize, bits, mode);
  table->weight = std::move(weight);
  table->scales = std::move(scales);
  table->biases = std::move(biases);
  return table;
}

Array QuantizedEmbedding::operator()(const Array& ids) const {
  // Codes, scales and offsets share the row axis. Gathering all of them with the same ids keeps
  // each row's groups matched to their own scales.
  Array w = take(weight, ids, 0);
  Array s = take(scales, ids, 0);
  const Array offsets = offsetsOrZero(biases, scales, mode);
  // Outside affine mode the offsets stay null and there is nothing to gather.
  Array b = offsets.isNull() ? Array() : take(offsets, ids, 0);
  // Affine output takes the dtype of the scales; for the other modes the choice is left to
  // dequantize.
  return dequantize(w, s, b, groupSize, bits, mode,
                    mode == QuantizationMode::Affine ? std::optional<Dtype>(scales.dtype()) : std::nullopt);
}

Array QuantizedEmbedding::asLinear(const Array& x) const {
  // The table acts as a weight of [count, dims], so x of width dims yields one logit per table
  // row.
  return quantizedMatmul(x, weight, scales, offsetsOrZero(biases, scales, mode), true, groupSize, bits, mode);
}

Conv1d::Conv1d(int64_t inChannels, int64_t outChannels, int kernelSize, int stride_, int padding_, int dilation_,
               int groups_, bool hasBias)
    : stride(stride_), padding(padding_), dilation(dilation_), groups(groups_) {
  // The bound follows the inputs one output sees: 64 channels in 4 groups with kernel 3 give 16 *
  // 3 = 48, so about 0.144. groups is a divisor and must not be zero.
  const double bound = std::sqrt(1.0 / double(std::max<int64_t>(1, inChannels / groups * kernelSize)));
  weight = uniformInit({outChannels, kernelSize, inChannels / groups}, bound, Dtype::Float32);
  registerParameter("weight", weight);
  if (hasBias) {
    bias = zeros({outChannels});
    registerParameter("bias", bias);
  }
}

Array Conv1d::operator()(const Array& x) const {
  Array y = conv1d(x, weight, stride, padding, dilation, groups);
  // The bias of [out] broadcasts along the last axis, which holds the channels.
  return bias.isNull() ? y : add(y, bias);
}

Conv2d::Conv2d(int64_t inChannels, int64_t outChannels, std::pair<int, int> k, std::pair<int, int> stride_,
               std::pair<int, int> padding_, std::pair<int, int> dilation_, int groups_, bool hasBias)
    : stride(stride_), padding(padding_), dilation(dilation_), groups(groups_) {
  // A 3x3 kernel over 64 ungrouped channels has 576 inputs per output, so the bound is 1/24.
  const double bound = std::sqrt(1.0 / double(std::max<int64_t>(1, inChannels / groups * k.first * k.second)));
  weight = uniformInit({outChannels, k.first, k.second, inChannels / groups}, bound, Dtype::Float32);
  registerParameter("weight", weight);
  if (hasBias) {
    bias = zeros({outChannels});
    registerParameter("bias", bias);
  }
}

Array Conv2d::operator()(const Array& x) const {
  // bf16Products is read on each call, so setting it on a built layer affects the next one.
  Array y = conv2d(x, weight, stride, padding, dilation, groups, bf16Products);
  return bias.isNull() ? y : add(y, bias);
}

Conv3d::Conv3d(int64_t inChannels, int64_t outChannels, std::array<int, 3> k, std::array<int, 3> stride_,
               std::array<int, 3> padding_, bool hasBias)
    : stride(stride_), padding(padding_) {
  // There are no groups here, so each output channel reads all the input channels.
  const double bound = std::sqrt(1.0 / double(std::max<int64_t>(1, inChannels * k[0] * k[1] * k[2])));
  weight = uniformInit({outChannels, k[0], k[1], k[2], inChannels}, bound, Dtype::Float32);
  registerParameter("weight", weight);
  if (hasBias) {
    bias = zeros({outChannels});
    registerParameter("bias", bias);
  }
}

Array Conv3d::operator()(const Array& x) const {
  Array y = conv3d(x, weight, stride, padding);
  return bias.isNull() ? y : add(y, bias);
}

ConvTranspose1d::ConvTranspose1d(int64_t inChannels, int64_t outChannels, int kernelSize, int stride_, int padding_,
                                 int dilation_, int outputPadding_, int groups_, bool hasBias)
    : stride(stride_), padding(padding_), dilation(dilation_), outputPadding(outputPadding_), groups(groups_) {
  const double bound = std::sqrt(1.0 / double(std::max<int64_t>(1, inChannels / groups * kernelSize)));
  // Output channels come first, as in Conv1d, although the layer runs the transposed operation.
  weight = uniformInit({outChannels, kernelSize, inChannels / groups}, bound, Dtype::Float32);
  registerParameter("weight", weight);
  if (hasBias) {
    bias = zeros({outChannels});
    registerParameter("bias", bias);
  }
}

Array ConvTranspose1d::operator()(const Array& x) const {
  // outputPadding goes before groups; both are ints, so a swapped pair would compile unnoticed.
  Array y = convTranspose1d(x, weight, stride, padding, dilation, outputPadding, groups);
  return bias.isNull() ? y : add(y, bias);
}

LayerNorm::LayerNorm(int64_t dims, float eps_, bool affine, bool hasBias) : eps(eps_) {
  // hasBias counts only together with affine. Without affine both arrays stay null and are handed
  // to the kernel that way.
  if (affine) {
    weight = ones({dims});
    registerParameter("weight", weight);
    if (hasBias) {
      bias = zeros({dims});
      registerParameter("bias", bias);
    }
  }
}

Array LayerNorm::operator()(const Array& x) const { return fast::layerNorm(x, weight, bias, eps); }

RMSNorm::RMSNorm(int64_t dims, float eps_, Form form_) : eps(eps_), form(form_) {
  weight = ones({dims});
  registerParameter("weight", weight);
}

Array RMSNorm::operator()(const Array& x) const {
  if (form == Form::fused) return fast::rmsNorm(x, weight, eps);
  // The reduced axis is kept with length 1 so that the mean broadcasts against x.
  const Array meanSquare = mean(multiply(x, x), -1, true);
  // eps is added under the root, so an all-zero row gives 0 times a finite factor instead of 0
  // times infinity. For [3, 4] the mean square is 12.5 and the result, with unit weight, is about
  // [0.85, 1.13].
  return multiply(weight, multiply(x, rsqrt(add(meanSquare, Array::scalar(eps, Dtype::Float32)))));
}

GroupNorm::GroupNorm(int groups_, int64_t dims, float eps_, bool affine, bool pytorchCompatible_)
    : groups(groups_), eps(eps_), pytorchCompatible(pytorchCompatible_) {
  // The sign test comes first, so the remainder is never taken by zero.
  if (groups <= 0 || dims % groups != 0) throw TensorError("GroupNorm: dims not divisible by groups");
  if (affine) {
    weight = ones({dims});
    bias = zeros({dims});
    registerParameter("weight", weight);
    registerParameter("bias", bias);
  }
}

Array GroupNorm::operator()(const Array& x) const {
  if (x.ndim() < 2) throw TensorError("GroupNorm: input must be [N, ..., C]");
  const int64_t N = x.shape(0), C = x.shape(-1);
  if (C % groups != 0) throw TensorError("GroupNorm: channels not divisible by groups");
  const Shape original = x.shape();
  Array y;
  if (pytorchCompatible) {
    // Groups of consecutive channels: [N, S, G, C/G] -> [N, G, S*C/G], normalised per row.
    Array g = transpose(reshape(x, {N, -1, groups, C / groups}), {0, 2, 1, 3});
    // Kept to undo the flattening. Input [2, 4, 4, 6] with 3 groups becomes [2, 16, 3, 2], then
    // [2, 3, 16, 2], and is normalised as [2, 3, 32].
    Shape gs = g.shape();
    // No weight or bias is passed, because they are per channel and the rows here are per group;
    // they are applied at the end, in the original layout.
    y = fast::layerNorm(reshape(g, {N, groups, -1}), Array(), Array(), eps);
    // Swapping axes 1 and 2 is its own inverse, so the same permutation restores the order.
    y = reshape(transpose(reshape(y, gs), {0, 2, 1, 3}), original);
  } else {
    // Channel c belongs to group c % G.
    Array g = swapaxes(reshape(x, {N, -1, groups}), 1, 2);
    // The split works because C is a multiple of G: with 6 channels and 3 groups, channels 0 and 3
    // land in group 0 at every position.
    y = fast::layerNorm(g, Array(), Array(), eps);
    y = reshape(swapaxes(y, 1, 2), original);
  }
  // The constructor sets weight and bias together, so one null test covers both.
  if (!weight.isNull()) y = add(multiply(y, weight), bias);
  return y;
}

std::string Activation::typeName() const {
  // With no default label, compilers can warn when a new Kind lacks a case; the return after the
  // switch covers values outside the enumerators.
  switch (kind) {
    case Kind::ReLU:
      return "ReLU";
    case Kind::SiLU:
      return "SiLU";
    case Kind::GELU:
      return "GELU";
    case Kind::GELUApprox:
      return "GELUApprox";
    case Kind::Tanh:
      return "Tanh";
    case Kind::Sigmoid:
      return "Sigmoid";
    case Kind::Identity:
      return "Identity";
  }
  return "Activation";
}

Array Activation::operator()(const Array& x) const {
  switch (kind) {
    case Kind::ReLU:
      return relu(x);
    case Kind::SiLU:
      return silu(x);
    case Kind::GELU:
      return gelu(x);
    case Kind::GELUApprox:
      return geluApprox(x);
    case Kind::Tanh:
      return tanh(x);
    case Kind::Sigmoid:
      return sigmoid(x);
    case Kind::Identity:
      return x;
  }
  // A value outside the enumerators passes the input through unchanged.
  return x;
}

}  // namespace tensor::nn
