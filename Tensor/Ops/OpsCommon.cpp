// Axis normalisation, broadcasting and operand promotion. Every op family includes these helpers,
// so they call none of the families' ops.
#include "Tensor/Ops/OpsCommon.h"

namespace tensor::detail {

int normalizeAxis(int axis, int ndim, const char* op) {
  const int a = axis < 0 ? axis + ndim : axis;
  if (a < 0 || a >= ndim)
    throw TensorError(std::string(op) + ": axis " + std::to_string(axis) + " out of range for a " +
                      std::to_string(ndim) + "-d array");
  return a;
}

Axes normalizeAxes(const Axes& axes, int ndim, const char* op) {
  // Marking each axis gives them in order and finds repeats in one pass.
  std::vector<bool> named(static_cast<size_t>(ndim), false);
  for (int a : axes) {
    const auto axis = static_cast<size_t>(normalizeAxis(a, ndim, op));
    if (named[axis]) throw TensorError(std::string(op) + ": repeated axis");
    named[axis] = true;
  }
  Axes out;
  for (int axis = 0; axis < ndim; ++axis)
    if (named[static_cast<size_t>(axis)]) out.push_back(axis);
  return out;
}

std::string shapeString(const Shape& s) {
  std::string r = "[";
  for (size_t i = 0; i < s.size(); ++i) r += (i ? ", " : "") + std::to_string(s[i]);
  return r + "]";
}

Shape broadcastShapes(const Shape& a, const Shape& b, const char* op) {
  const size_t n = a.size() > b.size() ? a.size() : b.size();
  Shape out(n);
  for (size_t i = 0; i < n; ++i) {
    const int64_t da = i < n - a.size() ? 1 : a[i - (n - a.size())];
    const int64_t db = i < n - b.size() ? 1 : b[i - (n - b.size())];
    if (da != db && da != 1 && db != 1)
      throw TensorError(std::string(op) + ": shapes " + shapeString(a) + " and " + shapeString(b) +
                        " cannot be broadcast");
    out[i] = da == 1 ? db : da;
  }
  return out;
}

namespace {
// The dtype a weak scalar of kind `weak` takes next to a strong operand of dtype `strong`.
Dtype weakTarget(Dtype weak, Dtype strong) {
  if (isFloating(weak) && !isFloating(strong)) return Dtype::Float32;
  if (isInteger(weak) && strong == Dtype::Bool) return weak;
  return strong;
}
}  // namespace

Dtype promoteOperands(Array& a, Array& b) {
  const bool wa = a.isWeakScalar(), wb = b.isWeakScalar();
  if (wa && !wb) {
    const Dtype t = weakTarget(a.dtype(), b.dtype());
    a = Array::scalar(a.node()->weakValue, t);
    return promoteTypes(t, b.dtype());
  }
  if (wb && !wa) {
    const Dtype t = weakTarget(b.dtype(), a.dtype());
    b = Array::scalar(b.node()->weakValue, t);
    return promoteTypes(a.dtype(), t);
  }
  return promoteTypes(a.dtype(), b.dtype());
}

}  // namespace tensor::detail
