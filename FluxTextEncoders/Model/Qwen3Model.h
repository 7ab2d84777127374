#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FluxTextEncoders/Configuration/Qwen3Config.h"
#include "FluxTextEncoders/Configuration/TextEncoderMemoryConfig.h"
#include "FluxTextEncoders/Model/KVCache.h"
#include "FluxTextEncoders/Model/RMSNorm.h"
#include "Tensor/NN/Layers.h"

namespace fluxtext {

// Rotary embedding of all head features, halves layout (feature j pairs with j + headDim/2).
class Qwen3RoPE : public tensor::nn::Module {
 public:
  Qwen3RoPE(int dimensions, bool traditional, float base, float scale);
  tensor::Array operator()(const tensor::Array& x, int64_t offset) const;
  int dimensions;
  bool traditional;
  float base;
  float scale;
};

class Qwen3Attention : public tensor::nn::Module {
 public:
  explicit Qwen3Attention(const Qwen3TextConfig& config);
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& mask, KVCache* cache) const;

  Qwen3TextConfig config;
  int64_t hiddenSize, numHeads, numKVHeads, headDim;
  float scale;
  std::shared_ptr<tensor::nn::Linear> q_proj, k_proj, v_proj, o_proj;
  std::shared_ptr<RMSNorm> q_norm, k_norm;
  std::shared_ptr<Qwen3RoPE> rope;
};

class Qwen3MLP : public tensor::nn::Module {
 public:
  explicit Qwen3MLP(const Qwen3TextConfig& config);
  tensor::Array operator()(const tensor::Array& x) const;

  Qwen3TextConfig config;
  std::shared_ptr<tensor::nn::Linear> gate_proj, up_proj, down_proj;
};

class Qwen3DecoderLayer : public tensor::nn::Module {
 public:
  explicit Qwen3DecoderLayer(const Qwen3TextConfig& config);
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& mask, KVCache* cache) const;

  Qwen3TextConfig config;
  std::shared_ptr<Qwen3Attention> self_attn;
  std::shared_ptr<Qwen3MLP> mlp;
  std::shared_ptr<RMSNorm> input_layernorm, post_attention_layernorm;
};

// Hidden-state index k: the state after k decoder layers; 0 the token embeddings, n (the layer
// count) the output after the final norm.
class Qwen3Model : public tensor::nn::Module {
 public:
  struct Output {
    tensor::Array hiddenStates;                                 // after the final norm
    std::optional<std::vector<tensor::Array>> allHiddenStates;  // n + 1 entries when asked for
  };

  explicit Qwen3Model(const Qwen3TextConfig& config);
  // cache: none, or one cache per layer. attentionMask [B, offset + L], 1 for real tokens.
  Output operator()(const tensor::Array& inputIds, std::vector<KVCache>* cache = nullptr,
                    bool outputHiddenStates = false, const tensor::Array& attentionMask = tensor::Array());
  // One uncached pass; the evaluated states of the wanted indices (others ignored).
  std::map<int, tensor::Array> forwardWithHiddenStates(const tensor::Array& inputIds,
                                                       const std::vector<int>& layerIndices,
                                                       const tensor::Array& attentionMask = tensor::Array());

  Qwen3TextConfig config;
  TextEncoderMemoryConfig memoryConfig;
  std::shared_ptr<tensor::nn::Embedding> embed_tokens;
  std::vector<std::shared_ptr<Qwen3DecoderLayer>> layers;
  std::shared_ptr<RMSNorm> norm;
};

struct Qwen3ModelOutput {
  tensor::Array logits;
  std::optional<std::vector<tensor::Array>> hiddenStates;
  tensor::Array lastHiddenState;
};

class Qwen3ForCausalLM : public tensor::nn::Module {
 public:
  explicit Qwen3ForCausalLM(const Qwen3TextConfig& config);

  Qwen3ModelOutput operator()(const tensor::Array& inputIds, std::vector<KVCache>* cache = nullptr,
                              bool outputHiddenStates = false, const tensor::Array& attentionMask = tensor::Array());
  tensor::Array forward(const tensor::Array& inputIds, std::vector<KVCache>* cache = nullptr);
  std::vector<KVCache> createCache() const;

  // Builds the model from a checkpoint folder: config.json, the optional "quantization" object
  // and the safetensors files. Throws Qwen3ModelError, the configuration's decoding error or the
  // array library's read error.
  static std::shared_ptr<Qwen3ForCausalLM> load(const std::string& path);

  Qwen3TextConfig config;
  std::shared_ptr<Qwen3Model> model;
  std::shared_ptr<tensor::nn::Linear> lm_head;
  bool useTiedWeights = false;

 private:
  tensor::Array computeLogits(const tensor::Array& h) const;
};

}  // namespace fluxtext
