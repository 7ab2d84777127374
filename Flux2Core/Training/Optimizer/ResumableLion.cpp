/*
 * Computes one Lion step for a single parameter array, using one moment array that the base class
 * stores between calls. Only the sign of the blended momentum is used, so the gradient's size
 * affects direction but not step length.
 */
#include "Flux2Core/Training/Optimizer/ResumableLion.h"

#include "Flux2Core/Training/Optimizer/ResumableOptimizerErrors.h"
#include "Tensor/Ops.h"

namespace flux2 {

ResumableLion::ResumableLion(float learningRate, std::pair<float, float> betas, float weightDecay)
    : ResumableOptimizer(learningRate, weightDecay), betas(betas) {}

tensor::Array ResumableLion::applySingle(const tensor::Array& gradient, const tensor::Array& parameter,
                                         std::vector<tensor::Array>& moments) {
  const float lr = learningRate;
  const auto [b1, b2] = betas;
  const tensor::Array g = tensor::astype(gradient, tensor::float32);
  // Must read the old moment before the next line replaces it. With betas 0.9 and 0.99, moment 1
  // and gradient -10, c is -0.1, so the parameter rises by lr, while the stored moment becomes
  // 0.89.
  const tensor::Array c = moments[0] * b1 + g * (1.0f - b1);
  moments[0] = moments[0] * b2 + g * (1.0f - b2);
  tensor::Array p = tensor::astype(parameter, tensor::float32);
  if (weightDecay > 0) p = p * (1.0f - lr * weightDecay);
  return tensor::astype(p - tensor::sign(c) * lr, parameter.dtype());
}

void ResumableLion::addStateEntries(std::map<std::string, tensor::Array>& state) const {
  state["_optimizer"] = tensor::Array::fromVector<int32_t>({1}, {1}, tensor::int32);
}

void ResumableLion::throwInvalidFormat(const std::string& text) const {
  throw ResumableLionError::invalidStateFormat(text);
}
void ResumableLion::throwMismatch(int64_t expected, int64_t found) const {
  throw ResumableLionError::stateMismatch(expected, found);
}

}  // namespace flux2
