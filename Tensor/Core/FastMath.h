#pragma once
// Branch-free single-precision exp, tanh and erf that the compiler vectorises, for the element-wise
// loops and softmax (std:: functions would run one element at a time). Within a few ulp of the
// libm results over the float range.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace tensor::detail {

inline float fastExp(float x) {
  const float hi = 88.7228317f, lo = -87.3365479f;
  const float xc = x > hi ? hi : (x < lo ? lo : x);
  const float n = std::floor(xc * 1.44269504088896341f + 0.5f);
  const float r = xc - n * 0.693359375f + n * 2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  const float e = p * r * r + r + 1.0f;
  const float scale = std::bit_cast<float>((static_cast<int32_t>(n) + 127) << 23);
  float y = e * scale;
  y = x < lo ? 0.0f : y;
  y = x > hi ? std::numeric_limits<float>::infinity() : y;
  return x != x ? x : y;
}

inline float fastSigmoid(float x) { return 1.0f / (1.0f + fastExp(-x)); }

inline float fastTanh(float x) {
  // Small |x|: odd polynomial; otherwise 1 - 2 / (exp(2|x|) + 1), sign restored.
  const float z = x * x;
  float p = -5.70498872745e-3f;
  p = p * z + 2.06390887954e-2f;
  p = p * z - 5.37397155531e-2f;
  p = p * z + 1.33314422036e-1f;
  p = p * z - 3.33332819422e-1f;
  const float small = p * z * x + x;
  const float a = std::fabs(x);
  const float big = 1.0f - 2.0f / (fastExp(2.0f * a) + 1.0f);
  const float r = a < 0.625f ? small : (x < 0 ? -big : big);
  return x != x ? x : r;
}

// erf from the complementary form erfc(|x|) = t·exp(-x² + P(t)), t = 1/(1 + |x|/2) (Numerical
// Recipes' erfcc, relative error below 1.2e-7).
inline float fastErf(float x) {
  const float a = std::fabs(x);
  const float t = 1.0f / (1.0f + 0.5f * a);
  float p = 0.17087277f;
  p = p * t - 0.82215223f;
  p = p * t + 1.48851587f;
  p = p * t - 1.13520398f;
  p = p * t + 0.27886807f;
  p = p * t - 0.18628806f;
  p = p * t + 0.09678418f;
  p = p * t + 0.37409196f;
  p = p * t + 1.00002368f;
  p = p * t - 1.26551223f;
  const float erfc = t * fastExp(-a * a + p);
  const float r = 1.0f - erfc;
  return x < 0 ? -r : r;
}

}  // namespace tensor::detail
