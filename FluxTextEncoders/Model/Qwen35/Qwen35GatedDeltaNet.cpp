/*
 * Mixes tokens through a short convolution and a fixed-size recurrent state instead of a growing
 * key/value history. The input is projected to joint query, key and value channels, convolved with
 * frames kept from earlier calls, split, and fed to GatedDeltaRule. Separate projections supply
 * the decay, the write rate and the output gate. Both entries of the caller's state are replaced
 * on each call, so calls must follow sequence order with the same batch size.
 */
#include "FluxTextEncoders/Model/Qwen35/Qwen35GatedDeltaNet.h"

#include <cmath>

#include "FluxTextEncoders/Model/Qwen35/GatedDeltaRule.h"
#include "Tensor/Fast.h"
#include "Tensor/Ops.h"

namespace fluxtext {

using tensor::Array;
using tensor::nn::Linear;

Qwen35RMSNormGated::Qwen35RMSNormGated(int64_t dimensions, float eps)
    : weight(tensor::ones({dimensions}, tensor::float32)), eps(eps) {
  registerParameter("weight", weight);
}

// The norm acts on x alone; the gate passes through SiLU and scales the result feature by feature.
Array Qwen35RMSNormGated::operator()(const Array& x, const Array& gate) const {
  return tensor::fast::rmsNorm(x, weight, eps) * tensor::silu(gate);
}

// convDim holds queries, keys and values side by side: 4 key heads of 64 and 8 value heads of 64
// give 2 · 256 + 512 = 1024. The convolution has one group per channel and no padding, since the
// call operator prepends the history itself.
Qwen35GatedDeltaNet::Qwen35GatedDeltaNet(const Qwen35TextConfig& c)
    : config(c),
      hiddenSize(c.hiddenSize),
      numVHeads(c.linearNumValueHeads),
      numKHeads(c.linearNumKeyHeads),
      headKDim(c.linearKeyHeadDim),
      headVDim(c.linearValueHeadDim),
      keyDim(c.linearKeyHeadDim * c.linearNumKeyHeads),
      valueDim(c.linearValueHeadDim * c.linearNumValueHeads),
      convKernelSize(c.linearConvKernelDim),
      convDim(2 * keyDim + valueDim),
      A_log(tensor::ones({c.linearNumValueHeads}, tensor::float32)),
      dt_bias(tensor::ones({c.linearNumValueHeads}, tensor::float32)) {
  registerChild("in_proj_qkv", in_proj_qkv = std::make_shared<Linear>(hiddenSize, convDim, false));
  registerChild("in_proj_z", in_proj_z = std::make_shared<Linear>(hiddenSize, valueDim, false));
  registerChild("in_proj_b", in_proj_b = std::make_shared<Linear>(hiddenSize, numVHeads, false));
  registerChild("in_proj_a", in_proj_a = std::make_shared<Linear>(hiddenSize, numVHeads, false));
  registerChild("out_proj", out_proj = std::make_shared<Linear>(valueDim, hiddenSize, false));
  registerChild("conv1d", conv1d = std::make_shared<tensor::nn::Conv1d>(convDim, convDim, int(convKernelSize), 1, 0, 1,
                                                                        int(convDim), false));
  registerChild("norm", norm = std::make_shared<Qwen35RMSNormGated>(headVDim, c.rmsNormEps));
  registerParameter("A_log", A_log);
  registerParameter("dt_bias", dt_bias);
}

Array Qwen35GatedDeltaNet::computeGating(const Array& aLog, const Array& a, const Array& dtBias) {
  auto f32 = [](const Array& x) { return tensor::astype(x, tensor::float32); };
  // The plain softplus: an argument that overflows the exponential gives a decay of 0.
  const Array softplus = tensor::log(Array(1.0f) + tensor::exp(f32(a) + f32(dtBias)));
  // With aLog = 0 and a + dtBias = 0 the softplus is ln 2 and the decay 0.5; aLog = ln 2 squares
  // that to 0.25.
  return tensor::exp(tensor::negative(tensor::exp(f32(aLog)) * softplus));
}

namespace {

// s · x / sqrt(mean(x²) + 1e-6) over each head vector, in float32.
Array scaledUnit(const Array& x, float s) {
  // The small constant keeps an all-zero vector at zero instead of dividing by zero.
  const Array x32 = tensor::astype(x, tensor::float32);
  return Array(s) * x32 * tensor::rsqrt(tensor::mean(x32 * x32, -1, true) + Array(1e-6f));
}

}  // namespace

Array Qwen35GatedDeltaNet::operator()(const Array& x, const Array& mask, Qwen35DeltaState& state) const {
  const int64_t B = x.shape(0), L = x.shape(1), K = convKernelSize;
  Array mixed = (*in_proj_qkv)(x);
  const Array z = tensor::reshape((*in_proj_z)(x), {B, L, numVHeads, headVDim});
  const Array b = (*in_proj_b)(x);
  const Array a = (*in_proj_a)(x);
  const tensor::Dtype type = mixed.dtype();
  // Blanking comes before the convolution, so the saved frames are blanked too. The gate, decay
  // and write rate still come from the unmasked x.
  if (!mask.isNull())
    mixed = tensor::where(tensor::expandDims(tensor::astype(mask, tensor::bool_), -1), mixed, tensor::zerosLike(mixed));

  // The convolution sees the frames of earlier calls before this call's own.
  const Array prev = state[0].isNull() ? tensor::zeros({B, K - 1, convDim}, type) : tensor::astype(state[0], type);
  const Array padded = tensor::concatenate({prev, mixed}, 1);
  // With K = 4 and L = 5, padded has 8 frames, the convolution yields 5, and the last 3 are saved.
  // With L = 1 the saved frames are two old ones and the new one.
  state[0] = tensor::sliceAxis(padded, 1, padded.shape(1) - (K - 1), padded.shape(1));
  const Array conv = tensor::silu((*conv1d)(padded));

  // Dividing by the root mean square leaves a vector of length about sqrt(headKDim). For headKDim
  // = 64, s = 0.125 brings keys to length 1, and s * s brings queries to 0.125.
  const float s = 1.0f / std::sqrt(float(headKDim));
  const Array q =
      scaledUnit(tensor::reshape(tensor::sliceAxis(conv, 2, 0, keyDim), {B, L, numKHeads, headKDim}), s * s);
  const Array k =
      scaledUnit(tensor::reshape(tensor::sliceAxis(conv, 2, keyDim, 2 * keyDim), {B, L, numKHeads, headKDim}), s);
  const Array v = tensor::reshape(tensor::sliceAxis(conv, 2, 2 * keyDim, convDim), {B, L, numVHeads, headVDim});

  const Array g = computeGating(A_log, a, dt_bias);
  const Array beta = tensor::sigmoid(b);
  const Array S = state[1].isNull() ? tensor::zeros({B, numVHeads, headVDim, headKDim}, tensor::float32) : state[1];
  auto [o, next] = GatedDeltaRule::run(q, k, v, g, beta, S);
  state[1] = next;

  // The rule returns float32, so the result goes back to the projection's type before out_proj.
  const Array gated = tensor::astype((*norm)(o, z), type);
  return (*out_proj)(tensor::reshape(gated, {B, L, valueDim}));
}

}  // namespace fluxtext
