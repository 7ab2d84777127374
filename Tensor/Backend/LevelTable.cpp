// This level's entry points for the dispatch: the kernel sources define them in the level's
// namespace with the signatures Kernels.h declares.
#include "Tensor/Backend/DenseRows.h"
#include "Tensor/Backend/IntegerRows.h"
#include "Tensor/Backend/KernelTable.h"
#include "Tensor/Backend/QuantizedRows.h"

namespace tensor::backend::SV_LEVEL {

#define TENSOR_LEVEL_DECLARATION(name) decltype(::tensor::backend::name) name;
TENSOR_LEVEL_KERNELS(TENSOR_LEVEL_DECLARATION)
#undef TENSOR_LEVEL_DECLARATION

const KernelTable& kernelTable() {
#define TENSOR_LEVEL_ENTRY(name) &name,
  static constexpr KernelTable table{TENSOR_LEVEL_KERNELS(TENSOR_LEVEL_ENTRY){
      &detail::integerRowProduct, &detail::fewRowProduct, &detail::denseRowProduct}};
#undef TENSOR_LEVEL_ENTRY
  return table;
}

}  // namespace tensor::backend::SV_LEVEL
