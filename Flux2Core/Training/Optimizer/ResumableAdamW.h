#pragma once

#include <utility>

#include "Flux2Core/Training/Optimizer/ResumableOptimizer.h"

namespace flux2 {

// AdamW with decoupled weight decay: p ← p·(1 − lr·wd), then the Adam step from the first and
// second moments (float32, whatever the parameter's dtype).
class ResumableAdamW : public ResumableOptimizer {
 public:
  ResumableAdamW(float learningRate, std::pair<float, float> betas, float eps, float weightDecay, bool biasCorrection);

  const std::pair<float, float> betas;
  const float eps;
  const bool biasCorrection;

 protected:
  int momentsPerParameter() const override { return 2; }
  tensor::Array applySingle(const tensor::Array& gradient, const tensor::Array& parameter,
                            std::vector<tensor::Array>& moments) override;
  const char* logTag() const override { return "[ResumableAdamW] "; }
  [[noreturn]] void throwInvalidFormat(const std::string& text) const override;
  [[noreturn]] void throwMismatch(int64_t expected, int64_t found) const override;
};

}  // namespace flux2
