#pragma once

#include <string>

#include "Tensor/Array.h"
#include "Tensor/NN/Module.h"

namespace flux2 {

// Per-head RMS norm of the FLUX.2 attentions: x × weight / sqrt(mean(x²) + eps) over the last axis.
class RMSNorm : public tensor::nn::Module {
 public:
  RMSNorm(int64_t dim, float eps);
  std::string typeName() const override { return "RMSNorm"; }
  tensor::Array operator()(const tensor::Array& x) const;

  const int64_t dim;
  const float eps;
  tensor::Array weight;  // float32 [dim], ones
};

}  // namespace flux2
