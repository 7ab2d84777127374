// Reading a Qwen3 checkpoint folder into a Qwen3ForCausalLM.
#include <algorithm>

#include "FluxTextEncoders/Model/CheckpointLoading.h"
#include "FluxTextEncoders/Model/Qwen3Model.h"
#include "FluxTextEncoders/Model/Qwen3ModelError.h"
#include "FluxTextEncoders/Utils/FluxDebug.h"

namespace fluxtext {

namespace {

std::string joined(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) out += (out.empty() ? "" : ", ") + k;
  return out;
}

}  // namespace

std::shared_ptr<Qwen3ForCausalLM> Qwen3ForCausalLM::load(const std::string& path) {
  const std::string configPath = path + "/config.json";
  const Qwen3TextConfig config = Qwen3TextConfig::load(configPath);
  auto model = std::make_shared<Qwen3ForCausalLM>(config);

  if (const auto q = CheckpointLoading::readQuantization(configPath)) {
    FluxDebug::log("Qwen3 model is quantized: groupSize=" + std::to_string(q->groupSize) +
                   ", bits=" + std::to_string(q->bits));
    CheckpointLoading::quantizeLayers(*model, *q);
  }

  const auto files = CheckpointLoading::weightFiles(path);
  if (files.empty()) throw Qwen3ModelError::noWeightsFound();
  FluxDebug::log("Loading Qwen3 weights from " + std::to_string(files.size()) + " safetensor files...");
  const auto weights = CheckpointLoading::readTensors(files);

  FluxDebug::log("Converting " + std::to_string(weights.size()) + " Qwen3 weight tensors...");
  CheckpointLoading::applyWeights(*model, weights, "Qwen3 weight loading warning: ");
  FluxDebug::log("Qwen3 weights applied successfully");

  const bool hasHead = std::any_of(weights.begin(), weights.end(),
                                   [](const auto& kv) { return kv.first.find("lm_head") != std::string::npos; });
  if (!hasHead && config.tieWordEmbeddings) {
    FluxDebug::log("Qwen3: Enabling weight tying (lm_head uses embed_tokens weights)");
    model->useTiedWeights = true;
  }
  // A parameter no tensor filled would silently compute with its random start values.
  const auto unfilled = CheckpointLoading::unfilledParameters(*model, weights, model->useTiedWeights ? "lm_head." : "");
  if (!unfilled.empty()) {
    FluxDebug::error("Qwen3 weight loading warning: parameters left at their initial values: " + joined(unfilled));
  }

  FluxDebug::log("Qwen3 model loaded successfully with " + std::to_string(weights.size()) + " tensors");
  return model;
}

}  // namespace fluxtext
