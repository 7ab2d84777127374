// The binary loops: the operations integers and floats share written once for both, then each
// family's own (integer division and shifts; float remainders, powers and NaN-keeping extremes).
#include <cmath>

#include "Tensor/Core/Elementwise.h"
#include "Tensor/Core/ElementwiseLoops.h"

namespace tensor::detail {
namespace {

// Multiplies by repeated squaring, so the loop runs once per bit of e; r times base to the power e
// stays the wanted result. For 3 to the 5th, r becomes 3, base goes 9, then 81, and r ends at 243.
// An exponent of 0 gives 1, even for base 0.
template <typename C>
inline C ipow(C base, C e) {
  // A negative exponent would skip the loop and give 1. The reciprocal is a whole number only for
  // base 1 and -1, where the parity of e sets the sign: -1 to the -3 is -1. Other bases give 0.
  if constexpr (std::is_signed_v<C>)
    if (e < 0) return base == 1 ? 1 : (base == -1 ? (e % 2 ? -1 : 1) : 0);
  C r = 1;
  while (e > 0) {
    if (e & 1) r *= base;
    base *= base;
    e >>= 1;
  }
  return r;
}

// Computes in C while the result is stored as out.dtype. Both operands are viewed in out's shape,
// and out receives the buffer only after the whole pass has run.
template <typename C, typename F>
void mapBinary(const ArrayNode& a, const ArrayNode& b, ArrayNode& out, F f) {
  Array o = makeEvaluated(out.shape, out.dtype);
  mapStrided<C, 2>(out.shape, {viewOf(a, out.shape), viewOf(b, out.shape)}, out.dtype, o.node()->bytes(),
                   [&](const C* const* in, C* r, int64_t n) {
                     const C* x = in[0];
                     const C* y = in[1];
                     for (int64_t i = 0; i < n; ++i) r[i] = f(x[i], y[i]);
                   });
  out.setContiguousData(o.node()->buffer);
}

// Calls visit with the function of the operations that integers and floats share.
template <typename C, typename Visit>
bool commonFn(BinaryOp op, Visit&& visit) {
  // Each case hands visit a lambda of its own type, so the operation is chosen once per call and
  // not per element. On false, visit has not been called and the caller must try its own
  // operations.
  switch (op) {
    case BinaryOp::Add:
      visit([](C x, C y) { return x + y; });
      return true;
    case BinaryOp::Subtract:
      visit([](C x, C y) { return x - y; });
      return true;
    case BinaryOp::Multiply:
      visit([](C x, C y) { return x * y; });
      return true;
    case BinaryOp::Equal:
      // Comparisons give 1 or 0 in C itself, so they pass through the same loops as arithmetic.
      visit([](C x, C y) { return C(x == y); });
      return true;
    case BinaryOp::NotEqual:
      visit([](C x, C y) { return C(x != y); });
      return true;
    case BinaryOp::Less:
      visit([](C x, C y) { return C(x < y); });
      return true;
    case BinaryOp::LessEqual:
      visit([](C x, C y) { return C(x <= y); });
      return true;
    case BinaryOp::Greater:
      visit([](C x, C y) { return C(x > y); });
      return true;
    case BinaryOp::GreaterEqual:
      visit([](C x, C y) { return C(x >= y); });
      return true;
    case BinaryOp::LogicalAnd:
      visit([](C x, C y) { return C(x != C(0) && y != C(0)); });
      return true;
    case BinaryOp::LogicalOr:
      visit([](C x, C y) { return C(x != C(0) || y != C(0)); });
      return true;
    default:
      return false;
  }
}

template <typename C>
void binaryInt(BinaryOp op, const ArrayNode& a, const ArrayNode& b, ArrayNode& out) {
  if (commonFn<C>(op, [&](auto f) { mapBinary<C>(a, b, out, f); })) return;
  switch (op) {
    case BinaryOp::FloorDivide:
      return mapBinary<C>(a, b, out, [](C x, C y) {
        // Integer division by zero is undefined in C++, so a zero divisor yields 0 here and in
        // Remainder.
        if (y == 0) return C(0);
        C q = x / y;
        // C++ truncates toward zero; an inexact quotient with operands of unlike sign must go one
        // lower. For -7 / 2, q is -3 and becomes -4.
        if constexpr (std::is_signed_v<C>)
          if ((x % y != 0) && ((x < 0) != (y < 0))) --q;
        return q;
      });
    case BinaryOp::Remainder:
      return mapBinary<C>(a, b, out, [](C x, C y) {
        if (y == 0) return C(0);
        C r = x % y;
        // Gives the remainder the divisor's sign, matching FloorDivide: -7 and 2 give -1, then 1,
        // and -4 * 2 + 1 is -7.
        if constexpr (std::is_signed_v<C>)
          if (r != 0 && ((r < 0) != (y < 0))) r += y;
        return r;
      });
    case BinaryOp::Power:
      return mapBinary<C>(a, b, out, [](C x, C y) { return ipow<C>(x, y); });
    case BinaryOp::Maximum:
      return mapBinary<C>(a, b, out, [](C x, C y) { return x > y ? x : y; });
    case BinaryOp::Minimum:
      return mapBinary<C>(a, b, out, [](C x, C y) { return x < y ? x : y; });
    case BinaryOp::BitwiseAnd:
      return mapBinary<C>(a, b, out, [](C x, C y) { return x & y; });
    case BinaryOp::BitwiseOr:
      return mapBinary<C>(a, b, out, [](C x, C y) { return x | y; });
    case BinaryOp::LeftShift:
      // Shifting by a negative count or by 64 and more is undefined in C++, hence the explicit 0.
      return mapBinary<C>(a, b, out, [](C x, C y) { return y >= 64 || y < 0 ? C(0) : C(x << y); });
    case BinaryOp::RightShift:
      // Out-of-range counts give what is left when only sign bits remain: -1 for negative x,
      // otherwise 0.
      return mapBinary<C>(a, b, out, [](C x, C y) { return y >= 64 || y < 0 ? C(x < 0 ? -1 : 0) : C(x >> y); });
    default:
      throw TensorError("binary operation not defined for integers");
  }
}

// Calls visit with the float function of the operation.
template <typename Visit>
void binaryFloatFn(BinaryOp op, Visit&& visit) {
  using C = float;
  if (commonFn<C>(op, visit)) return;
  switch (op) {
    case BinaryOp::Divide:
      return visit([](C x, C y) { return x / y; });
    case BinaryOp::FloorDivide:
      return visit([](C x, C y) { return std::floor(x / y); });
    case BinaryOp::Remainder:
      return visit([](C x, C y) {
        // fmod keeps the sign of x, so the result is moved to the sign of y as for integers. A
        // zero y gives NaN, not 0.
        C r = std::fmod(x, y);
        if (r != 0 && ((r < 0) != (y < 0))) r += y;
        return r;
      });
    case BinaryOp::Power:
      return visit([](C x, C y) { return std::pow(x, y); });
    case BinaryOp::Maximum:
      // x != x holds only for NaN. Without that test, x > y would be false for a NaN x and y would
      // be returned, losing the NaN.
      return visit([](C x, C y) { return x != x ? x : (y != y ? y : (x > y ? x : y)); });
    case BinaryOp::Minimum:
      return visit([](C x, C y) { return x != x ? x : (y != y ? y : (x < y ? x : y)); });
    case BinaryOp::Arctan2:
      return visit([](C x, C y) { return std::atan2(x, y); });
    default:
      throw TensorError("bitwise operation on floating-point arrays");
  }
}

}  // namespace

// Uses the same float functions as evalBinary, over n adjacent values per operand; rounding to a
// narrower dtype is not done here.
void applyBinary(BinaryOp op, const float* const* in, float* r, int64_t n) {
  binaryFloatFn(op, [&](auto f) {
    const float* x = in[0];
    const float* y = in[1];
    for (int64_t i = 0; i < n; ++i) r[i] = f(x[i], y[i]);
  });
}

// The path follows compute, not out.dtype, since a comparison of floats must run in float whatever
// its result is stored as.
void evalBinary(BinaryOp op, Dtype compute, const ArrayNode& a, const ArrayNode& b, ArrayNode& out) {
  if (registerPass(out, {&a, &b})) return;
  if (isFloating(compute)) return binaryFloatFn(op, [&](auto f) { mapBinary<float>(a, b, out, f); });
  // Unsigned values need their own loops: from 2^63 up they would turn negative in int64_t,
  // changing comparisons, division and right shifts.
  if (computeKind(compute) == ComputeKind::Unsigned) return binaryInt<uint64_t>(op, a, b, out);
  return binaryInt<int64_t>(op, a, b, out);
}

}  // namespace tensor::detail
