// Reading a Mistral checkpoint folder (text-only or the language half of a vision-language one).
#include "FluxTextEncoders/Model/CheckpointLoading.h"
#include "FluxTextEncoders/Model/MistralModel.h"
#include "FluxTextEncoders/Model/MistralModelError.h"
#include "FluxTextEncoders/Utils/FluxDebug.h"
#include "Tensor/Transforms.h"

namespace fluxtext {

std::shared_ptr<MistralForCausalLM> MistralForCausalLM::load(const std::string& path) {
  const std::string configPath = path + "/config.json";
  const MistralTextConfig config = MistralTextConfig::load(configPath);
  auto model = std::make_shared<MistralForCausalLM>(config);
  // Must precede the weights: the layers need their quantized form before packed tensors can fill
  // them.
  CheckpointLoading::quantizeAsConfigured(*model, configPath, "Model is quantized: ");

  const auto files = CheckpointLoading::weightFiles(path);
  // Checked before reading, so a folder without weights is reported as such and not as an unfilled
  // parameter.
  if (files.empty()) throw MistralModelError::noWeightsFound();
  FluxDebug::log("Loading weights from " + std::to_string(files.size()) + " safetensor files...");
  const auto weights = CheckpointLoading::readTensors(files);
  model->updateWeights(weights);
  FluxDebug::log("Model loaded successfully with " + std::to_string(weights.size()) + " tensors");
  return model;
}

void MistralForCausalLM::updateWeights(const tensor::nn::Parameters& checkpoint) {
  const std::string prefix = "language_model.";
  tensor::nn::Parameters weights;
  for (const auto& [key, array] : checkpoint) {
    // The prefix counts only at the start of a key: "language_model.model.norm.weight" becomes
    // "model.norm.weight", and a key without it passes unchanged.
    weights[key.rfind(prefix, 0) == 0 ? key.substr(prefix.size()) : key] = array;
  }
  FluxDebug::log("Converting " + std::to_string(weights.size()) + " weight tensors...");
  // Keys of the vision tower and projector name nothing here, so no key is verified.
  const tensor::nn::FillCheck fill(*this);
  update(weights, tensor::nn::Verify::None);
  // With keys unverified, a missing or misnamed tensor would pass unnoticed; the check, set up
  // before the update, turns it into an error.
  if (const auto failure = fill.failure(*this)) throw MistralModelError::loadError(*failure);
  std::vector<tensor::Array> params;
  for (auto& [key, array] : parameters()) params.push_back(array);
  // Evaluates everything in one call, so the cost of loading falls here and not in the first
  // forward pass.
  tensor::eval(params);
  FluxDebug::log("Weights applied successfully");
}

}  // namespace fluxtext
