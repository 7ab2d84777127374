/*
 * Builds the compiled gate silu(in[0]) * in[1]; its result is a vector of one array.
 */
#include "FluxTextEncoders/Model/DecoderGate.h"

#include "Tensor/Ops.h"

namespace fluxtext {

tensor::ArrayFunction makeCompiledGate() {
  return tensor::compile(
      [](const std::vector<tensor::Array>& in) -> std::vector<tensor::Array> { return {tensor::silu(in[0]) * in[1]}; });
}

}  // namespace fluxtext
