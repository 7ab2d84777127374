#pragma once
// Strided element loops shared by the primitives: operands are read through their strides (0 for a
// broadcast axis) and converted to a compute type in short runs, an operation runs over the run, and
// the result is converted into a contiguous output. Work is split over the thread pool in fixed
// ranges, so results do not depend on the thread count.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "Tensor/Backend/Kernels.h"
#include "Tensor/Core/Node.h"

namespace tensor::detail {

struct StridedView {
  const char* base = nullptr;  // first element
  Dtype dtype = Dtype::Float32;
  Strides strides;  // elements, one per axis of the iteration shape
};

// View of an evaluated node, its strides broadcast to `shape` (trailing-aligned, 0 where broadcast).
StridedView viewOf(const ArrayNode& node, const Shape& shape);
inline StridedView viewOf(const Array& a, const Shape& shape) { return viewOf(*a.node(), shape); }

template <typename T, typename C>
inline T fromCompute(C v) {
  if constexpr (std::is_same_v<T, bool>)
    return v != C(0);
  else if constexpr (std::is_same_v<T, bfloat16_t>)
    return bfloat16_t(static_cast<float>(v));
  else if constexpr (std::is_floating_point_v<T> || std::is_same_v<T, float16_t>)
    return static_cast<T>(v);
  else if constexpr (std::is_floating_point_v<C>) {
    // Float to integer truncates; through int64 so negative values wrap instead of being undefined.
    if (!(v == v)) return T(0);
    return static_cast<T>(static_cast<int64_t>(std::clamp<C>(v, C(-9.2233715e18), C(9.2233715e18))));
  } else
    return static_cast<T>(v);
}
template <typename C, typename T>
inline C toCompute(T v) {
  if constexpr (std::is_same_v<T, bfloat16_t>)
    return static_cast<C>(static_cast<float>(v));
  else
    return static_cast<C>(v);
}

// Calls f with a typed null pointer for the dtype.
template <typename F>
inline decltype(auto) dispatchDtype(Dtype d, F&& f) {
  switch (d) {
    case Dtype::Bool:
      return f(static_cast<bool*>(nullptr));
    case Dtype::UInt8:
      return f(static_cast<uint8_t*>(nullptr));
    case Dtype::UInt16:
      return f(static_cast<uint16_t*>(nullptr));
    case Dtype::UInt32:
      return f(static_cast<uint32_t*>(nullptr));
    case Dtype::UInt64:
      return f(static_cast<uint64_t*>(nullptr));
    case Dtype::Int8:
      return f(static_cast<int8_t*>(nullptr));
    case Dtype::Int16:
      return f(static_cast<int16_t*>(nullptr));
    case Dtype::Int32:
      return f(static_cast<int32_t*>(nullptr));
    case Dtype::Int64:
      return f(static_cast<int64_t*>(nullptr));
    case Dtype::Float16:
      return f(static_cast<float16_t*>(nullptr));
    case Dtype::BFloat16:
      return f(static_cast<bfloat16_t*>(nullptr));
    case Dtype::Float32:
    default:
      return f(static_cast<float*>(nullptr));
  }
}

template <typename C>
inline void loadRun(Dtype d, const char* p, int64_t stride, int64_t n, C* out) {
  dispatchDtype(d, [&](auto* tag) {
    using T = std::remove_pointer_t<decltype(tag)>;
    const T* q = reinterpret_cast<const T*>(p);
    if (stride == 1) {
      for (int64_t i = 0; i < n; ++i) out[i] = toCompute<C>(q[i]);
    } else if (stride == 0) {
      const C v = toCompute<C>(q[0]);
      for (int64_t i = 0; i < n; ++i) out[i] = v;
    } else {
      for (int64_t i = 0; i < n; ++i) out[i] = toCompute<C>(q[i * stride]);
    }
  });
}

template <typename C>
inline void storeRun(Dtype d, char* p, const C* in, int64_t n) {
  dispatchDtype(d, [&](auto* tag) {
    using T = std::remove_pointer_t<decltype(tag)>;
    T* q = reinterpret_cast<T*>(p);
    if constexpr (std::is_same_v<T, bfloat16_t> && std::is_same_v<C, float>) {
      // The same rounding as bfloat16_t(float), written without branches so it vectorises.
      uint16_t* b = reinterpret_cast<uint16_t*>(p);
      for (int64_t i = 0; i < n; ++i) {
        const uint32_t u = std::bit_cast<uint32_t>(in[i]);
        const uint32_t rounded = (u + 0x7fffu + ((u >> 16) & 1u)) >> 16;
        const uint32_t nan = (u >> 16) | 0x40u;
        b[i] = static_cast<uint16_t>((u & 0x7fffffffu) > 0x7f800000u ? nan : rounded);
      }
    } else {
      for (int64_t i = 0; i < n; ++i) q[i] = fromCompute<T>(in[i]);
    }
  });
}

// Merges axes that are contiguous with each other in every view; drops size-1 axes.
void collapseAxes(Shape& shape, std::vector<Strides*> strides);

// Calls seg(offsets[], count) for runs along the last axis covering linear indices [0, total) of
// `shape`, where offsets are element offsets of the run's first element in each of `strides`.
template <size_t N, typename Seg>
void forEachRun(const Shape& shape, const std::array<const Strides*, N>& strides, int64_t begin, int64_t end,
                Seg&& seg) {
  const int d = static_cast<int>(shape.size());
  std::array<int64_t, 16> idx{};
  int64_t rem = begin;
  for (int a = d - 1; a >= 0; --a) {
    idx[a] = rem % shape[a];
    rem /= shape[a];
  }
  int64_t pos = begin;
  const int64_t inner = shape[d - 1];
  while (pos < end) {
    std::array<int64_t, N> off{};
    for (size_t k = 0; k < N; ++k) {
      int64_t o = 0;
      for (int a = 0; a < d; ++a) o += idx[a] * (*strides[k])[a];
      off[k] = o;
    }
    const int64_t n = std::min(inner - idx[d - 1], end - pos);
    seg(off, n);
    pos += n;
    idx[d - 1] += n;
    for (int a = d - 1; a > 0 && idx[a] >= shape[a]; --a) {
      idx[a] = 0;
      ++idx[a - 1];
    }
  }
}

inline constexpr int64_t kRun = 256;

// out (contiguous, outDtype, shape) = f(inputs...) computed in C. f(const C* const* in, C* out, n).
template <typename C, size_t N, typename F>
void mapStrided(Shape shape, std::array<StridedView, N> in, Dtype outDtype, void* out, F&& f) {
  if (shape.empty()) shape = {1};
  for (auto& v : in)
    if (v.strides.empty()) v.strides = Strides(shape.size(), 0);
  int64_t total = 1;
  for (auto s : shape) total *= s;
  if (total == 0) return;
  Strides outStrides = rowMajorStrides(shape);
  std::vector<Strides*> all;
  for (auto& v : in) all.push_back(&v.strides);
  all.push_back(&outStrides);
  collapseAxes(shape, all);
  std::array<const Strides*, N + 1> st;
  for (size_t k = 0; k < N; ++k) st[k] = &in[k].strides;
  st[N] = &outStrides;
  const int64_t grain = 1 << 15;
  const size_t outSize = sizeOf(outDtype);
  const int64_t chunks = (total + grain - 1) / grain;
  backend::parallelFor(chunks, 1, [&](int64_t c0, int64_t c1) {
    alignas(64) C bufs[N + 1][kRun];
    const C* ptrs[N > 0 ? N : 1];
    for (size_t k = 0; k < N; ++k) ptrs[k] = bufs[k];
    forEachRun<N + 1>(
        shape, st, c0 * grain, std::min(total, c1 * grain), [&](const std::array<int64_t, N + 1>& off, int64_t n) {
          for (int64_t r = 0; r < n; r += kRun) {
            const int64_t m = std::min(kRun, n - r);
            for (size_t k = 0; k < N; ++k) {
              const int64_t s = in[k].strides.back();
              loadRun<C>(in[k].dtype, in[k].base + (off[k] + r * s) * int64_t(sizeOf(in[k].dtype)), s, m, bufs[k]);
            }
            f(ptrs, bufs[N], m);
            storeRun<C>(outDtype, static_cast<char*>(out) + (off[N] + r) * int64_t(outSize), bufs[N], m);
          }
        });
  });
}

// Copies (and converts) a strided view into contiguous memory of `outDtype`.
void copyStrided(const Shape& shape, const StridedView& in, Dtype outDtype, void* out);
// Copies a view into strided destination memory of the same dtype.
void copyRegion(const Shape& shape, const StridedView& in, char* dst, const Strides& dstStrides);
// Converts n contiguous elements.
void convertContiguous(Dtype from, const void* src, Dtype to, void* dst, int64_t n);

// The compute type family of a dtype: floats compute in float, signed ints and bool in int64,
// unsigned in uint64.
enum class ComputeKind { Float, Signed, Unsigned };
inline ComputeKind computeKind(Dtype d) {
  if (isFloating(d)) return ComputeKind::Float;
  if (d == Dtype::UInt8 || d == Dtype::UInt16 || d == Dtype::UInt32 || d == Dtype::UInt64) return ComputeKind::Unsigned;
  return ComputeKind::Signed;
}

// A contiguous evaluated copy of `a` (or `a` itself when it is already row-contiguous), for kernels
// that need plain row-major buffers. Runs immediately; `a` must be evaluated.
Array contiguousNow(const Array& a);
// Same, converting to `dtype` too.
Array contiguousNow(const Array& a, Dtype dtype);

}  // namespace tensor::detail
