#include "ErnieImage/ErnieTextEncoder.h"

#include <algorithm>

#include <cmath>

#include "ErnieImage/ErnieLog.h"
#include "ErnieImage/ErnieTokenizer.h"
#include "ErnieImage/ErnieWeightFolder.h"
#include "Tensor/Fast.h"
#include "Tensor/Ops.h"

namespace ernie {

using tensor::Array;
namespace fast = tensor::fast;

ErnieTextEncoder::ErnieTextEncoder(const std::string& dir, const ErnieDims::Text& d) : dims(d) {
  ErnieWeightFolder folder(dir, "language_model.model.");
  embed = folder.embedding("embed_tokens", dims.hidden);
  const int64_t qWidth = dims.heads * dims.headDim;
  const int64_t kvWidth = dims.kvHeads * dims.headDim;
  for (int64_t i = 0; i < dims.layers; ++i) {
    const std::string p = "layers." + std::to_string(i);
    Layer layer;
    layer.inputNorm = folder.take(p + ".input_layernorm.weight", {dims.hidden});
    layer.postNorm = folder.take(p + ".post_attention_layernorm.weight", {dims.hidden});
    layer.q = folder.linear(p + ".self_attn.q_proj", dims.hidden, qWidth);
    layer.k = folder.linear(p + ".self_attn.k_proj", dims.hidden, kvWidth);
    layer.v = folder.linear(p + ".self_attn.v_proj", dims.hidden, kvWidth);
    layer.o = folder.linear(p + ".self_attn.o_proj", qWidth, dims.hidden);
    layer.gate = folder.linear(p + ".mlp.gate_proj", dims.hidden, dims.mlp);
    layer.up = folder.linear(p + ".mlp.up_proj", dims.hidden, dims.mlp);
    layer.down = folder.linear(p + ".mlp.down_proj", dims.mlp, dims.hidden);
    layers.push_back(std::move(layer));
  }
  ernieLog("text encoder: " + std::to_string(layers.size()) + " layers, embed " + std::to_string(embed.bits()) +
           "-bit, unused " + std::to_string(folder.arrays.size()) + " tensors");
}

std::vector<int32_t> ErnieTextEncoder::tokens(const std::string& prompt, const ErnieTokenizer& tokenizer,
                                              const ErnieDims::Text& dims) {
  // A huge prompt is not tokenized whole only to be cut.
  return tokenizer.encode(prompt, static_cast<size_t>(std::max<int64_t>(dims.maxTokens, 0)));
}

std::vector<Array> ErnieTextEncoder::arrays() const {
  std::vector<Array> out = embed.arrays();
  for (const Layer& l : layers) {
    out.push_back(l.inputNorm);
    out.push_back(l.postNorm);
    for (const ErnieLinear* lin : {&l.q, &l.k, &l.v, &l.o, &l.gate, &l.up, &l.down})
      for (const Array& a : lin->arrays()) out.push_back(a);
  }
  return out;
}

Array ErnieTextEncoder::rotateHalf(const Array& u) {
  const int64_t d = u.shape(-1);
  Array first = tensor::sliceAxis(u, -1, 0, d / 2);
  Array second = tensor::sliceAxis(u, -1, d / 2, d);
  return tensor::concatenate({tensor::negative(second), first}, -1);
}

std::pair<Array, Array> ErnieTextEncoder::rotaryTables(int64_t n, const ErnieDims::Text& dims) {
  const int64_t half = dims.headDim / 2;
  std::vector<float> angles(static_cast<size_t>(n * dims.headDim));
  std::vector<float> inv(half);
  for (int64_t j = 0; j < half; ++j) {
    const float exponent = static_cast<float>(2 * j) / static_cast<float>(dims.headDim);
    inv[j] = 1.0f / std::pow(static_cast<float>(dims.ropeBase), exponent);
  }
  for (int64_t p = 0; p < n; ++p)
    for (int64_t d = 0; d < dims.headDim; ++d) angles[p * dims.headDim + d] = static_cast<float>(p) * inv[d % half];
  Array a = Array::fromVector(angles, {1, 1, n, dims.headDim}, tensor::float32);
  return {tensor::cos(a), tensor::sin(a)};
}

Array ErnieTextEncoder::encode(const std::vector<int32_t>& ids) const {
  const int64_t n = static_cast<int64_t>(ids.size());
  Array tokens = Array::fromVector(ids, {1, n}, tensor::int32);
  Array h = embed(tokens);
  const tensor::Dtype dt = h.dtype();
  std::vector<float> maskValues(static_cast<size_t>(n * n), 0.0f);
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = i + 1; j < n; ++j) maskValues[i * n + j] = -1e9f;
  Array mask = tensor::astype(Array::fromVector(maskValues, {1, 1, n, n}, tensor::float32), dt);
  auto [cos, sin] = rotaryTables(n, dims);
  cos = tensor::astype(cos, dt);
  sin = tensor::astype(sin, dt);
  for (const Layer& layer : layers) h = forward(layer, h, mask, cos, sin);
  return h;
}

Array ErnieTextEncoder::forward(const Layer& layer, const Array& x, const Array& mask, const Array& cos,
                                const Array& sin) const {
  const int64_t B = x.shape(0), L = x.shape(1);
  Array z = fast::rmsNorm(x, layer.inputNorm, dims.normEps);
  auto heads = [&](const Array& t, int64_t count) {
    return tensor::transpose(tensor::reshape(t, {B, L, count, dims.headDim}), {0, 2, 1, 3});
  };
  Array q = heads(layer.q(z), dims.heads);
  Array k = heads(layer.k(z), dims.kvHeads);
  Array v = heads(layer.v(z), dims.kvHeads);
  q = tensor::add(tensor::multiply(q, cos), tensor::multiply(rotateHalf(q), sin));
  k = tensor::add(tensor::multiply(k, cos), tensor::multiply(rotateHalf(k), sin));
  // Query head h reads key/value head h / (heads / kvHeads): the attention kernel groups them itself.
  q = tensor::astype(q, tensor::float32);
  k = tensor::astype(k, tensor::float32);
  v = tensor::astype(v, tensor::float32);
  const float scale = 1.0f / std::sqrt(static_cast<float>(dims.headDim));
  Array a = fast::scaledDotProductAttention(q, k, v, scale, tensor::astype(mask, tensor::float32));
  a = tensor::astype(a, x.dtype());
  a = tensor::reshape(tensor::transpose(a, {0, 2, 1, 3}), {B, L, dims.heads * dims.headDim});
  Array h = tensor::add(x, layer.o(a));
  Array z2 = fast::rmsNorm(h, layer.postNorm, dims.normEps);
  return tensor::add(h, layer.down(tensor::multiply(tensor::silu(layer.gate(z2)), layer.up(z2))));
}

}  // namespace ernie
