#pragma once
// Tiny FLUX.2 transformers and VAEs, and their checkpoints written in the public key layouts with
// the array library's own safetensors writer. The name tables here are written out independently
// of the loader's, from the layouts as the checkpoints use them.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cctype>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "Flux2Core/Transformer/Flux2Transformer2DModel.h"
#include "Flux2Core/VAE/AutoencoderKLFlux2.h"
#include "Tensor/Tensor.h"

namespace flux2::testing {

using Weights = std::map<std::string, tensor::Array>;

inline std::filesystem::path freshDir(const std::string& name) {
  auto dir = std::filesystem::path(::testing::TempDir()) / ("flux2-loading-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Widths that every quantization's group size divides (inner 64, MLP 192), except the text
// embedder's input of 32, which only the 32- and 16-wide groups take.
inline Flux2TransformerConfig tinyTransformerConfig(int64_t doubles = 2, int64_t singles = 2) {
  Flux2TransformerConfig c = Flux2TransformerConfig::klein4B();
  c.inChannels = 64;
  c.outChannels = 64;
  c.numLayers = doubles;
  c.numSingleLayers = singles;
  c.attentionHeadDim = 32;
  c.numAttentionHeads = 2;
  c.jointAttentionDim = 32;
  c.axesDimsRope = {8, 8, 8, 8};
  return c;
}

inline std::shared_ptr<Flux2Transformer2DModel> tinyTransformer(int64_t doubles = 2, int64_t singles = 2) {
  return std::make_shared<Flux2Transformer2DModel>(tinyTransformerConfig(doubles, singles),
                                                   MemoryOptimizationConfig::disabled);
}

// Random values for every parameter of a module (norm weights near one), in `dtype`.
inline Weights randomWeights(const tensor::nn::Module& m, uint64_t seed, tensor::Dtype dtype = tensor::float32) {
  Weights w;
  for (const auto& [key, value] : m.parameters()) {
    std::string lower = key;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool norm = lower.find("norm") != std::string::npos && key.rfind("normOut.", 0) != 0;
    tensor::Array r =
        tensor::random::normal(value.shape(), tensor::float32, 0.0, norm ? 0.2 : 0.3, tensor::random::key(seed++));
    w[key] = tensor::astype(norm ? r + 1.0f : r, dtype);
  }
  tensor::eval([&] {
    std::vector<tensor::Array> all;
    for (auto& [k, v] : w) all.push_back(v);
    return all;
  }());
  return w;
}

// ---- Diffusers layout of the transformer

inline std::string diffusersName(const std::string& path) {
  static const std::map<std::string, std::string> kSegments = {
      {"transformerBlocks", "transformer_blocks"},
      {"singleTransformerBlocks", "single_transformer_blocks"},
      {"toQ", "to_q"},
      {"toK", "to_k"},
      {"toV", "to_v"},
      {"addQProj", "add_q_proj"},
      {"addKProj", "add_k_proj"},
      {"addVProj", "add_v_proj"},
      {"toAddOut", "to_add_out"},
      {"toQkvMlp", "to_qkv_mlp_proj"},
      {"normQ", "norm_q"},
      {"normK", "norm_k"},
      {"normAddedQ", "norm_added_q"},
      {"normAddedK", "norm_added_k"},
      {"ffContext", "ff_context"},
      {"linearOut", "linear_out"},
      {"xEmbedder", "x_embedder"},
      {"contextEmbedder", "context_embedder"},
      {"timeGuidanceEmbed", "time_guidance_embed"},
      {"timestepEmbedder", "timestep_embedder"},
      {"guidanceEmbedder", "guidance_embedder"},
      {"linear1", "linear_1"},
      {"linear2", "linear_2"},
      {"doubleStreamModulationImg", "double_stream_modulation_img"},
      {"doubleStreamModulationTxt", "double_stream_modulation_txt"},
      {"singleStreamModulation", "single_stream_modulation"},
      {"normOut", "norm_out"},
      {"projOut", "proj_out"},
      {"linear", "linear"},
      {"weight", "weight"},
      {"attn", "attn"},
      {"ff", "ff"},
  };
  std::vector<std::string> parts;
  for (size_t at = 0;;) {
    const size_t dot = path.find('.', at);
    parts.push_back(path.substr(at, dot == std::string::npos ? std::string::npos : dot - at));
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string piece;
    if (parts[i] == "activation" && i + 1 < parts.size() && parts[i + 1] == "proj") {
      piece = "linear_in";
      ++i;
    } else if (parts[i] == "toOut") {
      piece = parts[0] == "transformerBlocks" ? "to_out.0" : "to_out";
    } else if (parts[i].find_first_not_of("0123456789") == std::string::npos) {
      piece = parts[i];
    } else {
      auto it = kSegments.find(parts[i]);
      if (it == kSegments.end()) throw std::runtime_error("no Diffusers name for " + path);
      piece = it->second;
    }
    out += (out.empty() ? "" : ".") + piece;
  }
  return out;
}

inline Weights diffusersCheckpoint(const Weights& modulePaths, const std::string& prefix = "") {
  Weights out;
  for (const auto& [path, array] : modulePaths) out[prefix + diffusersName(path)] = array;
  return out;
}

// ---- BFL layout of the transformer

inline Weights bflCheckpoint(const Weights& p) {
  Weights out;
  std::map<std::string, std::string> used;
  auto take = [&](const std::string& path) -> const tensor::Array& {
    used[path] = path;
    return p.at(path);
  };
  auto blocks = [&](const std::string& prefix) {
    int64_t n = 0;
    while (p.count(prefix + std::to_string(n) + ".attn.toOut.weight")) ++n;
    return n;
  };
  for (int64_t i = 0, n = blocks("transformerBlocks."); i < n; ++i) {
    const std::string m = "transformerBlocks." + std::to_string(i) + ".",
                      b = "double_blocks." + std::to_string(i) + ".";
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
  const int64_t h = mod.shape(0) / 2;
  out["final_layer.adaLN_modulation.1.weight"] =
      tensor::concatenate({tensor::sliceAxis(mod, 0, h, 2 * h), tensor::sliceAxis(mod, 0, 0, h)}, 0);
  out["final_layer.linear.weight"] = take("projOut.weight");
  for (const auto& [path, array] : p)
    if (!used.count(path)) throw std::runtime_error("no BFL name for " + path);
  return out;
}

inline std::filesystem::path writeSafetensors(const std::filesystem::path& file, const Weights& weights,
                                              const std::map<std::string, std::string>& metadata = {}) {
  std::filesystem::create_directories(file.parent_path());
  tensor::io::saveSafetensors(file.string(), weights, metadata);
  return file;
}

// ---- VAE

inline VAEConfig tinyVAEConfig() {
  VAEConfig c;
  c.latentChannels = 4;
  c.blockOutChannels = {8, 8};
  c.layersPerBlock = 1;
  c.normNumGroups = 2;
  return c;
}

// The Diffusers name of a VAE parameter, convolution kernels back in [out, in, kh, kw].
inline std::pair<std::string, tensor::Array> diffusersVAEEntry(const std::string& path, const tensor::Array& a) {
  std::string key = path;
  auto sub = [&](const std::string& from, const std::string& to) {
    for (size_t at = key.find(from); at != std::string::npos; at = key.find(from, at + to.size()))
      key.replace(at, from.size(), to);
  };
  // Block members first: "downBlocks.1.0.0." is block 1, its residual list, residual 0.
  for (const std::string side : {"encoder.", "decoder."}) {
    sub(side + "midBlock.0.", side + "mid_block.resnets.0.");
    sub(side + "midBlock.1.", side + "mid_block.attentions.0.");
    sub(side + "midBlock.2.", side + "mid_block.resnets.1.");
  }
  for (const std::string kind : {"downBlocks.", "upBlocks."}) {
    const std::string snake = kind == "downBlocks." ? "down_blocks." : "up_blocks.";
    const std::string sampler = kind == "downBlocks." ? "downsamplers.0.conv." : "upsamplers.0.conv.";
    for (int b = 0; b < 8; ++b) {
      sub(kind + std::to_string(b) + ".0.", snake + std::to_string(b) + ".resnets.");
      sub(kind + std::to_string(b) + ".1.conv.", snake + std::to_string(b) + "." + sampler);
    }
  }
  sub("convIn.", "conv_in.");
  sub("convOut.", "conv_out.");
  sub("convNormOut.", "conv_norm_out.");
  sub("convShortcut.", "conv_shortcut.");
  sub("groupNorm.", "group_norm.");
  sub("toQ.", "to_q.");
  sub("toK.", "to_k.");
  sub("toV.", "to_v.");
  sub("toOut.", "to_out.0.");
  sub("postQuantConv.", "post_quant_conv.");
  if (key.rfind("quantConv.", 0) == 0) key = "quant_conv." + key.substr(10);
  sub("latentBatchNorm.", "bn.");
  const bool kernel = a.ndim() == 4 && key.size() > 7 && key.compare(key.size() - 7, 7, ".weight") == 0;
  return {key, kernel ? tensor::transpose(a, {0, 3, 1, 2}) : a};
}

inline Weights diffusersVAECheckpoint(const Weights& modulePaths) {
  Weights out;
  for (const auto& [path, array] : modulePaths) out.insert(diffusersVAEEntry(path, array));
  return out;
}

// ---- LoRA adapters

struct LoRAPair {
  tensor::Array down;  // [rank, in]
  tensor::Array up;    // [out, rank]
};

// A LoRA adapter file: base.lora_A.weight and base.lora_B.weight per pair.
inline std::filesystem::path writeLoRA(const std::filesystem::path& file, const std::map<std::string, LoRAPair>& pairs,
                                       const std::map<std::string, std::string>& metadata = {}) {
  Weights w;
  for (const auto& [base, pair] : pairs) {
    if (!pair.down.isNull()) w[base + ".lora_A.weight"] = pair.down;
    if (!pair.up.isNull()) w[base + ".lora_B.weight"] = pair.up;
  }
  return writeSafetensors(file, w, metadata);
}

inline LoRAPair randomLoRA(int64_t out, int64_t in, int64_t rank, uint64_t seed,
                           tensor::Dtype dtype = tensor::float32) {
  return {
      tensor::astype(tensor::random::normal({rank, in}, tensor::float32, 0.0, 0.3, tensor::random::key(seed)), dtype),
      tensor::astype(tensor::random::normal({out, rank}, tensor::float32, 0.0, 0.3, tensor::random::key(seed + 1)),
                     dtype)};
}

inline void expectSameParameters(const tensor::nn::Module& a, const tensor::nn::Module& b) {
  auto pa = a.parameters(), pb = b.parameters();
  ASSERT_EQ(pa.size(), pb.size());
  for (const auto& [key, x] : pa) {
    ASSERT_TRUE(pb.count(key)) << key;
    const auto& y = pb.at(key);
    ASSERT_EQ(x.shape(), y.shape()) << key;
    ASSERT_EQ(x.dtype(), y.dtype()) << key;
    EXPECT_TRUE(
        tensor::allClose(tensor::astype(x, tensor::float32), tensor::astype(y, tensor::float32), 0, 0).item<bool>())
        << key;
  }
}

}  // namespace flux2::testing
