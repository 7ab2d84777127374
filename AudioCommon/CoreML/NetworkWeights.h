#pragma once
// Loading a network's module tree from a compiled model folder's tensors in the precision the
// runtime asks for: products' operands in the compute dtype, norms and other statistics in f32.
#include <functional>
#include <string>

#include "AudioCommon/CoreML/CompiledNetwork.h"
#include "Tensor/Dtype.h"
#include "Tensor/NN/Module.h"

namespace audio::ml {

tensor::Dtype computeDtype(MLComputePrecision precision);

// Assigns every tensor of `weights` to the module (each one the module has, and no other: throws
// MLModelError::invalidWeights listing the offenders), converted to f32 when `keepF32` says so for
// its name and to `dtype` otherwise, and evaluates them so that predictions never convert again.
void loadWeights(tensor::nn::Module& module, const tensor::nn::Parameters& weights, tensor::Dtype dtype,
                 const std::function<bool(const std::string&)>& keepF32);

}  // namespace audio::ml
