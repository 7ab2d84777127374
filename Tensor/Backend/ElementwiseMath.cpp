// Element-wise transcendental functions and softmax rows in vector lanes: one read and one write of
// the data, the math in float32 registers in between.
#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

#include "Tensor/Backend/Kernels.h"
#include "Tensor/Backend/VecMath.h"

namespace tensor::backend::SV_LEVEL {

#if defined(TENSOR_BACKEND_LANES512) || defined(TENSOR_BACKEND_LANES256)
namespace {

using L = detail::NativeLanes;
using F = L::F;

// Elements per task: enough to amortise a task, small enough to share among threads.
constexpr int64_t kGrain = 16384;

template <typename T, class Fn>
void mapLanes(int64_t n, const void* x, void* out, Fn fn) {
  const T* in = static_cast<const T*>(x);
  T* o = static_cast<T*>(out);
  auto lanes = [&](int64_t b, int64_t e) {
    int64_t i = b;
    for (; i + L::count <= e; i += L::count) L::store(o + i, fn(L::load(in + i)));
    if (i < e) L::store(o + i, fn(L::load(in + i, e - i)), e - i);
  };
  // One task's worth (a fused pass's block) runs here, without going through the pool.
  if (n <= kGrain)
    lanes(0, n);
  else
    parallelFor(n, kGrain, lanes);
}

// bfloat16 and float16 results: the silu, sigmoid and gelu forms sized to the stored type
// (VecMath.h's narrow forms); false for the other functions, which go the float32 way.
template <typename T>
bool narrowAs(UnaryMath op, int64_t n, const void* x, void* out) {
  using namespace detail;
  switch (op) {
    case UnaryMath::Sigmoid:
      mapLanes<T>(n, x, out, [](F v) { return vsigmoidNarrow<L, T>(v); });
      return true;
    case UnaryMath::Silu:
      mapLanes<T>(n, x, out, [](F v) { return vsiluFor<L, T>(v); });
      return true;
    case UnaryMath::Gelu:
      mapLanes<T>(n, x, out, [](F v) { return vgeluNarrow<L, T>(v); });
      return true;
    case UnaryMath::GeluApprox:
      mapLanes<T>(n, x, out, [](F v) { return vgeluTanhNarrow<L, T>(v); });
      return true;
    case UnaryMath::GeluFast:
      mapLanes<T>(n, x, out, [](F v) { return vgeluFastNarrow<L, T>(v); });
      return true;
    default:
      return false;
  }
}

template <typename T>
void unaryAs(UnaryMath op, int64_t n, const void* x, void* out) {
  using namespace detail;
  if constexpr (!std::is_same_v<T, float>)
    if (narrowAs<T>(op, n, x, out)) return;
  switch (op) {
    case UnaryMath::Exp:
      return mapLanes<T>(n, x, out, [](F v) { return vexp<L>(v); });
    case UnaryMath::Sigmoid:
      return mapLanes<T>(n, x, out, [](F v) { return vsigmoid<L>(v); });
    case UnaryMath::Silu:
      return mapLanes<T>(n, x, out, [](F v) { return vsilu<L>(v); });
    case UnaryMath::Tanh:
      return mapLanes<T>(n, x, out, [](F v) { return vtanh<L>(v); });
    case UnaryMath::Erf:
      return mapLanes<T>(n, x, out, [](F v) { return verf<L>(v); });
    case UnaryMath::Gelu:
      // 0.5·x·(1 + erf(x/√2))
      return mapLanes<T>(n, x, out, [](F v) {
        const F e = verf<L>(L::mul(v, L::set(0.70710678118654752f)));
        return L::mul(L::mul(L::set(0.5f), v), L::add(L::set(1.0f), e));
      });
    case UnaryMath::GeluApprox:
      // 0.5·x·(1 + tanh(√(2/π)·(x + 0.044715·x³)))
      return mapLanes<T>(n, x, out, [](F v) {
        const F inner = L::mul(L::set(0.7978845608028654f), L::fma(L::mul(L::set(0.044715f), v), L::mul(v, v), v));
        return L::mul(L::mul(L::set(0.5f), v), L::add(L::set(1.0f), vtanh<L>(inner)));
      });
    case UnaryMath::GeluFast:
      return mapLanes<T>(n, x, out, [](F v) {
        const F s = vsilu<L>(L::mul(L::set(1.702f), v));  // 1.702·x·sigmoid(1.702·x)
        return L::mul(s, L::set(1.0f / 1.702f));
      });
    case UnaryMath::Sin:
      return mapLanes<T>(n, x, out, [](F v) { return vsin<L>(v); });
    case UnaryMath::Cos:
      return mapLanes<T>(n, x, out, [](F v) { return vcos<L>(v); });
  }
}

// exp(x − top) for x ≤ top (or NaN), as precise as a result stored as T needs. With ONE_ROUNDING
// (|top| < 2^20) the 16-bit forms take x·log2(e) − top·log2(e) in one fma: the rounding of
// top·log2(e) (at most 2^20·log2(e)·2^-24 < 0.1) scales every exponential of the row by the same
// factor, which the division by their sum takes out again.
template <typename T, bool ONE_ROUNDING>
F softmaxExp(F x, F top, F scaledTop) {
  if constexpr (std::is_same_v<T, float>)
    return detail::vexp<L>(L::sub(x, top));
  else if constexpr (ONE_ROUNDING)
    return detail::vexp2Narrow<L, detail::Narrow<T>::exp2Degree>(L::fma(x, L::set(detail::kLog2e), scaledTop));
  else
    return detail::vexp2Narrow<L, detail::Narrow<T>::exp2Degree>(L::mul(L::sub(x, top), L::set(detail::kLog2e)));
}

// One row: its maximum, then exp(x − max) kept in a float32 scratch row while summing, then the
// scaling, all while the row is in cache. The next row (`next`, or null) is fetched into the cache
// meanwhile, so that the memory streams while the arithmetic runs instead of between rows.
template <typename T>
void softmaxRow(const T* x, const T* next, int64_t D, float* scratch, T* out) {
  const F none = L::set(-INFINITY);
  F m = none;
  int64_t i = 0;
  for (; i + L::count <= D; i += L::count) m = L::max(m, L::load(x + i));
  if (i < D) m = L::max(m, L::load(x + i, D - i, none));
  float top = L::largest(m);
  if (top == -INFINITY) top = 0.0f;
  const F vt = L::set(top), scaledTop = L::set(-top * detail::kLog2e);
  auto exps = [&](auto oneRounding) {
    constexpr bool kOne = decltype(oneRounding)::value;
    F s = L::zero();
    for (i = 0; i + L::count <= D; i += L::count) {
      if (next) _mm_prefetch(reinterpret_cast<const char*>(next + i), _MM_HINT_T0);
      const F e = softmaxExp<T, kOne>(L::load(x + i), vt, scaledTop);
      L::store(scratch + i, e);
      s = L::add(s, e);
    }
    if (i < D) {
      const F e = softmaxExp<T, kOne>(L::load(x + i, D - i, none), vt, scaledTop);  // exp(−inf) = 0 past the row
      L::store(scratch + i, e, D - i);
      s = L::add(s, e);
    }
    return s;
  };
  const F s = std::fabs(top) < 0x1p20f ? exps(std::true_type{}) : exps(std::false_type{});
  const F inv = L::set(1.0f / L::sum(s));
  for (i = 0; i + L::count <= D; i += L::count) L::store(out + i, L::mul(L::load(scratch + i), inv));
  if (i < D) L::store(out + i, L::mul(L::load(scratch + i, D - i), inv), D - i);
}

template <typename T>
void softmaxAs(int64_t rows, int64_t D, const void* x, void* out) {
  parallelFor(rows, std::max<int64_t>(1, 16384 / std::max<int64_t>(1, D)), [&](int64_t r0, int64_t r1) {
    thread_local std::vector<float> scratch;
    if (scratch.size() < static_cast<size_t>(D)) scratch.resize(static_cast<size_t>(D));
    const T* in = static_cast<const T*>(x);
    for (int64_t r = r0; r < r1; ++r)
      softmaxRow(in + r * D, r + 1 < r1 ? in + (r + 1) * D : nullptr, D, scratch.data(), static_cast<T*>(out) + r * D);
  });
}

// Calls fn with a null pointer of the element type of a floating-point dtype; false for others.
template <class Fn>
bool forFloatType(Dtype dtype, Fn fn) {
  switch (dtype) {
    case Dtype::Float32:
      fn(static_cast<float*>(nullptr));
      return true;
    case Dtype::BFloat16:
      fn(static_cast<bfloat16_t*>(nullptr));
      return true;
    case Dtype::Float16:
      fn(static_cast<float16_t*>(nullptr));
      return true;
    default:
      return false;
  }
}

}  // namespace

bool unaryMath(UnaryMath op, Dtype dtype, int64_t n, const void* x, void* out) {
  if (n <= 0) return true;
  return forFloatType(dtype, [&](auto* type) { unaryAs<std::remove_pointer_t<decltype(type)>>(op, n, x, out); });
}

bool softmaxRows(Dtype dtype, int64_t rows, int64_t dims, const void* x, void* out) {
  if (rows <= 0 || dims <= 0) return true;
  return forFloatType(dtype, [&](auto* type) { softmaxAs<std::remove_pointer_t<decltype(type)>>(rows, dims, x, out); });
}

#else

bool unaryMath(UnaryMath, Dtype, int64_t, const void*, void*) { return false; }
bool softmaxRows(Dtype, int64_t, int64_t, const void*, void*) { return false; }

#endif

}  // namespace tensor::backend::SV_LEVEL
