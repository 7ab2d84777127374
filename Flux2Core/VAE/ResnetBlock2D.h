#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Flux2Core/VAE/VAENorms.h"
#include "Tensor/Array.h"
#include "Tensor/NN/Layers.h"
#include "Tensor/NN/Module.h"

namespace flux2 {

// norm → SiLU → 3×3 conv, twice, plus the input (through a 1×1 conv when the width changes).
class ResnetBlock2D : public tensor::nn::Module {
 public:
  ResnetBlock2D(int64_t inChannels, std::optional<int64_t> outChannels, int64_t numGroups);
  std::string typeName() const override { return "ResnetBlock2D"; }
  tensor::Array operator()(const tensor::Array& x) const;  // [B, H, W, in] -> [B, H, W, out]

  const int64_t inChannels;
  const int64_t outChannels;
  std::shared_ptr<GroupNorm> norm1;
  std::shared_ptr<tensor::nn::Conv2d> conv1;
  std::shared_ptr<GroupNorm> norm2;
  std::shared_ptr<tensor::nn::Conv2d> conv2;
  std::shared_ptr<tensor::nn::Conv2d> convShortcut;  // null when in == out
};

}  // namespace flux2
