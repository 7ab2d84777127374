// Element-wise ops against std:: references, over dtypes, broadcasting and strided inputs.
#include "TestUtil.h"

namespace tensor {
namespace {

using test::expectNear;
using test::randomArray;

// The exact form x·Φ(x), with the normal distribution function written as 0.5·(1 + erf(x/√2)).
// Working in double keeps the reference's own rounding far below the float32 tolerance.
double geluRef(double x) { return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0))); }
// Shared by the sigmoid, silu and geluFastApprox rows. Their ranges keep its argument within about
// ±6.8 (1.702 · 4), so the exponential stays far from overflow.
double sigmoidRef(double x) { return 1 / (1 + std::exp(-x)); }

TEST(Elementwise, UnaryAgainstReference) {
  struct Case {
    const char* name;
    // A plain function pointer type picks the one-argument Array overload of names that also exist
    // for numbers. Lambdas without captures convert to it, which is how elu and leakyRelu get
    // their fixed second argument.
    Array (*op)(const Array&);
    double (*ref)(double);
    // The bounds of the random input keep each op inside its domain and off its poles: log starts
    // at 0.1, tan stops at 1, short of π/2, and erfinv stays inside ±1.
    float lo, hi;
  } cases[] = {
      {"exp", exp, [](double x) { return std::exp(x); }, -3, 3},
      {"log", log, [](double x) { return std::log(x); }, 0.1f, 5},
      {"log1p", log1p, [](double x) { return std::log1p(x); }, 0, 5},
      {"sqrt", sqrt, [](double x) { return std::sqrt(x); }, 0, 9},
      {"rsqrt", rsqrt, [](double x) { return 1 / std::sqrt(x); }, 0.1f, 9},
      {"sin", sin, [](double x) { return std::sin(x); }, -3, 3},
      {"cos", cos, [](double x) { return std::cos(x); }, -3, 3},
      {"tanh", tanh, [](double x) { return std::tanh(x); }, -3, 3},
      {"erf", erf, [](double x) { return std::erf(x); }, -2, 2},
      {"erfinv", erfinv, [](double x) { return x; }, -0.99f, 0.99f},  // checked through erf below
      {"sigmoid", sigmoid, sigmoidRef, -6, 6},
      {"silu", silu, [](double x) { return x * sigmoidRef(x); }, -6, 6},
      {"gelu", gelu, geluRef, -3, 3},
      {"geluApprox", geluApprox,
       [](double x) { return 0.5 * x * (1 + std::tanh(std::sqrt(2 / M_PI) * (x + 0.044715 * x * x * x))); }, -3, 3},
      {"relu", relu, [](double x) { return x > 0 ? x : 0.0; }, -2, 2},
      {"softplus", softplus, [](double x) { return std::log1p(std::exp(x)); }, -5, 5},
      {"abs", abs, [](double x) { return std::fabs(x); }, -2, 2},
      {"square", square, [](double x) { return x * x; }, -2, 2},
      {"floor", floor, [](double x) { return std::floor(x); }, -5, 5},
      {"ceil", ceil, [](double x) { return std::ceil(x); }, -5, 5},
      {"negative", negative, [](double x) { return -x; }, -2, 2},
      {"expm1", expm1, [](double x) { return std::expm1(x); }, -2, 2},
      {"log2", log2, [](double x) { return std::log2(x); }, 0.1f, 8},
      {"log10", log10, [](double x) { return std::log10(x); }, 0.1f, 8},
      {"tan", tan, [](double x) { return std::tan(x); }, -1, 1},
      {"arctan", arctan, [](double x) { return std::atan(x); }, -3, 3},
      {"sinh", sinh, [](double x) { return std::sinh(x); }, -2, 2},
      {"cosh", cosh, [](double x) { return std::cosh(x); }, -2, 2},
      {"reciprocal", reciprocal, [](double x) { return 1 / x; }, 0.5f, 4},
      {"sign", sign, [](double x) { return double((x > 0) - (x < 0)); }, -2, 2},
      {"logSigmoid", logSigmoid, [](double x) { return -std::log1p(std::exp(-x)); }, -5, 5},
      {"mish", mish, [](double x) { return x * std::tanh(std::log1p(std::exp(x))); }, -4, 4},
      {"geluFastApprox", geluFastApprox, [](double x) { return x * sigmoidRef(1.702 * x); }, -4, 4},
      {"elu", [](const Array& a) { return elu(a, 0.7); }, [](double x) { return x > 0 ? x : 0.7 * std::expm1(x); }, -3,
       3},
      {"leakyRelu", [](const Array& a) { return leakyRelu(a, 0.2); }, [](double x) { return x >= 0 ? x : 0.2 * x; }, -3,
       3},
  };
  for (const auto& c : cases) {
    for (Dtype d : {float32, bfloat16, float16}) {
      SCOPED_TRACE(std::string(c.name) + " " + dtypeName(d));
      // 37 columns, 111 elements in all, are no multiple of 4, 8 or 16, so a loop working in such
      // blocks has a remainder to handle.
      Array x = randomArray({3, 37}, 7, d, c.lo, c.hi);
      Array y = c.op(x);
      EXPECT_EQ(y.dtype(), d);
      // The inputs are read back after rounding to d, so the reference starts from the value the
      // op really saw and the rounding of the input does not count as an error of the op.
      std::vector<float> xs = x.toVector<float>(), want(xs.size());
      for (size_t i = 0; i < xs.size(); ++i) {
        if (std::string(c.name) == "erfinv")
          want[i] = xs[i];
        else
          want[i] = float(c.ref(xs[i]));
      }
      // erf(erfinv(x)) must give x back. The cast to float32 comes first so that erf adds no
      // half-precision rounding of its own to the result being checked.
      std::vector<float> got =
          std::string(c.name) == "erfinv" ? erf(astype(y, float32)).toVector<float>() : y.toVector<float>();
      // Rounding to bfloat16 alone can move a result by about 0.4% (neighbours between 1 and 2 are
      // 2^-7 apart), hence the much wider bound for the 16-bit types.
      expectNear(got, want, d == float32 ? 2e-5f : 1e-2f);
    }
  }
}

TEST(Elementwise, RoundHalfToEvenAndSpecialValues) {
  Array x = Array::fromVector(std::vector<float>{0.5f, 1.5f, 2.5f, -0.5f, -1.5f}, {5});
  // Ties go to the even neighbour: 1.5 and 2.5 both give 2. The comparison treats -0.0 and 0.0 as
  // equal, so the sign of the zero is not pinned here.
  EXPECT_EQ(round(x).toVector<float>(), (std::vector<float>{0, 2, 2, -0, -2}));
  EXPECT_NEAR(round(Array::fromVector(std::vector<float>{1.2345f}, {1}), 2).item<float>(), 1.23f, 1e-6);
  Array s = Array::fromVector(std::vector<float>{NAN, INFINITY, -INFINITY, 1.0f}, {4});
  EXPECT_EQ(isnan(s).toVector<bool>(), (std::vector<bool>{true, false, false, false}));
  EXPECT_EQ(isinf(s).toVector<bool>(), (std::vector<bool>{false, true, true, false}));
  EXPECT_EQ(isfinite(s).toVector<bool>(), (std::vector<bool>{false, false, false, true}));
  // The three numbers replace NaN, +infinity and -infinity in that order; finite values pass
  // through.
  EXPECT_EQ(nanToNum(s, 0.0, 9.0, -9.0).toVector<float>(), (std::vector<float>{0, 9, -9, 1}));
  // A NaN operand wins over a number, unlike std::fmax, which would return the 0.
  EXPECT_TRUE(std::isnan(maximum(s, Array(0.0f)).toVector<float>()[0]));
  EXPECT_EQ(isnan(ones({2}, int32)).toVector<bool>(), (std::vector<bool>{false, false}));
}

TEST(Elementwise, BinaryBroadcastingAgainstReference) {
  struct Case {
    const char* name;
    Array (*op)(const Array&, const Array&);
    double (*ref)(double, double);
  } cases[] = {
      {"add", add, [](double a, double b) { return a + b; }},
      {"subtract", subtract, [](double a, double b) { return a - b; }},
      {"multiply", multiply, [](double a, double b) { return a * b; }},
      {"divide", divide, [](double a, double b) { return a / b; }},
      {"maximum", maximum, [](double a, double b) { return std::max(a, b); }},
      {"minimum", minimum, [](double a, double b) { return std::min(a, b); }},
      {"power", power, [](double a, double b) { return std::pow(std::fabs(a), b); }},
      {"arctan2", arctan2, [](double a, double b) { return std::atan2(a, b); }},
  };
  // [2, 1, 5] with [3, 1]: result [2, 3, 5]; the second operand read through a transposed view.
  for (const auto& c : cases) {
    for (Dtype d : {float32, bfloat16}) {
      SCOPED_TRACE(std::string(c.name) + " " + dtypeName(d));
      Array a = randomArray({2, 1, 5}, 1, d, 0.5f, 2.0f);
      // The reference for power raises |a|, so the operand gets the same treatment and both sides
      // share one base.
      if (std::string(c.name) == "power") a = abs(a);
      // Starting at 0.5 keeps the divisor away from zero for divide.
      Array b = transpose(randomArray({1, 3}, 2, d, 0.5f, 2.0f));
      Array r = c.op(a, b);
      ASSERT_EQ(r.shape(), (Shape{2, 3, 5}));
      std::vector<float> av = a.toVector<float>(), bv = b.toVector<float>(), got = r.toVector<float>();
      std::vector<float> want;
      // Row-major order of the result. The middle axis of a has size 1, so j does not enter its
      // index: element (1, 2, 3) combines av[8] with bv[2].
      for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j)
          for (int k = 0; k < 5; ++k) want.push_back(float(c.ref(av[i * 5 + k], bv[j])));
      expectNear(got, want, d == float32 ? 1e-6f : 1e-2f);
    }
  }
  // Trailing sizes 3 and 4 differ and neither is 1. The result is never evaluated here, so the
  // error has to come from the call itself.
  EXPECT_THROW(add(ones({2, 3}), ones({4})), TensorError);
}

TEST(Elementwise, IntegerSemantics) {
  Array a = Array::fromVector(std::vector<int>{7, -7, 7, -7, 5}, {5});
  Array b = Array::fromVector(std::vector<int>{2, 2, -2, -2, 3}, {5});
  // Rounds toward minus infinity, not toward zero as C++ does: -7 / 2 = -3.5 gives -4.
  EXPECT_EQ(floorDivide(a, b).toVector<int>(), (std::vector<int>{3, -4, -4, 3, 1}));
  // The remainder takes the divisor's sign and fits the floored quotient: -7 - (-4 · 2) = 1, and 7
  // - (-4 · -2) = -1.
  EXPECT_EQ(remainder(a, b).toVector<int>(), (std::vector<int>{1, 1, -1, -1, 2}));
  EXPECT_EQ(divide(a, b).dtype(), float32);
  EXPECT_FLOAT_EQ(divide(a, b).toVector<float>()[0], 3.5f);
  EXPECT_EQ(power(b, Array(3)).toVector<int>(), (std::vector<int>{8, 8, -8, -8, 27}));
  EXPECT_EQ(leftShift(b, Array(2)).toVector<int>(), (std::vector<int>{8, 8, -8, -8, 12}));
  // The shift keeps the sign, so it equals floor division by 2: -7 becomes -4.
  EXPECT_EQ(rightShift(a, Array(1)).toVector<int>(), (std::vector<int>{3, -4, 3, -4, 2}));
  EXPECT_EQ(bitwiseAnd(a, Array(3)).toVector<int>(), (std::vector<int>{3, 1, 3, 1, 1}));
  EXPECT_EQ((ones({1}, uint8) * 255 + 1).toVector<int>(), (std::vector<int>{0}));  // wraps in its dtype
  EXPECT_THROW(bitwiseOr(ones({2}), ones({2})), TensorError);
  // Floats follow the same rule: -1 - 3 · floor(-1/3) = 2, where std::fmod would give -1.
  EXPECT_EQ(remainder(Array::fromVector(std::vector<float>{-1.0f}, {1}), Array(3.0f)).item<float>(), 2.0f);
  // Unary ops keep integer dtypes; float-valued ones give float32.
  for (Dtype d : {int8, int16, int32, int64}) {
    Array v = Array::fromVector(std::vector<int>{-3, 0, 4}, {3}, d);
    EXPECT_EQ(abs(v).dtype(), d);
    EXPECT_EQ(abs(v).toVector<int>(), (std::vector<int>{3, 0, 4}));
    EXPECT_EQ(negative(v).toVector<int>(), (std::vector<int>{3, 0, -4}));
    EXPECT_EQ(square(v).toVector<int>(), (std::vector<int>{9, 0, 16}));
    EXPECT_EQ(sign(v).toVector<int>(), (std::vector<int>{-1, 0, 1}));
    EXPECT_EQ(maximum(v, Array(1)).toVector<int>(), (std::vector<int>{1, 1, 4}));
    // Only the dtype is checked, since -3 has no real root.
    EXPECT_EQ(sqrt(v).dtype(), float32);
    EXPECT_EQ(sum(v).item<int>(), 1);
    EXPECT_EQ(cumsum(v, 0).toVector<int>(), (std::vector<int>{-3, -3, 1}));
  }
  // 250 does not fit a signed byte. Read as one it would be -6, and both the maximum and the
  // minimum below would come out differently.
  Array u = Array::fromVector(std::vector<int>{250, 3}, {2}, uint8);
  EXPECT_EQ(max(u).item<int>(), 250);
  EXPECT_EQ(minimum(u, Array(100)).toVector<int>(), (std::vector<int>{100, 3}));
}

TEST(Elementwise, ComparisonsLogicalAndWhere) {
  Array a = Array::fromVector(std::vector<float>{1, 2, 3}, {3});
  Array b = Array::fromVector(std::vector<float>{3, 2, 1}, {3});
  EXPECT_EQ(equal(a, b).toVector<bool>(), (std::vector<bool>{false, true, false}));
  EXPECT_EQ((a < b).toVector<bool>(), (std::vector<bool>{true, false, false}));
  EXPECT_EQ((a >= b).dtype(), bool_);
  // An overloaded || does not short-circuit: both comparisons are built, then combined per
  // element.
  EXPECT_EQ(((a < b) || (a > b)).toVector<bool>(), (std::vector<bool>{true, false, true}));
  EXPECT_EQ((!(a < b)).toVector<bool>(), (std::vector<bool>{false, true, true}));
  Array w = where(a > 1.5f, a, Array(0.0f));
  EXPECT_EQ(w.toVector<float>(), (std::vector<float>{0, 2, 3}));
  // All three operands broadcast together: condition [3, 1], ones [1, 2] and zeros [3, 1] give [3,
  // 2], and each row follows its one condition value.
  Array wb = where(expandDims(a > 1.5f, 1), ones({1, 2}, bfloat16), zeros({3, 1}, bfloat16));
  EXPECT_EQ(wb.dtype(), bfloat16);
  EXPECT_EQ(wb.shape(), (Shape{3, 2}));
  EXPECT_EQ(wb.toVector<float>(), (std::vector<float>{0, 0, 1, 1, 1, 1}));
  // Near 1 the sum lands on the next float32; at 2 and 3 the added 1e-7 is under half a step and
  // rounds away.
  EXPECT_TRUE(allClose(a, a + 1e-7f).item<bool>());
  EXPECT_FALSE(allClose(a, b).item<bool>());
  EXPECT_EQ(clip(a, Array(1.5f), Array(2.5f)).toVector<float>(), (std::vector<float>{1.5f, 2, 2.5f}));
}

}  // namespace
}  // namespace tensor
