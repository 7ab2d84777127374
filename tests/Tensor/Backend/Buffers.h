/*
 * Supplies the kernel tests with repeatable random input and with buffers whose elements are
 * stored in a chosen floating dtype. A test fills a Typed from floats, passes `data()` to a
 * kernel, computes its reference from `exact`, and reads the kernel's output through `get`.
 */
#pragma once
// Test helpers: random float data and typed byte buffers of it, for feeding the kernels.
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "Tensor/Dtype.h"

namespace tensor::backend::test {

inline std::vector<float> randomFloats(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(rng);
  return v;
}

inline const char* typeName(Dtype d) {
  return d == Dtype::BFloat16 ? "bfloat16" : d == Dtype::Float16 ? "float16" : "float32";
}

// Anything but Float32 counts as two bytes, while `set` and `get` treat anything but the two
// 16-bit types as four, so use these helpers with those three dtypes only.
inline size_t byteSize(Dtype d) { return d == Dtype::Float32 ? 4 : 2; }

// Values stored in dtype d; `exact` receives the stored values read back as floats.
struct Typed {
  Dtype dtype;
  std::vector<unsigned char> bytes;
  // Updated by `set` alone. A kernel writing through `data()` leaves it unchanged, so read results
  // with `get`.
  std::vector<float> exact;
  Typed(Dtype d, const std::vector<float>& v) : dtype(d), bytes(v.size() * byteSize(d)), exact(v.size()) {
    for (size_t i = 0; i < v.size(); ++i) set(i, v[i]);
  }
  // An output buffer of n elements, zero until a kernel writes to it.
  Typed(Dtype d, size_t n) : dtype(d), bytes(n * byteSize(d)), exact(n) {}
  void set(size_t i, float f) {
    switch (dtype) {
      case Dtype::BFloat16: {
        tensor::bfloat16_t b(f);
        std::memcpy(&bytes[i * 2], &b, 2);
        exact[i] = static_cast<float>(b);
        break;
      }
      case Dtype::Float16: {
        auto h = static_cast<tensor::float16_t>(f);
        std::memcpy(&bytes[i * 2], &h, 2);
        exact[i] = static_cast<float>(h);
        break;
      }
      default:
        std::memcpy(&bytes[i * 4], &f, 4);
        exact[i] = f;
    }
  }
  float get(size_t i) const {
    switch (dtype) {
      case Dtype::BFloat16: {
        tensor::bfloat16_t b;
        std::memcpy(&b, &bytes[i * 2], 2);
        return static_cast<float>(b);
      }
      case Dtype::Float16: {
        tensor::float16_t h;
        std::memcpy(&h, &bytes[i * 2], 2);
        return static_cast<float>(h);
      }
      default: {
        float f;
        std::memcpy(&f, &bytes[i * 4], 4);
        return f;
      }
    }
  }
  // Counts elements, not bytes.
  size_t size() const { return exact.size(); }
  void* data() { return bytes.data(); }
  const void* data() const { return bytes.data(); }
};

// Relative tolerance of results rounded to dtype d after a float32 computation.
inline double tolerance(Dtype d) { return d == Dtype::BFloat16 ? 1.6e-2 : d == Dtype::Float16 ? 2e-3 : 2e-5; }

}  // namespace tensor::backend::test
