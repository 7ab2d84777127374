/*
 * Keeps the loaded adapters in load order and answers, for a layer path, which low-rank pairs
 * apply and how strongly. loadLoRA fills two views of the same data, the loader list and the
 * per-layer index, and unloading rebuilds the index from the list. Strengths set later sit in a
 * third map keyed by loader pointer, and getLoRAPairs consults it before the configuration. At run
 * time applyLoRA adds each pair's contribution to a layer's output; after a merge
 * clearWeightsAfterFusion drops the matrices but keeps the adapters listed.
 */
#include "Flux2Core/LoRA/LoRAManager.h"

#include <algorithm>
#include <cstdio>

#include "Flux2Core/LoRA/LoRALoaderError.h"
#include "Flux2Core/Utils/Flux2Debug.h"
#include "Tensor/Ops.h"

namespace flux2 {

LoRAInfo LoRAManager::loadLoRA(const LoRAConfig& config) {
  auto loader = std::make_shared<LoRALoader>(config);
  // Loading comes before any registration, so a throw here or from the info check leaves the list
  // and the index as they were.
  loader->load();
  if (!loader->info()) throw LoRALoaderError::invalidFormat("Failed to get LoRA info");
  loaders_.push_back(loader);
  for (const auto& [path, pair] : loader->weights()) layerMappings_[path].push_back({loader, pair});
  Flux2Debug::info("[LoRA] Registered " + config.name() + " with " + std::to_string(loader->info()->numLayers) +
                   " layers");
  return *loader->info();
}

void LoRAManager::unloadLoRA(const std::string& name) {
  auto gone = [&](const std::shared_ptr<LoRALoader>& l) { return l->config().name() == name; };
  // The overrides are keyed by raw pointer, so they go while the loaders are still alive. A stale
  // entry could otherwise attach to a later loader allocated at the same address.
  for (const auto& l : loaders_)
    if (gone(l)) scaleOverrides_.erase(l.get());
  loaders_.erase(std::remove_if(loaders_.begin(), loaders_.end(), gone), loaders_.end());
  rebuildMappings();
}

void LoRAManager::unloadAll() {
  loaders_.clear();
  layerMappings_.clear();
  scaleOverrides_.clear();
}

void LoRAManager::rebuildMappings() {
  layerMappings_.clear();
  for (const auto& loader : loaders_)
    for (const auto& [path, pair] : loader->weights()) layerMappings_[path].push_back({loader, pair});
}

// Reaches only adapters already loaded; an unknown name changes nothing.
void LoRAManager::setScale(const std::string& name, float scale) {
  for (const auto& l : loaders_)
    if (l->config().name() == name) scaleOverrides_[l.get()] = scale;
}

bool LoRAManager::hasLoRA(const std::string& layerPath) const {
  auto it = layerMappings_.find(layerPath);
  return it != layerMappings_.end() && !it->second.empty();
}

std::vector<LoRAManager::Triple> LoRAManager::getLoRAPairs(const std::string& layerPath) const {
  std::vector<Triple> out;
  auto it = layerMappings_.find(layerPath);
  if (it == layerMappings_.end()) return out;
  for (const auto& e : it->second) {
    auto strength = scaleOverrides_.find(e.loader.get());
    // An override replaces the configured strength but not the file's own scale: a metadata scale
    // of 0.5 with an override of 0.8 gives 0.4.
    const float user = strength != scaleOverrides_.end() ? strength->second : e.loader->config().effectiveScale();
    out.push_back({e.loader->metadataScale() * user, e.pair.loraA.array, e.pair.loraB.array});
  }
  return out;
}

tensor::Array LoRAManager::applyLoRA(const tensor::Array& baseOutput, const tensor::Array& input,
                                     const std::string& layerPath) const {
  tensor::Array result = baseOutput;
  for (const auto& t : getLoRAPairs(layerPath)) {
    // Going through the low rank first avoids building the full-size product of the two matrices.
    // With A of shape [16, 3072], an input ending in 3072 shrinks to 16 before B widens it to the
    // output size.
    tensor::Array low = tensor::matmul(input, tensor::transpose(t.loraA));
    result = result + tensor::matmul(low, tensor::transpose(t.loraB)) * t.scale;
  }
  return result;
}

std::vector<std::string> LoRAManager::loadedNames() const {
  std::vector<std::string> names;
  for (const auto& l : loaders_) names.push_back(l->config().name());
  return names;
}

std::vector<std::string> LoRAManager::loadedLayerPaths() const {
  std::vector<std::string> paths;
  for (const auto& [path, entries] : layerMappings_) paths.push_back(path);
  return paths;
}

std::vector<std::string> LoRAManager::activationKeywords() const {
  std::vector<std::string> keywords;
  for (const auto& l : loaders_)
    if (l->config().activationKeyword) keywords.push_back(*l->config().activationKeyword);
  return keywords;
}

std::string LoRAManager::enhancePrompt(const std::string& prompt) const {
  const auto keywords = activationKeywords();
  if (keywords.empty()) return prompt;
  std::string out;
  for (const auto& k : keywords) out += k + ", ";
  return out + prompt;
}

void LoRAManager::clearWeightsAfterFusion() {
  float total = 0.0f;
  for (const auto& l : loaders_) {
    if (!l->hasWeightsInMemory()) continue;
    total += l->info() ? l->info()->memorySizeMB() : 0.0f;
    l->clearWeightsAfterFusion();
  }
  // The index entries hold their own pairs, so they must go too or the arrays would stay
  // referenced. From here hasLoRA is false for every path, while the names and keywords remain.
  layerMappings_.clear();
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", total);
  Flux2Debug::info(std::string("[LoRA] Total memory freed after fusion: ~") + text + " MB");
}

bool LoRAManager::hasWeightsInMemory() const {
  return std::any_of(loaders_.begin(), loaders_.end(), [](const auto& l) { return l->hasWeightsInMemory(); });
}

}  // namespace flux2
