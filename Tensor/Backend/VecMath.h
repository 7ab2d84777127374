#pragma once
// Internal to the backend: exp, sigmoid, tanh, erf, sin and cos over float lanes (Lanes.h), one
// template for AVX-512 and AVX2. Every function takes the whole float range: NaN gives NaN, ±inf
// the limits, denormal inputs and results are kept (no flush to zero). Largest errors against the
// C library (in double), over a sweep of the whole float range in the backend tests, which hold
// them to 2.5e-7:
//   exp      relative 1.2e-7 (results below the smallest normal float: within 1.2e-7 · 2^-126)
//   sigmoid  relative 1.9e-7
//   silu     relative 2.5e-7 for x > -87, 0 below (where it is smaller than 1e-35)
//   tanh     relative 1.7e-7
//   erf      relative 1.7e-7 (where |erf| < 1e-3: absolute 1.7e-10)
//   sin, cos absolute 1.2e-7, relative 1.6e-7 where |result| ≥ 0.3; |x| beyond 32768 (and inf,
//            NaN) go through the C library lane by lane
#include "Tensor/Backend/Level.h"  // compiled once per level
#include <cmath>
#include <limits>
#include <type_traits>

#include "Tensor/Backend/Lanes.h"

namespace tensor::backend::SV_LEVEL::detail {

// exp for x already within [−103.9, 88.7] (outside, the result is not defined): x = n·ln2 + r with
// |r| ≤ ln2/2 (ln2 in two parts so n·ln2 is exact), exp(r) by a degree-6 polynomial, times 2^n.
template <class L>
typename L::F vexpInRange(typename L::F xc) {
  using F = typename L::F;
  const F n = L::round(L::mul(xc, L::set(1.44269504088896341f)));
  F r = L::fnma(n, L::set(0.693359375f), xc);
  r = L::fnma(n, L::set(-2.12194440e-4f), r);
  F p = L::set(1.9875691500e-4f);
  p = L::fma(p, r, L::set(1.3981999507e-3f));
  p = L::fma(p, r, L::set(8.3334519073e-3f));
  p = L::fma(p, r, L::set(4.1665795894e-2f));
  p = L::fma(p, r, L::set(1.6666665459e-1f));
  p = L::fma(p, r, L::set(5.0000001201e-1f));
  p = L::fma(p, L::mul(r, r), L::add(r, L::set(1.0f)));
  return L::scale(p, n);
}

template <class L>
typename L::F vexp(typename L::F x) {
  using F = typename L::F;
  const F hi = L::set(88.72283935546875f), lo = L::set(-103.972084f);
  F y = vexpInRange<L>(L::min(L::max(x, lo), hi));
  y = L::select(L::lt(x, lo), L::zero(), y);
  y = L::select(L::gt(x, hi), L::set(std::numeric_limits<float>::infinity()), y);
  return L::select(L::isNan(x), x, y);
}

// 1/(1 + e) for x ≥ 0 and e/(1 + e) below, e = exp(−|x|): no overflow, and denormal results kept.
template <class L>
typename L::F vsigmoid(typename L::F x) {
  using F = typename L::F;
  const F e = vexp<L>(L::sub(L::zero(), L::abs(x)));
  const F inv = L::recip(L::add(L::set(1.0f), e));
  return L::select(L::lt(x, L::zero()), L::mul(e, inv), inv);
}

// x·sigmoid(x) as x/(1 + exp(−x)), the exponent held below 87 so that the reciprocal stays a normal
// float; below x = −87 the result is x·0 (−0, the true value being smaller than 1e-35; NaN for −inf,
// as x·sigmoid(x) gives). NaN stays NaN.
template <class L>
typename L::F vsilu(typename L::F x) {
  const auto e = vexpInRange<L>(L::min(L::max(L::sub(L::zero(), x), L::set(-103.0f)), L::set(87.0f)));
  const auto y = L::mul(x, L::recip(L::add(L::set(1.0f), e)));
  return L::select(L::lt(x, L::set(-87.0f)), L::mul(x, L::zero()), y);
}

template <class L>
typename L::F vtanh(typename L::F x) {
  using F = typename L::F;
  // Small |x|: odd polynomial; otherwise (1 − e)/(1 + e) with e = exp(−2|x|), the sign restored.
  const F z = L::mul(x, x);
  F p = L::set(-5.70498872745e-3f);
  p = L::fma(p, z, L::set(2.06390887954e-2f));
  p = L::fma(p, z, L::set(-5.37397155531e-2f));
  p = L::fma(p, z, L::set(1.33314422036e-1f));
  p = L::fma(p, z, L::set(-3.33332819422e-1f));
  const F small = L::fma(L::mul(p, z), x, x);
  const F a = L::abs(x);
  const F e = vexp<L>(L::mul(a, L::set(-2.0f)));
  const F big = L::mul(L::sub(L::set(1.0f), e), L::recip(L::add(L::set(1.0f), e)));
  const F signedBig = L::select(L::lt(x, L::zero()), L::sub(L::zero(), big), big);
  const F r = L::select(L::lt(a, L::set(0.625f)), small, signedBig);
  return L::select(L::isNan(x), x, r);
}

template <class L>
typename L::F verf(typename L::F x) {
  using F = typename L::F;
  const F a = L::abs(x);
  // |x| < 1: x·P(x²).
  const F z = L::mul(x, x);
  F s = L::set(7.853861353153693e-5f);
  s = L::fma(s, z, L::set(-8.010193625184903e-4f));
  s = L::fma(s, z, L::set(5.188327685732524e-3f));
  s = L::fma(s, z, L::set(-2.685381193529856e-2f));
  s = L::fma(s, z, L::set(1.128358514861418e-1f));
  s = L::fma(s, z, L::set(-3.761262582423300e-1f));
  s = L::fma(s, z, L::set(1.128379165726710e+0f));
  const F inner = L::mul(x, s);
  // Otherwise 1 − erfc(|x|), erfc(a) = t·exp(−a² + P(t)) with t = 1/(1 + a/2); erfc(10) is 0 in
  // float, so a stops there.
  const F a10 = L::min(a, L::set(10.0f));
  const F t = L::recip(L::fma(a10, L::set(0.5f), L::set(1.0f)));
  F p = L::set(0.17087277f);
  p = L::fma(p, t, L::set(-0.82215223f));
  p = L::fma(p, t, L::set(1.48851587f));
  p = L::fma(p, t, L::set(-1.13520398f));
  p = L::fma(p, t, L::set(0.27886807f));
  p = L::fma(p, t, L::set(-0.18628806f));
  p = L::fma(p, t, L::set(0.09678418f));
  p = L::fma(p, t, L::set(0.37409196f));
  p = L::fma(p, t, L::set(1.00002368f));
  p = L::fma(p, t, L::set(-1.26551223f));
  const F erfc = L::mul(t, vexp<L>(L::fnma(a10, a10, p)));
  const F outer = L::sub(L::set(1.0f), erfc);
  const F signedOuter = L::select(L::lt(x, L::zero()), L::sub(L::zero(), outer), outer);
  const F r = L::select(L::lt(a, L::set(1.0f)), inner, signedOuter);
  return L::select(L::isNan(x), x, r);
}

// ---- Narrower forms for results stored as 16-bit floats. The stored value rounds a float32
// result once more, so the float32 math only needs to stay well inside half a step of the stored
// type: polynomials of lower degree and the reciprocal estimate without its Newton step where the
// budget allows. Largest relative errors of the float32 results against the C library (in double),
// held to these by the backend tests over a sweep of the whole float range:
//                                bfloat16 (step 2^-8..2^-7)   float16 (step 2^-11..2^-10)
//   exp2 (and softmax's exp)     1.0e-4                       3.6e-6
//   sigmoid, silu, both fast     1.3e-4                       7e-6
//   gelus (x·sigmoid(c·x), tanh)
//   gelu (erf form)              2.4e-4                       1.2e-5
// so a stored result is at most 0.56 of a step away from the exact value, for results of at
// least the smallest normal value of the stored type (the logistic forms give 0 below 1e-30).
// Every form takes the whole float range: NaN gives NaN, ±inf the limits, no flush to zero.
template <typename T>
struct Narrow;
template <>
struct Narrow<bfloat16_t> {
  static constexpr int exp2Degree = 3;
  static constexpr bool refineReciprocal = false;
  static constexpr int erfcDegree = 4;  // the gelu's fit
};
template <>
struct Narrow<float16_t> {
  static constexpr int exp2Degree = 4;
  static constexpr bool refineReciprocal = true;
  static constexpr int erfcDegree = 6;  // the gelu's fit
};

// 2^t for every float t: 2^(t − ⌊t⌋) by a polynomial of degree D on [0, 1) (Chebyshev fits;
// relative error 1.0e-4 for D = 3, 3.5e-6 for D = 4), times 2^⌊t⌋.
template <class L, int D>
typename L::F vexp2Narrow(typename L::F t) {
  using F = typename L::F;
  static_assert(D == 3 || D == 4);
  const F f = L::floorFraction(t);
  F p;
  if constexpr (D == 3) {
    p = L::set(7.896725833e-02f);
    p = L::fma(p, f, L::set(2.246931493e-01f));
    p = L::fma(p, f, L::set(6.963247657e-01f));
    p = L::fma(p, f, L::set(9.999002814e-01f));
  } else {
    p = L::set(1.367030945e-02f);
    p = L::fma(p, f, L::set(5.174499750e-02f));
    p = L::fma(p, f, L::set(2.416043580e-01f));
    p = L::fma(p, f, L::set(6.929728985e-01f));
    p = L::fma(p, f, L::set(1.000003457e+00f));
  }
  return L::scaleByFloor(p, t);
}

// 1/d for d ≥ 1 (inf included): the estimate, refined by a Newton step where the type needs it (d
// held below 2^126 inside the step, so that d = inf gives 0).
template <class L, typename T>
typename L::F vreciprocalNarrow(typename L::F d) {
  const auto r = L::recipEstimate(d);
  if constexpr (Narrow<T>::refineReciprocal)
    return L::fma(r, L::fnma(L::min(d, L::set(0x1p126f)), r, L::set(1.0f)), r);
  else
    return r;
}

// x/(1 + 2^t): x·sigmoid(c·x) with t = −c·x·log2(e) (silu c = 1, the fast gelu c = 1.702, the tanh
// gelu's argument). 2^t overflows to inf where the true value is below 1e-36·|x|, giving x·0.
template <class L, typename T>
typename L::F vtimesLogisticNarrow(typename L::F x, typename L::F t) {
  const auto e = vexp2Narrow<L, Narrow<T>::exp2Degree>(t);
  return L::mul(x, vreciprocalNarrow<L, T>(L::add(L::set(1.0f), e)));
}

constexpr float kLog2e = 1.44269504088896341f;

template <class L, typename T>
typename L::F vsigmoidNarrow(typename L::F x) {
  return vtimesLogisticNarrow<L, T>(L::set(1.0f), L::mul(x, L::set(-kLog2e)));
}

template <class L, typename T>
typename L::F vsiluNarrow(typename L::F x) {
  return vtimesLogisticNarrow<L, T>(x, L::mul(x, L::set(-kLog2e)));
}

// x·sigmoid(1.702·x)
template <class L, typename T>
typename L::F vgeluFastNarrow(typename L::F x) {
  return vtimesLogisticNarrow<L, T>(x, L::mul(x, L::set(-1.702f * kLog2e)));
}

// 0.5·x·(1 + tanh(u)) = x·sigmoid(2u), u = √(2/π)·(x + 0.044715·x³)
template <class L, typename T>
typename L::F vgeluTanhNarrow(typename L::F x) {
  constexpr float c1 = -2.0f * 0.7978845608028654f * kLog2e, c3 = c1 * 0.044715f;
  return vtimesLogisticNarrow<L, T>(x, L::mul(x, L::fma(L::mul(x, x), L::set(c3), L::set(c1))));
}

// silu for a result stored as T: the float32 form, or the narrow one.
template <class L, typename T>
typename L::F vsiluFor(typename L::F x) {
  if constexpr (std::is_same_v<T, float>)
    return vsilu<L>(x);
  else
    return vsiluNarrow<L, T>(x);
}

// x·Φ(x), Φ the normal distribution: with a = |x|, E = Φ(−a) = 2^(−a²·log2(e)/2)·t·S(t) and
// t = 1/(1 + k·a), S a Chebyshev fit of E·e^(a²/2)/t over a in [0, 14] (beyond, E is below the
// smallest float); Φ(x) = E for x < 0 and 1 − E otherwise, so neither side loses relative
// precision. The exponential and S run side by side (neither waits for the other). ±inf give inf
// and NaN (−inf·0, as the exact form does).
template <class L, typename T>
typename L::F vgeluNarrow(typename L::F x) {
  using F = typename L::F;
  constexpr bool wide = Narrow<T>::erfcDegree == 6;
  const F t = vreciprocalNarrow<L, T>(L::fma(L::abs(x), L::set(wide ? 0.35f : 0.4f), L::set(1.0f)));
  F s;
  if constexpr (wide) {
    s = L::set(4.574404657e-02f);
    s = L::fma(s, t, L::set(-1.887455285e-01f));
    s = L::fma(s, t, L::set(2.176917046e-01f));
    s = L::fma(s, t, L::set(3.788295668e-03f));
    s = L::fma(s, t, L::set(1.452692002e-01f));
    s = L::fma(s, t, L::set(1.364429593e-01f));
    s = L::fma(s, t, L::set(1.398094445e-01f));
  } else {
    s = L::set(-8.307731897e-02f);
    s = L::fma(s, t, L::set(1.401004493e-01f));
    s = L::fma(s, t, L::set(1.238139346e-01f));
    s = L::fma(s, t, L::set(1.594264060e-01f));
    s = L::fma(s, t, L::set(1.596974581e-01f));
  }
  const F u = L::mul(L::mul(x, L::set(-0.5f * kLog2e)), x);
  const F e = L::mul(L::mul(s, t), vexp2Narrow<L, Narrow<T>::exp2Degree>(u));
  return L::mul(x, L::subWhere(L::ge(x, L::zero()), L::set(1.0f), e, e));
}

// sin (COS false) or cos (COS true): reduction by multiples of π/4 in three parts, then the sine or
// cosine polynomial on [−π/4, π/4] by octant.
template <class L, bool COS>
typename L::F vsincos(typename L::F x) {
  using F = typename L::F;
  using I = typename L::I;
  constexpr float kLimit = 32768.0f;
  const F a = L::abs(x);
  I j = L::toInt(L::mul(L::min(a, L::set(kLimit)), L::set(1.27323954473516f)));  // 4/π
  j = L::iand(L::iadd(j, L::iset(1)), L::iset(~1));                              // round up to even
  const F y = L::toFloat(j);
  F z = L::fnma(y, L::set(0.78515625f), a);
  z = L::fnma(y, L::set(2.4187564849853515625e-4f), z);
  z = L::fnma(y, L::set(3.77489497744594108e-8f), z);
  const F zz = L::mul(z, z);
  F sp = L::set(-1.9515295891e-4f);
  sp = L::fma(sp, zz, L::set(8.3321608736e-3f));
  sp = L::fma(sp, zz, L::set(-1.6666654611e-1f));
  const F sinPoly = L::fma(L::mul(sp, zz), z, z);
  F cp = L::set(2.443315711809948e-5f);
  cp = L::fma(cp, zz, L::set(-1.388731625493765e-3f));
  cp = L::fma(cp, zz, L::set(4.166664568298827e-2f));
  const F cosPoly = L::fnma(zz, L::set(0.5f), L::fma(L::mul(cp, zz), zz, L::set(1.0f)));
  // Octant j mod 8 (even): 0 and 4 use the polynomial of the function itself, 2 and 6 the other one.
  const I octant = L::iand(j, L::iset(7));
  const auto swap = L::ieq(L::iand(octant, L::iset(2)), L::iset(2));
  F r = COS ? L::select(swap, sinPoly, cosPoly) : L::select(swap, cosPoly, sinPoly);
  // Sign: sin flips for octants 4 and 6 and for negative x; cos for octants 2 and 4.
  I flip;
  if constexpr (COS)
    flip = L::iand(L::iadd(octant, L::iset(2)), L::iset(4));
  else
    flip = L::iand(octant, L::iset(4));
  I signBit = L::template shl<29>(flip);  // bit 2 of the octant to the sign bit
  if constexpr (!COS) signBit = L::ixor(signBit, L::iand(L::bits(x), L::iset(static_cast<int32_t>(0x80000000u))));
  r = L::bits(L::ixor(L::bits(r), signBit));
  const auto large = L::gt(a, L::set(kLimit));
  if (L::any(L::either(large, L::isNan(x)))) {
    // Beyond the reduction's range (and inf, NaN): the C library, lane by lane.
    alignas(64) float in[L::count], out[L::count];
    L::store(in, x);
    L::store(out, r);
    for (int i = 0; i < L::count; ++i)
      if (!(std::fabs(in[i]) <= kLimit)) out[i] = COS ? std::cos(in[i]) : std::sin(in[i]);
    r = L::load(out);
  }
  return r;
}

template <class L>
typename L::F vsin(typename L::F x) {
  return vsincos<L, false>(x);
}
template <class L>
typename L::F vcos(typename L::F x) {
  return vsincos<L, true>(x);
}

}  // namespace tensor::backend::SV_LEVEL::detail
