#pragma once
// Dense row-major arrays that callers read and write through their raw storage, as model inputs and
// outputs. Shared by handle: a feature provider and its caller see the same storage.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tensor/Array.h"

namespace audio::ml {

enum class MLMultiArrayDataType { float16, float32, int32 };

const char* dataTypeName(MLMultiArrayDataType type);  // "float16", "float32", "int32"
std::optional<MLMultiArrayDataType> dataTypeFromName(const std::string& name);
size_t elementSize(MLMultiArrayDataType type);
tensor::Dtype tensorDtype(MLMultiArrayDataType type);
std::string shapeText(const std::vector<int64_t>& shape);  // "[1, 128, 3000]"

class MLMultiArray {
 public:
  // Zero-filled. Throws MLModelError::invalidArray for an empty shape or a negative dimension.
  static std::shared_ptr<MLMultiArray> make(const std::vector<int64_t>& shape, MLMultiArrayDataType type);
  // A copy of an array converted to `type` (the array is evaluated).
  static std::shared_ptr<MLMultiArray> fromArray(const tensor::Array& array, MLMultiArrayDataType type);

  const std::vector<int64_t>& shape() const { return shape_; }
  const std::vector<int64_t>& strides() const { return strides_; }  // in elements
  int64_t count() const { return count_; }
  MLMultiArrayDataType dataType() const { return type_; }
  void* dataPointer() { return data_.get(); }
  const void* dataPointer() const { return data_.get(); }

  template <typename T>
  T* data() {
    return static_cast<T*>(dataPointer());
  }
  template <typename T>
  const T* data() const {
    return static_cast<const T*>(dataPointer());
  }

  // Element i of the flat storage converted to float / to an integer.
  float floatAt(int64_t i) const;
  int64_t intAt(int64_t i) const;

  // A view of the storage as an evaluated array (no copy); the view keeps the storage alive.
  tensor::Array toArray() const;

 private:
  MLMultiArray(std::vector<int64_t> shape, MLMultiArrayDataType type);
  std::vector<int64_t> shape_;
  std::vector<int64_t> strides_;
  int64_t count_ = 0;
  MLMultiArrayDataType type_;
  std::shared_ptr<unsigned char[]> data_;
};

}  // namespace audio::ml
