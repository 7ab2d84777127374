/*
 * Scales its input by the inverse root mean square of the last axis and a registered weight
 * starting at ones.
 */
#include "Flux2Core/Transformer/RMSNorm.h"

#include "Tensor/Fast.h"
#include "Tensor/Ops.h"

namespace flux2 {

RMSNorm::RMSNorm(int64_t dim, float eps) : dim(dim), eps(eps) {
  registerParameter("weight", weight = tensor::ones({dim}, tensor::float32));
}

tensor::Array RMSNorm::operator()(const tensor::Array& x) const { return tensor::fast::rmsNorm(x, weight, eps); }

}  // namespace flux2
