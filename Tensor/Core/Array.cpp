// tensor::Array: handles, scalars, host data in and out.
#include "Tensor/Array.h"

#include <cstring>

#include "Tensor/Core/Elementwise.h"
#include "Tensor/Core/Node.h"
#include "Tensor/Transforms.h"

namespace tensor {

using detail::ArrayNode;

namespace {

// The buffer holds v converted to dtype, while weakValue keeps the double itself: for 0.1 and
// Float32 the buffer has the nearest float and weakValue still has the double 0.1.
Array weakScalar(double v, Dtype dtype) {
  Array a = Array::scalar(v, dtype);
  a.node()->weak = true;
  a.node()->weakValue = v;
  return a;
}

const ArrayNode& checked(const std::shared_ptr<ArrayNode>& n) {
  if (!n) throw TensorError("operation on a null array");
  return *n;
}

// Writes one double into an element of `dtype`.
void writeDouble(Dtype dtype, void* dst, double v) {
  // Only the type of tag matters; the pointer is never read.
  detail::dispatchDtype(dtype, [&](auto* tag) {
    using T = std::remove_pointer_t<decltype(tag)>;
    *static_cast<T*>(dst) = detail::fromCompute<T, double>(v);
  });
}

template <typename T>
constexpr bool kHasDtype = !std::is_same_v<T, double>;

// Gathers the elements in row-major order through the node's view, converting to T on the way, so
// the node itself may be strided. The node must already be evaluated. T = bool is not used here,
// since std::vector<bool> has no element pointer to write through; callers ask for uint8_t
// instead.
template <typename T>
std::vector<T> copyOut(const ArrayNode& n) {
  const int64_t count = n.size();
  std::vector<T> out(static_cast<size_t>(count));
  if (count == 0) return out;
  if constexpr (std::is_same_v<T, double>) {
    // double is handled apart from the types with a dtype: floating arrays pass through Float32
    // and the others through Int64, then widen. Integers beyond 2^53 may round in that last step.
    if (isFloating(n.dtype)) {
      std::vector<float> f(static_cast<size_t>(count));
      detail::copyStrided(n.shape, detail::viewOf(n, n.shape), Dtype::Float32, f.data());
      for (int64_t i = 0; i < count; ++i) out[i] = f[i];
    } else {
      std::vector<int64_t> f(static_cast<size_t>(count));
      detail::copyStrided(n.shape, detail::viewOf(n, n.shape), Dtype::Int64, f.data());
      for (int64_t i = 0; i < count; ++i) out[i] = static_cast<double>(f[i]);
    }
  } else {
    detail::copyStrided(n.shape, detail::viewOf(n, n.shape), DtypeOf<T>::value, out.data());
  }
  return out;
}

}  // namespace

Array::Array(bool v) : Array(weakScalar(v ? 1.0 : 0.0, Dtype::Bool)) {}
Array::Array(int v) : Array(weakScalar(v, Dtype::Int32)) {}
// The dtype follows the value, not the argument type: 5 becomes Int32, 3000000000 becomes Int64.
Array::Array(int64_t v)
    : Array(weakScalar(static_cast<double>(v), v >= INT32_MIN && v <= INT32_MAX ? Dtype::Int32 : Dtype::Int64)) {
  // weakScalar carried the value as a double, which is exact only up to 2^53: 9007199254740993
  // would arrive as 9007199254740992. Writing the integer again restores the buffer.
  if (dtype() == Dtype::Int64) *static_cast<int64_t*>(node_->buffer->ptr) = v;
}
Array::Array(float v) : Array(weakScalar(v, Dtype::Float32)) {}
Array::Array(double v) : Array(weakScalar(v, Dtype::Float32)) {}

// An empty shape means one element. The result is already evaluated and, unlike the arrays from
// the constructors above, not marked weak.
Array Array::scalar(double v, Dtype dtype) {
  Array a = detail::makeEvaluated({}, dtype);
  writeDouble(dtype, a.node()->buffer->ptr, v);
  return a;
}

// The number of values must equal the product of the shape exactly; nothing is broadcast or
// padded. Values are converted from T to dtype.
template <typename T>
Array Array::fromVector(const std::vector<T>& values, const Shape& shape, Dtype dtype) {
  const int64_t n = detail::shapeSize(shape);
  if (static_cast<int64_t>(values.size()) != n)
    throw TensorError("fromVector: " + std::to_string(values.size()) + " values for a shape of " + std::to_string(n) +
                      " elements");
  Array a = detail::makeEvaluated(shape, dtype);
  void* dst = a.node()->buffer->ptr;
  // std::vector<bool> packs its bits and offers no data(), so the values are first spread to one
  // byte each.
  if constexpr (std::is_same_v<T, bool>) {
    std::vector<uint8_t> b(values.begin(), values.end());
    detail::convertContiguous(Dtype::Bool, b.data(), dtype, dst, n);
  } else if constexpr (std::is_same_v<T, double>) {
    // Doubles are written one at a time, each converted straight to dtype, without a detour
    // through float.
    const size_t es = sizeOf(dtype);
    for (int64_t i = 0; i < n; ++i) writeDouble(dtype, static_cast<char*>(dst) + i * es, values[i]);
  } else {
    detail::convertContiguous(DtypeOf<T>::value, values.data(), dtype, dst, n);
  }
  return a;
}

// The bytes are taken as they are, without conversion: data must hold nbytes() bytes already laid
// out row-major in dtype.
Array Array::fromBytes(const void* data, const Shape& shape, Dtype dtype) {
  Array a = detail::makeEvaluated(shape, dtype);
  // An empty array skips the copy, because memcpy requires valid pointers even for a length of
  // zero.
  if (a.nbytes()) std::memcpy(a.node()->buffer->ptr, data, a.nbytes());
  return a;
}

// The caller must fill *data before the array is read. The pointer belongs to the array's buffer
// and is not to be freed.
Array Array::uninitialized(const Shape& shape, Dtype dtype, void** data) {
  Array a = detail::makeEvaluated(shape, dtype);
  *data = a.node()->buffer->ptr;
  return a;
}

// No copy is made: the buffer points at data and holds owner until it is destroyed. With a null
// owner, wrapExternal installs one that does nothing, so the caller must then keep data alive as
// long as any array uses it.
Array Array::fromExternal(const void* data, const Shape& shape, Dtype dtype, std::shared_ptr<const void> owner) {
  auto node = std::make_shared<ArrayNode>();
  node->shape = shape;
  node->dtype = dtype;
  node->setContiguousData(
      detail::wrapExternal(data, static_cast<size_t>(detail::shapeSize(shape)) * sizeOf(dtype), std::move(owner)));
  return Array(std::move(node));
}

const Shape& Array::shape() const { return checked(node_).shape; }
int64_t Array::shape(int axis) const {
  const Shape& s = shape();
  const int nd = static_cast<int>(s.size());
  // Negative axes count from the end: for 3 dimensions, -1 becomes 2, while -4 becomes -1 and is
  // rejected below.
  const int a = axis < 0 ? axis + nd : axis;
  if (a < 0 || a >= nd)
    throw TensorError("axis " + std::to_string(axis) + " out of range for " + std::to_string(nd) + "-d array");
  return s[a];
}
int Array::ndim() const { return static_cast<int>(shape().size()); }
int64_t Array::size() const { return checked(node_).size(); }
size_t Array::nbytes() const { return static_cast<size_t>(size()) * sizeOf(dtype()); }
Dtype Array::dtype() const { return checked(node_).dtype; }
bool Array::isWeakScalar() const { return checked(node_).weak; }

void Array::eval() const {
  // Called for its null check alone, before node_ is dereferenced.
  checked(node_);
  if (!node_->evaluated) tensor::eval(std::vector<Array>{*this});
}
bool Array::isEvaluated() const { return checked(node_).evaluated; }

template <typename T>
T Array::item() const {
  // Evaluation comes before the size check, so a wrong size throws only after the work is done.
  // Any shape with one element passes, such as {1, 1}.
  eval();
  if (size() != 1) throw TensorError("item() on an array of " + std::to_string(size()) + " elements");
  if constexpr (std::is_same_v<T, bool>)
    return copyOut<uint8_t>(*node_)[0] != 0;
  else
    return copyOut<T>(*node_)[0];
}

template <typename T>
std::vector<T> Array::toVector() const {
  eval();
  if constexpr (std::is_same_v<T, bool>) {
    std::vector<uint8_t> b = copyOut<uint8_t>(*node_);
    std::vector<bool> out(b.size());
    for (size_t i = 0; i < b.size(); ++i) out[i] = b[i] != 0;
    return out;
  } else {
    return copyOut<T>(*node_);
  }
}

// Although const, this may change the node: a strided array is copied to row-major order and the
// node is switched to that copy, so every handle sharing the node sees the new strides and later
// calls need no second copy.
const void* Array::rawData() const {
  eval();
  ArrayNode& n = *node_;
  if (!n.rowContiguous()) {
    Array c = detail::contiguousNow(*this);
    // The node shares the copy's buffer, which therefore outlives c.
    n.setData(c.node()->buffer, detail::rowMajorStrides(n.shape), 0);
  }
  return n.bytes();
}

// T must match the dtype exactly, as the result points into the array's own storage; item and
// toVector convert instead. The pointer is usable only while that storage is kept alive.
template <typename T>
const T* Array::data() const {
  if (DtypeOf<T>::value != dtype())
    throw TensorError(std::string("data<T>() with T of another dtype than ") + dtypeName(dtype()));
  return static_cast<const T*>(rawData());
}

// Evaluates first, because the layout belongs to the evaluated data. The reference is into the
// node, so a later rawData() on a strided array changes what it shows.
const Strides& Array::strides() const {
  eval();
  return node_->strides;
}
bool Array::isContiguous() const {
  eval();
  return node_->rowContiguous();
}

// The member templates are defined in this source file, so each T that other files use has to be
// instantiated here, or linking fails. data<T>() has its own list without double.
#define SV_INSTANTIATE(T)                                                          \
  template Array Array::fromVector<T>(const std::vector<T>&, const Shape&, Dtype); \
  template T Array::item<T>() const;                                               \
  template std::vector<T> Array::toVector<T>() const;
SV_INSTANTIATE(bool)
SV_INSTANTIATE(uint8_t)
SV_INSTANTIATE(uint16_t)
SV_INSTANTIATE(uint32_t)
SV_INSTANTIATE(uint64_t)
SV_INSTANTIATE(int8_t)
SV_INSTANTIATE(int16_t)
SV_INSTANTIATE(int32_t)
SV_INSTANTIATE(int64_t)
SV_INSTANTIATE(float16_t)
SV_INSTANTIATE(bfloat16_t)
SV_INSTANTIATE(float)
SV_INSTANTIATE(double)
#undef SV_INSTANTIATE
#define SV_INSTANTIATE_DATA(T) template const T* Array::data<T>() const;
SV_INSTANTIATE_DATA(bool)
SV_INSTANTIATE_DATA(uint8_t)
SV_INSTANTIATE_DATA(uint16_t)
SV_INSTANTIATE_DATA(uint32_t)
SV_INSTANTIATE_DATA(uint64_t)
SV_INSTANTIATE_DATA(int8_t)
SV_INSTANTIATE_DATA(int16_t)
SV_INSTANTIATE_DATA(int32_t)
SV_INSTANTIATE_DATA(int64_t)
SV_INSTANTIATE_DATA(float16_t)
SV_INSTANTIATE_DATA(bfloat16_t)
SV_INSTANTIATE_DATA(float)
#undef SV_INSTANTIATE_DATA

}  // namespace tensor
