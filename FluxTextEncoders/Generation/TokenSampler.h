#pragma once

#include <cstdint>
#include <vector>

#include "FluxTextEncoders/Generation/GenerateParameters.h"
#include "Tensor/Array.h"

namespace fluxtext {

// The next token from one row of logits [vocabulary], as a lazy int32 scalar so that its
// evaluation can start before the value is read.
struct TokenSampler {
  // The repetition penalty over the last `window` generated ids (logit / penalty when positive,
  // × penalty otherwise, once per distinct id), then the arg-max at temperature 0 or a draw from
  // the smallest set of most likely tokens whose probability reaches topP.
  static tensor::Array pick(const tensor::Array& logits, const GenerateParameters& parameters,
                            const std::vector<int32_t>& history, int64_t window);
  static tensor::Array applyRepetitionPenalty(const tensor::Array& logits, float penalty,
                                              const std::vector<int32_t>& history, int64_t window);
};

}  // namespace fluxtext
