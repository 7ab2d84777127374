/*
 * Writes a small random Mistral vision-language model to a folder and recomputes its image path in
 * plain arithmetic, so that a loaded model can be compared with it. One Spec drives both:
 * configJson and makeWeights derive the configuration and float arrays from it, and
 * writeCheckpoint stores them in the on-disk layout while returning them under the model's names.
 * The returned map feeds referenceTower, whose output goes to referenceProjector with the patch
 * grid's height and width. A changed shape or key in makeWeights has to be followed in these two
 * functions.
 */
#pragma once
// A tiny Mistral vision-language checkpoint (Pixtral tower, projector, Mistral decoder) written
// with the array library's safetensors writer, and direct computations of the tower and the
// projector in plain operations.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Tensor/IO.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "tests/Support/TekkenFolder.h"
#include "tests/Support/TinyCheckpoint.h"
#include "tests/Support/TinyMistral.h"

namespace fluxtext::tinyvlm {

using tensor::Array;
using Weights = std::map<std::string, Array>;

// The sizes depend on each other: visionHeadDim should be a multiple of 4, because the rotary
// angles split it into pairs and then into row and column parts. With languageBits set, the packed
// weights' last dimensions (32 or 64 here) must be multiples of the group size 32.
struct Spec {
  int visionHidden = 16, visionIntermediate = 32, visionLayers = 2, visionHeads = 2, visionHeadDim = 8;
  int patch = 2, imageSize = 16;  // an 8 × 8 rotary table
  int textHidden = 32, textIntermediate = 64, textLayers = 2, heads = 4, kvHeads = 2, headDim = 8, vocab = 64;
  int imageToken = 10;
  bool nchwKernel = true;           // the checkpoint's kernel as [out, in, kh, kw]
  std::optional<int> languageBits;  // quantize only the language model (group size 32)
};

// The merge size is a constant 2 to agree with makeWeights, which gives the patch merger 4 ·
// visionHidden inputs, and with referenceProjector, which gathers 2 × 2 blocks.
inline nlohmann::json configJson(const Spec& s) {
  nlohmann::json j = {{"vision_config",
                       {{"hidden_size", s.visionHidden},
                        {"intermediate_size", s.visionIntermediate},
                        {"num_hidden_layers", s.visionLayers},
                        {"num_attention_heads", s.visionHeads},
                        {"head_dim", s.visionHeadDim},
                        {"patch_size", s.patch},
                        {"image_size", s.imageSize}}},
                      {"text_config",
                       {{"vocab_size", s.vocab},
                        {"hidden_size", s.textHidden},
                        {"intermediate_size", s.textIntermediate},
                        {"num_hidden_layers", s.textLayers},
                        {"num_attention_heads", s.heads},
                        {"num_key_value_heads", s.kvHeads},
                        {"head_dim", s.headDim},
                        {"rope_theta", 10000},
                        {"rms_norm_eps", 1e-5}}},
                      {"tie_word_embeddings", false},
                      {"spatial_merge_size", 2},
                      {"image_token_index", s.imageToken}};
  if (s.languageBits) j["quantization"] = {{"group_size", 32}, {"bits", *s.languageBits}};
  return j;
}

// Float32 weights under the model's key paths (vision keys with their "vision_model" level; the
// kernel as [out, kh, kw, in]).
inline Weights makeWeights(const Spec& s, uint64_t seed = 3) {
  // The same seed and Spec give the same weights. Draws follow statement order, so adding or
  // moving one changes the values of those after it.
  tensor::random::KeyScope scope(seed);
  auto w = [](tensor::Shape shape, double scale) { return tensor::random::normal(shape, tensor::float32, 0.0, scale); };
  // Norm scales spread around 1 instead of being exactly 1, so a norm weight that is not applied
  // shows up in a comparison.
  auto norm = [](int64_t d) { return tensor::random::uniform({d}, tensor::float32, 0.5, 1.5); };
  Weights out;
  const std::string v = "vision_tower.vision_model.";
  out[v + "patch_conv.weight"] = w({s.visionHidden, s.patch, s.patch, 3}, 0.3);
  out[v + "ln_pre.weight"] = norm(s.visionHidden);
  const int inner = s.visionHeads * s.visionHeadDim;
  for (int i = 0; i < s.visionLayers; ++i) {
    const std::string p = v + "transformer.layers." + std::to_string(i) + ".";
    out[p + "attention_norm.weight"] = norm(s.visionHidden);
    out[p + "ffn_norm.weight"] = norm(s.visionHidden);
    for (const char* n : {"q_proj", "k_proj", "v_proj"})
      out[p + "attention." + n + ".weight"] = w({inner, s.visionHidden}, 0.3);
    out[p + "attention.o_proj.weight"] = w({s.visionHidden, inner}, 0.3);
    out[p + "feed_forward.gate_proj.weight"] = w({s.visionIntermediate, s.visionHidden}, 0.3);
    out[p + "feed_forward.up_proj.weight"] = w({s.visionIntermediate, s.visionHidden}, 0.3);
    out[p + "feed_forward.down_proj.weight"] = w({s.visionHidden, s.visionIntermediate}, 0.3);
  }
  const std::string m = "multi_modal_projector.";
  out[m + "norm.weight"] = norm(s.visionHidden);
  out[m + "patch_merger.merging_layer.weight"] = w({s.visionHidden, 4 * s.visionHidden}, 0.2);
  out[m + "linear_1.weight"] = w({s.textHidden, s.visionHidden}, 0.3);
  out[m + "linear_2.weight"] = w({s.textHidden, s.textHidden}, 0.3);
  const std::string t = "language_model.model.";
  out[t + "embed_tokens.weight"] = w({s.vocab, s.textHidden}, 1.0);
  for (int i = 0; i < s.textLayers; ++i) {
    const std::string p = t + "layers." + std::to_string(i) + ".";
    out[p + "input_layernorm.weight"] = norm(s.textHidden);
    out[p + "post_attention_layernorm.weight"] = norm(s.textHidden);
    out[p + "self_attn.q_proj.weight"] = w({s.heads * s.headDim, s.textHidden}, 0.2);
    out[p + "self_attn.k_proj.weight"] = w({s.kvHeads * s.headDim, s.textHidden}, 0.2);
    out[p + "self_attn.v_proj.weight"] = w({s.kvHeads * s.headDim, s.textHidden}, 0.2);
    out[p + "self_attn.o_proj.weight"] = w({s.textHidden, s.heads * s.headDim}, 0.2);
    out[p + "mlp.gate_proj.weight"] = w({s.textIntermediate, s.textHidden}, 0.2);
    out[p + "mlp.up_proj.weight"] = w({s.textIntermediate, s.textHidden}, 0.2);
    out[p + "mlp.down_proj.weight"] = w({s.textHidden, s.textIntermediate}, 0.2);
  }
  out[t + "norm.weight"] = norm(s.textHidden);
  out["language_model.lm_head.weight"] = w({s.vocab, s.textHidden}, 0.2);
  for (auto& [k, a] : out) a.eval();
  return out;
}

// config.json and model.safetensors in the checkpoint's own layout (vision keys without the
// "vision_model" level); returns the weights as the model should hold them.
inline Weights writeCheckpoint(const std::filesystem::path& folder, const Spec& s, uint64_t seed = 3) {
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "config.json") << configJson(s).dump();
  // floats keeps the model's names and kernel order; stored collects the on-disk form. Renaming
  // and transposing affect stored alone, while packing also changes floats.
  Weights floats = makeWeights(s, seed), stored;
  const std::string inner = "vision_tower.vision_model.";
  for (auto& [key, a] : floats) {
    std::string k = key;
    if (k.rfind(inner, 0) == 0) k = "vision_tower." + k.substr(inner.size());
    if (k.find("patch_conv") != std::string::npos && s.nchwKernel) {
      stored[k] = tensor::transpose(a, {0, 3, 1, 2});
    } else if (s.languageBits && k.rfind("language_model.", 0) == 0 && k.find("norm") == std::string::npos) {
      // Packing loses precision, so the result of storePacked replaces the float weight in the
      // returned map; comparing with the original draw would measure the quantization error as
      // well. The "norm" test leaves the decoder's norms in float, while its embedding,
      // projections and head are packed.
      a = testsupport::storePacked(stored, k, a, 32, *s.languageBits);
      a.eval();
    } else {
      stored[k] = a;
    }
  }
  tensor::io::saveSafetensors((folder / "model.safetensors").string(), stored);
  return floats;
}

// A whole model folder: the checkpoint and a tekken.json of the tiny Mistral alphabet (54
// single-byte tokens after 10 special ids), which covers a 64-id vocabulary. The image token
// should then be one of the unnamed special ids 8 or 9, so that no text encodes to it.
inline Weights writeFolder(const std::filesystem::path& folder, const Spec& s, uint64_t seed = 3) {
  const Weights w = writeCheckpoint(folder, s, seed);
  tiny::TekkenSpec t;
  for (char c : tiny::mistralAlphabet()) t.tokens.push_back(std::string(1, c));
  t.specials = {"<unk>", "<s>", "</s>", "[INST]", "[/INST]", "<pad>", "[SYSTEM_PROMPT]", "[/SYSTEM_PROMPT]"};
  tiny::writeJson(folder / "tekken.json", tiny::tekkenJson(t));
  return w;
}

inline Array lin(const Array& x, const Array& w) { return tensor::matmul(x, tensor::transpose(w)); }
// Divides by the root mean square of the last axis, then scales by w. eps sits under the root, so
// an all-zero vector gives zeros instead of 0 / 0.
inline Array rms(const Array& x, const Array& w, float eps = 1e-5f) {
  return x / tensor::sqrt(tensor::mean(x * x, -1, true) + eps) * w;
}

// The tower over pixels [1, H, W, 3]: patches flattened and multiplied, the rotary angles written
// out per patch, softmax attention.
inline Array referenceTower(const Spec& s, const Weights& w, const Array& pixels) {
  // Integer division ignores pixels that do not fill a patch: H = 17 with p = 2 gives pH = 8, and
  // the slices below cut off the last row. Without that cut the reshape would not match the
  // element count.
  const int64_t H = pixels.shape(1), W = pixels.shape(2), p = s.patch, pH = H / p, pW = W / p, D = s.visionHidden;
  const std::string v = "vision_tower.vision_model.";
  // [pH, p, pW, p, 3] → [pH·pW, p·p·3] in (kh, kw, in) order, the kernel's own.
  Array patches =
      tensor::reshape(tensor::sliceAxis(tensor::sliceAxis(pixels, 1, 0, pH * p), 2, 0, pW * p), {pH, p, pW, p, 3});
  patches = tensor::reshape(tensor::transpose(patches, {0, 2, 1, 3, 4}), {pH * pW, p * p * 3});
  // A convolution whose stride equals its kernel size is one matrix product per patch, so the
  // flattened kernel can be used as a weight of shape [D, p·p·3]. expandDims adds the batch axis.
  Array x = tensor::expandDims(lin(patches, tensor::reshape(w.at(v + "patch_conv.weight"), {D, p * p * 3})), 0);
  x = rms(x, w.at(v + "ln_pre.weight"));
  const int64_t hd = s.visionHeadDim, half = hd / 2, P = s.imageSize / s.patch;
  (void)P;
  std::vector<float> c(size_t(pH * pW * hd)), sn(size_t(pH * pW * hd));
  for (int64_t r = 0; r < pH; ++r)
    for (int64_t col = 0; col < pW; ++col)
      for (int64_t j = 0; j < half; ++j) {
        // The first half/2 angles turn with the row, the next half/2 with the column.
        const int64_t k = j < half / 2 ? 2 * j : 2 * (j - half / 2) + 1;
        // Rows take the even-numbered frequencies, columns the odd ones. With hd = 8, k runs 0, 2,
        // 1, 3 and f is 1, 0.01, 0.1, 0.001, so the patch at row 2, column 3 gets the angles 2,
        // 0.02, 0.3 and 0.003.
        const double f = std::pow(10000.0, -2.0 * double(k) / double(hd));
        const double angle = (j < half / 2 ? double(r) : double(col)) * f;
        const size_t at = size_t((r * pW + col) * hd + j);
        // The angle is stored at j and again at j + half because turn rotates those two features
        // as a pair.
        c[at] = c[at + size_t(half)] = float(std::cos(angle));
        sn[at] = sn[at + size_t(half)] = float(std::sin(angle));
      }
  const Array cs = Array::fromVector(c, {pH * pW, hd}), si = Array::fromVector(sn, {pH * pW, hd});
  // Feature j becomes h[j]·cos − h[j+half]·sin, and feature j + half becomes h[j+half]·cos +
  // h[j]·sin. The [N, hd] tables broadcast over batch and heads, so h must be [1, heads, N, hd].
  auto turn = [&](const Array& h) {
    const Array r =
        tensor::concatenate({tensor::negative(tensor::sliceAxis(h, 3, half, hd)), tensor::sliceAxis(h, 3, 0, half)}, 3);
    return h * cs + r * si;
  };
  const int64_t N = pH * pW;
  for (int i = 0; i < s.visionLayers; ++i) {
    const std::string l = v + "transformer.layers." + std::to_string(i) + ".";
    const Array n = rms(x, w.at(l + "attention_norm.weight"));
    auto heads = [&](const char* name) {
      return tensor::transpose(
          tensor::reshape(lin(n, w.at(l + "attention." + name + ".weight")), {1, N, s.visionHeads, hd}), {0, 2, 1, 3});
    };
    // Position enters through queries and keys; values stay unrotated. No mask follows, so each
    // patch attends to the whole image.
    const Array q = turn(heads("q_proj")), k = turn(heads("k_proj")), vv = heads("v_proj");
    const Array scores = tensor::matmul(q, tensor::swapaxes(k, 2, 3)) * float(1.0 / std::sqrt(double(hd)));
    const Array att = tensor::matmul(tensor::softmax(scores, -1), vv);
    x = x + lin(tensor::reshape(tensor::transpose(att, {0, 2, 1, 3}), {1, N, s.visionHeads * hd}),
                w.at(l + "attention.o_proj.weight"));
    const Array f = rms(x, w.at(l + "ffn_norm.weight"));
    const Array g = lin(f, w.at(l + "feed_forward.gate_proj.weight"));
    x = x + lin(g * tensor::sigmoid(g) * lin(f, w.at(l + "feed_forward.up_proj.weight")),
                w.at(l + "feed_forward.down_proj.weight"));
  }
  // No norm follows the last layer, since referenceProjector starts with its own.
  return x;
}

// The projector over tower features [1, pH·pW, D], the 2 × 2 blocks gathered index by index.
inline Array referenceProjector(const Spec& s, const Weights& w, const Array& features, int64_t pH, int64_t pW) {
  const std::string m = "multi_modal_projector.";
  // The grid size is a parameter because the features arrive flattened. An odd side loses its last
  // row or column: pH = 5 gives hM = 2.
  const int64_t D = s.visionHidden, hM = pH / 2, wM = pW / 2;
  const auto x = rms(features, w.at(m + "norm.weight")).toVector<float>();
  std::vector<float> merged(size_t(hM * wM * D * 4));
  // The four patches' values of one channel lie next to each other in the merged vector. On a 4 ×
  // 4 grid with D = 16, block (0, 1), channel 3, dr = 1, dc = 0 is written to 64 + 12 + 2 = 78 and
  // read from patch 4 + 2 = 6, at 6 · 16 + 3 = 99.
  for (int64_t i = 0; i < hM; ++i)
    for (int64_t j = 0; j < wM; ++j)
      for (int64_t ch = 0; ch < D; ++ch)
        for (int64_t dr = 0; dr < 2; ++dr)
          for (int64_t dc = 0; dc < 2; ++dc)
            merged[size_t((i * wM + j) * D * 4 + ch * 4 + dr * 2 + dc)] =
                x[size_t(((2 * i + dr) * pW + (2 * j + dc)) * D + ch)];
  Array y = lin(Array::fromVector(merged, {1, hM * wM, 4 * D}), w.at(m + "patch_merger.merging_layer.weight"));
  y = lin(y, w.at(m + "linear_1.weight"));
  y = y * (1.0f + tensor::erf(y / float(std::sqrt(2.0)))) * 0.5f;
  return lin(y, w.at(m + "linear_2.weight"));
}

using testsupport::maxAbs;
using testsupport::maxAbsDiff;

}  // namespace fluxtext::tinyvlm
