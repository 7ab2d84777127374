#pragma once

#include "Tensor/NN/Module.h"

namespace fluxtext {

// Root-mean-square norm of the language models, written with plain array operations so that a
// 16-bit input comes out in 32-bit float (eps enters as a 32-bit array).
class RMSNorm : public tensor::nn::Module {
 public:
  RMSNorm(int64_t dimensions, float eps);
  std::string typeName() const override { return "RMSNorm"; }
  tensor::Array operator()(const tensor::Array& x) const;

  tensor::Array weight;
  float eps;
};

}  // namespace fluxtext
