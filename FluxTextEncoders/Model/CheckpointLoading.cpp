/*
 * Prepares a module for a checkpoint and fills it. The quantization record in the config decides
 * whether layers are converted to packed form; this has to happen before applyWeights, so that the
 * parameters have the shapes the stored tensors expect. weightFiles and readTensors supply the map
 * that applyWeights copies into the model and evaluates. The remaining helpers deal with output
 * heads that may be absent from a checkpoint.
 */
#include "FluxTextEncoders/Model/CheckpointLoading.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "FluxTextEncoders/Loading/SafetensorsDirectory.h"
#include "FluxTextEncoders/Utils/FluxDebug.h"
#include "Platform/Files/InputFile.h"
#include "Tensor/IO.h"
#include "Tensor/NN/Quantize.h"
#include "Tensor/Ops.h"
#include "Tensor/Transforms.h"

namespace fluxtext {

// An unreadable file throws, whereas invalid JSON or an absent or malformed record returns
// nullopt, which callers treat as not quantized.
std::optional<CheckpointLoading::Quantization> CheckpointLoading::readQuantization(const std::string& configPath) {
  const auto contents = platform::files::InputFile::tryReadText(configPath);
  if (!contents) throw std::runtime_error("The file \"" + configPath + "\" couldn't be opened.");
  // The false argument turns off parse exceptions; bad input gives a discarded value instead.
  const auto json = nlohmann::json::parse(*contents, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  const auto it = json.find("quantization");
  if (it == json.end() || !it->is_object()) return std::nullopt;
  const auto g = it->find("group_size");
  const auto b = it->find("bits");
  if (g == it->end() || b == it->end() || !g->is_number_integer() || !b->is_number_integer()) return std::nullopt;
  // A record the packed layers cannot hold is refused here: a group size of 0 would divide by
  // zero when the layers are laid out.
  const int64_t groupSize = g->get<int64_t>(), bits = b->get<int64_t>();
  // The range tests run on the 64-bit values first, so the casts to int cannot cut a huge number
  // down to one that looks supported.
  if (groupSize < 1 || groupSize > 1024 || bits < 1 || bits > 32 ||
      !tensor::quantizationSupported(tensor::QuantizationMode::Affine, static_cast<int>(groupSize),
                                     static_cast<int>(bits)))
    throw std::runtime_error("The quantization record of \"" + configPath + "\" (group_size " +
                             std::to_string(groupSize) + ", bits " + std::to_string(bits) +
                             ") is not supported: bits must be 2, 3, 4, 5, 6 or 8 and group_size 32, 64 or 128.");
  return Quantization{static_cast<int>(groupSize), static_cast<int>(bits)};
}

// The callback ignores path and module and gives the same spec each time, so one group size and
// bit width apply throughout.
void CheckpointLoading::quantizeLayers(tensor::nn::Module& model, const Quantization& q) {
  tensor::nn::quantizeStructure(model, [q](const std::string&, const tensor::nn::Module&) {
    return std::optional<tensor::nn::QuantizeSpec>(
        tensor::nn::QuantizeSpec{q.groupSize, q.bits, tensor::QuantizationMode::Affine});
  });
}

void CheckpointLoading::quantizeAsConfigured(tensor::nn::Module& model, const std::string& configPath,
                                             const std::string& linePrefix) {
  if (const auto q = readQuantization(configPath)) {
    FluxDebug::log(linePrefix + "groupSize=" + std::to_string(q->groupSize) + ", bits=" + std::to_string(q->bits));
    quantizeLayers(model, *q);
  }
}

std::vector<std::string> CheckpointLoading::weightFiles(const std::string& folder) {
  std::vector<std::string> paths;
  for (const auto& name :
       SafetensorsDirectory::filesToLoad(folder, {"model.safetensors", "diffusion_pytorch_model.safetensors"}, {})) {
    paths.push_back(folder + "/" + name);
  }
  return paths;
}

tensor::nn::Parameters CheckpointLoading::readTensors(const std::vector<std::string>& files) {
  tensor::nn::Parameters all;
  for (const auto& file : files) {
    // A tensor name repeated in a later file replaces the earlier one.
    for (auto& [key, array] : tensor::io::loadSafetensors(file).arrays) all[key] = array;
  }
  return all;
}

// Tries a strict update first and falls back to a lenient one when unused keys are the only
// complaint. Shape mismatches and other kinds of error are rethrown.
void CheckpointLoading::applyWeights(tensor::nn::Module& model, const tensor::nn::Parameters& weights,
                                     const std::string& warningPrefix) {
  try {
    model.update(weights, tensor::nn::Verify::NoUnusedKeys);
  } catch (const tensor::TensorError& e) {
    // Keys that name nothing are left out; a tensor that does not fit its parameter would only
    // fail later, inside a product.
    if (e.kind() != tensor::TensorError::Kind::update || !e.shapeMismatches().empty()) throw;
    FluxDebug::log(warningPrefix + e.what());
    model.update(weights, tensor::nn::Verify::None);
  }
  std::vector<tensor::Array> params;
  // Only what the checkpoint filled: an unused initial head (tied logits) is never computed.
  for (auto& [key, array] : model.parameters()) {
    if (weights.count(key)) params.push_back(array);
  }
  // Arrays are lazy, so evaluating here does the pending work now, not during the first forward
  // pass.
  tensor::eval(params);
}

// Returns an empty predicate when the head is not tied; otherwise one that accepts parameter paths
// starting with headPrefix.
tensor::nn::FillCheck::MayStay CheckpointLoading::tiedHead(bool tied, const std::string& headPrefix) {
  if (!tied) return {};
  return [headPrefix](const std::string& path) { return path.rfind(headPrefix, 0) == 0; };
}

bool CheckpointLoading::hasHeadKey(const tensor::nn::Parameters& weights) {
  for (const auto& [key, array] : weights) {
    // Matches anywhere in the name, so a prefixed key such as "model.lm_head.weight" counts too.
    if (key.find("lm_head") != std::string::npos) return true;
  }
  return false;
}

}  // namespace fluxtext
