#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <type_traits>
#include <vector>

#include "Tensor/Backend/VecMath.h"
#include "VecMathChecks.h"

// Compiled once per kernel level, for that level's lanes; VecMathTest.cpp runs each level's checks
// on the processors that have it. No test is registered here: a registration is a static
// initialiser, which would run this level's code at start-up on every processor.
namespace tensor::backend::SV_LEVEL {

namespace detail {

namespace {

// A sweep of the float bit patterns (both signs, denormals, every exponent) and the special values.
std::vector<float> wholeRange() {
  std::vector<float> xs;
  for (uint64_t b = 0; b < (uint64_t{1} << 32); b += 16411) {
    const uint32_t u = static_cast<uint32_t>(b);
    float f;
    std::memcpy(&f, &u, 4);
    xs.push_back(f);
  }
  const float inf = std::numeric_limits<float>::infinity();
  for (float f : {0.0f,
                  -0.0f,
                  inf,
                  -inf,
                  std::numeric_limits<float>::quiet_NaN(),
                  1e-45f,
                  -1e-45f,
                  1.17549435e-38f,
                  3.4028235e38f,
                  -3.4028235e38f,
                  88.72283f,
                  88.7229f,
                  -87.3365f,
                  -103.9f,
                  -104.0f,
                  1.0f,
                  -1.0f,
                  0.625f,
                  -0.625f,
                  1e-3f,
                  32768.0f,
                  -32768.0f,
                  32769.0f,
                  1e10f})
    xs.push_back(f);
  return xs;
}

struct MathCase {
  const char* name;
  std::function<double(double)> reference;
  double tolerance;  // relative, against max(|reference|, floor)
  double floor;
};

// Runs one lane type's function over the sweep: NaN where the reference is NaN, the same infinity
// where the reference rounds to one, the tolerance elsewhere.
template <class L, class Fn>
void expectCloseOverWholeRange(const MathCase& c, Fn fn) {
  std::vector<float> xs = wholeRange();
  while (xs.size() % L::count) xs.push_back(0.5f);
  int failures = 0;
  for (size_t i = 0; i < xs.size() && failures < 5; i += L::count) {
    alignas(64) float out[L::count];
    L::store(out, fn(L::load(xs.data() + i)));
    for (int k = 0; k < L::count; ++k) {
      const float x = xs[i + k], y = out[k];
      const double ref = c.reference(static_cast<double>(x));
      bool ok;
      if (std::isnan(ref))
        ok = std::isnan(y);
      else if (std::isinf(static_cast<float>(ref)))
        ok = y == static_cast<float>(ref);
      else
        ok = std::fabs(y - ref) <= c.tolerance * std::max(std::fabs(ref), c.floor);
      if (!ok && failures++ < 5)
        ADD_FAILURE() << c.name << " (" << L::count << " lanes) of " << x << " = " << y << ", reference " << ref;
    }
  }
}

template <class L>
void expectEveryFunctionClose() {
  using F = typename L::F;
  const double tiny = std::numeric_limits<float>::min();
  expectCloseOverWholeRange<L>({"exp", [](double x) { return std::exp(x); }, 2.5e-7, tiny},
                               [](F x) { return vexp<L>(x); });
  expectCloseOverWholeRange<L>({"sigmoid", [](double x) { return 1.0 / (1.0 + std::exp(-x)); }, 2.5e-7, tiny},
                               [](F x) { return vsigmoid<L>(x); });
  // silu below x = −87 is documented to differ by less than 1e-35.
  expectCloseOverWholeRange<L>({"silu", [](double x) { return x / (1.0 + std::exp(-x)); }, 2.5e-7, 1e-28},
                               [](F x) { return vsilu<L>(x); });
  expectCloseOverWholeRange<L>({"tanh", [](double x) { return std::tanh(x); }, 2.5e-7, tiny},
                               [](F x) { return vtanh<L>(x); });
  expectCloseOverWholeRange<L>({"erf", [](double x) { return std::erf(x); }, 2.5e-7, 1e-3},
                               [](F x) { return verf<L>(x); });
  expectCloseOverWholeRange<L>({"sin", [](double x) { return std::sin(x); }, 2.5e-7, 0.5},
                               [](F x) { return vsin<L>(x); });
  expectCloseOverWholeRange<L>({"cos", [](double x) { return std::cos(x); }, 2.5e-7, 0.5},
                               [](F x) { return vcos<L>(x); });
}

double logistic(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// The forms sized to a 16-bit stored type, against the bounds VecMath.h states for that type. The
// floor is the type's smallest normal value (below it the stored step is absolute); the logistic
// forms give 0 for results below 1e-30 (where 2^t overflows).
template <class L, typename T>
void expectNarrowFormsClose(double exp2Tol, double logisticTol, double geluTol) {
  using F = typename L::F;
  const double floor = std::is_same_v<T, tensor::float16_t> ? 6.1035156e-5 : std::numeric_limits<float>::min();
  const double logisticFloor = std::max(floor, 1e-30);
  expectCloseOverWholeRange<L>({"exp2", [](double x) { return std::exp2(x); }, exp2Tol, floor},
                               [](F x) { return vexp2Narrow<L, Narrow<T>::exp2Degree>(x); });
  expectCloseOverWholeRange<L>({"sigmoid", logistic, logisticTol, logisticFloor},
                               [](F x) { return vsigmoidNarrow<L, T>(x); });
  expectCloseOverWholeRange<L>({"silu", [](double x) { return x * logistic(x); }, logisticTol, logisticFloor},
                               [](F x) { return vsiluNarrow<L, T>(x); });
  expectCloseOverWholeRange<L>(
      {"geluFast", [](double x) { return x * logistic(1.702 * x); }, logisticTol, logisticFloor},
      [](F x) { return vgeluFastNarrow<L, T>(x); });
  expectCloseOverWholeRange<L>({"geluTanh",
                                [](double x) {
                                  if (std::isinf(x)) return x > 0 ? x : NAN;  // x·sigmoid(2u) = x·0 at −inf
                                  return x * logistic(2.0 * std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x));
                                },
                                logisticTol, logisticFloor},
                               [](F x) { return vgeluTanhNarrow<L, T>(x); });
  expectCloseOverWholeRange<L>(
      {"gelu", [](double x) { return 0.5 * x * std::erfc(-x / std::sqrt(2.0)); }, geluTol, floor},
      [](F x) { return vgeluNarrow<L, T>(x); });
}

template <class L>
void expectNarrowFormsCloseForBothTypes() {
  {
    SCOPED_TRACE("bfloat16");
    expectNarrowFormsClose<L, tensor::bfloat16_t>(1.0e-4, 1.3e-4, 2.4e-4);
  }
  {
    SCOPED_TRACE("float16");
    expectNarrowFormsClose<L, tensor::float16_t>(3.6e-6, 7e-6, 1.2e-5);
  }
}

}  // namespace
}  // namespace detail

void vecMathNarrowForms() { detail::expectNarrowFormsCloseForBothTypes<detail::NativeLanes>(); }

void vecMathWholeRange() { detail::expectEveryFunctionClose<detail::NativeLanes>(); }

void vecMathSignsAndDenormals() {
  using L = detail::NativeLanes;
  const float denormal = 1e-40f;
  alignas(64) float in[L::count] = {-0.0f, denormal, -denormal, -100.0f}, out[L::count];
  L::store(out, detail::vsin<L>(L::load(in)));
  EXPECT_TRUE(std::signbit(out[0]));
  EXPECT_EQ(out[1], denormal);
  EXPECT_EQ(out[2], -denormal);
  L::store(out, detail::verf<L>(L::load(in)));
  EXPECT_TRUE(std::signbit(out[0]));
  EXPECT_GT(out[1], 0.0f);
  L::store(out, detail::vtanh<L>(L::load(in)));
  EXPECT_EQ(out[1], denormal);
  L::store(out, detail::vexp<L>(L::load(in)));
  EXPECT_NEAR(out[3], std::exp(-100.0), 1e-44);
  EXPECT_GT(out[3], 0.0f);
}

}  // namespace tensor::backend::SV_LEVEL
