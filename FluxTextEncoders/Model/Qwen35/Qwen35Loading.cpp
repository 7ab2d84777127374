// Reading the language half of a Qwen3.5 checkpoint folder, in the makers' layout or a converted one.
#include "FluxTextEncoders/Model/CheckpointLoading.h"
#include "FluxTextEncoders/Model/Qwen35/Qwen35Model.h"
#include "FluxTextEncoders/Model/Qwen35/Qwen35ModelError.h"
#include "FluxTextEncoders/Model/VisionLanguageLayout.h"
#include "FluxTextEncoders/Utils/FluxDebug.h"

namespace fluxtext {

// Maps a stored tensor name to its path in the language model, or to nullopt when the name belongs
// to another part.
std::optional<std::string> Qwen35ForConditionalGeneration::languageKey(const std::string& key) {
  const auto k = VisionLanguageLayout::classify(key);
  if (k.part != VisionLanguageLayout::Part::language) return std::nullopt;
  return k.path;
}

// Builds the model from config.json, applies the quantization settings of the same file, and only
// then fills in weights. A folder with no weight files or an incomplete fill throws, so the caller
// gets no partly loaded model.
std::shared_ptr<Qwen35ForConditionalGeneration> Qwen35ForConditionalGeneration::load(const std::string& path) {
  const std::string configPath = path + "/config.json";
  const Qwen35Config config = Qwen35Config::load(configPath);
  auto model = std::make_shared<Qwen35ForConditionalGeneration>(config);
  CheckpointLoading::quantizeAsConfigured(*model, configPath, "Qwen3.5 model is quantized: ");

  const auto files = CheckpointLoading::weightFiles(path);
  if (files.empty()) throw Qwen35ModelError::noWeightsFound();
  FluxDebug::log("Loading Qwen3.5 weights from " + std::to_string(files.size()) + " safetensor files...");
  tensor::nn::Parameters weights;
  size_t skipped = 0, unused = 0;
  for (auto& [stored, array] : CheckpointLoading::readTensors(files)) {
    const auto key = VisionLanguageLayout::classify(stored);
    if (key.part == VisionLanguageLayout::Part::language) {
      // Tensors are keyed by classified path, so if two stored names map to one path the later one
      // read wins.
      weights[key.path] = VisionLanguageLayout::qwen35LanguageTensor(key, array);
    } else if (key.part == VisionLanguageLayout::Part::vision) {
      ++skipped;
    } else {
      ++unused;
    }
  }
  FluxDebug::log("Qwen3.5: loaded " + std::to_string(weights.size()) + " language tensors, skipped " +
                 std::to_string(skipped) + " vision tensors");
  if (unused) FluxDebug::log("Qwen3.5: left " + std::to_string(unused) + " multi-token-prediction tensors unread");

  // The check is created before the weights are applied and asked for its verdict afterwards.
  const tensor::nn::FillCheck fill(*model);
  CheckpointLoading::applyWeights(*model, weights, "Qwen3.5 weight loading warning: ");
  // Tying needs both a missing head tensor and the config flag; a head found in the files is used
  // even when the flag is set. This must be settled before the fill check below, which takes the
  // flag into account.
  if (!CheckpointLoading::hasHeadKey(weights) && config.textConfig.tieWordEmbeddings) {
    FluxDebug::log("Qwen3.5: Enabling weight tying");
    model->useTiedWeights = true;
  }
  if (const auto failure = fill.failure(*model, CheckpointLoading::tiedHead(model->useTiedWeights, "lm_head.")))
    throw Qwen35ModelError::loadError(*failure);
  FluxDebug::log("Qwen3.5 model loaded successfully");
  return model;
}

}  // namespace fluxtext
