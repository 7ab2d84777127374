/*
 * Measures a module's parameter arrays and releases them.
 */
#include "MLXCommon/ModuleMemory.h"

#include "Tensor/Memory.h"
#include "Tensor/Ops.h"

namespace mlxcommon {

int64_t parameterMemoryBytes(const tensor::nn::Module& module) {
  int64_t bytes = 0;
  for (const auto& [name, a] : module.parameters()) bytes += int64_t(a.nbytes());
  return bytes;
}

void clearParameters(tensor::nn::Module& module) {
  tensor::nn::Parameters empty;
  const tensor::Array nothing = tensor::zeros({0}, tensor::int32);
  for (const auto& [name, a] : module.parameters()) empty[name] = nothing;
  module.update(empty, tensor::nn::Verify::None);
  // Clearing comes after the update, since buffers can reach the cache only once the module has
  // dropped its arrays.
  tensor::memory::clearCache();
}

}  // namespace mlxcommon
