#pragma once

#include <memory>
#include <string>

#include "Flux2Core/VAE/VAENorms.h"
#include "Tensor/Array.h"
#include "Tensor/NN/Layers.h"
#include "Tensor/NN/Module.h"

namespace flux2 {

// Single-head spatial self-attention with a residual. Queries run in chunks so that a large
// map never holds the whole (H·W)² score matrix at once.
class AttentionBlock : public tensor::nn::Module {
 public:
  AttentionBlock(int64_t channels, int64_t numHeads, int64_t numGroups);
  std::string typeName() const override { return "AttentionBlock"; }
  tensor::Array operator()(const tensor::Array& x) const;  // [B, H, W, C] -> same

  // Score elements per query chunk (at least one query row per chunk).
  int64_t scoreElementsPerChunk = int64_t{1} << 24;

  const int64_t channels;
  const int64_t numHeads;
  const int64_t headDim;
  std::shared_ptr<GroupNorm> groupNorm;
  std::shared_ptr<tensor::nn::Linear> toQ, toK, toV, toOut;
};

}  // namespace flux2
