#pragma once
// The base of every operation recorded in the graph. A primitive computes its output from its
// evaluated inputs; the vector-Jacobian product gives the backward pass its rule.
#include <cstdint>
#include <string>
#include <vector>

#include "Tensor/Core/Node.h"

namespace tensor::backend {
enum class LaneOp : uint8_t;
}

namespace tensor::detail {

class Primitive {
 public:
  virtual ~Primitive() = default;
  virtual const char* name() const = 0;
  // What the node computes, as the anatomy of a step (Tensor/Anatomy.h) counts it.
  enum class Work : uint8_t { Other, Product, Attention };
  virtual Work work() const { return Work::Other; }
  // Computes `out` (shape and dtype already set) from the evaluated inputs.
  virtual void eval(const std::vector<Array>& inputs, ArrayNode& out) = 0;
  // Cotangents of the inputs listed in `argnums` (in that order) given the output's cotangent; a
  // null entry means a zero cotangent. Built from ops, so the backward pass is a lazy graph too.
  virtual std::vector<Array> vjp(const std::vector<Array>& inputs, const Array& cotangent, const Array& output,
                                 const std::vector<int>& argnums);

  // Element-wise primitives that compute in float can run as one step of a fused pass: whether
  // `node` can, and its operation over n values of each operand (float runs, each already rounded
  // to its operand's dtype; `dtype` is the node's). `plainInput`: operand 0 is what the unfused op
  // would see as a row-contiguous buffer of the node's own shape and dtype, so an op with a vector
  // path for such buffers takes that path here too and gives the same bits.
  virtual bool fusable(const ArrayNode&) const { return false; }
  virtual void applyFloat(const float* const*, float*, int64_t, Dtype, bool /*plainInput*/) const {}
  // Whether the step `node` is, value for value, one of the register operations of a fused pass
  // (computed in float32 with a float32 result); sets `op` when it is.
  virtual bool laneOp(const ArrayNode&, backend::LaneOp& /*op*/) const { return false; }

  // Several nodes computed by one call (a checkpointed block's outputs) share a group: the backward
  // pass collects the cotangents of all of them and calls vjpGroup once.
  virtual const void* group() const { return nullptr; }
  virtual int outputIndex() const { return 0; }
  // cotangents[i] belongs to output i of the group (null where that output got none).
  virtual std::vector<Array> vjpGroup(const std::vector<Array>& inputs, const std::vector<Array>& cotangents,
                                      const std::vector<int>& argnums);
};

// Sums a cotangent of a broadcast result down to the shape of the operand that was broadcast: the
// rules of broadcasting operations return it for such an operand.
Array sumToShape(const Array& cotangent, const Shape& shape);

}  // namespace tensor::detail
