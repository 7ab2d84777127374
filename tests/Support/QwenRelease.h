#pragma once
// Qwen3-VL and Qwen3.5 checkpoints as their makers release them: the language model under
// "model.language_model.", the vision tower under "model.visual.", the output head as
// "lm_head.weight", Qwen3.5's multi-token-prediction tensors under "mtp."; bfloat16 throughout but
// Qwen3.5's "…linear_attn.A_log" (float32), PyTorch orders (the short convolution [channels, 1,
// kernel], the patch convolution [out, in, t, h, w]) and Qwen3.5's RMS norms centred on zero (the
// file holds weight − 1); a two-shard series with its index. The writers take a model's own
// tensors under its own paths (as the tiny writers make them) and turn them into what a correct
// load of the release holds, values and element types, so that the same arrays can be written in
// the converted layout too.
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "tests/Support/TinyCheckpoint.h"

namespace testsupport::qwenrelease {

using tensor::Array;

// Qwen3.5's RMS norms of the maker's code that compute with 1 + weight (the gated norm of the
// linear-attention layers does not).
inline bool zeroCentred(const std::string& path) {
  return path == "model.norm.weight" || path.ends_with(".input_layernorm.weight") ||
         path.ends_with(".post_attention_layernorm.weight") || path.ends_with(".self_attn.q_norm.weight") ||
         path.ends_with(".self_attn.k_norm.weight");
}

// Stored in bfloat16, which is then what a load holds.
inline Array bf16(Array& value) {
  value = tensor::astype(value, tensor::bfloat16);
  value.eval();
  return value;
}

inline std::string releaseName(const std::string& path) {
  const std::string bare = "model.";
  return path.rfind(bare, 0) == 0 ? "model.language_model." + path.substr(bare.size()) : path;
}

// The multi-token-prediction block a Qwen3.5 release carries beside the model (never read for
// encoding): a projection of two hidden states, its norms and one attention layer.
inline void addMultiTokenPrediction(Weights& stored, int64_t hidden, int64_t heads, int64_t headDim) {
  tensor::random::KeyScope scope(91);
  auto w = [](tensor::Shape shape) {
    return tensor::astype(tensor::random::normal(shape, tensor::float32, 0.0, 0.2), tensor::bfloat16);
  };
  stored["mtp.fc.weight"] = w({hidden, 2 * hidden});
  for (const char* n : {"mtp.norm.weight", "mtp.pre_fc_norm_embedding.weight", "mtp.pre_fc_norm_hidden.weight",
                        "mtp.layers.0.input_layernorm.weight", "mtp.layers.0.post_attention_layernorm.weight"})
    stored[n] = w({hidden});
  stored["mtp.layers.0.self_attn.q_proj.weight"] = w({2 * heads * headDim, hidden});
  stored["mtp.layers.0.mlp.down_proj.weight"] = w({hidden, 2 * hidden});
}

inline void writeSeries(const std::filesystem::path& folder, const nlohmann::json& config, const Weights& stored) {
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "config.json") << config.dump(2);
  saveShardSeries(folder, stored, "model", 2, "model.safetensors.index.json");
}

// A Qwen3.5 release of `language` (paths "model.…", "lm_head.weight") and `vision` (the vision
// tower's paths, with the position table as "pos_embed"); both become what a load holds. `config`
// is the converted copy's config.json, which the release shares.
inline void writeQwen35(const std::filesystem::path& folder, nlohmann::json config, Weights& language,
                        Weights& vision) {
  Weights stored;
  for (auto& [path, value] : language) {
    const std::string name = releaseName(path);
    if (path.ends_with(".linear_attn.A_log")) {
      stored[name] = value = tensor::astype(value, tensor::float32);
    } else if (path.ends_with(".linear_attn.conv1d.weight")) {
      stored[name] = tensor::transpose(bf16(value), {0, 2, 1});  // [C, K, 1] → [C, 1, K]
    } else if (zeroCentred(path)) {
      // The makers compute 1 + weight in float32.
      Array centred = value - 1.0f;
      stored[name] = bf16(centred);
      value = tensor::astype(centred, tensor::float32) + 1.0f;
      value.eval();
    } else {
      stored[name] = bf16(value);
    }
  }
  for (auto& [path, value] : vision) {
    const std::string name = "model.visual." + (path == "pos_embed" ? std::string("pos_embed.weight") : path);
    const Array kept = bf16(value);
    stored[name] = path == "patch_embed.proj.weight" ? tensor::transpose(kept, {0, 4, 1, 2, 3}) : kept;
  }
  const auto& text = config["text_config"];
  addMultiTokenPrediction(stored, text["hidden_size"].get<int64_t>(), text["num_attention_heads"].get<int64_t>(),
                          text["head_dim"].get<int64_t>());
  config["architectures"] = {"Qwen3_5ForConditionalGeneration"};
  config["model_type"] = "qwen3_5";
  writeSeries(folder, config, stored);
}

// A Qwen3-VL release of `language` (bfloat16 values under "model.…", "lm_head.weight"), with a
// vision tower the language model never reads.
inline void writeQwen3VL(const std::filesystem::path& folder, nlohmann::json config, Weights& language) {
  Weights stored;
  for (auto& [path, value] : language) stored[releaseName(path)] = bf16(value);
  tensor::random::KeyScope scope(92);
  auto w = [](tensor::Shape shape) {
    return tensor::astype(tensor::random::normal(shape, tensor::float32, 0.0, 0.2), tensor::bfloat16);
  };
  stored["model.visual.patch_embed.proj.weight"] = w({16, 3, 2, 16, 16});
  stored["model.visual.blocks.0.attn.qkv.weight"] = w({48, 16});
  stored["model.visual.merger.linear_fc2.weight"] = w({8, 64});
  stored["model.visual.deepstack_merger_list.0.linear_fc1.weight"] = w({64, 64});
  config["architectures"] = {"Qwen3VLForConditionalGeneration"};
  config["model_type"] = "qwen3_vl";
  writeSeries(folder, config, stored);
}

}  // namespace testsupport::qwenrelease
