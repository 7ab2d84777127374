/*
 * Divides each vector along the last axis by its root mean square, then scales it by a per-feature
 * weight that starts at ones.
 */
#include "FluxTextEncoders/Model/RMSNorm.h"

#include "Tensor/Ops.h"

namespace fluxtext {

RMSNorm::RMSNorm(int64_t dimensions, float eps) : weight(tensor::ones({dimensions}, tensor::float32)), eps(eps) {
  registerParameter("weight", weight);
}

tensor::Array RMSNorm::operator()(const tensor::Array& x) const {
  const tensor::Array meanSquare = tensor::mean(x * x, -1, true);
  // A positive eps keeps an all-zero vector at zero instead of dividing by zero.
  const tensor::Array d = meanSquare + tensor::Array::scalar(eps, tensor::float32);
  return weight * (x * tensor::rsqrt(d));
}

}  // namespace fluxtext
