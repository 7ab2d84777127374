/*
 * Checks the elementwise functions and the row softmax against references worked out in double
 * inside the tests. Each test converts random floats to the dtype under test, runs the kernel into
 * a second buffer and compares element by element. The references read the converted inputs, so
 * rounding the input is not counted as kernel error. A kernel that returns false ends its whole
 * test as skipped, not just the current combination.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "Buffers.h"
#include "Tensor/Backend/Kernels.h"

namespace tensor::backend::test {

namespace {
double logistic(double x) { return 1.0 / (1.0 + std::exp(-x)); }
}  // namespace

// Every function in every dtype, on lengths with partial vectors, against the C library in double
// applied to the stored inputs; special values stay special.
TEST(ElementwiseMath, EveryFunctionMatchesTheCLibraryInEveryDtype) {
  struct Fn {
    UnaryMath op;
    const char* name;
    std::function<double(double)> ref;
  };
  const Fn fns[] = {
      {UnaryMath::Exp, "exp", [](double x) { return std::exp(x); }},
      {UnaryMath::Sigmoid, "sigmoid", logistic},
      {UnaryMath::Silu, "silu", [](double x) { return x * logistic(x); }},
      {UnaryMath::Tanh, "tanh", [](double x) { return std::tanh(x); }},
      {UnaryMath::Erf, "erf", [](double x) { return std::erf(x); }},
      {UnaryMath::Gelu, "gelu", [](double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }},
      {UnaryMath::GeluApprox, "geluApprox",
       [](double x) { return 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x))); }},
      {UnaryMath::GeluFast, "geluFast", [](double x) { return x * logistic(1.702 * x); }},
      {UnaryMath::Sin, "sin", [](double x) { return std::sin(x); }},
      {UnaryMath::Cos, "cos", [](double x) { return std::cos(x); }},
  };
  const float inf = std::numeric_limits<float>::infinity();
  uint32_t seed = 3;
  for (const auto& f : fns)
    for (Dtype dtype : {Dtype::Float32, Dtype::BFloat16, Dtype::Float16})
      for (int64_t n : {int64_t{1}, int64_t{15}, int64_t{37}, int64_t{40003}}) {
        SCOPED_TRACE(testing::Message() << f.name << " " << typeName(dtype) << " n " << n);
        auto v = randomFloats(static_cast<size_t>(n), seed++, -9.0f, 9.0f);
        // The special values go to indices 3 to 5, so the one-element run must stay out.
        if (n > 10) {
          v[3] = inf;
          v[4] = -inf;
          v[5] = 0.0f;
        }
        Typed x(dtype, v), out(dtype, v.size());
        if (!unaryMath(f.op, dtype, n, x.data(), out.data())) GTEST_SKIP() << "built without vector lanes";
        for (size_t i = 0; i < v.size(); ++i) {
          const double want = f.ref(x.exact[i]);
          const double got = out.get(i);
          // NaN and infinity need their own branches, since a difference involving them can't pass
          // a closeness check. For example, silu at -inf is -inf * 0, which is NaN, while exp at
          // +inf is inf.
          if (std::isnan(want)) {
            ASSERT_TRUE(std::isnan(got)) << "at " << x.exact[i];
          } else if (std::isinf(want)) {
            ASSERT_EQ(got, want) << "at " << x.exact[i];
          } else {
            // Rounding to the dtype plus the float32 math.
            ASSERT_NEAR(got, want, tolerance(dtype) * std::fabs(want) + 1e-6) << "at " << x.exact[i];
          }
        }
      }
}

// Softmax rows against the direct three-loop form, with partial vectors, large values (up to near
// the float limit, where the row's maximum times log2(e) would overflow), and a row that is all
// -inf but one entry.
TEST(ElementwiseMath, SoftmaxRowsMatchTheDirectForm) {
  struct Case {
    Dtype dtype;
    int64_t rows, dims;
    float offset = 0.0f;
  };
  uint32_t seed = 50;
  for (const Case& c : {Case{Dtype::Float32, 3, 1}, Case{Dtype::Float32, 5, 17}, Case{Dtype::BFloat16, 9, 300},
                        Case{Dtype::Float16, 2, 64}, Case{Dtype::Float32, 4, 4099}, Case{Dtype::BFloat16, 3, 40, 3e38f},
                        Case{Dtype::BFloat16, 2, 45, 9e5f}, Case{Dtype::BFloat16, 2, 50, -1e30f}}) {
    SCOPED_TRACE(testing::Message() << typeName(c.dtype) << " " << c.rows << "x" << c.dims << " offset " << c.offset);
    auto v = randomFloats(static_cast<size_t>(c.rows * c.dims), seed++, -30.0f, 30.0f);
    // The offset scales rather than shifts: e / 3000 stays within ±0.01, so 3e38 gives values from
    // about 2.97e38 to 3.03e38, still finite in bfloat16. A zero offset keeps the plain values.
    for (auto& e : v) e = c.offset != 0.0f ? c.offset * (1.0f + e / 3000.0f) : e;
    // Overwrites the first row only, after the scaling, so its single finite entry stays 5 in
    // every case. The expected result is 1 at dims / 2 and 0 elsewhere; with dims 1 no -inf
    // remains.
    for (int64_t i = 0; i < c.dims; ++i) v[static_cast<size_t>(i)] = i == c.dims / 2 ? 5.0f : -INFINITY;
    Typed x(c.dtype, v), out(c.dtype, v.size());
    if (!softmaxRows(c.dtype, c.rows, c.dims, x.data(), out.data())) GTEST_SKIP() << "built without vector lanes";
    for (int64_t r = 0; r < c.rows; ++r) {
      const float* row = x.exact.data() + r * c.dims;
      double top = -INFINITY, sum = 0.0;
      // Subtracting the row's maximum keeps every exponent at or below zero, so std::exp can't
      // overflow even near 3e38. The largest entry adds exactly 1, so the sum is never zero.
      for (int64_t i = 0; i < c.dims; ++i) top = std::max<double>(top, row[i]);
      for (int64_t i = 0; i < c.dims; ++i) sum += std::exp(row[i] - top);
      for (int64_t i = 0; i < c.dims; ++i) {
        const double want = std::exp(row[i] - top) / sum;
        // The 1e-7 term covers expected values at or near zero, where a purely relative bound
        // would leave no room.
        ASSERT_NEAR(out.get(static_cast<size_t>(r * c.dims + i)), want, tolerance(c.dtype) * want + 1e-7)
            << r << "," << i;
      }
    }
  }
}

}  // namespace tensor::backend::test
