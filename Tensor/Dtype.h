#pragma once
// Element types of tensor::Array and the promotion rules between them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace tensor {

enum class Dtype : uint8_t {
  Bool,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Int8,
  Int16,
  Int32,
  Int64,
  Float16,
  BFloat16,
  Float32,
};

// Short names in the spirit of the array library the models were written against.
inline constexpr Dtype bool_ = Dtype::Bool;
inline constexpr Dtype uint8 = Dtype::UInt8;
inline constexpr Dtype uint16 = Dtype::UInt16;
inline constexpr Dtype uint32 = Dtype::UInt32;
inline constexpr Dtype uint64 = Dtype::UInt64;
inline constexpr Dtype int8 = Dtype::Int8;
inline constexpr Dtype int16 = Dtype::Int16;
inline constexpr Dtype int32 = Dtype::Int32;
inline constexpr Dtype int64 = Dtype::Int64;
inline constexpr Dtype float16 = Dtype::Float16;
inline constexpr Dtype bfloat16 = Dtype::BFloat16;
inline constexpr Dtype float32 = Dtype::Float32;

size_t sizeOf(Dtype);
bool isFloating(Dtype);
bool isInteger(Dtype);         // signed or unsigned, not bool
bool isSigned(Dtype);          // signed integers and floats
const char* dtypeName(Dtype);  // "float32", "bfloat16", ...
// Promotion of two strongly typed operands: mixed float kinds widen (bf16 with f16 gives f32),
// integers with floats give the float, signed with unsigned gives the next signed width.
Dtype promoteTypes(Dtype a, Dtype b);

// bfloat16 as a storage type with round-to-nearest-even conversion.
struct bfloat16_t {
  uint16_t bits = 0;
  bfloat16_t() = default;
  bfloat16_t(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    if ((u & 0x7fffffffu) > 0x7f800000u) {
      bits = static_cast<uint16_t>((u >> 16) | 0x40u);  // keep NaN a quiet NaN
    } else {
      bits = static_cast<uint16_t>((u + 0x7fffu + ((u >> 16) & 1u)) >> 16);
    }
  }
  operator float() const {
    uint32_t u = static_cast<uint32_t>(bits) << 16;
    float f;
    std::memcpy(&f, &u, 4);
    return f;
  }
};
static_assert(sizeof(bfloat16_t) == 2);

using float16_t = _Float16;

template <typename T>
struct DtypeOf;
template <>
struct DtypeOf<bool> {
  static constexpr Dtype value = Dtype::Bool;
};
template <>
struct DtypeOf<uint8_t> {
  static constexpr Dtype value = Dtype::UInt8;
};
template <>
struct DtypeOf<uint16_t> {
  static constexpr Dtype value = Dtype::UInt16;
};
template <>
struct DtypeOf<uint32_t> {
  static constexpr Dtype value = Dtype::UInt32;
};
template <>
struct DtypeOf<uint64_t> {
  static constexpr Dtype value = Dtype::UInt64;
};
template <>
struct DtypeOf<int8_t> {
  static constexpr Dtype value = Dtype::Int8;
};
template <>
struct DtypeOf<int16_t> {
  static constexpr Dtype value = Dtype::Int16;
};
template <>
struct DtypeOf<int32_t> {
  static constexpr Dtype value = Dtype::Int32;
};
template <>
struct DtypeOf<int64_t> {
  static constexpr Dtype value = Dtype::Int64;
};
template <>
struct DtypeOf<float16_t> {
  static constexpr Dtype value = Dtype::Float16;
};
template <>
struct DtypeOf<bfloat16_t> {
  static constexpr Dtype value = Dtype::BFloat16;
};
template <>
struct DtypeOf<float> {
  static constexpr Dtype value = Dtype::Float32;
};

}  // namespace tensor
