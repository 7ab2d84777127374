#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FluxTextEncoders/Configuration/Qwen3Config.h"
#include "FluxTextEncoders/Model/DecoderModel.h"

namespace fluxtext {

// The Qwen3 rotary embedding: all head features, halves layout.
using Qwen3RoPE = tensor::nn::RotaryEmbedding;

// The Qwen3 decoder: per-head query and key norms, rotary positions from the cache offset.
class Qwen3Model : public DecoderModel {
 public:
  explicit Qwen3Model(const Qwen3TextConfig& config);
  // cache: none, or one cache per layer. attentionMask [B, offset + L], 1 for real tokens.
  Output operator()(const tensor::Array& inputIds, std::vector<tensor::nn::KVCache>* cache = nullptr,
                    bool outputHiddenStates = false, const tensor::Array& attentionMask = tensor::Array());
  // One uncached pass; the evaluated states of the wanted indices (others ignored).
  std::map<int, tensor::Array> forwardWithHiddenStates(const tensor::Array& inputIds,
                                                       const std::vector<int>& layerIndices,
                                                       const tensor::Array& attentionMask = tensor::Array());

  Qwen3TextConfig config;
};

using Qwen3ModelOutput = DecoderModelOutput;

class Qwen3ForCausalLM : public DecoderCausalLM<Qwen3Model, Qwen3TextConfig> {
 public:
  using DecoderCausalLM::DecoderCausalLM;

  Qwen3ModelOutput operator()(const tensor::Array& inputIds, std::vector<tensor::nn::KVCache>* cache = nullptr,
                              bool outputHiddenStates = false, const tensor::Array& attentionMask = tensor::Array());
  tensor::Array forward(const tensor::Array& inputIds, std::vector<tensor::nn::KVCache>* cache = nullptr);
  // The logits [vocabulary] of the last position only, for generation.
  tensor::Array nextTokenLogits(const tensor::Array& inputIds, std::vector<tensor::nn::KVCache>* cache);

  // Builds the model from a checkpoint folder: config.json, the optional "quantization" object
  // and the safetensors files. Throws Qwen3ModelError, the configuration's decoding error or the
  // array library's read error.
  static std::shared_ptr<Qwen3ForCausalLM> load(const std::string& path);
};

}  // namespace fluxtext
