#pragma once

#include <utility>

#include "Flux2Core/Training/Optimizer/ResumableOptimizer.h"

namespace flux2 {

// Lion: the sign of an interpolated momentum, with decoupled weight decay. Its state maps carry
// "_optimizer" = [1].
class ResumableLion : public ResumableOptimizer {
 public:
  ResumableLion(float learningRate, std::pair<float, float> betas, float weightDecay);

  const std::pair<float, float> betas;

 protected:
  int momentsPerParameter() const override { return 1; }
  tensor::Array applySingle(const tensor::Array& gradient, const tensor::Array& parameter,
                            std::vector<tensor::Array>& moments) override;
  void addStateEntries(std::map<std::string, tensor::Array>& state) const override;
  const char* logTag() const override { return "[ResumableLion] "; }
  [[noreturn]] void throwInvalidFormat(const std::string& text) const override;
  [[noreturn]] void throwMismatch(int64_t expected, int64_t found) const override;
};

}  // namespace flux2
