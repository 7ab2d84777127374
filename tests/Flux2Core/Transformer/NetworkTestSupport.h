/*
 * Plain reference arithmetic and small array helpers shared by the transformer tests. The
 * reference functions spell out each formula directly, so expected values do not come from the
 * layers being tested. Shapes follow [batch, heads, tokens, width] once the heads are split.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "Tensor/Tensor.h"

namespace flux2::testing {

// Both sides are widened to float32, so half-precision results can be compared with float ones. A
// shape mismatch records a failure and returns infinity, which also breaks the caller's upper
// bound; two empty arrays of equal shape give 0.
inline float maxAbsDiff(const tensor::Array& a, const tensor::Array& b) {
  EXPECT_EQ(a.shape(), b.shape());
  if (a.shape() != b.shape()) return INFINITY;
  auto x = tensor::astype(a, tensor::float32).toVector<float>();
  auto y = tensor::astype(b, tensor::float32).toVector<float>();
  float m = 0.0f;
  for (size_t i = 0; i < x.size(); ++i) m = std::max(m, std::fabs(x[i] - y[i]));
  return m;
}

inline tensor::Array randomArray(const tensor::Shape& shape, uint64_t seed, double scale = 1.0) {
  // The explicit key makes the values depend on the seed argument, not on how much the global
  // generator has been used.
  return tensor::random::normal(shape, tensor::float32, 0.0, scale, tensor::random::key(seed));
}

// x·Wᵀ.
inline tensor::Array refLinear(const tensor::Array& x, const tensor::Array& w) {
  return tensor::matmul(x, tensor::transpose(w));
}

inline tensor::Array refLayerNorm(const tensor::Array& x, float eps) {
  tensor::Array mean = tensor::mean(x, -1, true);
  tensor::Array var = tensor::mean(tensor::square(x - mean), -1, true);
  // eps sits inside the root, and there is no learned scale or offset.
  return (x - mean) / tensor::sqrt(var + eps);
}

inline tensor::Array refRmsNorm(const tensor::Array& x, const tensor::Array& w, float eps) {
  return x / tensor::sqrt(tensor::mean(tensor::square(x), -1, true) + eps) * w;
}

// Adjacent-pair rotation written out element by element: x [B, H, L, D], tables [L, D].
inline tensor::Array refRotate(const tensor::Array& x, const tensor::Array& cos, const tensor::Array& sin) {
  auto v = tensor::astype(x, tensor::float32).toVector<float>();
  auto c = tensor::astype(cos, tensor::float32).toVector<float>();
  auto s = tensor::astype(sin, tensor::float32).toVector<float>();
  const int64_t L = x.shape(2), D = x.shape(3);
  std::vector<float> out(v.size());
  for (size_t row = 0; row < v.size() / D; ++row) {
    // Rows run over batch, head and token with the token fastest, so the remainder is the token
    // index. With L = 8, row 19 is token 3 of head 2.
    const int64_t l = static_cast<int64_t>(row) % L;
    for (int64_t k = 0; k < D / 2; ++k) {
      float x0 = v[row * D + 2 * k], x1 = v[row * D + 2 * k + 1];
      out[row * D + 2 * k] = x0 * c[l * D + 2 * k] - x1 * s[l * D + 2 * k];
      out[row * D + 2 * k + 1] = x1 * c[l * D + 2 * k + 1] + x0 * s[l * D + 2 * k + 1];
    }
  }
  return tensor::Array::fromVector(out, x.shape(), tensor::float32);
}

// softmax(q·kᵀ / sqrt(D) + mask)·v with the whole score matrix.
inline tensor::Array refAttention(const tensor::Array& q, const tensor::Array& k, const tensor::Array& v,
                                  const tensor::Array& mask = {}) {
  tensor::Array scores = tensor::matmul(q, tensor::swapaxes(k, 2, 3)) * (1.0f / std::sqrt(float(q.shape(3))));
  // The default argument is a null array, which means no mask.
  if (!mask.isNull()) scores = scores + mask;
  return tensor::matmul(tensor::softmax(scores, -1), v);
}

// Splits [B, L, h * d] into [B, h, L, d]; h * d must equal the last dimension.
inline tensor::Array heads(const tensor::Array& x, int64_t h, int64_t d) {
  return tensor::transpose(tensor::reshape(x, {x.shape(0), x.shape(1), h, d}), {0, 2, 1, 3});
}

// Undoes heads(): the transpose must come before the reshape, or values of different tokens would
// be mixed.
inline tensor::Array merge(const tensor::Array& x) {
  return tensor::reshape(tensor::transpose(x, {0, 2, 1, 3}), {x.shape(0), x.shape(2), x.shape(1) * x.shape(3)});
}

inline std::vector<std::string> keysOf(const tensor::nn::Parameters& p) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : p) keys.push_back(k);
  return keys;
}

}  // namespace flux2::testing
