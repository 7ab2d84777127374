// The select loop: the condition, read in the output's compute type, picks each element of one of
// the two operands.
#include "Tensor/Core/Elementwise.h"
#include "Tensor/Core/ElementwiseLoops.h"

namespace tensor::detail {

void evalSelect(const ArrayNode& condition, const ArrayNode& a, const ArrayNode& b, ArrayNode& out) {
  Array o = makeEvaluated(out.shape, out.dtype);
  auto go = [&](auto* tag) {
    using C = std::remove_pointer_t<decltype(tag)>;
    mapStrided<C, 3>(out.shape, {viewOf(condition, out.shape), viewOf(a, out.shape), viewOf(b, out.shape)}, out.dtype,
                     o.node()->bytes(), [](const C* const* in, C* r, int64_t n) {
                       for (int64_t i = 0; i < n; ++i) r[i] = in[0][i] != C(0) ? in[1][i] : in[2][i];
                     });
  };
  if (isFloating(out.dtype))
    go(static_cast<float*>(nullptr));
  else if (computeKind(out.dtype) == ComputeKind::Unsigned)
    go(static_cast<uint64_t*>(nullptr));
  else
    go(static_cast<int64_t*>(nullptr));
  out.setContiguousData(o.node()->buffer);
}

void applySelect(const float* const* in, float* r, int64_t n) {
  for (int64_t i = 0; i < n; ++i) r[i] = in[0][i] != 0.0f ? in[1][i] : in[2][i];
}

}  // namespace tensor::detail
