// Folding LoRA adapters into the transformer's weights, one transformer block at a time.
#include <algorithm>

#include "Flux2Core/Loading/Flux2WeightLoader.h"

namespace flux2 {

std::string Flux2WeightLoader::blockPrefix(const std::string& path) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    const size_t dot = path.find('.', at);
    std::string piece = path.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    if (!piece.empty()) parts.push_back(std::move(piece));
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  if (parts.empty()) return path;
  const bool block = parts[0] == "transformerBlocks" || parts[0] == "singleTransformerBlocks";
  if (block && parts.size() >= 2 && parts[1].find_first_not_of("0123456789") == std::string::npos)
    return parts[0] + "." + parts[1];
  return parts[0];
}

std::vector<std::pair<std::string, std::vector<std::string>>> Flux2WeightLoader::groupLoRALayersByBlock(
    const std::vector<std::string>& paths) {
  std::vector<std::pair<std::string, std::vector<std::string>>> batches;
  for (const auto& path : paths) {
    const std::string prefix = blockPrefix(path);
    auto it = std::find_if(batches.begin(), batches.end(), [&](const auto& b) { return b.first == prefix; });
    if (it == batches.end()) {
      batches.push_back({prefix, {path}});
    } else {
      it->second.push_back(path);
    }
  }
  return batches;
}

}  // namespace flux2
