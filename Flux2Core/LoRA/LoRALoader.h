#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Flux2Core/LoRA/LoRAConfig.h"
#include "Flux2Core/LoRA/LoRAInfo.h"
#include "Tensor/NN/Module.h"

namespace flux2 {

// Reads one LoRA adapter file (Diffusers or BFL naming, with or without a trainer's prefix) into
// down/up pairs keyed by the transformer's layer paths (module paths without ".weight"), fused
// query-key-value projections split into their three layers.
class LoRALoader {
 public:
  explicit LoRALoader(LoRAConfig config);

  // Throws LoRALoaderError::fileNotFound for a missing file, the array library's read error for
  // a damaged one, and LoRALoaderError::invalidFormat for a pair that is not two floating
  // matrices of one rank. A failed load changes nothing.
  void load();

  const LoRAConfig& config() const { return config_; }
  const std::optional<LoRAInfo>& info() const { return info_; }
  float metadataScale() const { return metadataScale_; }
  const std::map<std::string, LoRAWeightPair>& weights() const { return weights_; }
  std::optional<LoRAWeightPair> getWeights(const std::string& layerPath) const;
  std::vector<std::string> layerPaths() const;
  bool hasWeightsInMemory() const { return !weights_.empty(); }
  // Drops the matrices once they are merged; the info, configuration and scale stay.
  void clearWeightsAfterFusion();

  // The renaming steps, for the file's base names (the name without ".lora_A.weight").
  static bool isDiffusersFormat(const std::vector<std::string>& bases);
  static std::string mapDiffusersPathToLayerPath(const std::string& base);
  static std::string mapBFLPathToLayerPath(const std::string& base);
  // The digits right after the first occurrence of `prefix`; 0 when there are none.
  static int64_t extractBlockIndex(const std::string& text, const std::string& prefix);
  static LoRAInfo::TargetModel detectTargetModel(const std::vector<std::string>& bases);
  // "lora_alpha" / "lora_rank" when both read as numbers and the rank is above 0, else 1.0.
  static float parseMetadata(const std::map<std::string, std::string>& metadata);

 private:
  LoRAConfig config_;
  std::map<std::string, LoRAWeightPair> weights_;
  std::optional<LoRAInfo> info_;
  float metadataScale_ = 1.0f;
};

}  // namespace flux2
