#pragma once

#include <memory>
#include <string>
#include <utility>

#include "FluxTextEncoders/Model/RMSNorm.h"
#include "Tensor/NN/Layers.h"

namespace fluxtext {

struct MultiModalProjectorConfig {
  int64_t visionHiddenSize = 1024;
  int64_t textHiddenSize = 5120;
  int64_t spatialMergeSize = 2;
  std::string projectorHiddenAct = "gelu";  // carried only: the exact GELU is always applied
  float normEps = 1e-5f;

  static MultiModalProjectorConfig mistralSmall() { return {}; }
  bool operator==(const MultiModalProjectorConfig&) const = default;
};

// Joins every s × s block of neighbouring patches into one vector (inputs ordered channel, then
// row and column inside the block) and projects it; an odd last row or column of the grid is dropped.
class PatchMerger : public tensor::nn::Module {
 public:
  PatchMerger(int64_t inputDim, int64_t outputDim, int64_t spatialMergeSize);
  // x [B, pH × pW, C] → [B, (pH / s) × (pW / s), outputDim]
  tensor::Array operator()(const tensor::Array& x, int64_t patchesH, int64_t patchesW) const;

  int64_t spatialMergeSize, inputDim, outputDim;
  std::shared_ptr<tensor::nn::Linear> merging_layer;
};

// Patch features of the vision encoder into the language model's embedding space, four times fewer.
class MultiModalProjector : public tensor::nn::Module {
 public:
  explicit MultiModalProjector(const MultiModalProjectorConfig& config);
  tensor::Array operator()(const tensor::Array& x, int64_t patchesH, int64_t patchesW) const;
  // (merged patches, text hidden size)
  std::pair<int64_t, int64_t> getOutputInfo(int64_t patchesH, int64_t patchesW) const;

  MultiModalProjectorConfig config;
  std::shared_ptr<RMSNorm> norm;
  std::shared_ptr<PatchMerger> patch_merger;
  std::shared_ptr<tensor::nn::Linear> linear_1, linear_2;
};

}  // namespace fluxtext
