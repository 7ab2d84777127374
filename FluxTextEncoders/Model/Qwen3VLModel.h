#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FluxTextEncoders/Configuration/Qwen3Config.h"
#include "FluxTextEncoders/Model/DecoderModel.h"
#include "FluxTextEncoders/Model/Qwen3VLMRoPE.h"

namespace fluxtext {

// The language half of a Qwen3-VL checkpoint, run on text only: the Qwen3 decoder with
// sectioned rotary embeddings driven by rows of position ids.
class Qwen3VLModel : public DecoderModel {
 public:
  explicit Qwen3VLModel(const Qwen3VLTextConfig& config);
  // Without position ids: text-only positions from the first cache's offset.
  Output operator()(const tensor::Array& inputIds, const tensor::Array& positionIds = tensor::Array(),
                    std::vector<tensor::nn::KVCache>* cache = nullptr, bool outputHiddenStates = false,
                    const tensor::Array& attentionMask = tensor::Array());
  std::map<int, tensor::Array> forwardWithHiddenStates(const tensor::Array& inputIds,
                                                       const std::vector<int>& layerIndices,
                                                       const tensor::Array& positionIds = tensor::Array(),
                                                       const tensor::Array& attentionMask = tensor::Array());

  Qwen3VLTextConfig config;
};

using Qwen3VLModelOutput = DecoderModelOutput;

class Qwen3VLForCausalLM : public DecoderCausalLM<Qwen3VLModel, Qwen3VLTextConfig> {
 public:
  using DecoderCausalLM::DecoderCausalLM;

  Qwen3VLModelOutput operator()(const tensor::Array& inputIds, const tensor::Array& positionIds = tensor::Array(),
                                std::vector<tensor::nn::KVCache>* cache = nullptr, bool outputHiddenStates = false,
                                const tensor::Array& attentionMask = tensor::Array());
  tensor::Array forward(const tensor::Array& inputIds, std::vector<tensor::nn::KVCache>* cache = nullptr);
  // The logits [vocabulary] of the last position only, for generation.
  tensor::Array nextTokenLogits(const tensor::Array& inputIds, std::vector<tensor::nn::KVCache>* cache);

  // Reads only the language weights, in the makers' layout or a converted one
  // (VisionLanguageLayout); vision keys are skipped. Throws Qwen3VLModelError::loadError naming
  // the first parameter no tensor filled (the head may be tied instead).
  static std::shared_ptr<Qwen3VLForCausalLM> load(const std::string& path);
  // The model path of a checkpoint tensor, or none for a tensor the language model never reads.
  static std::optional<std::string> languageKey(const std::string& key);
};

}  // namespace fluxtext
