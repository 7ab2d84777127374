// Reading the language half of a Qwen3-VL checkpoint folder.
#include <algorithm>

#include "FluxTextEncoders/Model/CheckpointLoading.h"
#include "FluxTextEncoders/Model/Qwen3VLModel.h"
#include "FluxTextEncoders/Model/Qwen3VLModelError.h"
#include "FluxTextEncoders/Utils/FluxDebug.h"

namespace fluxtext {

std::optional<std::string> Qwen3VLForCausalLM::languageKey(const std::string& key) {
  if (key.rfind("visual.", 0) == 0 || key.rfind("vision_tower.", 0) == 0 ||
      key.find("cross_attn") != std::string::npos) {
    return std::nullopt;
  }
  const std::string prefix = "language_model.";
  return key.rfind(prefix, 0) == 0 ? key.substr(prefix.size()) : key;
}

std::shared_ptr<Qwen3VLForCausalLM> Qwen3VLForCausalLM::load(const std::string& path) {
  const std::string configPath = path + "/config.json";
  const Qwen3VLTextConfig config = Qwen3VLTextConfig::load(configPath);
  auto model = std::make_shared<Qwen3VLForCausalLM>(config);

  if (const auto q = CheckpointLoading::readQuantization(configPath)) {
    FluxDebug::log("Qwen3-VL model is quantized: groupSize=" + std::to_string(q->groupSize) +
                   ", bits=" + std::to_string(q->bits));
    CheckpointLoading::quantizeLayers(*model, *q);
  }

  const auto files = CheckpointLoading::weightFiles(path);
  if (files.empty()) throw Qwen3VLModelError::noWeightsFound();
  FluxDebug::log("Loading Qwen3-VL weights from " + std::to_string(files.size()) + " safetensor files...");
  tensor::nn::Parameters weights;
  size_t skipped = 0;
  for (auto& [key, array] : CheckpointLoading::readTensors(files)) {
    if (auto stored = languageKey(key)) {
      weights[*stored] = array;
    } else {
      ++skipped;
    }
  }
  FluxDebug::log("Qwen3-VL: loaded " + std::to_string(weights.size()) + " language model tensors, skipped " +
                 std::to_string(skipped) + " vision tensors");

  CheckpointLoading::applyWeights(*model, weights, "Qwen3-VL weight loading warning: ");
  FluxDebug::log("Qwen3-VL weights applied successfully");

  const bool hasHead = std::any_of(weights.begin(), weights.end(),
                                   [](const auto& kv) { return kv.first.find("lm_head") != std::string::npos; });
  if (!hasHead && config.tieWordEmbeddings) {
    FluxDebug::log("Qwen3-VL: Enabling weight tying (lm_head uses embed_tokens weights)");
    model->useTiedWeights = true;
  }
  const auto unfilled = CheckpointLoading::unfilledParameters(*model, weights, model->useTiedWeights ? "lm_head." : "");
  if (!unfilled.empty()) {
    std::string names;
    for (const auto& k : unfilled) names += (names.empty() ? "" : ", ") + k;
    FluxDebug::error("Qwen3-VL weight loading warning: parameters left at their initial values: " + names);
  }
  FluxDebug::log("Qwen3-VL model loaded successfully");
  return model;
}

}  // namespace fluxtext
