#pragma once

#include "Tensor/NN/Layers.h"

namespace fluxtext {

// The language models' norm: the array library's RMSNorm in its elementwise form, so that a 16-bit
// input comes out in 32-bit float as the checkpoints were checked against.
class RMSNorm : public tensor::nn::RMSNorm {
 public:
  RMSNorm(int64_t dimensions, float eps) : tensor::nn::RMSNorm(dimensions, eps, Form::elementwise) {}
};

}  // namespace fluxtext
