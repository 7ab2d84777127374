// Arrays made from nothing: constants, ranges, identity and triangular masks.
#include <cmath>

#include "Tensor/Ops/OpsCommon.h"

namespace tensor {

// Produces arrays from scalars and sizes. Constant fills broadcast one scalar to the shape and
// copy it, while ranges and masks are computed as doubles in row-major order and converted to the
// requested dtype by Array::fromVector. The triangular selections build a boolean mask with tri
// and choose between the array and zero.
Array full(const Shape& shape, double value, Dtype dtype) {
  for (auto d : shape)
    if (d < 0) throw TensorError("full: negative dimension in " + detail::shapeString(shape));
  return copy(broadcastTo(Array::scalar(value, dtype), shape));
}
Array full(const Shape& shape, const Array& value) {
  detail::need(value, "full");
  // A weak scalar is rebuilt from its stored value with its dtype given explicitly before it is
  // broadcast.
  Array v = value.isWeakScalar() ? Array::scalar(value.node()->weakValue, value.dtype()) : value;
  return copy(broadcastTo(v, shape));
}
Array zeros(const Shape& shape, Dtype dtype) { return full(shape, 0.0, dtype); }
Array ones(const Shape& shape, Dtype dtype) { return full(shape, 1.0, dtype); }
Array zerosLike(const Array& a) { return zeros(detail::need(a, "zerosLike").shape(), a.dtype()); }
Array onesLike(const Array& a) { return ones(detail::need(a, "onesLike").shape(), a.dtype()); }

Array arange(double start, double stop, double step, Dtype dtype) {
  if (step == 0) throw TensorError("arange: step 0");
  // Rounding up keeps stop exclusive: 0 to 1 by 0.3 gives ceil(3.33) = 4 values, ending at 0.9. A
  // step that points away from stop gives an empty array. Values are computed from the index, so
  // rounding errors do not add up.
  const double span = std::ceil((stop - start) / step);
  const int64_t n = span > 0 ? static_cast<int64_t>(span) : 0;
  std::vector<double> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) v[i] = start + double(i) * step;
  return Array::fromVector(v, {n}, dtype);
}
Array arange(int64_t stop, Dtype dtype) { return arange(0.0, double(stop), 1.0, dtype); }

Array linspace(double start, double stop, int64_t count, Dtype dtype) {
  if (count < 0) throw TensorError("linspace: negative count");
  std::vector<double> v(static_cast<size_t>(count));
  const double step = count > 1 ? (stop - start) / double(count - 1) : 0.0;
  for (int64_t i = 0; i < count; ++i) v[i] = start + double(i) * step;
  // Pins the last value to stop, which start + i * step may miss by rounding. A count of 1 yields
  // just start.
  if (count > 1) v.back() = stop;
  return Array::fromVector(v, {count}, dtype);
}

Array tri(int64_t n, int64_t m, int k, Dtype dtype) {
  if (n < 0 || m < 0) throw TensorError("tri: negative size");
  std::vector<double> v(static_cast<size_t>(n * m));
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = 0; j < m; ++j) v[i * m + j] = j - i <= k ? 1.0 : 0.0;
  return Array::fromVector(v, {n, m}, dtype);
}

Array eye(int64_t n, Dtype dtype) {
  if (n < 0) throw TensorError("eye: negative size");
  Array z = detail::makeEvaluated({n, n}, dtype);
  std::memset(z.node()->bytes(), 0, z.nbytes());
  const Array one = Array::scalar(1.0, dtype);
  // Copies the dtype's own bytes for one onto the diagonal, so no per-dtype branch is needed.
  // Element (i, i) is at index i * n + i.
  for (int64_t i = 0; i < n; ++i)
    std::memcpy(z.node()->bytes() + (i * n + i) * sizeOf(dtype), one.node()->bytes(), sizeOf(dtype));
  return z;
}

Array tril(const Array& a, int k) {
  detail::need(a, "tril");
  if (a.ndim() < 2) throw TensorError("tril: needs at least 2 axes");
  return where(tri(a.shape(-2), a.shape(-1), k, Dtype::Bool), a, Array::scalar(0.0, a.dtype()));
}
Array triu(const Array& a, int k) {
  detail::need(a, "triu");
  if (a.ndim() < 2) throw TensorError("triu: needs at least 2 axes");
  // The mask with k - 1 marks what lies strictly below diagonal k. Those elements become zero and
  // diagonal k itself is kept.
  return where(tri(a.shape(-2), a.shape(-1), k - 1, Dtype::Bool), Array::scalar(0.0, a.dtype()), a);
}

Stream defaultStream() { return Stream{}; }
Device defaultDevice() { return Device{}; }
Stream newStream() { return Stream{}; }

}  // namespace tensor
