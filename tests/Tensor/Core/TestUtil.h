/*
 * Draws test data from a seeded generator, so a failing case can be repeated, and checks results
 * as host vectors with a tolerance that grows with the expected value.
 */
#pragma once
// Small helpers for the array tests: seeded host data and element-wise comparison.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "Tensor/Backend/Kernels.h"
#include "Tensor/Tensor.h"

namespace tensor::test {

inline std::vector<float> randomFloats(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(g);
  return v;
}

inline Array randomArray(const Shape& shape, uint32_t seed, Dtype dtype = float32, float lo = -1.0f, float hi = 1.0f) {
  // An empty shape keeps the product at 1, giving one value.
  int64_t n = 1;
  for (auto d : shape) n *= d;
  return Array::fromVector(randomFloats(static_cast<size_t>(n), seed, lo, hi), shape, dtype);
}

inline void expectNear(const std::vector<float>& got, const std::vector<float>& want, float tol) {
  // A size mismatch returns from this helper only; the calling test carries on.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << "at " << i;
      continue;
    }
    // Absolute near zero, relative for large values: tol 1e-4 allows 0.01 at 99.
    EXPECT_NEAR(got[i], want[i], tol * (1.0f + std::fabs(want[i]))) << "at " << i;
  }
}

}  // namespace tensor::test
