#pragma once
// The base of every operation recorded in the graph. A primitive computes its output from its
// evaluated inputs; the vector-Jacobian product is the hook automatic differentiation fills in.
#include <string>
#include <vector>

#include "Tensor/Core/Node.h"

namespace tensor::detail {

class Primitive {
 public:
  virtual ~Primitive() = default;
  virtual const char* name() const = 0;
  // Computes `out` (shape and dtype already set) from the evaluated inputs.
  virtual void eval(const std::vector<Array>& inputs, ArrayNode& out) = 0;
  // Cotangents of the inputs listed in `argnums` given the output's cotangent.
  virtual std::vector<Array> vjp(const std::vector<Array>& inputs, const Array& cotangent, const Array& output,
                                 const std::vector<int>& argnums);
};

}  // namespace tensor::detail
