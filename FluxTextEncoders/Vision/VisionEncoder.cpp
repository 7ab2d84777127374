/*
 * Runs the Pixtral vision transformer from pixels to patch features. VisionEncoder turns the image
 * into a grid of patch vectors by convolution, flattens it row by row, normalises it and looks up
 * one set of rotary angles, which it passes to each transformer layer in turn. A layer adds
 * attention and then a gated MLP to its input. The stream keeps the element type it has after the
 * convolution, since norm outputs and the cosines and sines are cast to it. The grid must fit the
 * rotary table built in the constructor.
 */
#include "FluxTextEncoders/Vision/VisionEncoder.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "FluxTextEncoders/VLM/VLMDebug.h"
#include "Tensor/Fast.h"
#include "Tensor/Memory.h"
#include "Tensor/Ops.h"

namespace fluxtext {

using tensor::Array;
using tensor::nn::Linear;

PixtralRoPE::PixtralRoPE(int64_t headDim, float theta, int64_t P) : dim(headDim) {
  const int64_t half = dim / 2;
  std::vector<float> freqs(static_cast<size_t>(half));
  for (int64_t k = 0; k < half; ++k) freqs[size_t(k)] = 1.0f / std::pow(theta, float(2 * k) / float(dim));
  // Holds one row of dim angles for each grid position, so its size grows with the square of P:
  // 110 × 110 × 64 = 774,400 floats at the default configuration.
  std::vector<float> table(size_t(P * P * dim));
  for (int64_t r = 0; r < P; ++r)
    for (int64_t c = 0; c < P; ++c) {
      float* row = table.data() + (r * P + c) * dim;
      int64_t j = 0;
      // With dim 64, entries 0 to 15 carry the row angle and 16 to 31 the column angle. For r = 1,
      // c = 2, entry 0 is 1 and entry 16 is 2 · 10000^(−2/64), about 1.5.
      for (int64_t k = 0; k < half; k += 2) row[j++] = float(r) * freqs[size_t(k)];
      for (int64_t k = 1; k < half; k += 2) row[j++] = float(c) * freqs[size_t(k)];
      // rotateHalf pairs entry i with entry i + half, and both members of a pair must turn by the
      // same angle.
      for (int64_t i = 0; i < half; ++i) row[half + i] = row[i];
    }
  invFreq = Array::fromVector(table, {P * P, dim});
}

std::pair<Array, Array> PixtralRoPE::operator()(const Array& x, const Array& positionIds) const {
  const Array angles = tensor::take(invFreq, positionIds, 0);
  return {tensor::astype(tensor::cos(angles), x.dtype()), tensor::astype(tensor::sin(angles), x.dtype())};
}

Array positionIdsInMeshgrid(int64_t height, int64_t width, int64_t maxWidth) {
  std::vector<int32_t> ids;
  ids.reserve(size_t(height * width));
  for (int64_t r = 0; r < height; ++r)
    for (int64_t c = 0; c < width; ++c) ids.push_back(int32_t(r * maxWidth + c));
  // maxWidth is the row stride of the rotary table, not the width of the image grid. In a grid 50
  // patches wide with a stride of 110, the first patch of row 1 has id 110, not 50.
  return Array::fromVector(ids, {height * width}, tensor::int32);
}

// The scale is one over the root of the head width, 0.125 for 64, and keeps the dot products from
// growing with that width.
PixtralAttention::PixtralAttention(const PixtralVisionConfig& c)
    : numHeads(c.numAttentionHeads), headDim(c.headDim), scale(std::pow(float(c.headDim), -0.5f)) {
  const int64_t inner = numHeads * headDim;
  registerChild("q_proj", q_proj = std::make_shared<Linear>(c.hiddenSize, inner, false));
  registerChild("k_proj", k_proj = std::make_shared<Linear>(c.hiddenSize, inner, false));
  registerChild("v_proj", v_proj = std::make_shared<Linear>(c.hiddenSize, inner, false));
  registerChild("o_proj", o_proj = std::make_shared<Linear>(inner, c.hiddenSize, false));
}

namespace {

// Maps [a, b, c, d] to [−c, −d, a, b]. Combined as x · cos + rotateHalf(x) · sin, this turns each
// pair (a, c) and (b, d) in its plane.
Array rotateHalf(const Array& x) {
  const int64_t half = x.shape(-1) / 2;
  return tensor::concatenate(
      {tensor::negative(tensor::sliceAxis(x, -1, half, 2 * half)), tensor::sliceAxis(x, -1, 0, half)}, -1);
}

}  // namespace

Array PixtralAttention::forward(const Array& queries, const Array& keys, const Array& values,
                                const std::pair<Array, Array>& positionEmbeddings, const Array& mask) const {
  const int64_t B = queries.shape(0), L = queries.shape(1), S = keys.shape(1);
  // Splits the last axis into heads and moves them ahead of the tokens: [B, n, heads · headDim]
  // becomes [B, heads, n, headDim].
  auto heads = [&](const Array& x, int64_t n) {
    return tensor::transpose(tensor::reshape(x, {B, n, numHeads, headDim}), {0, 2, 1, 3});
  };
  Array q = heads((*q_proj)(queries), L), k = heads((*k_proj)(keys), S), v = heads((*v_proj)(values), S);
  // The added leading axis gives [1, L, headDim], which broadcasts over batch and heads. The same
  // angles serve queries and keys, so both need the same number of tokens; the values are not
  // rotated.
  const Array cos = tensor::expandDims(positionEmbeddings.first, 0),
              sin = tensor::expandDims(positionEmbeddings.second, 0);
  q = q * cos + rotateHalf(q) * sin;
  k = k * cos + rotateHalf(k) * sin;
  // The fused kernel computes softmax(q·kᵀ·scale + mask)·v in one pass over the keys.
  tensor::fast::AttentionMask m;
  if (!mask.isNull()) m = mask;
  const Array out = tensor::fast::scaledDotProductAttention(q, k, v, scale, m);
  // Tokens go back ahead of the heads before the reshape; otherwise it would mix parts of
  // different tokens in one vector.
  return (*o_proj)(tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {B, L, numHeads * headDim}));
}

PixtralMLP::PixtralMLP(const PixtralVisionConfig& c) {
  registerChild("gate_proj", gate_proj = std::make_shared<Linear>(c.hiddenSize, c.intermediateSize, false));
  registerChild("up_proj", up_proj = std::make_shared<Linear>(c.hiddenSize, c.intermediateSize, false));
  registerChild("down_proj", down_proj = std::make_shared<Linear>(c.intermediateSize, c.hiddenSize, false));
}

Array PixtralMLP::operator()(const Array& x) const {
  return (*down_proj)(tensor::silu((*gate_proj)(x)) * (*up_proj)(x));
}

PixtralTransformerLayer::PixtralTransformerLayer(const PixtralVisionConfig& c) {
  registerChild("attention", attention = std::make_shared<PixtralAttention>(c));
  registerChild("feed_forward", feed_forward = std::make_shared<PixtralMLP>(c));
  registerChild("attention_norm", attention_norm = std::make_shared<RMSNorm>(c.hiddenSize, c.normEps));
  registerChild("ffn_norm", ffn_norm = std::make_shared<RMSNorm>(c.hiddenSize, c.normEps));
}

Array PixtralTransformerLayer::forward(const Array& x, const std::pair<Array, Array>& positionEmbeddings,
                                       const Array& mask) const {
  // The norms compute in float32; the projections run in the stream's own type.
  const Array n = tensor::astype((*attention_norm)(x), x.dtype());
  // Queries, keys and values are the same normalised stream, while the residual adds the input as
  // it was before the norm.
  const Array h = x + attention->forward(n, n, n, positionEmbeddings, mask);
  return h + (*feed_forward)(tensor::astype((*ffn_norm)(h), h.dtype()));
}

VisionTransformer::VisionTransformer(const PixtralVisionConfig& c) {
  for (int64_t i = 0; i < c.numHiddenLayers; ++i) layers.push_back(std::make_shared<PixtralTransformerLayer>(c));
  registerChildList("layers", layers);
}

VisionEncoder::VisionEncoder(const PixtralVisionConfig& c)
    : config(c), rope(c.headDim, c.ropeTheta, c.maxPatchesPerSide()) {
  const int p = int(c.patchSize);
  // Kernel and stride both equal the patch side and there is no padding, so patches do not overlap
  // and a remainder narrower than a patch is dropped. The integer divisions in getOutputInfo
  // follow the same rule.
  registerChild("patch_conv", patch_conv = std::make_shared<tensor::nn::Conv2d>(
                                  c.numChannels, c.hiddenSize, std::pair{p, p}, std::pair{p, p}, std::pair{0, 0},
                                  std::pair{1, 1}, 1, false));
  registerChild("ln_pre", ln_pre = std::make_shared<RMSNorm>(c.hiddenSize, c.normEps));
  registerChild("transformer", transformer = std::make_shared<VisionTransformer>(c));
}

std::tuple<int64_t, int64_t, int64_t> VisionEncoder::getOutputInfo(int64_t imageHeight, int64_t imageWidth) const {
  const int64_t h = imageHeight / config.patchSize, w = imageWidth / config.patchSize;
  return {h * w, h, w};
}

Array VisionEncoder::operator()(const Array& pixels) const {
  const bool debug = VLMDebug::environment();
  // Casting the pixels to the weights' type also settles the type in which the following layers
  // run.
  Array x = (*patch_conv)(tensor::astype(pixels, patch_conv->weight.dtype()));
  const int64_t B = x.shape(0), pH = x.shape(1), pW = x.shape(2), P = config.maxPatchesPerSide();
  // A grid beyond the table would read other rows' angles.
  if (pH > P || pW > P)
    throw std::invalid_argument("Image patch grid " + std::to_string(pH) + "x" + std::to_string(pW) +
                                " exceeds the vision encoder's " + std::to_string(P) + "x" + std::to_string(P));
  if (debug)
    VLMDebug::line("[VisionEnc] After patch_conv: shape=" + VLMDebug::shape(x) +
                   ", mean=" + std::to_string(VLMDebug::mean(x)) + ", std=" + std::to_string(VLMDebug::std(x)));
  x = tensor::reshape(x, {B, pH * pW, config.hiddenSize});
  x = tensor::astype((*ln_pre)(x), x.dtype());
  if (debug)
    VLMDebug::line("[VisionEnc] After ln_pre: shape=" + VLMDebug::shape(x) +
                   ", mean=" + std::to_string(VLMDebug::mean(x)) + ", std=" + std::to_string(VLMDebug::std(x)));
  // All layers see the same grid, so the angles are looked up once. P is passed as the stride
  // because the table has P columns.
  const auto angles = rope(x, positionIdsInMeshgrid(pH, pW, P));
  for (size_t i = 0; i < transformer->layers.size(); ++i) {
    x = transformer->layers[i]->forward(x, angles);
    // With 24 layers this reports indices 0, 5, 10, 15 and 20 to 23.
    if (debug && (i > 20 || i % 5 == 0)) {
      char text[96];
      std::snprintf(text, sizeof text, "[VisionEnc] Layer %2d: std=%.4f, max_abs=%.4f", int(i),
                    double(VLMDebug::std(x)), double(VLMDebug::maxAbs(x)));
      VLMDebug::line(text);
    }
    // The first test must stay in front: a frequency of 0 turns the step off and would otherwise
    // be a division by zero. A frequency of 8 evaluates after indices 7, 15 and 23.
    if (memoryConfig.evalFrequency > 0 && int64_t(i + 1) % memoryConfig.evalFrequency == 0) {
      x.eval();
      if (memoryConfig.clearCacheOnEval) tensor::memory::clearCache();
    }
  }
  // No norm follows the last layer; MultiModalProjector begins with its own.
  return x;
}

VisionModel::VisionModel(const PixtralVisionConfig& c) {
  registerChild("vision_model", vision_model = std::make_shared<VisionEncoder>(c));
}

}  // namespace fluxtext
