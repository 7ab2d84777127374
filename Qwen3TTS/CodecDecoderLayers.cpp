/*
 * Runs the forward passes of the speech decoder's building blocks: padded convolutions, trimmed
 * upsampling, a periodic activation and a small transformer. Constructors create the sublayers and
 * register them by name, and the call operators then only read them. DecoderBlock chains an
 * activation, an upsampling and three residual units, while DecoderTransformer projects to its
 * hidden width, runs its layers under one shared mask and projects back. The activation has its
 * own threaded kernel that works on raw memory, so its input is evaluated and made contiguous
 * first; types the kernel does not handle go through tensor operations.
 */
#include "Qwen3TTS/CodecDecoderLayers.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "MLXCommon/SDPA.h"
#include "Tensor/Backend/Threads.h"
#include "Tensor/Fast.h"
#include "Tensor/Ops.h"

namespace qwen3tts {

using tensor::Array;
using tensor::nn::Linear;

namespace {

// sin(z)² for any float z: z reduced by multiples of π (the period of sin²) to [−π/2, π/2], π in
// two parts so that the reduction loses nothing to the multiple, then sin by an odd polynomial
// (error below 1e-7). Without a branch, so the loop stays in vector lanes.
inline float sinSquared(float z) {
  // kPiHigh is the float nearest to π and lies about 8.74e-8 above it; kPiLow is the correction,
  // so the pair together is much closer to π than one float can be.
  constexpr float kInvPi = 0.31830988618379067154f, kPiHigh = 3.14159274101257324219f, kPiLow = -8.74227766e-8f;
  // An odd n flips the sign of the sine, which the square removes, so n needs no parity test. For
  // z = 4, z/π is 1.27, n is 1 and x is 0.858; sin² of both is 0.573.
  const float n = __builtin_rintf(z * kInvPi);
  // Each fused step rounds once, so the low bits of n · kPiHigh still count in the difference; a
  // separate product would round them away.
  const float x = __builtin_fmaf(-n, kPiLow, __builtin_fmaf(-n, kPiHigh, z));
  const float x2 = x * x;
  // Horner steps over the Taylor coefficients from −1/11! up to −1/3!. The leading x is added
  // last, which keeps the relative precision for small x.
  float p = -2.5052108385441718775e-8f;
  p = p * x2 + 2.7557319223985890653e-6f;
  p = p * x2 - 1.9841269841269841270e-4f;
  p = p * x2 + 8.3333333333333333333e-3f;
  p = p * x2 - 1.6666666666666666667e-1f;
  const float sine = x + x * x2 * p;
  return sine * sine;
}

// A value as float, read as plain numbers (a struct load keeps the loop out of vector lanes).
inline float load(const float* p, int64_t i) { return p[i]; }
inline float load(const tensor::bfloat16_t* p, int64_t i) {
  // A bfloat16 is the upper half of a float's bits, so the shift widens it exactly: 0x3F80 becomes
  // 0x3F800000, which is 1.0.
  return std::bit_cast<float>(uint32_t(reinterpret_cast<const uint16_t*>(p)[i]) << 16);
}

// Stores n floats as T, rounding to bfloat16 as bfloat16_t(float) does but without its branch, so
// the loop stays in vector lanes.
inline void store(const float* from, int64_t n, float* to) { std::memcpy(to, from, size_t(n) * sizeof(float)); }
inline void store(const float* from, int64_t n, tensor::bfloat16_t* to) {
#pragma omp simd
  for (int64_t i = 0; i < n; ++i) {
    const uint32_t u = std::bit_cast<uint32_t>(from[i]);
    // Rounds to nearest with ties to even by adding 0x7fff plus the lowest kept bit. The tie
    // 0x3F808000 stays at 0x3F80, while the tie 0x3F818000 goes up to 0x3F82. The 0x40 bit keeps a
    // NaN a NaN when its only set mantissa bits are in the dropped half.
    const uint32_t rounded = (u + 0x7fffu + ((u >> 16) & 1u)) >> 16, nan = (u >> 16) | 0x40u;
    reinterpret_cast<uint16_t*>(to)[i] = uint16_t((u & 0x7fffffffu) > 0x7f800000u ? nan : rounded);
  }
}

// x + exp(−beta) · sin(exp(alpha) · x)² in one pass over channels-last rows, in float runs.
template <typename T>
Array snake(const Array& x, const std::vector<float>& a, const std::vector<float>& inv) {
  // Folds every axis but the last into rows. The pointer arithmetic needs x evaluated and
  // contiguous, with at least C entries in both a and inv.
  const int64_t C = x.shape(-1), rows = x.size() / C;
  const T* in = x.data<T>();
  void* data = nullptr;
  Array result = Array::uninitialized(x.shape(), x.dtype(), &data);
  T* const out = static_cast<T*>(data);
  const int64_t grain = std::max<int64_t>(1, 65536 / std::max<int64_t>(1, C));  // rows of about 64 K values
  // A row depends only on the same row of the input, so the way the rows are split among threads
  // does not change the result.
  tensor::backend::parallelFor(rows, grain, [&](int64_t r0, int64_t r1) {
    constexpr int64_t kRun = 256;
    alignas(64) float values[kRun];
    for (int64_t r = r0; r < r1; ++r) {
      const T* xi = in + r * C;
      T* yo = out + r * C;
      // Works a row in pieces that fit the stack buffer; 600 channels give runs of 256, 256 and
      // 88. The arithmetic stays in float and is narrowed once, by store, at the end of a run.
      for (int64_t c0 = 0; c0 < C; c0 += kRun) {
        const int64_t n = std::min(kRun, C - c0);
        const float* ac = a.data() + c0;
        const float* ic = inv.data() + c0;
#pragma omp simd
        for (int64_t c = 0; c < n; ++c) {
          const float v = load(xi, c0 + c);
          values[c] = v + ic[c] * sinSquared(ac[c] * v);
        }
        store(values, n, yo + c0);
      }
    }
  });
  return result;
}

}  // namespace

// The inner convolution gets padding 0 because the call operator supplies it. Kernel 7 with
// dilation 3 gives padAmount 18, and with stride 1 the output is as long as the input.
CausalConv1d::CausalConv1d(int64_t in, int64_t out, int kernel, int stride, int dilation, int groups, bool bias)
    : padAmount(int64_t(dilation) * (kernel - 1)) {
  registerChild("conv",
                conv = std::make_shared<tensor::nn::Conv1d>(in, out, kernel, stride, 0, dilation, groups, bias));
}

Array CausalConv1d::operator()(const Array& x) const {
  // The left padding goes to the convolution itself, so no padded copy of the input is made.
  const Array y =
      tensor::convGeneral(x, conv->weight, {conv->stride}, {{int(padAmount), 0}}, {conv->dilation}, {1}, conv->groups);
  // The inner module only holds the weight and settings here and its own call is bypassed, so the
  // bias has to be added by hand.
  return conv->bias.isNull() ? y : y + conv->bias;
}

CausalTransposeConv1d::CausalTransposeConv1d(int64_t in, int64_t out, int kernel, int stride, bool bias)
    : trimRight(kernel - stride) {
  registerChild("conv",
                conv = std::make_shared<tensor::nn::ConvTranspose1d>(in, out, kernel, stride, 0, 1, 0, 1, bias));
}

// The raw output has (T − 1) · stride + kernel steps; cutting kernel − stride leaves T · stride.
// With T 10, stride 4 and kernel 8 that is 44 − 4 = 40.
Array CausalTransposeConv1d::operator()(const Array& x) const {
  const Array y = (*conv)(x);
  if (trimRight < 1) return y;
  return tensor::sliceAxis(y, 1, 0, y.shape(1) - trimRight);
}

// Zero logarithms make both factors 1, so before weights are loaded the layer computes x +
// sin(x)².
SnakeBeta::SnakeBeta(int64_t channels) {
  alpha = tensor::zeros({1, 1, channels});
  beta = tensor::zeros({1, 1, channels});
  registerParameter("alpha", alpha);
  registerParameter("beta", beta);
}

Array SnakeBeta::operator()(const Array& x) const {
  const int64_t C = x.shape(-1);
  // The kernel indexes its factors by channel and knows two element types. Other types, or
  // parameters that rely on broadcasting, take the general path below.
  if (alpha.size() != C || beta.size() != C || (x.dtype() != tensor::float32 && x.dtype() != tensor::bfloat16)) {
    const Array a = tensor::astype(tensor::exp(alpha), x.dtype());
    const Array inv = tensor::astype(tensor::exp(tensor::negative(beta)), x.dtype());
    return x + inv * tensor::square(tensor::sin(a * x));
  }
  // The exponentials are taken once per call in float, whatever type the parameters have, and are
  // then reused for every row.
  const std::vector<float> a = tensor::exp(tensor::astype(alpha, tensor::float32)).toVector<float>();
  const std::vector<float> inv = tensor::exp(tensor::negative(tensor::astype(beta, tensor::float32))).toVector<float>();
  // The kernel reads through a raw pointer, so the values must be densely laid out and already
  // computed.
  const Array xc = tensor::contiguous(x);
  xc.eval();
  return x.dtype() == tensor::bfloat16 ? snake<tensor::bfloat16_t>(xc, a, inv) : snake<float>(xc, a, inv);
}

LayerScale::LayerScale(int64_t channels, float initValue) {
  scale = tensor::full({1, 1, channels}, double(initValue));
  registerParameter("scale", scale);
}

// Passing dim as the group count makes the first convolution depthwise: it mixes time steps within
// a channel, and the two linear layers mix the channels.
ConvNeXtBlock::ConvNeXtBlock(int64_t dim, int64_t intermediateScale, int kernelSize) {
  registerChild("dwConv", dwConv = std::make_shared<CausalConv1d>(dim, dim, kernelSize, 1, 1, int(dim), true));
  registerChild("norm", norm = std::make_shared<tensor::nn::LayerNorm>(dim, 1e-5f));
  registerChild("pwConv1", pwConv1 = std::make_shared<Linear>(dim, dim * intermediateScale, true));
  registerChild("pwConv2", pwConv2 = std::make_shared<Linear>(dim * intermediateScale, dim, true));
  registerChild("layerScale", layerScale = std::make_shared<LayerScale>(dim, 0.01f));
}

Array ConvNeXtBlock::operator()(const Array& x) const {
  Array h = (*dwConv)(x);
  h = (*norm)(h);
  h = tensor::gelu((*pwConv1)(h));
  h = (*pwConv2)(h);
  return x + (*layerScale)(h);
}

DecoderResidualUnit::DecoderResidualUnit(int64_t dim, int dilation) {
  registerChild("snake1", snake1 = std::make_shared<SnakeBeta>(dim));
  registerChild("conv1", conv1 = std::make_shared<CausalConv1d>(dim, dim, 7, 1, dilation, 1, true));
  registerChild("snake2", snake2 = std::make_shared<SnakeBeta>(dim));
  registerChild("conv2", conv2 = std::make_shared<CausalConv1d>(dim, dim, 1, 1, 1, 1, true));
}

// Both convolutions keep the time length, conv1 through its left padding and conv2 because its
// kernel is 1, so the sum with x lines up step by step.
Array DecoderResidualUnit::operator()(const Array& x) const { return x + (*conv2)((*snake2)((*conv1)((*snake1)(x)))); }

DecoderBlock::DecoderBlock(int64_t inputDim, int64_t outputDim, int stride) {
  registerChild("snake", snake = std::make_shared<SnakeBeta>(inputDim));
  // A kernel of twice the stride makes trimRight equal to the stride, and the block lengthens time
  // by exactly that factor.
  registerChild("upsample",
                upsample = std::make_shared<CausalTransposeConv1d>(inputDim, outputDim, 2 * stride, stride));
  // With kernel 7 the three units look back 6, 18 and 54 steps, together 78 steps at the upsampled
  // rate.
  for (int d : {1, 3, 9}) residualUnits.push_back(std::make_shared<DecoderResidualUnit>(outputDim, d));
  registerChildList("residualUnits", residualUnits);
}

Array DecoderBlock::operator()(const Array& x) const {
  Array h = (*upsample)((*snake)(x));
  for (const auto& unit : residualUnits) h = (*unit)(h);
  return h;
}

// heads · dim may differ from hiddenSize, since oProj maps back to it. A head width of 64 gives
// the scale 0.125.
DecoderTransformerAttention::DecoderTransformerAttention(int64_t hiddenSize, int64_t heads, int64_t dim, float theta)
    : numHeads(heads), headDim(dim), scale(1.0f / std::sqrt(float(dim))), ropeTheta(theta) {
  registerChild("qProj", qProj = std::make_shared<Linear>(hiddenSize, heads * dim, false));
  registerChild("kProj", kProj = std::make_shared<Linear>(hiddenSize, heads * dim, false));
  registerChild("vProj", vProj = std::make_shared<Linear>(hiddenSize, heads * dim, false));
  registerChild("oProj", oProj = std::make_shared<Linear>(heads * dim, hiddenSize, false));
}

Array DecoderTransformerAttention::operator()(const Array& x, const Array& attentionMask) const {
  const int64_t B = x.shape(0), L = x.shape(1);
  auto heads = [&](const Array& a) {
    return tensor::transpose(tensor::reshape(a, {B, L, numHeads, headDim}), {0, 2, 1, 3});
  };
  Array q = heads((*qProj)(x)), k = heads((*kProj)(x)), v = heads((*vProj)(x));
  // Only queries and keys are rotated. The offset is 0 on each call and no cache is kept, so x
  // must hold all the frames that attention should see.
  q = tensor::fast::rope(q, int(headDim), false, ropeTheta, 1.0f, int64_t(0));
  k = tensor::fast::rope(k, int(headDim), false, ropeTheta, 1.0f, int64_t(0));
  return (*oProj)(mlxcommon::SDPA::attendAndMerge(q, k, v, scale, attentionMask));
}

DecoderTransformerLayer::DecoderTransformerLayer(const SpeechTokenizerDecoderConfig& c) {
  registerChild("selfAttn", selfAttn = std::make_shared<DecoderTransformerAttention>(c.hiddenSize, c.numHeads,
                                                                                     c.headDim, 10000.0f));
  registerChild("gateProj", gateProj = std::make_shared<Linear>(c.hiddenSize, c.intermediateSize, false));
  registerChild("upProj", upProj = std::make_shared<Linear>(c.hiddenSize, c.intermediateSize, false));
  registerChild("downProj", downProj = std::make_shared<Linear>(c.intermediateSize, c.hiddenSize, false));
  registerChild("norm1", norm1 = std::make_shared<tensor::nn::RMSNorm>(c.hiddenSize, c.rmsNormEps));
  registerChild("norm2", norm2 = std::make_shared<tensor::nn::RMSNorm>(c.hiddenSize, c.rmsNormEps));
  registerChild("attnLayerScale", attnLayerScale = std::make_shared<LayerScale>(c.hiddenSize, 0.01f));
  registerChild("mlpLayerScale", mlpLayerScale = std::make_shared<LayerScale>(c.hiddenSize, 0.01f));
}

// Both sublayers normalize their input, not their output, and add a scaled result to the running
// value; the second one reads the sum left by the first.
Array DecoderTransformerLayer::operator()(const Array& x, const Array& attentionMask) const {
  Array h = x + (*attnLayerScale)((*selfAttn)((*norm1)(x), attentionMask));
  const Array n = (*norm2)(h);
  return h + (*mlpLayerScale)((*downProj)(tensor::silu((*gateProj)(n)) * (*upProj)(n)));
}

DecoderTransformer::DecoderTransformer(const SpeechTokenizerDecoderConfig& c) {
  registerChild("inputProj", inputProj = std::make_shared<Linear>(c.latentDim, c.hiddenSize, true));
  for (int64_t i = 0; i < c.numLayers; ++i) layers.push_back(std::make_shared<DecoderTransformerLayer>(c));
  registerChildList("layers", layers);
  registerChild("norm", norm = std::make_shared<tensor::nn::RMSNorm>(c.hiddenSize, c.rmsNormEps));
  registerChild("outputProj", outputProj = std::make_shared<Linear>(c.hiddenSize, c.latentDim, true));
}

Array DecoderTransformer::operator()(const Array& x) const {
  Array h = (*inputProj)(x);
  const int64_t L = h.shape(1);
  // A single frame has nothing later to hide, so it passes a null mask. Otherwise one mask in the
  // activations' type serves all layers.
  const Array mask = L >= 2 ? mlxcommon::causalMask(L, 0, h.dtype()) : Array();
  for (const auto& layer : layers) h = (*layer)(h, mask);
  return (*outputProj)((*norm)(h));
}

}  // namespace qwen3tts
