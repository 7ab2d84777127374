// The register pass of an unfused element-wise operation: a float32 node that one of the backend's
// register operations computes runs as a one-step register program over its plain operands.
#include "Tensor/Backend/Kernels.h"
#include "Tensor/Core/ElementwiseLoops.h"
#include "Tensor/Core/Primitive.h"

namespace tensor::detail {

bool registerPass(ArrayNode& out, std::initializer_list<const ArrayNode*> in) {
  backend::LaneOp lane;
  if (out.dtype != Dtype::Float32 || !backend::lanePrograms() || !out.primitive->laneOp(out, lane)) return false;
  const float* operand[2] = {nullptr, nullptr};
  bool scalar[2] = {false, false};
  size_t k = 0;
  for (const ArrayNode* n : in) {
    if (n->dtype != Dtype::Float32) return false;
    scalar[k] = n->size() == 1;
    if (!scalar[k] && !(n->shape == out.shape && n->rowContiguous())) return false;
    operand[k++] = reinterpret_cast<const float*>(n->bytes());
  }
  Array o = makeEvaluated(out.shape, out.dtype);
  float* r = reinterpret_cast<float*>(o.node()->bytes());
  backend::parallelFor(out.size(), int64_t(1) << 14, [&](int64_t b, int64_t e) {
    // A single value is read at its one place; an operand of the output's shape from element b on.
    const auto from = [&](int k) { return operand[k] && !scalar[k] ? operand[k] + b : operand[k]; };
    const backend::LaneStep step{lane, from(0), from(1), scalar[0], scalar[1]};
    backend::laneProgram(&step, 1, e - b, r + b);
  });
  out.setContiguousData(o.node()->buffer);
  return true;
}

}  // namespace tensor::detail
