/*
 * Builds the low-rank wrapper around a linear layer and runs it. from validates the layer, takes
 * over its weight and bias, and creates the two factors, which operator() then adds to the plain
 * linear result.
 */
#include "Flux2Core/Training/Model/LoRAInjectedLinear.h"

#include <cmath>

#include "Flux2Core/Utils/Flux2Error.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"

namespace flux2 {

std::shared_ptr<LoRAInjectedLinear> LoRAInjectedLinear::from(const tensor::nn::Linear& layer, int64_t rank,
                                                             std::optional<float> alpha) {
  if (dynamic_cast<const tensor::nn::QuantizedLinear*>(&layer) != nullptr)
    throw Flux2Error::invalidConfiguration("LoRA training needs unquantized linear layers");
  if (layer.weight.isNull() || layer.weight.ndim() != 2)
    throw Flux2Error::invalidConfiguration("LoRA training needs a linear layer with a weight matrix");
  if (rank < 1) throw Flux2Error::invalidConfiguration("LoRA rank must be at least 1");

  // The weight is stored as [out, in], the reverse of the order in which the factors are applied.
  const int64_t out = layer.weight.shape(0);
  const int64_t in = layer.weight.shape(1);
  const tensor::Dtype dtype = layer.weight.dtype();

  std::shared_ptr<LoRAInjectedLinear> wrapped(new LoRAInjectedLinear());
  wrapped->weight = layer.weight;
  wrapped->bias = layer.bias;
  wrapped->registerParameter("weight", wrapped->weight);
  wrapped->registerParameter("bias", wrapped->bias);
  // With alpha 8 and rank 16 the scale is 0.5.
  const float scale = alpha ? *alpha / float(rank) : float(rank) / float(rank);
  wrapped->rank = rank;
  wrapped->loraScale = scale;
  wrapped->originalLoraScale = scale;
  // For 4096 inputs the bound is 1/64. loraA must not be zero as well as loraB, or neither factor
  // would ever receive a gradient.
  const float bound = 1.0f / std::sqrt(float(in));
  wrapped->loraA = tensor::astype(tensor::random::uniform({in, rank}, tensor::float32, -bound, bound), dtype);
  wrapped->loraB = tensor::astype(tensor::zeros({rank, out}, tensor::float32), dtype);
  wrapped->registerParameter("loraA", wrapped->loraA);
  wrapped->registerParameter("loraB", wrapped->loraB);
  return wrapped;
}

tensor::Array LoRAInjectedLinear::operator()(const tensor::Array& x) const {
  tensor::Array y = Linear::operator()(x);
  // The input is cast to the factors' dtype for the products, and the result is cast to the base
  // output's dtype before the sum. Multiplying by loraA first keeps the intermediate only rank
  // wide.
  tensor::Array h = tensor::matmul(tensor::matmul(tensor::astype(x, loraA.dtype()), loraA), loraB);
  return y + tensor::astype(h, y.dtype()) * loraScale;
}

}  // namespace flux2
