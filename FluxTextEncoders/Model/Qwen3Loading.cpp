// Reading a Qwen3 checkpoint folder into a Qwen3ForCausalLM.
#include "FluxTextEncoders/Model/CheckpointLoading.h"
#include "FluxTextEncoders/Model/Qwen3Model.h"
#include "FluxTextEncoders/Model/Qwen3ModelError.h"
#include "FluxTextEncoders/Utils/FluxDebug.h"

namespace fluxtext {

// Builds the model from its configuration, fills it from the folder's weight files and returns it
// only if no required parameter was left unfilled.
std::shared_ptr<Qwen3ForCausalLM> Qwen3ForCausalLM::load(const std::string& path) {
  const std::string configPath = path + "/config.json";
  const Qwen3TextConfig config = Qwen3TextConfig::load(configPath);
  auto model = std::make_shared<Qwen3ForCausalLM>(config);
  // Quantizing comes before the weights are applied, so that packed tensors find layers of the
  // matching form.
  CheckpointLoading::quantizeAsConfigured(*model, configPath, "Qwen3 model is quantized: ");

  const auto files = CheckpointLoading::weightFiles(path);
  if (files.empty()) throw Qwen3ModelError::noWeightsFound();
  FluxDebug::log("Loading Qwen3 weights from " + std::to_string(files.size()) + " safetensor files...");
  const auto weights = CheckpointLoading::readTensors(files);

  FluxDebug::log("Converting " + std::to_string(weights.size()) + " Qwen3 weight tensors...");
  // Created ahead of applyWeights, so the later check can tell filled parameters from start
  // values.
  const tensor::nn::FillCheck fill(*model);
  CheckpointLoading::applyWeights(*model, weights, "Qwen3 weight loading warning: ");
  FluxDebug::log("Qwen3 weights applied successfully");

  // Tying needs both conditions: a checkpoint with its own head keeps it even when the
  // configuration asks for tying. The flag must be set before the check below, which then excuses
  // the unfilled lm_head.
  if (!CheckpointLoading::hasHeadKey(weights) && config.tieWordEmbeddings) {
    FluxDebug::log("Qwen3: Enabling weight tying (lm_head uses embed_tokens weights)");
    model->useTiedWeights = true;
  }
  if (const auto failure = fill.failure(*model, CheckpointLoading::tiedHead(model->useTiedWeights, "lm_head.")))
    throw Qwen3ModelError::loadError(*failure);
  FluxDebug::log("Qwen3 model loaded successfully with " + std::to_string(weights.size()) + " tensors");
  return model;
}

}  // namespace fluxtext
