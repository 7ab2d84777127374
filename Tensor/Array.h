#pragma once
// tensor::Array: a cheap handle on a node of the lazy graph. Shape and dtype are known as soon as
// the array is created; the data exists only after eval(). Copying an Array copies the handle.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "Tensor/Dtype.h"
#include "Tensor/TensorError.h"

namespace tensor {

using Shape = std::vector<int64_t>;
using Strides = std::vector<int64_t>;  // in elements

namespace detail {
struct ArrayNode;  // defined by the core (Tensor/Core/)
}

class Array {
 public:
  // A null handle; most operations refuse it. Used for absent optional parameters.
  Array() = default;

  // Plain C++ numbers are weak scalars: they take the dtype of the array they meet
  // (x * 0.5f keeps x's bf16). A bool is a weak bool, an integer a weak int32, a float a weak float32.
  Array(bool v);
  Array(int v);
  Array(int64_t v);
  Array(float v);
  Array(double v);

  // A strongly typed scalar (0-d array) of the given dtype.
  static Array scalar(double v, Dtype dtype);

  // Copies host data into a new evaluated array; values are converted from T to dtype.
  template <typename T>
  static Array fromVector(const std::vector<T>& values, const Shape& shape, Dtype dtype = DtypeOf<T>::value);
  // Copies raw bytes already in `dtype`'s representation.
  static Array fromBytes(const void* data, const Shape& shape, Dtype dtype);
  // Wraps memory the array does not own (a memory-mapped file region); `owner` keeps it alive.
  // No copy is made: the array is evaluated and row-major contiguous.
  static Array fromExternal(const void* data, const Shape& shape, Dtype dtype, std::shared_ptr<const void> owner);
  // A new evaluated, row-major array whose contents a kernel writes through `*data` before anyone
  // reads it. Its memory comes from the array allocator (reused blocks, 2 MiB pages for large ones,
  // counted by the memory figures) and is not cleared.
  static Array uninitialized(const Shape& shape, Dtype dtype, void** data);

  bool isNull() const { return node_ == nullptr; }
  explicit operator bool() const = delete;  // ambiguous: use isNull()

  const Shape& shape() const;
  int64_t shape(int axis) const;  // negative axes count from the end
  int ndim() const;
  int64_t size() const;  // number of elements
  size_t nbytes() const;
  Dtype dtype() const;
  bool isWeakScalar() const;

  // Evaluates this array (and what it depends on). Idempotent.
  void eval() const;
  bool isEvaluated() const;

  // Evaluates and returns the one element (size must be 1), converted to T.
  template <typename T>
  T item() const;

  // Evaluates and returns a contiguous copy of the elements converted to T.
  template <typename T>
  std::vector<T> toVector() const;

  // Evaluates and returns a pointer to row-major contiguous data of type T (T must match dtype);
  // makes the array contiguous in place first when it is a strided view.
  template <typename T>
  const T* data() const;
  const void* rawData() const;

  // Strides (elements) and offset of the evaluated data: views share their source's buffer.
  const Strides& strides() const;
  bool isContiguous() const;

  // Identity of the underlying node (two handles on one node compare equal).
  const void* id() const { return node_.get(); }

  // Arithmetic and comparison operators, broadcasting like the free functions in Ops.h.
  Array operator-() const;

  // Internal access for the core and backends.
  explicit Array(std::shared_ptr<detail::ArrayNode> node) : node_(std::move(node)) {}
  const std::shared_ptr<detail::ArrayNode>& node() const { return node_; }

 private:
  std::shared_ptr<detail::ArrayNode> node_;
};

Array operator+(const Array& a, const Array& b);
Array operator-(const Array& a, const Array& b);
Array operator*(const Array& a, const Array& b);
Array operator/(const Array& a, const Array& b);
Array operator<(const Array& a, const Array& b);
Array operator<=(const Array& a, const Array& b);
Array operator>(const Array& a, const Array& b);
Array operator>=(const Array& a, const Array& b);
Array operator&&(const Array& a, const Array& b);
Array operator||(const Array& a, const Array& b);
Array operator!(const Array& a);
// Element-wise equality is `equal(a, b)`; == is not overloaded to keep handles comparable by id().

}  // namespace tensor
