/*
 * Runs a causal decoder-only language model over a prompt and returns the hidden states its last
 * layer leaves. The constructor fills the embedding and the decoder blocks from stored tensors;
 * tokens turns a prompt into a capped id list; encode embeds such ids, builds the causal mask and
 * the rotary tables, and passes the states through the blocks in order. No final norm is loaded or
 * applied, and encode keeps nothing between calls.
 */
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
  // Every projection is the folder's own layer; the block's are placeholders until then.
  const tensor::nn::MakeLinear stored = [](int64_t, int64_t, bool) { return tensor::nn::Linear::fromWeights(Array()); };
  for (int64_t i = 0; i < dims.layers; ++i) {
    const std::string p = "layers." + std::to_string(i);
    auto layer =
        std::make_shared<Layer>(dims.blockSpec(), std::make_shared<tensor::nn::TableRotary>(dims.headDim), stored);
    auto& a = *layer->selfAttn;
    auto& m = *layer->mlp;
    layer->inputLayerNorm->weight = folder.take(p + ".input_layernorm.weight", {dims.hidden});
    layer->postAttentionLayerNorm->weight = folder.take(p + ".post_attention_layernorm.weight", {dims.hidden});
    // folder.linear yields an ErnieLinear while the block holds plain tensor layers, so the first
    // of its parts replaces the placeholder.
    a.qProj = folder.linear(p + ".self_attn.q_proj", dims.hidden, qWidth).parts.front();
    a.kProj = folder.linear(p + ".self_attn.k_proj", dims.hidden, kvWidth).parts.front();
    a.vProj = folder.linear(p + ".self_attn.v_proj", dims.hidden, kvWidth).parts.front();
    a.oProj = folder.linear(p + ".self_attn.o_proj", qWidth, dims.hidden).parts.front();
    m.gateProj = folder.linear(p + ".mlp.gate_proj", dims.hidden, dims.mlp).parts.front();
    m.upProj = folder.linear(p + ".mlp.up_proj", dims.hidden, dims.mlp).parts.front();
    m.downProj = folder.linear(p + ".mlp.down_proj", dims.mlp, dims.hidden).parts.front();
    layers.push_back(std::move(layer));
  }
  // Whatever was not taken is still in folder.arrays; here it is just counted and logged, where
  // the transformer throws.
  ernieLog("text encoder: " + std::to_string(layers.size()) + " layers, embed " + std::to_string(embed.bits()) +
           "-bit, unused " + std::to_string(folder.arrays.size()) + " tensors");
}

// A negative maxTokens is raised to 0 first, since the cast to size_t would otherwise turn it into
// a huge limit.
std::vector<int32_t> ErnieTextEncoder::tokens(const std::string& prompt, const ErnieTokenizer& tokenizer,
                                              const ErnieDims::Text& dims) {
  // A huge prompt is not tokenized whole only to be cut.
  return tokenizer.encode(prompt, static_cast<size_t>(std::max<int64_t>(dims.maxTokens, 0)));
}

std::vector<Array> ErnieTextEncoder::arrays() const {
  std::vector<Array> out = embed.arrays();
  for (const auto& l : layers) {
    out.push_back(l->inputLayerNorm->weight);
    out.push_back(l->postAttentionLayerNorm->weight);
    const auto& a = *l->selfAttn;
    const auto& m = *l->mlp;
    // Wrapping the plain layer in ErnieLinear lets its arrays() list the tensors that layer
    // stores.
    for (const auto* lin : {&a.qProj, &a.kProj, &a.vProj, &a.oProj, &m.gateProj, &m.upProj, &m.downProj})
      for (const Array& x : ErnieLinear(*lin).arrays()) out.push_back(x);
  }
  return out;
}

Array ErnieTextEncoder::rotateHalf(const Array& u) { return tensor::nn::rotateHalf(u); }

std::pair<Array, Array> ErnieTextEncoder::rotaryTables(int64_t n, const ErnieDims::Text& dims) {
  const int64_t half = dims.headDim / 2;
  std::vector<float> angles(static_cast<size_t>(n * dims.headDim));
  std::vector<float> inv(half);
  for (int64_t j = 0; j < half; ++j) {
    const float exponent = static_cast<float>(2 * j) / static_cast<float>(dims.headDim);
    inv[j] = 1.0f / std::pow(static_cast<float>(dims.ropeBase), exponent);
  }
  // Columns d and d + half share a frequency, the pairing rotateHalf works on: with headDim 8,
  // columns 1 and 5 both hold p * inv[1], whose exponent is 2/8.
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
  // The mask has n * n entries and ids are not cut here, so the cap applied by tokens is what
  // bounds its size.
  std::vector<float> maskValues(static_cast<size_t>(n * n), 0.0f);
  // Row i is the token that looks, column j the one looked at; later tokens get -1e9, which
  // softmax turns into a weight of practically 0. For n = 3, row 1 reads 0, 0, -1e9.
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = i + 1; j < n; ++j) maskValues[i * n + j] = -1e9f;
  Array mask = tensor::astype(Array::fromVector(maskValues, {1, 1, n, n}, tensor::float32), dt);
  const auto [cos, sin] = rotaryTables(n, dims);
  const tensor::nn::DecoderPositions positions{.cos = tensor::astype(cos, dt), .sin = tensor::astype(sin, dt)};
  for (const auto& layer : layers) h = (*layer)(h, mask, positions, nullptr);
  return h;
}

}  // namespace ernie
