/*
 * Merges the safetensors files of a checkpoint folder into one map from tensor name to array.
 * SafetensorsDirectory decides which files are read and in what order; an empty choice is an
 * error. Renaming and the logged summary are separate steps that the caller applies to the
 * resulting map.
 */
#include "FluxTextEncoders/Loading/TextEncoderWeightLoader.h"

#include "FluxTextEncoders/Loading/SafetensorsDirectory.h"
#include "FluxTextEncoders/Utils/FluxDebug.h"
#include "Tensor/IO.h"

namespace fluxtext {

WeightMap TextEncoderWeightLoader::loadWeights(const std::string& folder) {
  auto files = SafetensorsDirectory::filesToLoad(folder, {"model.safetensors"}, {});
  if (files.empty()) throw TextEncoderWeightLoaderError::noWeightsFound();
  FluxDebug::log("Found " + std::to_string(files.size()) + " safetensor files");
  WeightMap weights;
  for (const auto& name : files) {
    auto file = tensor::io::loadSafetensors(folder + "/" + name);
    size_t count = file.arrays.size();
    // Overwrites on a repeated name, so the file order decides which tensor survives.
    for (auto& [key, array] : file.arrays) weights.insert_or_assign(key, std::move(array));
    FluxDebug::log("Loaded " + std::to_string(count) + " tensors from " + name);
  }
  return weights;
}

WeightMap TextEncoderWeightLoader::convertWeightKeys(const WeightMap& weights) {
  WeightMap out;
  for (const auto& [key, array] : weights) {
    // Only a prefix at position 0 goes, and only once: "model.model.norm" becomes "model.norm".
    std::string name = key.rfind("model.", 0) == 0 ? key.substr(6) : key;
    out.insert_or_assign(name, array);
  }
  return out;
}

void TextEncoderWeightLoader::summarizeWeights(const WeightMap& weights) {
  int64_t total = 0;
  for (const auto& [key, array] : weights) {
    // Starting at 1 makes a tensor without dimensions count as one parameter.
    int64_t count = 1;
    std::string shape = "[";
    const auto& dims = array.shape();
    for (size_t i = 0; i < dims.size(); ++i) {
      count *= dims[i];
      if (i) shape += ", ";
      shape += std::to_string(dims[i]);
    }
    shape += "]";
    total += count;
    FluxDebug::log("  " + key + ": " + shape + " (" + std::to_string(count) + " params)");
  }
  FluxDebug::log("Total parameters: " + std::to_string(total));
}

}  // namespace fluxtext
