// Reading the language half of a Qwen3-VL checkpoint folder.
#include "FluxTextEncoders/Model/CheckpointLoading.h"
#include "FluxTextEncoders/Model/Qwen3VLModel.h"
#include "FluxTextEncoders/Model/Qwen3VLModelError.h"
#include "FluxTextEncoders/Model/VisionLanguageLayout.h"
#include "FluxTextEncoders/Utils/FluxDebug.h"

namespace fluxtext {

// Prefixes are normalised first: "model.language_model.layers.0.x" becomes "model.layers.0.x".
// Keys of the vision tower, "mtp." keys and paths containing "cross_attn" give none.
std::optional<std::string> Qwen3VLForCausalLM::languageKey(const std::string& key) {
  const auto k = VisionLanguageLayout::classify(key);
  if (k.part != VisionLanguageLayout::Part::language || k.path.find("cross_attn") != std::string::npos)
    return std::nullopt;
  return k.path;
}

std::shared_ptr<Qwen3VLForCausalLM> Qwen3VLForCausalLM::load(const std::string& path) {
  const std::string configPath = path + "/config.json";
  const Qwen3VLTextConfig config = Qwen3VLTextConfig::load(configPath);
  auto model = std::make_shared<Qwen3VLForCausalLM>(config);
  // Comes before the weights are applied, so they meet a model already in its configured form.
  CheckpointLoading::quantizeAsConfigured(*model, configPath, "Qwen3-VL model is quantized: ");

  const auto files = CheckpointLoading::weightFiles(path);
  if (files.empty()) throw Qwen3VLModelError::noWeightsFound();
  FluxDebug::log("Loading Qwen3-VL weights from " + std::to_string(files.size()) + " safetensor files...");
  tensor::nn::Parameters weights;
  size_t skipped = 0;
  for (auto& [key, array] : CheckpointLoading::readTensors(files)) {
    if (auto stored = languageKey(key)) {
      // Keys are normalised paths, so two stored names that reduce to the same path keep only the
      // later tensor.
      weights[*stored] = array;
    } else {
      ++skipped;
    }
  }
  FluxDebug::log("Qwen3-VL: loaded " + std::to_string(weights.size()) + " language model tensors, skipped " +
                 std::to_string(skipped) + " vision tensors");

  // Must be created before applyWeights and questioned after it, to tell which parameters the
  // weights reached.
  const tensor::nn::FillCheck fill(*model);
  CheckpointLoading::applyWeights(*model, weights, "Qwen3-VL weight loading warning: ");
  FluxDebug::log("Qwen3-VL weights applied successfully");

  // Tying needs both conditions: a stored head wins even when the configuration asks for tying.
  if (!CheckpointLoading::hasHeadKey(weights) && config.tieWordEmbeddings) {
    FluxDebug::log("Qwen3-VL: Enabling weight tying (lm_head uses embed_tokens weights)");
    model->useTiedWeights = true;
  }
  // A tied model has no head tensor of its own, so the flag must be settled before this check; an
  // untied model without a head fails here.
  if (const auto failure = fill.failure(*model, CheckpointLoading::tiedHead(model->useTiedWeights, "lm_head.")))
    throw Qwen3VLModelError::loadError(*failure);
  FluxDebug::log("Qwen3-VL model loaded successfully");
  return model;
}

}  // namespace fluxtext
