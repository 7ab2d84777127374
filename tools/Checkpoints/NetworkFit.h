#pragma once
// Whether a checkpoint's converted weights fill a runtime network exactly, said in one short line.
#include <optional>
#include <string>

#include "Tensor/NN/Module.h"

namespace checkpoints {

// Loads `weights` into `network`, every key checked both ways. When they do not fit, returns why:
// "the checkpoint's <name> does not match its configuration:" followed by the first few missing,
// unexpected and misshapen keys (" missing a; … ") and, when there are more, how many in all, so
// that a wrong width names a handful of tensors rather than every one. Weights in `origins` are
// named as their checkpoint names them, their shapes in its axis order.
std::optional<std::string> misfit(tensor::nn::Module& network, const tensor::nn::Parameters& weights,
                                  const std::string& name, const tensor::nn::WeightOrigins& origins = {});

}  // namespace checkpoints
