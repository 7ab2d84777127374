// Reading the language half of a Qwen3.5 checkpoint folder.
#include "FluxTextEncoders/Model/CheckpointLoading.h"
#include "FluxTextEncoders/Model/Qwen35/Qwen35Model.h"
#include "FluxTextEncoders/Model/Qwen35/Qwen35ModelError.h"
#include "FluxTextEncoders/Utils/FluxDebug.h"

namespace fluxtext {

std::optional<std::string> Qwen35ForConditionalGeneration::languageKey(const std::string& key) {
  if (key.rfind("vision_tower.", 0) == 0) return std::nullopt;
  const std::string prefix = "language_model.";
  return key.rfind(prefix, 0) == 0 ? key.substr(prefix.size()) : key;
}

std::shared_ptr<Qwen35ForConditionalGeneration> Qwen35ForConditionalGeneration::load(const std::string& path) {
  const std::string configPath = path + "/config.json";
  const Qwen35Config config = Qwen35Config::load(configPath);
  auto model = std::make_shared<Qwen35ForConditionalGeneration>(config);
  CheckpointLoading::quantizeAsConfigured(*model, configPath, "Qwen3.5 model is quantized: ");

  const auto files = CheckpointLoading::weightFiles(path);
  if (files.empty()) throw Qwen35ModelError::noWeightsFound();
  FluxDebug::log("Loading Qwen3.5 weights from " + std::to_string(files.size()) + " safetensor files...");
  tensor::nn::Parameters weights;
  size_t skipped = 0;
  for (auto& [key, array] : CheckpointLoading::readTensors(files)) {
    if (auto stored = languageKey(key)) {
      weights[*stored] = array;
    } else {
      ++skipped;
    }
  }
  FluxDebug::log("Qwen3.5: loaded " + std::to_string(weights.size()) + " language tensors, skipped " +
                 std::to_string(skipped) + " vision tensors");

  CheckpointLoading::applyWeights(*model, weights, "Qwen3.5 weight loading warning: ");
  if (!CheckpointLoading::hasHeadKey(weights) && config.textConfig.tieWordEmbeddings) {
    FluxDebug::log("Qwen3.5: Enabling weight tying");
    model->useTiedWeights = true;
  }
  CheckpointLoading::reportUnfilled(*model, weights, model->useTiedWeights ? "lm_head." : "",
                                    "Qwen3.5 weight loading warning: ");
  FluxDebug::log("Qwen3.5 model loaded successfully");
  return model;
}

}  // namespace fluxtext
