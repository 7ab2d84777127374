/*
 * Registers the wrapped layer and both matrices with the module, then adds the low-rank term to
 * the base output.
 */
#include "Flux2Core/LoRA/LoRALinear.h"

namespace flux2 {

LoRALinear::LoRALinear(std::shared_ptr<tensor::nn::Linear> base, tensor::Array loraA, tensor::Array loraB, float scale)
    : base(std::move(base)), loraA(std::move(loraA)), loraB(std::move(loraB)), scale(scale) {
  // Uses this-> because the same-named constructor arguments have already been moved from.
  registerChild("base", this->base);
  registerParameter("loraA", this->loraA);
  registerParameter("loraB", this->loraB);
}

tensor::Array LoRALinear::operator()(const tensor::Array& x) const {
  tensor::Array low = tensor::matmul(x, tensor::transpose(loraA));
  return (*base)(x) + tensor::matmul(low, tensor::transpose(loraB)) * scale;
}

}  // namespace flux2
