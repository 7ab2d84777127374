// Reading weight files into one dictionary, and the checks and summaries of a read dictionary.
#include <algorithm>
#include <cstdio>

#include "Flux2Core/Loading/Flux2WeightLoader.h"
#include "Flux2Core/Loading/Flux2WeightLoaderError.h"
#include "Flux2Core/Utils/Flux2Debug.h"
#include "FluxTextEncoders/Loading/SafetensorsDirectory.h"
#include "Tensor/IO.h"

namespace flux2 {

namespace fs = std::filesystem;

// Built on the first call and kept until the process ends, so the returned reference stays valid;
// the two lists below work the same way.
const std::set<std::string>& Flux2WeightLoader::singleFileNames() {
  static const std::set<std::string> names = {"model.safetensors", "diffusion_pytorch_model.safetensors"};
  return names;
}

const std::vector<std::string>& Flux2WeightLoader::singleFilePrefixes() {
  static const std::vector<std::string> prefixes = {"flux-2-klein"};
  return prefixes;
}

// These are module paths, so a dictionary is tested against them after key mapping; raw checkpoint
// names such as "double_blocks.0" match none of them.
const std::vector<std::string>& Flux2WeightLoader::requiredTransformerPrefixes() {
  static const std::vector<std::string> prefixes = {
      "xEmbedder", "contextEmbedder", "timeGuidanceEmbed", "transformerBlocks.0", "singleTransformerBlocks.0",
      "normOut",   "projOut"};
  return prefixes;
}

Flux2WeightLoader::Weights Flux2WeightLoader::loadWeightsFromFolder(const std::string& path) {
  // The returned names are relative to the folder, and their order matters: it decides which
  // file's tensor survives when two files share a key.
  const auto names = fluxtext::SafetensorsDirectory::filesToLoad(path, singleFileNames(), singleFilePrefixes());
  if (names.empty()) throw Flux2WeightLoaderError::noWeightsFound(path);
  Flux2Debug::info("Found " + std::to_string(names.size()) + " safetensor files in " + path);
  Weights all;
  for (const auto& name : names) {
    auto file = tensor::io::loadSafetensors(path + "/" + name);
    const size_t count = file.arrays.size();
    for (auto& [key, array] : file.arrays) all[key] = std::move(array);
    Flux2Debug::info("Loaded " + std::to_string(count) + " tensors from " + name);
  }
  return all;
}

Flux2WeightLoader::Weights Flux2WeightLoader::loadWeights(const fs::path& location) {
  std::error_code ec;
  // With an error code passed in, a location that is missing or can't be queried counts as not
  // existing instead of throwing, and so goes on to the folder branch.
  if (fs::exists(location, ec) && !fs::is_directory(location, ec)) {
    Flux2Debug::info("Loading weights from single file: " + location.filename().string());
    return tensor::io::loadSafetensors(location.string()).arrays;
  }
  return loadWeightsFromFolder(location.string());
}

Flux2WeightLoader::Weights Flux2WeightLoader::loadQuantizedTransformer(const std::string& path,
                                                                       TransformerQuantization quantization) {
  Weights weights = loadWeightsFromFolder(path);
  if (quantization != TransformerQuantization::bf16)
    Flux2Debug::info("Loading " + quantization.rawValue() + " quantized weights");
  return weights;
}

Flux2WeightLoader::Completeness Flux2WeightLoader::verifyTransformerWeights(const Weights& weights) {
  Completeness result;
  for (const auto& prefix : requiredTransformerPrefixes()) {
    // Keys are sorted, so the first key not below the prefix is the only candidate.
    auto it = weights.lower_bound(prefix);
    // A plain text prefix test: "normOut.linear.weight" satisfies "normOut". One key is enough, so
    // this shows that a part is present, not that it is whole.
    if (it == weights.end() || it->first.compare(0, prefix.size(), prefix) != 0) result.missing.push_back(prefix);
  }
  result.complete = result.missing.empty();
  return result;
}

void Flux2WeightLoader::summarizeWeights(const Weights& weights) {
  std::vector<std::pair<std::string, int64_t>> groups;  // in order of first appearance
  int64_t total = 0;
  for (const auto& [key, array] : weights) {
    int64_t count = 1;
    // A shape of [3072, 64] gives 196608; a scalar has no dimensions and counts as 1.
    for (int64_t d : array.shape()) count *= d;
    std::string group;
    size_t at = 0;
    // Takes the first non-empty piece between dots: "a.b" and ".a.b" both give "a". The bound
    // includes key.size() so that a trailing dot still ends in a legal, empty substr; a key
    // without such a piece falls into the group "".
    while (at <= key.size()) {
      const size_t dot = key.find('.', at);
      std::string piece = key.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
      if (!piece.empty()) {
        group = piece;
        break;
      }
      if (dot == std::string::npos) break;
      at = dot + 1;
    }
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == group; });
    if (it == groups.end()) {
      groups.emplace_back(group, count);
    } else {
      it->second += count;
    }
    total += count;
  }
  Flux2Debug::info("Weight Summary:");
  // The stable sort leaves groups of equal size in order of first appearance.
  std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [group, count] : groups) {
    char size[32];
    // Reckons two bytes per parameter whatever the element type, in units of 10^9 bytes:
    // 4,000,000,000 parameters print as 8.00.
    std::snprintf(size, sizeof size, "%.2f", static_cast<float>(count * 2) / 1e9f);
    Flux2Debug::info("  " + group + ": " + std::to_string(count) + " params (~" + size + "GB)");
  }
  Flux2Debug::info("Total: " + std::to_string(total) + " parameters");
}

}  // namespace flux2
