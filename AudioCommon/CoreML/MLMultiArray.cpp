/*
 * Implements typed, gap-free arrays held in one shared byte buffer, and their conversion to and
 * from tensors. make checks a shape and allocates zeroed storage; fromArray builds on it by
 * converting a tensor and copying its bytes in, while toArray hands the same buffer back out.
 * Later writes through the raw pointer therefore reach tensors made by toArray, but not the tensor
 * that was given to fromArray.
 */
#include "AudioCommon/CoreML/MLMultiArray.h"

#include <cstring>

#include "AudioCommon/CoreML/MLModelError.h"
#include "Tensor/Ops.h"

namespace audio::ml {

const char* dataTypeName(MLMultiArrayDataType type) {
  switch (type) {
    case MLMultiArrayDataType::float16:
      return "float16";
    case MLMultiArrayDataType::float32:
      return "float32";
    case MLMultiArrayDataType::int32:
      return "int32";
  }
  return "float32";
}

// The match is exact and case-sensitive; an unknown name gives nullopt, so the caller decides how
// to report it.
std::optional<MLMultiArrayDataType> dataTypeFromName(const std::string& name) {
  if (name == "float16") return MLMultiArrayDataType::float16;
  if (name == "float32") return MLMultiArrayDataType::float32;
  if (name == "int32") return MLMultiArrayDataType::int32;
  return std::nullopt;
}

size_t elementSize(MLMultiArrayDataType type) { return type == MLMultiArrayDataType::float16 ? 2 : 4; }

tensor::Dtype tensorDtype(MLMultiArrayDataType type) {
  switch (type) {
    case MLMultiArrayDataType::float16:
      return tensor::float16;
    case MLMultiArrayDataType::float32:
      return tensor::float32;
    case MLMultiArrayDataType::int32:
      return tensor::int32;
  }
  return tensor::float32;
}

std::string shapeText(const std::vector<int64_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

// Walks the dimensions from last to first, so each stride is the product of the dimensions after
// it: shape [2, 3, 4] gives strides [12, 4, 1] and count 24.
MLMultiArray::MLMultiArray(std::vector<int64_t> shape, MLMultiArrayDataType type)
    : shape_(std::move(shape)), strides_(shape_.size()), type_(type) {
  count_ = 1;
  for (size_t i = shape_.size(); i-- > 0;) {
    strides_[i] = count_;
    count_ *= shape_[i];
  }
  const size_t bytes = static_cast<size_t>(count_) * elementSize(type_);
  // The trailing () zeroes the bytes. A zero dimension makes count_ 0, and one byte is then
  // allocated instead of none.
  data_ = std::shared_ptr<unsigned char[]>(new unsigned char[bytes > 0 ? bytes : 1]());
}

std::shared_ptr<MLMultiArray> MLMultiArray::make(const std::vector<int64_t>& shape, MLMultiArrayDataType type) {
  if (shape.empty()) throw MLModelError::invalidArray("a multi-array needs at least one dimension");
  for (int64_t d : shape)
    if (d < 0) throw MLModelError::invalidArray("negative dimension in " + shapeText(shape));
  return std::shared_ptr<MLMultiArray>(new MLMultiArray(shape, type));
}

std::shared_ptr<MLMultiArray> MLMultiArray::fromArray(const tensor::Array& array, MLMultiArrayDataType type) {
  // The memcpy below takes the bytes in one run, so the elements must already have the target
  // type, lie without gaps and be evaluated.
  tensor::Array a = tensor::contiguous(tensor::astype(array, tensorDtype(type)));
  a.eval();
  std::vector<int64_t> shape = a.shape();
  // A scalar has an empty shape, which make rejects, so it becomes one element of shape [1].
  if (shape.empty()) shape = {1};
  auto out = make(shape, type);
  if (out->count_ > 0)
    std::memcpy(out->dataPointer(), a.rawData(), static_cast<size_t>(out->count_) * elementSize(type));
  return out;
}

float MLMultiArray::floatAt(int64_t i) const {
  switch (type_) {
    case MLMultiArrayDataType::float16:
      return static_cast<float>(data<tensor::float16_t>()[i]);
    case MLMultiArrayDataType::float32:
      return data<float>()[i];
    case MLMultiArrayDataType::int32:
      return static_cast<float>(data<int32_t>()[i]);
  }
  return 0;
}

// Int32 is read directly because going through float would round large values, such as 16777217 to
// 16777216. The float types are truncated toward zero: 2.7 gives 2 and -2.7 gives -2.
int64_t MLMultiArray::intAt(int64_t i) const {
  if (type_ == MLMultiArrayDataType::int32) return data<int32_t>()[i];
  return static_cast<int64_t>(floatAt(i));
}

tensor::Array MLMultiArray::toArray() const {
  return tensor::Array::fromExternal(data_.get(), shape_, tensorDtype(type_), std::shared_ptr<const void>(data_));
}

}  // namespace audio::ml
