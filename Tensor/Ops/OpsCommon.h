#pragma once
// Argument checks and shape helpers shared by the op families.
#include <string>
#include <vector>

#include "Tensor/Core/Elementwise.h"
#include "Tensor/Core/Primitive.h"
#include "Tensor/Ops.h"

namespace tensor::detail {

inline const Array& need(const Array& a, const char* op) {
  if (a.isNull()) throw TensorError(std::string(op) + ": null array");
  return a;
}

int normalizeAxis(int axis, int ndim, const char* op);
Axes normalizeAxes(const Axes& axes, int ndim, const char* op);  // sorted, unique
std::string shapeString(const Shape& s);
Shape broadcastShapes(const Shape& a, const Shape& b, const char* op);

// The dtype two operands compute in, weak scalars taking the other side's dtype; returns the operands
// with weak scalars replaced by strongly typed scalars of that dtype.
Dtype promoteOperands(Array& a, Array& b);

}  // namespace tensor::detail
