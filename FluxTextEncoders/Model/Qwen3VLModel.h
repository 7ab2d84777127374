#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FluxTextEncoders/Configuration/Qwen3Config.h"
#include "FluxTextEncoders/Configuration/TextEncoderMemoryConfig.h"
#include "FluxTextEncoders/Model/KVCache.h"
#include "FluxTextEncoders/Model/Qwen3VLMRoPE.h"
#include "FluxTextEncoders/Model/RMSNorm.h"
#include "Tensor/NN/Layers.h"

namespace fluxtext {

// The language half of a Qwen3-VL checkpoint, run on text only: the Qwen3 decoder with
// sectioned rotary embeddings driven by rows of position ids.
class Qwen3VLAttention : public tensor::nn::Module {
 public:
  explicit Qwen3VLAttention(const Qwen3VLTextConfig& config);
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& mask, const tensor::Array& positionIds,
                           KVCache* cache) const;

  Qwen3VLTextConfig config;
  int64_t hiddenSize, numHeads, numKVHeads, headDim;
  float scale;
  std::shared_ptr<tensor::nn::Linear> q_proj, k_proj, v_proj, o_proj;
  std::shared_ptr<RMSNorm> q_norm, k_norm;
  std::shared_ptr<Qwen3VLMRoPE> rope;
};

class Qwen3VLMLP : public tensor::nn::Module {
 public:
  explicit Qwen3VLMLP(const Qwen3VLTextConfig& config);
  tensor::Array operator()(const tensor::Array& x) const;

  Qwen3VLTextConfig config;
  std::shared_ptr<tensor::nn::Linear> gate_proj, up_proj, down_proj;
};

class Qwen3VLDecoderLayer : public tensor::nn::Module {
 public:
  explicit Qwen3VLDecoderLayer(const Qwen3VLTextConfig& config);
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& mask, const tensor::Array& positionIds,
                           KVCache* cache) const;

  Qwen3VLTextConfig config;
  std::shared_ptr<Qwen3VLAttention> self_attn;
  std::shared_ptr<Qwen3VLMLP> mlp;
  std::shared_ptr<RMSNorm> input_layernorm, post_attention_layernorm;
};

class Qwen3VLModel : public tensor::nn::Module {
 public:
  struct Output {
    tensor::Array hiddenStates;
    std::optional<std::vector<tensor::Array>> allHiddenStates;
  };

  explicit Qwen3VLModel(const Qwen3VLTextConfig& config);
  // Without position ids: text-only positions from the first cache's offset.
  Output operator()(const tensor::Array& inputIds, const tensor::Array& positionIds = tensor::Array(),
                    std::vector<KVCache>* cache = nullptr, bool outputHiddenStates = false,
                    const tensor::Array& attentionMask = tensor::Array());
  std::map<int, tensor::Array> forwardWithHiddenStates(const tensor::Array& inputIds,
                                                       const std::vector<int>& layerIndices,
                                                       const tensor::Array& positionIds = tensor::Array(),
                                                       const tensor::Array& attentionMask = tensor::Array());

  Qwen3VLTextConfig config;
  TextEncoderMemoryConfig memoryConfig;
  std::shared_ptr<tensor::nn::Embedding> embed_tokens;
  std::vector<std::shared_ptr<Qwen3VLDecoderLayer>> layers;
  std::shared_ptr<RMSNorm> norm;
};

struct Qwen3VLModelOutput {
  tensor::Array logits;
  std::optional<std::vector<tensor::Array>> hiddenStates;
  tensor::Array lastHiddenState;
};

class Qwen3VLForCausalLM : public tensor::nn::Module {
 public:
  explicit Qwen3VLForCausalLM(const Qwen3VLTextConfig& config);

  Qwen3VLModelOutput operator()(const tensor::Array& inputIds, const tensor::Array& positionIds = tensor::Array(),
                                std::vector<KVCache>* cache = nullptr, bool outputHiddenStates = false,
                                const tensor::Array& attentionMask = tensor::Array());
  tensor::Array forward(const tensor::Array& inputIds, std::vector<KVCache>* cache = nullptr);
  std::vector<KVCache> createCache() const;

  // Reads only the language weights: vision keys are skipped, "language_model." is dropped.
  static std::shared_ptr<Qwen3VLForCausalLM> load(const std::string& path);
  // The key a checkpoint tensor is stored under, or none for a vision tensor.
  static std::optional<std::string> languageKey(const std::string& key);

  Qwen3VLTextConfig config;
  std::shared_ptr<Qwen3VLModel> model;
  std::shared_ptr<tensor::nn::Linear> lm_head;
  bool useTiedWeights = false;

 private:
  tensor::Array computeLogits(const tensor::Array& h) const;
};

}  // namespace fluxtext
