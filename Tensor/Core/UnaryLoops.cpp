// The unary loops: integers in 64 bits, floats through one float function per operation, and the
// backend's vector math for plain floating-point buffers, whose bits a fused pass keeps too.
#include <cmath>
#include <optional>

#include "Tensor/Backend/Kernels.h"
#include "Tensor/Core/Elementwise.h"
#include "Tensor/Core/ElementwiseLoops.h"
#include "Tensor/Core/FastMath.h"

namespace tensor::detail {
namespace {

// Sigmoid, Silu and GeluFast share this one approximation in their scalar forms.
inline float sigmoidf(float x) { return fastSigmoid(x); }

// The ops the backend computes in vector lanes (over contiguous floating-point data).
std::optional<backend::UnaryMath> vectorMath(UnaryOp op) {
  switch (op) {
    case UnaryOp::Exp:
      return backend::UnaryMath::Exp;
    case UnaryOp::Sigmoid:
      return backend::UnaryMath::Sigmoid;
    case UnaryOp::Silu:
      return backend::UnaryMath::Silu;
    case UnaryOp::Tanh:
      return backend::UnaryMath::Tanh;
    case UnaryOp::Erf:
      return backend::UnaryMath::Erf;
    case UnaryOp::Gelu:
      return backend::UnaryMath::Gelu;
    case UnaryOp::GeluApprox:
      return backend::UnaryMath::GeluApprox;
    case UnaryOp::GeluFast:
      return backend::UnaryMath::GeluFast;
    case UnaryOp::Sin:
      return backend::UnaryMath::Sin;
    case UnaryOp::Cos:
      return backend::UnaryMath::Cos;
    // No vector form: callers take an empty result as the signal to use the scalar function.
    default:
      return std::nullopt;
  }
}
// Above 20 the missing term log1p(exp(-x)) is about 2e-9, far below the spacing of floats there,
// so x is already the rounded answer. The cut also keeps exp from overflowing for large x. NaN
// fails the comparison and propagates through log1p.
inline float softplusf(float x) { return x > 20.0f ? x : std::log1p(std::exp(x)); }

// C is the type the arithmetic runs in, separate from the dtypes of in and out; f sees one C value
// at a time.
template <typename C, typename F>
void mapUnary(const ArrayNode& in, ArrayNode& out, F f) {
  Array o = makeEvaluated(out.shape, out.dtype);
  mapStrided<C, 1>(out.shape, {viewOf(in, out.shape)}, out.dtype, o.node()->bytes(),
                   [&](const C* const* a, C* r, int64_t n) {
                     const C* x = a[0];
                     for (int64_t i = 0; i < n; ++i) r[i] = f(x[i]);
                   });
  // Attached only after the loop, since this can drop the graph behind out, and in may be one of
  // its inputs.
  out.setContiguousData(o.node()->buffer);
}

template <typename C>
void unaryInt(UnaryOp op, const ArrayNode& in, ArrayNode& out) {
  switch (op) {
    case UnaryOp::Copy:
      return mapUnary<C>(in, out, [](C x) { return x; });
    case UnaryOp::Negative:
      // For unsigned C this wraps modulo 2^64, so 1 becomes the largest uint64_t.
      return mapUnary<C>(in, out, [](C x) { return C(0) - x; });
    case UnaryOp::Abs:
      return mapUnary<C>(in, out, [](C x) {
        // Decided at compile time: an unsigned value is its own absolute value.
        if constexpr (std::is_signed_v<C>)
          return x < 0 ? -x : x;
        else
          return x;
      });
    case UnaryOp::Sign:
      // Each comparison yields 0 or 1, so -5 gives 0 - 1 = -1. With unsigned C the second term is
      // zero and the result is 0 or 1.
      return mapUnary<C>(in, out, [](C x) { return C(x > C(0)) - C(x < C(0)); });
    case UnaryOp::Square:
      return mapUnary<C>(in, out, [](C x) { return x * x; });
    case UnaryOp::LogicalNot:
      return mapUnary<C>(in, out, [](C x) { return C(x == C(0)); });
    // Integers have no NaN or infinity, so these tests have constant answers whatever the input
    // holds.
    case UnaryOp::IsNan:
    case UnaryOp::IsInf:
      return mapUnary<C>(in, out, [](C) { return C(0); });
    case UnaryOp::IsFinite:
      return mapUnary<C>(in, out, [](C) { return C(1); });
    case UnaryOp::Relu:
      return mapUnary<C>(in, out, [](C x) { return x > C(0) ? x : C(0); });
    // Integers are already whole and finite, so rounding and NaN replacement reduce to a copy.
    case UnaryOp::Floor:
    case UnaryOp::Ceil:
    case UnaryOp::Round:
    case UnaryOp::NanToNum:
      return mapUnary<C>(in, out, [](C x) { return x; });
    case UnaryOp::BitwiseInvert:
      return mapUnary<C>(in, out, [](C x) { return ~x; });
    // Reached by operations such as Exp or Sqrt when neither the input nor the output is floating.
    default:
      throw TensorError("unary operation not defined for integers");
  }
}

// Calls visit with the float function of the operation.
template <typename Visit>
void unaryFloatFn(const UnaryFn& fn, Visit&& visit) {
  using C = float;
  // Narrowed once here and captured by value. Elu and LeakyRelu use the first parameter, NanToNum
  // all three.
  const float a0 = float(fn.p0), a1 = float(fn.p1), a2 = float(fn.p2);
  // Each case passes a lambda of its own type, so visit is instantiated per operation and the
  // switch runs once per call, not once per element.
  switch (fn.op) {
    case UnaryOp::Copy:
      return visit([](C x) { return x; });
    case UnaryOp::Negative:
      return visit([](C x) { return -x; });
    case UnaryOp::Abs:
      return visit([](C x) { return std::fabs(x); });
    case UnaryOp::Sign:
      // NaN compares false both ways and would come out as 0, so it is returned as it is.
      return visit([](C x) { return x != x ? x : C(x > 0) - C(x < 0); });
    case UnaryOp::Square:
      return visit([](C x) { return x * x; });
    case UnaryOp::Sqrt:
      return visit([](C x) { return std::sqrt(x); });
    case UnaryOp::Rsqrt:
      return visit([](C x) { return 1.0f / std::sqrt(x); });
    case UnaryOp::Reciprocal:
      return visit([](C x) { return 1.0f / x; });
    case UnaryOp::Exp:
      return visit([](C x) { return fastExp(x); });
    case UnaryOp::Expm1:
      return visit([](C x) { return std::expm1(x); });
    case UnaryOp::Log:
      return visit([](C x) { return std::log(x); });
    case UnaryOp::Log1p:
      return visit([](C x) { return std::log1p(x); });
    case UnaryOp::Log2:
      return visit([](C x) { return std::log2(x); });
    case UnaryOp::Log10:
      return visit([](C x) { return std::log10(x); });
    case UnaryOp::Sin:
      return visit([](C x) { return std::sin(x); });
    case UnaryOp::Cos:
      return visit([](C x) { return std::cos(x); });
    case UnaryOp::Tan:
      return visit([](C x) { return std::tan(x); });
    case UnaryOp::Arctan:
      return visit([](C x) { return std::atan(x); });
    case UnaryOp::Sinh:
      return visit([](C x) { return std::sinh(x); });
    case UnaryOp::Cosh:
      return visit([](C x) { return std::cosh(x); });
    case UnaryOp::Tanh:
      return visit([](C x) { return fastTanh(x); });
    case UnaryOp::Erf:
      return visit([](C x) { return std::erf(x); });
    case UnaryOp::Erfinv:
      return visit([](C x) { return erfinvf(x); });
    case UnaryOp::Sigmoid:
      return visit([](C x) { return sigmoidf(x); });
    case UnaryOp::Floor:
      return visit([](C x) { return std::floor(x); });
    case UnaryOp::Ceil:
      return visit([](C x) { return std::ceil(x); });
    case UnaryOp::Round:
      // Under the default rounding mode ties go to the even neighbour: 2.5 gives 2 and 3.5 gives
      // 4.
      return visit([](C x) { return std::nearbyint(x); });
    case UnaryOp::LogicalNot:
      return visit([](C x) { return C(x == 0); });
    case UnaryOp::IsNan:
      return visit([](C x) { return C(x != x); });
    case UnaryOp::IsInf:
      return visit([](C x) { return C(std::isinf(x)); });
    case UnaryOp::IsFinite:
      return visit([](C x) { return C(std::isfinite(x)); });
    case UnaryOp::Relu:
      // NaN fails x > 0, so the second test passes it on instead of turning it into 0.
      return visit([](C x) { return x > 0 ? x : (x != x ? x : 0.0f); });
    case UnaryOp::Silu:
      return visit([](C x) { return x * sigmoidf(x); });
    case UnaryOp::Gelu:
      // The factor is 1/sqrt(2): this is x times the normal distribution function, written with
      // erf.
      return visit([](C x) { return 0.5f * x * (1.0f + fastErf(x * 0.70710678118654752f)); });
    case UnaryOp::GeluApprox:
      return visit([](C x) { return 0.5f * x * (1.0f + fastTanh(0.7978845608028654f * (x + 0.044715f * x * x * x))); });
    case UnaryOp::GeluFast:
      return visit([](C x) { return x * sigmoidf(1.702f * x); });
    case UnaryOp::Elu:
      // expm1 keeps the digits that exp(x) - 1 would lose for x just below zero.
      return visit([a0](C x) { return x > 0 ? x : a0 * std::expm1(x); });
    case UnaryOp::Softplus:
      return visit([](C x) { return softplusf(x); });
    case UnaryOp::LeakyRelu:
      return visit([a0](C x) { return x >= 0 ? x : a0 * x; });
    case UnaryOp::LogSigmoid:
      // log(sigmoid(x)) equals -softplus(-x), which avoids the log of a vanishing sigmoid: x = -30
      // gives exactly -30.
      return visit([](C x) { return -softplusf(-x); });
    case UnaryOp::Mish:
      return visit([](C x) { return x * std::tanh(softplusf(x)); });
    case UnaryOp::NanToNum:
      return visit([a0, a1, a2](C x) {
        // NaN is replaced by the first parameter, positive infinity by the second and negative
        // infinity by the third.
        if (x != x) return a0;
        if (std::isinf(x)) return x > 0 ? a1 : a2;
        return x;
      });
    default:
      throw TensorError("unary operation not defined for floats");
  }
}

}  // namespace

void applyUnary(const UnaryFn& fn, const float* const* in, float* r, int64_t n, Dtype dtype, bool plainInput) {
  // The unfused op computes plain buffers in vector lanes, whose math differs from the scalar
  // forms in the last bits. Each lane's value depends only on its own element, so the run goes
  // through the same lanes in the node's dtype (the lanes' own rounding to bfloat16/float16).
  if (plainInput)
    if (const auto math = vectorMath(fn.op)) {
      if (dtype == Dtype::Float32) {
        // A false return means the backend did not do the work, and control falls to the scalar
        // loop at the end.
        if (backend::unaryMath(*math, dtype, n, in[0], r)) return;
      } else {
        // The scratch holds a run of 16-bit values only: float32 never comes here.
        alignas(64) uint16_t half[kRun];
        bool done = true;
        // Works in pieces of at most kRun values, the size of the scratch; the last piece may be
        // shorter.
        for (int64_t i = 0; i < n && done; i += kRun) {
          const int64_t m = std::min(kRun, n - i);
          // Narrowing loses nothing, as a plain input was already rounded to this dtype. The math
          // then runs in place on the scratch and the result is widened into r.
          storeRun<float>(dtype, reinterpret_cast<char*>(half), in[0] + i, m);
          done = backend::unaryMath(*math, dtype, m, half, half);
          if (done) loadRun<float>(dtype, reinterpret_cast<const char*>(half), 1, m, r + i);
        }
        // If a run was refused, the scalar loop below starts again from element 0 and overwrites
        // the runs already written.
        if (done) return;
      }
    }
  unaryFloatFn(fn, [&](auto f) {
    const float* x = in[0];
    for (int64_t i = 0; i < n; ++i) r[i] = f(x[i]);
  });
}

void evalUnary(const UnaryFn& fn, const ArrayNode& in, ArrayNode& out) {
  // Without a dtype change the elements need no compute type, so they are copied directly. A Copy
  // between dtypes is a cast and goes through the loops below.
  if (fn.op == UnaryOp::Copy && in.dtype == out.dtype) {
    Array o = makeEvaluated(out.shape, out.dtype);
    copyStrided(out.shape, viewOf(in, out.shape), out.dtype, o.node()->bytes());
    out.setContiguousData(o.node()->buffer);
    return;
  }
  // The vector call takes bare pointers and a count, so it needs equal dtypes, no broadcasting and
  // no gaps between elements. A nonzero offset is fine because bytes() includes it.
  if (isFloating(in.dtype) && in.dtype == out.dtype && in.shape == out.shape && in.rowContiguous()) {
    if (const auto math = vectorMath(fn.op)) {
      Array o = makeEvaluated(out.shape, out.dtype);
      // On false the new buffer is simply dropped and out is still pending for the next path.
      if (backend::unaryMath(*math, out.dtype, out.size(), in.bytes(), o.node()->bytes())) {
        out.setContiguousData(o.node()->buffer);
        return;
      }
    }
  }
  // Also leaves out unchanged when it returns false, so the general loops can follow.
  if (registerPass(out, {&in})) return;
  // One floating side is enough: an integer input with a float result is computed in float, and so
  // is a float input with a bool result such as IsNan.
  if (isFloating(in.dtype) || isFloating(out.dtype))
    return unaryFloatFn(fn, [&](auto f) { mapUnary<float>(in, out, f); });
  // The input's dtype picks the signedness, since it decides how the stored values are to be read.
  if (computeKind(in.dtype) == ComputeKind::Unsigned) return unaryInt<uint64_t>(fn.op, in, out);
  return unaryInt<int64_t>(fn.op, in, out);
}

float erfinvf(float y) {
  // Giles' single-precision approximation, refined by two Newton steps on erf.
  if (y <= -1.0f) return y == -1.0f ? -INFINITY : NAN;
  // The ends map to the infinities and values beyond them to NaN. A NaN input fails both range
  // tests and propagates through the log.
  if (y >= 1.0f) return y == 1.0f ? INFINITY : NAN;
  // The product form of 1 - y² avoids cancellation near the ends. For y = 0.5, w = -log(0.75),
  // about 0.288.
  float w = -std::log((1.0f - y) * (1.0f + y)), x;
  // Holds for |y| up to about 0.9966. Each branch shifts w towards zero and evaluates its own
  // polynomial by Horner's rule, highest coefficient first.
  if (w < 5.0f) {
    w -= 2.5f;
    x = 2.81022636e-08f;
    x = 3.43273939e-07f + x * w;
    x = -3.5233877e-06f + x * w;
    x = -4.39150654e-06f + x * w;
    x = 0.00021858087f + x * w;
    x = -0.00125372503f + x * w;
    x = -0.00417768164f + x * w;
    x = 0.246640727f + x * w;
    x = 1.50140941f + x * w;
  } else {
    // The tail uses the square root of w: y = 0.999 gives w of about 6.21 and a shifted value near
    // -0.51.
    w = std::sqrt(w) - 3.0f;
    x = -0.000200214257f;
    x = 0.000100950558f + x * w;
    x = 0.00134934322f + x * w;
    x = -0.00367342844f + x * w;
    x = 0.00573950773f + x * w;
    x = -0.0076224613f + x * w;
    x = 0.00943887047f + x * w;
    x = 1.00167406f + x * w;
    x = 2.83297682f + x * w;
  }
  // The polynomial approximates the ratio of result to y, so this product restores the sign and
  // gives 0 for 0. Double precision lets the refinement go beyond float rounding.
  double r = double(x) * y;
  for (int i = 0; i < 2; ++i) {
    const double err = std::erf(r) - y;
    // The divisor is the derivative of erf, 2/sqrt(pi)·exp(-r²). It stays above zero because |y| <
    // 1 in float keeps r below about 4.
    r -= err / (1.1283791670955126 * std::exp(-r * r));
  }
  return float(r);
}

}  // namespace tensor::detail
