// This level's entry points for the dispatch: the kernel sources define them in the level's
// namespace with the signatures Kernels.h declares.
#include "Tensor/Backend/KernelTable.h"

namespace tensor::backend::SV_LEVEL {

#define TENSOR_LEVEL_DECLARATION(name) decltype(::tensor::backend::name) name;
TENSOR_LEVEL_KERNELS(TENSOR_LEVEL_DECLARATION)
#undef TENSOR_LEVEL_DECLARATION

const KernelTable& kernelTable() {
#define TENSOR_LEVEL_ENTRY(name) &name,
  static constexpr KernelTable table{TENSOR_LEVEL_KERNELS(TENSOR_LEVEL_ENTRY)};
#undef TENSOR_LEVEL_ENTRY
  return table;
}

}  // namespace tensor::backend::SV_LEVEL
