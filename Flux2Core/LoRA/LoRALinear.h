#pragma once

#include <memory>
#include <string>

#include "Tensor/NN/Layers.h"

namespace flux2 {

// A linear layer (plain or quantized) with one LoRA adapter added at run time:
// base(x) + scale · ((x · loraAᵀ) · loraBᵀ), never forming loraB · loraA.
class LoRALinear : public tensor::nn::Module {
 public:
  LoRALinear(std::shared_ptr<tensor::nn::Linear> base, tensor::Array loraA, tensor::Array loraB, float scale);
  std::string typeName() const override { return "LoRALinear"; }
  virtual tensor::Array operator()(const tensor::Array& x) const;

  std::shared_ptr<tensor::nn::Linear> base;
  tensor::Array loraA;  // [rank, input features]
  tensor::Array loraB;  // [output features, rank]
  float scale;
};

}  // namespace flux2
