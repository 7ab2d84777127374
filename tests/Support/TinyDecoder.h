#pragma once
// A tiny decoder checkpoint (Qwen3 layout, or Mistral's without query/key norms) written with the
// array library's own safetensors writer, and a direct forward pass over its float weights to
// compare the models with.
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

namespace fluxtext::tiny {

using tensor::Array;
using Weights = std::map<std::string, Array>;

struct Spec {
  int layers = 2;
  int hidden = 32;
  int heads = 4;
  int kvHeads = 2;
  int headDim = 8;
  int intermediate = 64;
  int vocab = 64;
  bool tie = true;
  bool withHead = false;    // write lm_head.weight
  std::optional<int> bits;  // quantized checkpoint with group size 32
  float ropeTheta = 10000.0f;
  std::string keyPrefix = "";               // e.g. "language_model." for a vision-language layout
  bool queryKeyNorms = true;                // false: the Mistral layout
  std::optional<int> originalMaxPositions;  // Mistral: queries from this position on are scaled
  float scalingBeta = 0.1f;
};

// The spec at a narrower width (16, two heads of 8 sharing one key/value head): for the deep
// models the embedding recipes need.
inline Spec narrow(Spec s, int layers) {
  s.layers = layers;
  s.hidden = 16;
  s.heads = 2;
  s.kvHeads = 1;
  s.intermediate = 32;
  return s;
}

// A narrow Qwen3 whose vocabulary reaches the chat markers' ids (see tests/Support/ByteLevelTokenizer.h).
inline Spec qwenWithMarkers(int layers) {
  Spec s = narrow(Spec{}, layers);
  s.vocab = 151669;
  return s;
}

inline nlohmann::json configJson(const Spec& s) {
  nlohmann::json j = {
      {"vocab_size", s.vocab},           {"hidden_size", s.hidden},        {"intermediate_size", s.intermediate},
      {"num_hidden_layers", s.layers},   {"num_attention_heads", s.heads}, {"num_key_value_heads", s.kvHeads},
      {"max_position_embeddings", 4096}, {"rms_norm_eps", 1e-6},           {"rope_theta", s.ropeTheta},
      {"tie_word_embeddings", s.tie},    {"head_dim", s.headDim}};
  if (s.bits) j["quantization"] = {{"group_size", 32}, {"bits", *s.bits}};
  if (s.originalMaxPositions) {
    j["original_max_position_embeddings"] = *s.originalMaxPositions;
    j["llama_4_scaling_beta"] = s.scalingBeta;
  }
  return j;
}

// One tensor of the checkpoint: its key, shape and what it is.
struct TensorSlot {
  enum class Kind { embedding, projection, norm, head };
  std::string key;
  tensor::Shape shape;
  Kind kind;
};

// Every tensor of the checkpoint (without keyPrefix), in the order the writers draw them.
inline std::vector<TensorSlot> layout(const Spec& s) {
  using K = TensorSlot::Kind;
  std::vector<TensorSlot> out{{"model.embed_tokens.weight", {s.vocab, s.hidden}, K::embedding}};
  for (int i = 0; i < s.layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    out.push_back({p + "input_layernorm.weight", {s.hidden}, K::norm});
    out.push_back({p + "post_attention_layernorm.weight", {s.hidden}, K::norm});
    out.push_back({p + "self_attn.q_proj.weight", {s.heads * s.headDim, s.hidden}, K::projection});
    out.push_back({p + "self_attn.k_proj.weight", {s.kvHeads * s.headDim, s.hidden}, K::projection});
    out.push_back({p + "self_attn.v_proj.weight", {s.kvHeads * s.headDim, s.hidden}, K::projection});
    out.push_back({p + "self_attn.o_proj.weight", {s.hidden, s.heads * s.headDim}, K::projection});
    if (s.queryKeyNorms) {
      out.push_back({p + "self_attn.q_norm.weight", {s.headDim}, K::norm});
      out.push_back({p + "self_attn.k_norm.weight", {s.headDim}, K::norm});
    }
    out.push_back({p + "mlp.gate_proj.weight", {s.intermediate, s.hidden}, K::projection});
    out.push_back({p + "mlp.up_proj.weight", {s.intermediate, s.hidden}, K::projection});
    out.push_back({p + "mlp.down_proj.weight", {s.hidden, s.intermediate}, K::projection});
  }
  out.push_back({"model.norm.weight", {s.hidden}, K::norm});
  if (s.withHead) out.push_back({"lm_head.weight", {s.vocab, s.hidden}, K::head});
  return out;
}

// Float weights (bf16 values) under the model's key paths.
inline Weights makeWeights(const Spec& s, uint64_t seed = 7) {
  tensor::random::KeyScope scope(seed);
  auto w = [](tensor::Shape shape, double scale) {
    return tensor::astype(tensor::random::normal(shape, tensor::float32, 0.0, scale), tensor::bfloat16);
  };
  auto norm = [](int64_t d) {
    return tensor::astype(tensor::random::uniform({d}, tensor::float32, 0.5, 1.5), tensor::bfloat16);
  };
  Weights out;
  for (const TensorSlot& t : layout(s)) {
    out[t.key] = t.kind == TensorSlot::Kind::norm ? norm(t.shape[0])
                                                  : w(t.shape, t.kind == TensorSlot::Kind::embedding ? 1.0 : 0.2);
  }
  for (auto& [k, a] : out) a.eval();
  return out;
}

inline bool isQuantizable(const std::string& key) {
  return key.find("_proj.weight") != std::string::npos || key == "model.embed_tokens.weight" || key == "lm_head.weight";
}

// Writes config.json and model.safetensors; returns the float weights the model should hold
// (dequantized for a quantized checkpoint).
inline Weights writeCheckpoint(const std::filesystem::path& folder, const Spec& s, uint64_t seed = 7,
                               const Weights& extra = {}) {
  Weights floats = makeWeights(s, seed);
  testsupport::CheckpointStorage storage;
  storage.bits = s.bits;
  storage.keyPrefix = s.keyPrefix;
  testsupport::writeCheckpoint(folder, configJson(s), floats, storage, isQuantizable, extra);
  return floats;
}

// ---- the direct computation

inline Array f32(const Array& a) { return tensor::astype(a, tensor::float32); }

inline Array rms(const Array& x, const Array& w, float eps = 1e-6f) {
  return x / tensor::sqrt(tensor::mean(x * x, -1, true) + eps) * f32(w);
}

// x [B, H, L, D]; pair (j, j + D/2) turns by (offset + l) · theta^(−2j/D).
inline Array ropeHalves(const Array& x, int64_t offset, float theta) {
  const int64_t L = x.shape(2), D = x.shape(3), half = D / 2;
  std::vector<float> c(L * half), sn(L * half);
  for (int64_t l = 0; l < L; ++l)
    for (int64_t j = 0; j < half; ++j) {
      const double angle = double(offset + l) * std::pow(double(theta), -2.0 * j / double(D));
      c[l * half + j] = float(std::cos(angle));
      sn[l * half + j] = float(std::sin(angle));
    }
  const Array cs = Array::fromVector(c, {L, half}), sin = Array::fromVector(sn, {L, half});
  const Array x1 = tensor::sliceAxis(x, 3, 0, half), x2 = tensor::sliceAxis(x, 3, half, D);
  return tensor::concatenate({x1 * cs - x2 * sin, x2 * cs + x1 * sin}, 3);
}

// Plain softmax attention with repeated key/value heads; mask additive [.., L, S] or null.
inline Array attention(const Array& q, const Array& k, const Array& v, const Array& mask) {
  const int64_t rep = q.shape(1) / k.shape(1);
  const Array kk = tensor::repeat(k, rep, 1), vv = tensor::repeat(v, rep, 1);
  Array scores = tensor::matmul(q, tensor::swapaxes(kk, 2, 3)) * float(1.0 / std::sqrt(double(q.shape(3))));
  if (!mask.isNull()) scores = scores + mask;
  return tensor::matmul(tensor::softmax(scores, -1), vv);
}

// Hidden states after 0..n layers (index n after the final norm) for ids [B, L], with an
// optional 0/1 attention mask [B, L]; rotate(q_or_k) applies the positions. rounded: each
// projection's input rounded to int8 per group of the checkpoint's 32 first, as the backend's
// products of packed weights may round it.
template <typename Rotate>
std::vector<Array> referenceStates(const Spec& s, const Weights& w, const Array& ids, const Array& padMask,
                                   Rotate rotate, bool rounded = false) {
  const int64_t B = ids.shape(0), L = ids.shape(1);
  std::vector<float> m(B * L * L);
  std::vector<int32_t> pm = padMask.isNull() ? std::vector<int32_t>(B * L, 1) : padMask.toVector<int32_t>();
  for (int64_t b = 0; b < B; ++b)
    for (int64_t i = 0; i < L; ++i)
      for (int64_t j = 0; j < L; ++j) m[(b * L + i) * L + j] = j > i ? -INFINITY : (pm[b * L + j] == 1 ? 0.0f : -1e9f);
  const Array mask = Array::fromVector(m, {B, 1, L, L});
  Array h = tensor::take(f32(w.at("model.embed_tokens.weight")), ids, 0);
  std::vector<Array> states{h};
  for (int i = 0; i < s.layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    auto lin = [&](const std::string& name, const Array& x) {
      return tensor::matmul(rounded ? testsupport::roundedToInt8(x, 32) : x, tensor::transpose(f32(w.at(p + name + ".weight"))));
    };
    const Array x = rms(h, w.at(p + "input_layernorm.weight"));
    auto heads = [&](const Array& a, int n) { return tensor::reshape(a, {B, L, n, s.headDim}); };
    auto headNorm = [&](const Array& a, const std::string& name) {
      return s.queryKeyNorms ? rms(a, w.at(p + "self_attn." + name + ".weight")) : a;
    };
    Array q = tensor::transpose(headNorm(heads(lin("self_attn.q_proj", x), s.heads), "q_norm"), {0, 2, 1, 3});
    Array k = tensor::transpose(headNorm(heads(lin("self_attn.k_proj", x), s.kvHeads), "k_norm"), {0, 2, 1, 3});
    const Array v = tensor::transpose(heads(lin("self_attn.v_proj", x), s.kvHeads), {0, 2, 1, 3});
    q = rotate(q);
    k = rotate(k);
    if (s.originalMaxPositions) {
      std::vector<float> factor(L);
      for (int64_t l = 0; l < L; ++l)
        factor[l] = float(1.0 + s.scalingBeta * std::log(1.0 + std::floor(double(l) / *s.originalMaxPositions)));
      q = q * Array::fromVector(factor, {1, 1, L, 1});
    }
    Array a = tensor::reshape(tensor::transpose(attention(q, k, v, mask), {0, 2, 1, 3}), {B, L, s.heads * s.headDim});
    h = h + lin("self_attn.o_proj", a);
    const Array y = rms(h, w.at(p + "post_attention_layernorm.weight"));
    const Array g = lin("mlp.gate_proj", y);
    h = h + lin("mlp.down_proj", g * tensor::sigmoid(g) * lin("mlp.up_proj", y));
    states.push_back(h);
  }
  states.back() = rms(h, w.at("model.norm.weight"));
  return states;
}

// Token ids [batch, n] of a flat list.
inline Array ids(const std::vector<int32_t>& v, int64_t batch = 1) {
  return Array::fromVector(v, {batch, int64_t(v.size()) / batch});
}

using testsupport::maxAbsDiff;

}  // namespace fluxtext::tiny
