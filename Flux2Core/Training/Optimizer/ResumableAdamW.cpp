/*
 * Computes one AdamW step for a single parameter array. The base class owns the moments and the
 * update counter and calls applySingle per parameter; the arithmetic runs in float32 and the
 * result returns to the parameter's dtype.
 */
#include "Flux2Core/Training/Optimizer/ResumableAdamW.h"

#include <cmath>

#include "Flux2Core/Training/Optimizer/ResumableOptimizerErrors.h"
#include "Tensor/Ops.h"

namespace flux2 {

ResumableAdamW::ResumableAdamW(float learningRate, std::pair<float, float> betas, float eps, float weightDecay,
                               bool biasCorrection)
    : ResumableOptimizer(learningRate, weightDecay), betas(betas), eps(eps), biasCorrection(biasCorrection) {}

tensor::Array ResumableAdamW::applySingle(const tensor::Array& gradient, const tensor::Array& parameter,
                                          std::vector<tensor::Array>& moments) {
  const float lr = learningRate;
  const auto [b1, b2] = betas;
  const tensor::Array g = tensor::astype(gradient, tensor::float32);
  // Decay scales the parameter directly and never enters the moments.
  const tensor::Array p = tensor::astype(parameter, tensor::float32) * (1.0f - lr * weightDecay);
  tensor::Array m = moments[0] * b1 + g * (1.0f - b1);
  tensor::Array v = moments[1] * b2 + tensor::square(g) * (1.0f - b2);
  moments[0] = m;
  moments[1] = v;
  tensor::Array next;
  if (biasCorrection) {
    // The base class raises updates_ before this call, since a count of 0 would divide by zero. On
    // update 1 with b1 = 0.9, m is 0.1·g and the divisor 0.1, so m·c1 equals lr·g.
    const float c1 = lr / (1.0f - std::pow(b1, float(updates_)));
    const float c2 = 1.0f / std::sqrt(1.0f - std::pow(b2, float(updates_)));
    next = p - (m * c1) / (tensor::sqrt(v) * c2 + eps);
  } else {
    next = p - (m * lr) / (tensor::sqrt(v) + eps);
  }
  return tensor::astype(next, parameter.dtype());
}

void ResumableAdamW::throwInvalidFormat(const std::string& text) const {
  throw ResumableAdamWError::invalidStateFormat(text);
}
void ResumableAdamW::throwMismatch(int64_t expected, int64_t found) const {
  throw ResumableAdamWError::stateMismatch(expected, found);
}

}  // namespace flux2
