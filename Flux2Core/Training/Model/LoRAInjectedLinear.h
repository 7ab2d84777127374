#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Tensor/Array.h"
#include "Tensor/NN/Layers.h"

namespace flux2 {

// A linear layer with a trainable low-rank path: linear(x) + loraScale · ((x · loraA) · loraB).
// It shares the wrapped layer's weight and bias; loraB starts at zero, so a fresh wrapper gives
// exactly the wrapped layer's output. Being a Linear, it fits every slot that holds one.
class LoRAInjectedLinear : public tensor::nn::Linear {
 public:
  // loraA uniform in ±1/√in from the global random state, loraB zeros, both in the weight's
  // dtype; the scale is alpha / rank (1 without alpha). Throws Flux2Error::invalidConfiguration
  // for a quantized layer, a weight that is not a matrix, or a rank below 1.
  static std::shared_ptr<LoRAInjectedLinear> from(const tensor::nn::Linear& layer, int64_t rank,
                                                  std::optional<float> alpha = std::nullopt);

  std::string typeName() const override { return "LoRAInjectedLinear"; }
  tensor::Array operator()(const tensor::Array& x) const override;

  // "lora_a" and "lora_b".
  std::map<std::string, tensor::Array> loraParameters() const { return {{"lora_a", loraA}, {"lora_b", loraB}}; }

  tensor::Array loraA;  // [in, rank]
  tensor::Array loraB;  // [rank, out]
  int64_t rank = 0;
  float loraScale = 1.0f;
  float originalLoraScale = 1.0f;

 private:
  LoRAInjectedLinear() = default;
};

}  // namespace flux2
