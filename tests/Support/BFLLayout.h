/*
 * Renames a FLUX.2 weight map and regroups some of its tensors into another checkpoint layout.
 * Every read goes through one helper that records the path, the block loops run until the
 * numbering stops, and the closing loop compares the input with that record. A weight without a
 * mapping therefore raises an error instead of vanishing from the result.
 */
#pragma once
// The model maker's BFL checkpoint layout of a FLUX.2 transformer, from the module-path weights:
// fused query-key-value projections, short names, the final modulation's halves swapped. Lazy
// arrays stay lazy, so the layout of a full-size network costs nothing.
#include <map>
#include <stdexcept>
#include <string>

#include "Tensor/Ops.h"

namespace flux2::testing {

using Weights = std::map<std::string, tensor::Array>;

inline Weights bflCheckpoint(const Weights& p) {
  Weights out;
  std::map<std::string, std::string> used;
  // Looks a weight up and marks its path as used. A missing path throws std::out_of_range from
  // at(). The reference points into p, so nothing is copied here.
  auto take = [&](const std::string& path) -> const tensor::Array& {
    used[path] = path;
    return p.at(path);
  };
  // Counts blocks by probing indices from 0 until one lacks attn.toOut.weight. With blocks 0, 1
  // and 3 present it returns 2, and block 3 is then reported as unused at the end.
  auto blocks = [&](const std::string& prefix) {
    int64_t n = 0;
    while (p.count(prefix + std::to_string(n) + ".attn.toOut.weight")) ++n;
    return n;
  };
  for (int64_t i = 0, n = blocks("transformerBlocks."); i < n; ++i) {
    const std::string m = "transformerBlocks." + std::to_string(i) + ".",
                      b = "double_blocks." + std::to_string(i) + ".";
    // Stacks along the output axis in the order query, key, value: three [8, 8] weights become one
    // [24, 8]. A reader splits by position, so the order matters.
    out[b + "img_attn.qkv.weight"] =
        tensor::concatenate({take(m + "attn.toQ.weight"), take(m + "attn.toK.weight"), take(m + "attn.toV.weight")}, 0);
    out[b + "txt_attn.qkv.weight"] = tensor::concatenate(
        {take(m + "attn.addQProj.weight"), take(m + "attn.addKProj.weight"), take(m + "attn.addVProj.weight")}, 0);
    out[b + "img_attn.proj.weight"] = take(m + "attn.toOut.weight");
    out[b + "txt_attn.proj.weight"] = take(m + "attn.toAddOut.weight");
    out[b + "img_attn.norm.query_norm.scale"] = take(m + "attn.normQ.weight");
    out[b + "img_attn.norm.key_norm.scale"] = take(m + "attn.normK.weight");
    out[b + "txt_attn.norm.query_norm.scale"] = take(m + "attn.normAddedQ.weight");
    out[b + "txt_attn.norm.key_norm.scale"] = take(m + "attn.normAddedK.weight");
    out[b + "img_mlp.0.weight"] = take(m + "ff.activation.proj.weight");
    out[b + "img_mlp.2.weight"] = take(m + "ff.linearOut.weight");
    out[b + "txt_mlp.0.weight"] = take(m + "ffContext.activation.proj.weight");
    out[b + "txt_mlp.2.weight"] = take(m + "ffContext.linearOut.weight");
  }
  for (int64_t i = 0, n = blocks("singleTransformerBlocks."); i < n; ++i) {
    const std::string m = "singleTransformerBlocks." + std::to_string(i) + ".",
                      b = "single_blocks." + std::to_string(i) + ".";
    // Already a single tensor in the source, so single blocks need only a rename.
    out[b + "linear1.weight"] = take(m + "attn.toQkvMlp.weight");
    out[b + "linear2.weight"] = take(m + "attn.toOut.weight");
    out[b + "norm.query_norm.scale"] = take(m + "attn.normQ.weight");
    out[b + "norm.key_norm.scale"] = take(m + "attn.normK.weight");
  }
  out["img_in.weight"] = take("xEmbedder.weight");
  out["txt_in.weight"] = take("contextEmbedder.weight");
  out["time_in.in_layer.weight"] = take("timeGuidanceEmbed.timestepEmbedder.linear1.weight");
  out["time_in.out_layer.weight"] = take("timeGuidanceEmbed.timestepEmbedder.linear2.weight");
  out["double_stream_modulation_img.lin.weight"] = take("doubleStreamModulationImg.linear.weight");
  out["double_stream_modulation_txt.lin.weight"] = take("doubleStreamModulationTxt.linear.weight");
  out["single_stream_modulation.lin.weight"] = take("singleStreamModulation.linear.weight");
  const tensor::Array& mod = take("normOut.linear.weight");
  // For 12 rows h is 6, and the result holds rows 6 to 11 followed by rows 0 to 5.
  const int64_t h = mod.shape(0) / 2;
  out["final_layer.adaLN_modulation.1.weight"] =
      tensor::concatenate({tensor::sliceAxis(mod, 0, h, 2 * h), tensor::sliceAxis(mod, 0, 0, h)}, 0);
  out["final_layer.linear.weight"] = take("projOut.weight");
  // Must stay after the last take, because any path not yet recorded counts as unmapped.
  for (const auto& [path, array] : p)
    if (!used.count(path)) throw std::runtime_error("no BFL name for " + path);
  return out;
}

}  // namespace flux2::testing
