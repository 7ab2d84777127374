/*
 * Adds a small vision tower to the tiny Qwen3.5 text model and computes that tower's output in
 * plain operations. writeCheckpoint derives the text spec from a VisionSpec, draws the tower's
 * weights, hands them to the text writer so that both halves land in one checkpoint, and then
 * writes the tokenizer. It returns the weights for comparison, with the vision part keyed as
 * referenceEncoder reads it. The marker ids go into both the configuration and the tokenizer, so
 * the two must keep using the same constants.
 */
#pragma once
// A tiny Qwen3.5 vision-language checkpoint: the language half of TinyQwen35.h, a vision tower
// stored under "vision_tower.", and a byte-level tokenizer with the chat markers at small ids.
#include <filesystem>
#include <fstream>

#include "tests/Support/ByteLevelTokenizer.h"
#include "tests/Support/TinyQwen35.h"

namespace fluxtext::tiny35vlm {

using tensor::Array;
using Weights = tiny35::Weights;

// Patches of 16 pixels merged 2 × 2; a 4 × 4 learned position table.
struct VisionSpec {
  // positions must be a square number, and hidden / heads a multiple of 4 (8 here), since the
  // rotary angles split it into pairs and then into row and column parts. referenceEncoder is
  // written for merge = 2.
  int depth = 2, hidden = 16, heads = 2, intermediate = 32, patch = 16, merge = 2, positions = 16;
};

// The markers follow directly on the 256 byte values and end at 262, inside the 300-entry
// vocabulary of tiny35::Spec.
constexpr int imStart = 256, imEnd = 257, visionStart = 258, visionEnd = 259, imagePad = 260, think = 261,
              thinkEnd = 262;

inline tiny35::Spec languageSpec(const VisionSpec& v) {
  tiny35::Spec s;
  s.vision = {{"depth", v.depth},
              {"hidden_size", v.hidden},
              {"num_heads", v.heads},
              {"intermediate_size", v.intermediate},
              {"patch_size", v.patch},
              {"spatial_merge_size", v.merge},
              {"out_hidden_size", s.hidden},
              {"num_position_embeddings", v.positions}};
  s.imageTokenId = imagePad;
  s.eosTokenId = imEnd;
  return s;
}

// Vision weights under the encoder's own paths (no prefix).
inline Weights visionWeights(const VisionSpec& v, int outHidden, uint64_t seed = 13) {
  tensor::random::KeyScope scope(seed);
  auto w = [](tensor::Shape shape, double scale) { return tensor::random::normal(shape, tensor::float32, 0.0, scale); };
  Weights out;
  out["patch_embed.proj.weight"] = w({v.hidden, 2, v.patch, v.patch, 3}, 0.2);
  out["patch_embed.proj.bias"] = w({v.hidden}, 0.1);
  out["pos_embed"] = w({v.positions, v.hidden}, 0.5);
  for (int i = 0; i < v.depth; ++i) {
    const std::string b = "blocks." + std::to_string(i) + ".";
    for (const char* n : {"norm1", "norm2"}) {
      out[b + n + ".weight"] = tensor::random::uniform({v.hidden}, tensor::float32, 0.5, 1.5);
      out[b + n + ".bias"] = w({v.hidden}, 0.1);
    }
    out[b + "attn.qkv.weight"] = w({3 * v.hidden, v.hidden}, 0.3);
    out[b + "attn.qkv.bias"] = w({3 * v.hidden}, 0.1);
    out[b + "attn.proj.weight"] = w({v.hidden, v.hidden}, 0.3);
    out[b + "attn.proj.bias"] = w({v.hidden}, 0.1);
    out[b + "mlp.linear_fc1.weight"] = w({v.intermediate, v.hidden}, 0.3);
    out[b + "mlp.linear_fc1.bias"] = w({v.intermediate}, 0.1);
    out[b + "mlp.linear_fc2.weight"] = w({v.hidden, v.intermediate}, 0.3);
    out[b + "mlp.linear_fc2.bias"] = w({v.hidden}, 0.1);
  }
  const int merged = v.hidden * v.merge * v.merge;
  // This norm has hidden features and not merged ones because it runs on single patches, before
  // four of them are joined into 16 · 4 = 64.
  out["merger.norm.weight"] = tensor::random::uniform({v.hidden}, tensor::float32, 0.5, 1.5);
  out["merger.norm.bias"] = w({v.hidden}, 0.1);
  out["merger.linear_fc1.weight"] = w({merged, merged}, 0.2);
  out["merger.linear_fc1.bias"] = w({merged}, 0.1);
  out["merger.linear_fc2.weight"] = w({outHidden, merged}, 0.2);
  out["merger.linear_fc2.bias"] = w({outHidden}, 0.1);
  for (auto& [k, a] : out) a.eval();
  return out;
}

inline void writeTokenizer(const std::filesystem::path& folder) {
  // eos_token here and eosTokenId in languageSpec both stand for imEnd. Change them together, or
  // tokenizer and configuration disagree on where a reply ends.
  testsupport::writeByteLevelTokenizer(folder,
                                       {{imStart, "<|im_start|>", true},
                                        {imEnd, "<|im_end|>", true},
                                        {visionStart, "<|vision_start|>", true},
                                        {visionEnd, "<|vision_end|>", true},
                                        {imagePad, "<|image_pad|>", true},
                                        {think, "<think>", false},
                                        {thinkEnd, "</think>", false}},
                                       {{"eos_token", "<|im_end|>"}});
}

struct Checkpoint {
  tiny35::Spec language;
  Weights languageWeights, vision;
};

inline Checkpoint writeCheckpoint(const std::filesystem::path& folder, const VisionSpec& v = {}) {
  Checkpoint c;
  // The text spec comes first because its hidden size sets the output width of the tower's merger.
  c.language = languageSpec(v);
  c.vision = visionWeights(v, c.language.hidden);
  Weights stored;
  for (const auto& [k, a] : c.vision) stored["vision_tower." + k] = a;
  // Present in the file but absent from c.vision, so the loader meets a tower tensor that the
  // reference computation does not use.
  stored["vision_tower.class_token"] = tensor::zeros({v.hidden});
  // The vision tensors travel as extra and are stored as given. The seed is spelled out because
  // extra is the parameter after it.
  c.languageWeights = tiny35::writeCheckpoint(folder, c.language, 5, stored);
  writeTokenizer(folder);
  return c;
}

// The variance divides by the feature count, not by one less. With eps under the root, a constant
// vector gives b instead of 0 / 0.
inline Array layerNorm(const Array& x, const Array& w, const Array& b) {
  const Array mu = tensor::mean(x, -1, true);
  const Array var = tensor::mean(tensor::square(x - mu), -1, true);
  return (x - mu) / tensor::sqrt(var + 1e-6f) * w + b;
}

inline Array erfGelu(const Array& x) { return x * (1.0f + tensor::erf(x / float(std::sqrt(2.0)))) * 0.5f; }

// The encoder over an image [1, H, W, 3] in row-major patch order, written out step by step; the
// merge gathers each 2 × 2 block by index.
inline Array referenceEncoder(const VisionSpec& v, const Weights& w, const Array& image) {
  // Image sides must be multiples of 32: the reshape needs whole 16-pixel patches, and the merge
  // at the end would drop the last row or column of an odd grid. A 64 × 96 image gives a 4 × 6
  // grid and 2 · 3 = 6 output vectors.
  const int64_t H = image.shape(1), W = image.shape(2), p = v.patch, gh = H / p, gw = W / p, D = v.hidden;
  // The frame occurs twice in time, so the kernel's two time slices add up.
  const Array kernel = tensor::sum(w.at("patch_embed.proj.weight"), 1);  // [D, p, p, 3]
  Array patches = tensor::reshape(image, {gh, p, gw, p, 3});
  patches = tensor::reshape(tensor::transpose(patches, {0, 2, 1, 3, 4}), {gh * gw, p * p * 3});
  Array x = tiny35::lin(patches, tensor::reshape(kernel, {D, p * p * 3})) + w.at("patch_embed.proj.bias");
  // Bilinear resampling of the 4 × 4 table with align-corners spacing.
  const int S = int(std::sqrt(double(v.positions)));
  const auto table = w.at("pos_embed").toVector<float>();
  std::vector<float> pos(size_t(gh * gw * D));
  for (int64_t i = 0; i < gh; ++i)
    for (int64_t j = 0; j < gw; ++j) {
      // Maps the first and last grid rows onto the first and last table rows. With S = 4 and gh =
      // 6, row 1 falls at 3 / 5 = 0.6 and mixes 0.4 of table row 0 with 0.6 of row 1. A single row
      // takes table row 0, which avoids dividing by zero.
      const double y = gh > 1 ? double(i) * (S - 1) / double(gh - 1) : 0.0;
      const double xx = gw > 1 ? double(j) * (S - 1) / double(gw - 1) : 0.0;
      // The clamp matters at the far edge: y = 3 would otherwise read row 4, past the table's end.
      // Its weight fy is 0 there.
      const int y0 = int(y), x0 = int(xx), y1 = std::min(y0 + 1, S - 1), x1 = std::min(x0 + 1, S - 1);
      const double fy = y - y0, fx = xx - x0;
      for (int64_t d = 0; d < D; ++d) {
        auto at = [&](int r, int c) { return double(table[size_t((r * S + c) * D + d)]); };
        pos[size_t((i * gw + j) * D + d)] = float((1 - fy) * (1 - fx) * at(y0, x0) + (1 - fy) * fx * at(y0, x1) +
                                                  fy * (1 - fx) * at(y1, x0) + fy * fx * at(y1, x1));
      }
    }
  x = x + Array::fromVector(pos, {gh * gw, D});
  // Rotary angles per patch: half the rotated pairs follow the row, half the column.
  const int64_t hd = D / v.heads, half = hd / 2, q = half / 2;
  std::vector<float> cs(size_t(gh * gw * half)), sn(size_t(gh * gw * half));
  for (int64_t r = 0; r < gh; ++r)
    for (int64_t c = 0; c < gw; ++c)
      for (int64_t k = 0; k < half; ++k) {
        // Row and column use the same frequencies, as k % q restarts for the second half. With
        // half = 4 and q = 2 they are 1 and 0.01, so the patch at row 3, column 5 gets the angles
        // 3, 0.03, 5 and 0.05.
        const double f = std::pow(10000.0, -double(2 * (k % q)) / double(half));
        const double angle = (k < q ? double(r) : double(c)) * f;
        cs[size_t((r * gw + c) * half + k)] = float(std::cos(angle));
        sn[size_t((r * gw + c) * half + k)] = float(std::sin(angle));
      }
  const Array cosA = tensor::reshape(Array::fromVector(cs, {gh * gw, half}), {1, gh * gw, half});
  const Array sinA = tensor::reshape(Array::fromVector(sn, {gh * gw, half}), {1, gh * gw, half});
  x = tensor::expandDims(x, 0);
  const int64_t N = gh * gw;
  for (int i = 0; i < v.depth; ++i) {
    const std::string b = "blocks." + std::to_string(i) + ".";
    const Array n = layerNorm(x, w.at(b + "norm1.weight"), w.at(b + "norm1.bias"));
    const Array qkv = tiny35::lin(n, w.at(b + "attn.qkv.weight")) + w.at(b + "attn.qkv.bias");
    auto part = [&](int k) {
      return tensor::transpose(tensor::reshape(tensor::sliceAxis(qkv, 2, k * D, (k + 1) * D), {1, N, v.heads, hd}),
                               {0, 2, 1, 3});
    };
    // Rotates feature j with feature j + half. Both halves are sliced out first, so the angle
    // tables need half the head's width.
    auto turn = [&](const Array& t) {
      const Array x1 = tensor::sliceAxis(t, 3, 0, half), x2 = tensor::sliceAxis(t, 3, half, hd);
      return tensor::concatenate({x1 * cosA - x2 * sinA, x1 * sinA + x2 * cosA}, 3);
    };
    const Array qh = turn(part(0)), kh = turn(part(1)), vh = part(2);
    const Array att = tensor::matmul(
        tensor::softmax(tensor::matmul(qh, tensor::swapaxes(kh, 2, 3)) * float(1.0 / std::sqrt(double(hd))), -1), vh);
    x = x +
        tiny35::lin(tensor::reshape(tensor::transpose(att, {0, 2, 1, 3}), {1, N, D}), w.at(b + "attn.proj.weight")) +
        w.at(b + "attn.proj.bias");
    const Array m = layerNorm(x, w.at(b + "norm2.weight"), w.at(b + "norm2.bias"));
    x = x +
        tiny35::lin(erfGelu(tiny35::lin(m, w.at(b + "mlp.linear_fc1.weight")) + w.at(b + "mlp.linear_fc1.bias")),
                    w.at(b + "mlp.linear_fc2.weight")) +
        w.at(b + "mlp.linear_fc2.bias");
  }
  const auto normed = layerNorm(x, w.at("merger.norm.weight"), w.at("merger.norm.bias")).toVector<float>();
  const int64_t hM = gh / 2, wM = gw / 2;
  std::vector<float> merged(size_t(hM * wM * 4 * D));
  // The four patches of a block are joined whole, one after another, in the order top left, top
  // right, bottom left, bottom right. With gw = 4, block (0, 1) and k = 1, grid patch 3 is copied
  // to slot 1 · 4 + 1 = 5. Another order would pair the features with the wrong columns of
  // merger.linear_fc1.
  for (int64_t bi = 0; bi < hM; ++bi)
    for (int64_t bj = 0; bj < wM; ++bj)
      for (int64_t k = 0; k < 4; ++k)
        for (int64_t d = 0; d < D; ++d)
          merged[size_t(((bi * wM + bj) * 4 + k) * D + d)] =
              normed[size_t(((2 * bi + k / 2) * gw + 2 * bj + k % 2) * D + d)];
  const Array y = Array::fromVector(merged, {1, hM * wM, 4 * D});
  const Array h = erfGelu(tiny35::lin(y, w.at("merger.linear_fc1.weight")) + w.at("merger.linear_fc1.bias"));
  return tiny35::lin(h, w.at("merger.linear_fc2.weight")) + w.at("merger.linear_fc2.bias");
}

}  // namespace fluxtext::tiny35vlm
