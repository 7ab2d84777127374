#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FluxTextEncoders/Configuration/MistralConfig.h"
#include "FluxTextEncoders/Model/DecoderModel.h"

namespace fluxtext {

// The Mistral rotary embedding: all head features, halves layout.
using MistralRoPE = tensor::nn::RotaryEmbedding;

// The factor of each query position from start to stop − 1: 1 + beta·ln(1 + floor(p / maxPositions)),
// float32 [stop − start, 1]. Every position below maxPositions gets exactly 1.
tensor::Array getLlama4AttentionScale(int64_t start, int64_t stop, float beta, int64_t maxPositionEmbeddings);

// The Mistral decoder: no query/key norms; queries scaled by their position's factor after the
// rotation.
class MistralModel : public DecoderModel {
 public:
  explicit MistralModel(const MistralTextConfig& config);
  // cache: none, or one cache per layer. attentionMask [B, offset + L], 1 for real tokens.
  Output operator()(const tensor::Array& inputIds, std::vector<tensor::nn::KVCache>* cache = nullptr,
                    bool outputHiddenStates = false, const tensor::Array& attentionMask = tensor::Array());
  // One uncached pass; the evaluated states of the wanted indices (others ignored).
  std::map<int, tensor::Array> forwardWithHiddenStates(const tensor::Array& inputIds,
                                                       const std::vector<int>& layerIndices,
                                                       const tensor::Array& attentionMask = tensor::Array());

  // The same passes from embeddings [B, L, hidden] (image features already in place).
  Output forwardEmbeddings(const tensor::Array& embeddings, std::vector<tensor::nn::KVCache>* cache = nullptr);
  // The top index is the last layer's output without the final norm.
  std::map<int, tensor::Array> forwardEmbeddingsWithHiddenStates(const tensor::Array& embeddings,
                                                                 const std::vector<int>& layerIndices);

  MistralTextConfig config;

 private:
  tensor::nn::DecoderPositions positions(int64_t offset, int64_t length) const;
};

using MistralModelOutput = DecoderModelOutput;

class MistralForCausalLM : public DecoderCausalLM<MistralModel, MistralTextConfig> {
 public:
  using DecoderCausalLM::DecoderCausalLM;

  MistralModelOutput operator()(const tensor::Array& inputIds, std::vector<tensor::nn::KVCache>* cache = nullptr,
                                bool outputHiddenStates = false, const tensor::Array& attentionMask = tensor::Array());
  tensor::Array forward(const tensor::Array& inputIds, std::vector<tensor::nn::KVCache>* cache = nullptr);
  // The logits [vocabulary] of the last position only, for generation.
  tensor::Array nextTokenLogits(const tensor::Array& inputIds, std::vector<tensor::nn::KVCache>* cache);
  // Logits [B, L, vocabulary] of embeddings [B, L, hidden] in place of the token lookup.
  tensor::Array forwardEmbeddings(const tensor::Array& embeddings, std::vector<tensor::nn::KVCache>* cache = nullptr);

  // Builds the model from a checkpoint folder: config.json (flat or under "text_config"), the
  // optional "quantization" object and the safetensors files, keys with or without the
  // "language_model." prefix (vision keys name nothing here and are ignored). Throws
  // MistralModelError, the configuration's errors or the array library's read error.
  static std::shared_ptr<MistralForCausalLM> load(const std::string& path);
  // Fills the parameters from checkpoint tensors without verifying their keys; throws
  // MistralModelError::loadError naming the first parameter no tensor filled.
  void updateWeights(const tensor::nn::Parameters& weights);
};

}  // namespace fluxtext
