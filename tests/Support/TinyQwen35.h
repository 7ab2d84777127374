/*
 * Writes a small random Qwen3.5 language model to a folder and computes its logits in plain
 * operations for comparison with a loaded model. writeCheckpoint stores what configJson and
 * makeWeights derive from a Spec and returns the weights to hand to referenceLogits. That function
 * walks the layers and picks referenceDeltaNet or referenceAttention by Spec::isLinear, the rule
 * by which makeWeights chose the layer's keys. No state is kept between calls, so the input must
 * hold the sequence from its first token.
 */
#pragma once
// A tiny Qwen3.5 checkpoint (language half, optionally a vision tower) written with the array
// library's safetensors writer, and a direct forward pass of the language model in plain
// operations: the delta rule runs token by token, the gated attention without any fused kernel.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Tensor/IO.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "tests/Support/Int8Rounding.h"
#include "tests/Support/TinyCheckpoint.h"

namespace fluxtext::tiny35 {

using tensor::Array;
using Weights = std::map<std::string, Array>;

// The functions below rely on relations between these sizes: valueHeads is a multiple of keyHeads,
// heads a multiple of kvHeads, and the sections add up to half the rotated features (2 + 1 + 1 = 8
// / 2). For packing, the weights' last dimensions must be multiples of 32.
struct Spec {
  int layers = 4;
  int fullInterval = 2;  // layers 1 and 3 are full attention
  int hidden = 32;
  int heads = 4;
  int kvHeads = 2;
  int headDim = 16;
  float rotaryFactor = 0.5f;  // 8 rotated features per head
  std::vector<int> sections{2, 1, 1};
  float ropeTheta = 10000.0f;
  int intermediate = 64;
  int vocab = 300;
  int keyHeads = 2;
  int valueHeads = 4;
  int keyHeadDim = 8;
  int valueHeadDim = 8;
  int convKernel = 4;
  // tie goes into config.json, while withHead decides whether lm_head.weight is made and whether
  // referenceLogits uses it. The two are independent, so an untied model needs tie = false and
  // withHead = true together.
  bool tie = true;
  bool withHead = false;
  std::optional<int> bits;     // quantized checkpoint, group size 32
  bool bf16 = false;           // every weight stored in bfloat16
  std::string keyPrefix = "";  // e.g. "language_model."
  nlohmann::json vision = {{"depth", 1}, {"hidden_size", 16}, {"num_heads", 2}};
  std::optional<int> eosTokenId;  // "eos_token_id" of the text configuration
  std::optional<int> imageTokenId;

  int keyDim() const { return keyHeads * keyHeadDim; }
  int valueDim() const { return valueHeads * valueHeadDim; }
  int convDim() const { return 2 * keyDim() + valueDim(); }
  // The last layer of each group of fullInterval layers is full attention. An interval of 1 leaves
  // no linear layer, and 0 is not allowed because of the remainder.
  bool isLinear(int i) const { return (i + 1) % fullInterval != 0; }
};

inline nlohmann::json configJson(const Spec& s) {
  nlohmann::json text = {
      {"vocab_size", s.vocab},
      {"hidden_size", s.hidden},
      {"intermediate_size", s.intermediate},
      {"num_hidden_layers", s.layers},
      {"num_attention_heads", s.heads},
      {"num_key_value_heads", s.kvHeads},
      {"head_dim", s.headDim},
      {"rms_norm_eps", 1e-6},
      {"full_attention_interval", s.fullInterval},
      {"linear_conv_kernel_dim", s.convKernel},
      {"linear_key_head_dim", s.keyHeadDim},
      {"linear_num_key_heads", s.keyHeads},
      {"linear_num_value_heads", s.valueHeads},
      {"linear_value_head_dim", s.valueHeadDim},
      {"rope_parameters",
       {{"rope_theta", s.ropeTheta}, {"partial_rotary_factor", s.rotaryFactor}, {"mrope_section", s.sections}}}};
  if (!s.tie) text["tie_word_embeddings"] = false;
  if (s.eosTokenId) text["eos_token_id"] = *s.eosTokenId;
  nlohmann::json j = {{"text_config", text}, {"vision_config", s.vision}};
  if (s.imageTokenId) j["image_token_id"] = *s.imageTokenId;
  if (s.bits) j["quantization"] = {{"group_size", 32}, {"bits", *s.bits}};
  return j;
}

// Float32 weights under the model's key paths.
inline Weights makeWeights(const Spec& s, uint64_t seed = 5) {
  // A linear layer takes more draws than a full one, so changing fullInterval also alters the
  // weights of later layers under the same seed.
  tensor::random::KeyScope scope(seed);
  auto w = [](tensor::Shape shape, double scale) { return tensor::random::normal(shape, tensor::float32, 0.0, scale); };
  auto norm = [](int64_t d) { return tensor::random::uniform({d}, tensor::float32, 0.5, 1.5); };
  Weights out;
  out["model.embed_tokens.weight"] = w({s.vocab, s.hidden}, 1.0);
  for (int i = 0; i < s.layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    out[p + "input_layernorm.weight"] = norm(s.hidden);
    out[p + "post_attention_layernorm.weight"] = norm(s.hidden);
    out[p + "mlp.gate_proj.weight"] = w({s.intermediate, s.hidden}, 0.2);
    out[p + "mlp.up_proj.weight"] = w({s.intermediate, s.hidden}, 0.2);
    out[p + "mlp.down_proj.weight"] = w({s.hidden, s.intermediate}, 0.2);
    if (s.isLinear(i)) {
      const std::string a = p + "linear_attn.";
      // One matrix yields queries, keys and values in that order, outputs 0–15, 16–31 and 32–63
      // with the defaults; referenceDeltaNet cuts them apart after the convolution.
      out[a + "in_proj_qkv.weight"] = w({s.convDim(), s.hidden}, 0.3);
      out[a + "in_proj_z.weight"] = w({s.valueDim(), s.hidden}, 0.3);
      out[a + "in_proj_b.weight"] = w({s.valueHeads, s.hidden}, 0.3);
      out[a + "in_proj_a.weight"] = w({s.valueHeads, s.hidden}, 0.3);
      out[a + "out_proj.weight"] = w({s.hidden, s.valueDim()}, 0.3);
      out[a + "conv1d.weight"] = w({s.convDim(), s.convKernel, 1}, 0.5);
      out[a + "norm.weight"] = norm(s.valueHeadDim);
      out[a + "A_log"] = w({s.valueHeads}, 0.5);
      out[a + "dt_bias"] = w({s.valueHeads}, 0.5);
    } else {
      const std::string a = p + "self_attn.";
      out[a + "q_proj.weight"] = w({2 * s.heads * s.headDim, s.hidden}, 0.2);
      out[a + "k_proj.weight"] = w({s.kvHeads * s.headDim, s.hidden}, 0.2);
      out[a + "v_proj.weight"] = w({s.kvHeads * s.headDim, s.hidden}, 0.2);
      out[a + "o_proj.weight"] = w({s.hidden, s.heads * s.headDim}, 0.2);
      out[a + "q_norm.weight"] = norm(s.headDim);
      out[a + "k_norm.weight"] = norm(s.headDim);
    }
  }
  out["model.norm.weight"] = norm(s.hidden);
  if (s.withHead) out["lm_head.weight"] = w({s.vocab, s.hidden}, 0.2);
  for (auto& [k, a] : out) a.eval();
  return out;
}

// The delta net's input projections need the second test because their names continue after
// "_proj". Norms, conv1d, A_log and dt_bias match nothing and stay unpacked. Embedding and head
// are compared whole, so keys must come without keyPrefix.
inline bool isQuantizable(const std::string& key) {
  return key.find("_proj.weight") != std::string::npos || key.find("in_proj_") != std::string::npos ||
         key == "model.embed_tokens.weight" || key == "lm_head.weight";
}

// Writes config.json and model.safetensors (with `extra` tensors stored as given); returns the
// float weights the model should hold (dequantized for a quantized checkpoint).
inline Weights writeCheckpoint(const std::filesystem::path& folder, const Spec& s, uint64_t seed = 5,
                               const Weights& extra = {}) {
  Weights floats = makeWeights(s, seed);
  testsupport::CheckpointStorage storage;
  storage.bits = s.bits;
  storage.bf16 = s.bf16;
  storage.keyPrefix = s.keyPrefix;
  testsupport::writeCheckpoint(folder, configJson(s), floats, storage, isQuantizable, extra);
  return floats;
}

// ---- the direct computation

// x·wᵀ; with a group, x rounded to int8 per group first, as the backend's products of packed
// weights may round it.
inline Array lin(const Array& x, const Array& w, int group = 0) {
  return tensor::matmul(group ? testsupport::roundedToInt8(x, group) : x, tensor::transpose(w));
}

inline Array rms(const Array& x, const Array& w, float eps = 1e-6f) {
  return x / tensor::sqrt(tensor::mean(x * x, -1, true) + eps) * w;
}

inline Array swish(const Array& x) { return x * tensor::sigmoid(x); }

// One gated delta-net layer from zero history; x [B, L, hidden]; mask [B, L] of 0/1 or null; group:
// the projections' inputs rounded as lin() rounds them.
inline Array referenceDeltaNet(const Spec& s, const Weights& w, const std::string& p, const Array& x,
                               const Array& mask = Array(), int group = 0) {
  const int64_t B = x.shape(0), L = x.shape(1), K = s.convKernel;
  Array mixed = lin(x, w.at(p + "in_proj_qkv.weight"), group);
  // Masking before the convolution keeps a padded token out of its successors' windows. With
  // padding on the left, the convolved keys and values there are zero, so the state is still zero
  // when the first real token arrives.
  if (!mask.isNull()) mixed = mixed * tensor::expandDims(tensor::astype(mask, tensor::float32), -1);
  const Array z = tensor::reshape(lin(x, w.at(p + "in_proj_z.weight"), group), {B, L, s.valueHeads, s.valueHeadDim});
  const Array b = lin(x, w.at(p + "in_proj_b.weight"), group), a = lin(x, w.at(p + "in_proj_a.weight"), group);
  // Causal depthwise convolution written out tap by tap.
  const Array padded = tensor::concatenate({tensor::zeros({B, K - 1, s.convDim()}), mixed}, 1);
  const Array taps = w.at(p + "conv1d.weight");  // [C, K, 1]
  // Tap t reads the padded input from position t on. With K = 4 and three zeros in front, tap 3
  // meets the token itself and tap 0 the token three steps earlier, so no output sees a later
  // token.
  Array conv = tensor::zeros({B, L, s.convDim()});
  for (int64_t t = 0; t < K; ++t)
    conv = conv + tensor::sliceAxis(padded, 1, t, t + L) * tensor::reshape(tensor::sliceAxis(taps, 1, t, t + 1), {-1});
  conv = swish(conv);
  auto heads = [&](int64_t from, int64_t to, int n, int d) {
    return tensor::reshape(tensor::sliceAxis(conv, 2, from, to), {B, L, n, d});
  };
  auto unit = [](const Array& v) { return v / tensor::sqrt(tensor::mean(v * v, -1, true) + 1e-6f); };
  // unit returns vectors with mean square 1, that is length √8 for keyHeadDim = 8. One factor of 1
  // / √8 brings keys to length 1, which the state update relies on; queries get it twice and end
  // at about 0.35.
  const float scale = 1.0f / std::sqrt(float(s.keyHeadDim));
  Array q = unit(heads(0, s.keyDim(), s.keyHeads, s.keyHeadDim)) * (scale * scale);
  Array k = unit(heads(s.keyDim(), 2 * s.keyDim(), s.keyHeads, s.keyHeadDim)) * scale;
  const Array v = heads(2 * s.keyDim(), s.convDim(), s.valueHeads, s.valueHeadDim);
  // Repeating along the head axis puts copies side by side: with r = 2, key head 0 serves value
  // heads 0 and 1, and key head 1 serves 2 and 3.
  const int r = s.valueHeads / s.keyHeads;
  q = tensor::repeat(q, r, 2);
  k = tensor::repeat(k, r, 2);
  // The share of the state kept at each step, one number per value head. The exponent is minus a
  // product of two positive factors, which keeps g between 0 and 1. For example, A_log = 0 and a +
  // dt_bias = 0 give exp(−log 2) = 0.5.
  const Array g =
      tensor::exp(-tensor::exp(w.at(p + "A_log")) * tensor::log(1.0f + tensor::exp(a + w.at(p + "dt_bias"))));
  const Array beta = tensor::sigmoid(b);
  Array S = tensor::zeros({B, s.valueHeads, s.valueHeadDim, s.keyHeadDim});
  std::vector<Array> outs;
  for (int64_t t = 0; t < L; ++t) {
    auto at = [&](const Array& m) { return tensor::take(m, t, 1); };
    const Array kt = tensor::expandDims(at(k), -1), qt = tensor::expandDims(at(q), -1);  // [B, H, Dk, 1]
    // The order within a step matters: the old state fades first, the error is measured against
    // the faded state, and the read at the end includes the token's own write.
    S = S * tensor::reshape(at(g), {B, s.valueHeads, 1, 1});
    const Array kv = tensor::squeeze(tensor::matmul(S, kt), -1);
    // d is the fraction beta of the gap between the value and what the state returns for this key.
    // As k has length 1, adding d·kᵀ shifts that answer by d: with kv = 2, v = 6 and beta = 0.5
    // the key then returns 4.
    const Array d = (at(v) - kv) * tensor::expandDims(at(beta), -1);
    S = S + tensor::matmul(tensor::expandDims(d, -1), tensor::swapaxes(kt, 2, 3));
    outs.push_back(tensor::squeeze(tensor::matmul(S, qt), -1));
  }
  const Array o = tensor::stack(outs, 1);
  const Array gated = rms(o, w.at(p + "norm.weight")) * swish(z);
  return lin(tensor::reshape(gated, {B, L, s.valueDim()}), w.at(p + "out_proj.weight"), group);
}

// Gated attention over text-only positions (temporal row only), causal, from no cache.
inline Array referenceAttention(const Spec& s, const Weights& w, const std::string& p, const Array& x,
                                int group = 0) {
  const int64_t B = x.shape(0), L = x.shape(1), D = s.headDim, rd = int64_t(s.rotaryFactor * float(D));
  // Each head's query and gate lie together in the projection: with D = 16, outputs 0–15 are head
  // 0's query, 16–31 its gate, and 32–47 head 1's query. Splitting the whole width in two halves
  // would mix up heads.
  const Array qg = tensor::reshape(lin(x, w.at(p + "q_proj.weight"), group), {B, L, s.heads, 2 * D});
  Array q = rms(tensor::sliceAxis(qg, 3, 0, D), w.at(p + "q_norm.weight"));
  const Array gate = tensor::reshape(tensor::sliceAxis(qg, 3, D, 2 * D), {B, L, s.heads * D});
  Array k = rms(tensor::reshape(lin(x, w.at(p + "k_proj.weight"), group), {B, L, s.kvHeads, D}), w.at(p + "k_norm.weight"));
  Array v = tensor::reshape(lin(x, w.at(p + "v_proj.weight"), group), {B, L, s.kvHeads, D});
  q = tensor::transpose(q, {0, 2, 1, 3});
  k = tensor::transpose(k, {0, 2, 1, 3});
  v = tensor::transpose(v, {0, 2, 1, 3});
  // Text-only positions: every frequency slot turns by the token's index (height and width rows are 0,
  // so their slots do not turn at all).
  std::vector<float> c(L * rd), sn(L * rd);
  for (int64_t l = 0; l < L; ++l)
    for (int64_t j = 0; j < rd / 2; ++j) {
      // Slots go round time, height, width until a section is used up. With sections {2, 1, 1},
      // slots 0 and 3 are temporal, while 1 and 2 get angle 0, hence cos 1 and sin 0. Token 5
      // turns slot 0 by 5 and slot 3 by 5 · 0.001 = 0.005.
      const bool temporal = !((j % 3 == 1 && j / 3 < s.sections[1]) || (j % 3 == 2 && j / 3 < s.sections[2]));
      const double angle = temporal ? double(l) * std::pow(double(s.ropeTheta), -2.0 * double(j) / double(rd)) : 0.0;
      c[l * rd + j] = c[l * rd + j + rd / 2] = float(std::cos(angle));
      sn[l * rd + j] = sn[l * rd + j + rd / 2] = float(std::sin(angle));
    }
  const Array cs = Array::fromVector(c, {L, rd}), si = Array::fromVector(sn, {L, rd});
  // Rotates the first rd features of a head, pairing j with j + rd / 2, and passes the remaining D
  // − rd through unchanged.
  auto turn = [&](const Array& h) {
    const Array r = tensor::sliceAxis(h, 3, 0, rd);
    const Array half = tensor::concatenate(
        {tensor::negative(tensor::sliceAxis(r, 3, rd / 2, rd)), tensor::sliceAxis(r, 3, 0, rd / 2)}, 3);
    return tensor::concatenate({r * cs + half * si, tensor::sliceAxis(h, 3, rd, D)}, 3);
  };
  q = turn(q);
  k = turn(k);
  const int rep = s.heads / s.kvHeads;
  const Array kk = tensor::repeat(k, rep, 1), vv = tensor::repeat(v, rep, 1);
  std::vector<float> m(L * L);
  // Minus infinity turns into weight 0 in the softmax. The diagonal stays 0, so each row keeps at
  // least one finite score and the softmax does not yield NaN.
  for (int64_t i = 0; i < L; ++i)
    for (int64_t j = 0; j < L; ++j) m[i * L + j] = j > i ? -INFINITY : 0.0f;
  Array scores = tensor::matmul(q, tensor::swapaxes(kk, 2, 3)) * float(1.0 / std::sqrt(double(D)));
  scores = scores + Array::fromVector(m, {1, 1, L, L});
  const Array att = tensor::matmul(tensor::softmax(scores, -1), vv);
  const Array out = tensor::reshape(tensor::transpose(att, {0, 2, 1, 3}), {B, L, s.heads * D});
  return lin(out * tensor::sigmoid(gate), w.at(p + "o_proj.weight"), group);
}

// Logits [B, L, vocab] of ids [B, L] (or of embeddings [B, L, hidden]) from no cache; group: every
// product's input rounded as lin() rounds it.
inline Array referenceLogits(const Spec& s, const Weights& w, const Array& ids, const Array& embeddings = Array(),
                             int group = 0) {
  // Given embeddings replace the table lookup, and ids are then not read.
  Array h = embeddings.isNull() ? tensor::take(w.at("model.embed_tokens.weight"), ids, 0) : embeddings;
  for (int i = 0; i < s.layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    const Array x = rms(h, w.at(p + "input_layernorm.weight"));
    // The delta net gets a null mask here, so the batch must not contain padding.
    h = h + (s.isLinear(i) ? referenceDeltaNet(s, w, p + "linear_attn.", x, Array(), group)
                           : referenceAttention(s, w, p + "self_attn.", x, group));
    const Array y = rms(h, w.at(p + "post_attention_layernorm.weight"));
    h = h + lin(swish(lin(y, w.at(p + "mlp.gate_proj.weight"), group)) * lin(y, w.at(p + "mlp.up_proj.weight"), group),
                w.at(p + "mlp.down_proj.weight"));
  }
  h = rms(h, w.at("model.norm.weight"));
  // Without a head the embedding table serves as output weight; both are [vocab, hidden], so the
  // product is the same.
  return lin(h, w.at(s.withHead ? "lm_head.weight" : "model.embed_tokens.weight"), group);
}

using testsupport::maxAbs;
using testsupport::maxAbsDiff;

}  // namespace fluxtext::tiny35
