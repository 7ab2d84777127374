// Reverse-mode differentiation: every differentiable primitive against central differences, the
// transforms' argument handling, stop-gradient, and module parameter trees.
#include <functional>
#include <string>

#include "TestUtil.h"

namespace tensor {
namespace {

using Fn = std::function<Array(const std::vector<Array>&)>;

// One differentiation check: f receives one random input per entry of shapes and returns a single
// array. The values are drawn with the bounds lo and hi, which a case narrows to stay inside the
// domain of its function. tol is scaled by the size of the derivative, so it acts as an absolute
// bound near zero and a relative one for large slopes. As an aggregate, a case that sets lo and hi
// must also spell out tol.
struct GradCase {
  const char* name;
  std::vector<Shape> shapes;
  Fn f;
  float tol = 2e-2f;
  float lo = -1.0f, hi = 1.0f;
};

// sum(f(x) * w) for a fixed random w, so every output element gets its own cotangent.
float weightedLoss(const Fn& f, const std::vector<Array>& in, const Array& w) {
  // This must stay the same expression as the loss inside checkGradients, cast included, or the
  // numeric and analytic sides would describe different functions.
  return sum(multiply(astype(f(in), float32), w)).item<float>();
}

// Keeps random inputs away from the kinks of piecewise functions (|x| < 0.1).
std::vector<float> awayFromZero(std::vector<float> v) {
  // Moves small values outward and keeps their sign: 0.05 becomes 0.15, -0.05 becomes -0.15 and 0
  // becomes 0.1. A later step of about 1e-3 then cannot carry an input across a kink or jump at
  // zero. Kinks elsewhere, such as the bounds of clip, are not covered.
  for (auto& x : v)
    if (std::fabs(x) < 0.1f) x = x < 0 ? x - 0.1f : x + 0.1f;
  return v;
}

// Compares the result of grad with central differences of the same weighted loss. The host copies
// in host are what gets perturbed, since every step rebuilds one input from them and leaves the
// others as they were. Inputs with few elements are checked one element at a time; larger ones
// along random directions, which keeps the number of evaluations small.
void checkGradients(const GradCase& c) {
  SCOPED_TRACE(c.name);
  std::vector<std::vector<float>> host;
  std::vector<Array> in;
  for (size_t i = 0; i < c.shapes.size(); ++i) {
    int64_t n = 1;
    for (auto d : c.shapes[i]) n *= d;
    // The seed depends on the input index (11, 18, 25 and so on), so two inputs of the same shape
    // do not get the same values.
    host.push_back(awayFromZero(test::randomFloats(size_t(n), 11 + uint32_t(i) * 7, c.lo, c.hi)));
    in.push_back(Array::fromVector(host.back(), c.shapes[i]));
  }
  // The function is run once to learn its output shape, which the weights w must match.
  const Array probe = c.f(in);
  const Array w = test::randomArray(probe.shape(), 99);
  std::vector<int> argnums;
  for (size_t i = 0; i < in.size(); ++i) argnums.push_back(int(i));
  // Every input is listed in argnums, so g has one gradient per input in the same order. Summing
  // against w turns the output of f into the scalar that grad requires.
  auto g =
      grad([&](const std::vector<Array>& x) { return std::vector<Array>{sum(multiply(astype(c.f(x), float32), w))}; },
           argnums)(in);
  ASSERT_EQ(g.size(), in.size());
  // The truncation error of a central difference shrinks with eps², while float32 rounding in the
  // loss is divided by 2 * eps. For a loss near 1 that rounding is about 6e-8 / 2e-3 = 3e-5, well
  // below the default tolerance.
  const float eps = 1e-3f;
  size_t total = 0;
  for (const auto& h : host) total += h.size();
  // The limit counts the elements of all inputs together, and each element costs two evaluations.
  // Shapes {2, 3} and {3} give 9 and come here; a single {4, 5} gives 20 and goes to the
  // directions below.
  if (total <= 16) {
    // Small inputs: every element on its own.
    for (size_t i = 0; i < in.size(); ++i) {
      ASSERT_EQ(g[i].shape(), in[i].shape()) << "input " << i;
      const std::vector<float> analytic = g[i].toVector<float>();
      for (size_t j = 0; j < host[i].size(); ++j) {
        // The vectors of arrays are copied so that only entry i is replaced; the remaining inputs
        // stay at the base point, as a partial derivative needs.
        std::vector<Array> plus = in, minus = in;
        std::vector<float> hp = host[i], hm = host[i];
        hp[j] += eps;
        hm[j] -= eps;
        plus[i] = Array::fromVector(hp, c.shapes[i]);
        minus[i] = Array::fromVector(hm, c.shapes[i]);
        const float numeric = (weightedLoss(c.f, plus, w) - weightedLoss(c.f, minus, w)) / (2 * eps);
        // With the default tol of 0.02, a numeric slope of 3 allows an error of 0.02 * (1 + 3) =
        // 0.08, and a slope of 0 still allows 0.02.
        EXPECT_NEAR(analytic[j], numeric, c.tol * (1.0f + std::fabs(numeric))) << "input " << i << " element " << j;
      }
    }
    return;
  }
  // Larger inputs: the derivative along a few random directions, one input at a time.
  for (size_t i = 0; i < in.size(); ++i) {
    ASSERT_EQ(g[i].shape(), in[i].shape()) << "input " << i;
    const std::vector<float> analytic = g[i].toVector<float>();
    // Three directions per input mean six loss evaluations, whatever the size of the input. An
    // error in one element shows up in proportion to its component in dir.
    for (uint32_t d = 0; d < 3; ++d) {
      const std::vector<float> dir = test::randomFloats(host[i].size(), 500 + d);
      std::vector<float> hp = host[i], hm = host[i];
      double predicted = 0.0, scale = 0.0;
      for (size_t j = 0; j < dir.size(); ++j) {
        hp[j] += eps * dir[j];
        hm[j] -= eps * dir[j];
        // The derivative along dir is the dot product of the gradient and dir. scale adds up the
        // absolute terms, so cancellation does not make the tolerance unfairly tight: terms 2 and
        // -2 predict 0, but scale is 4 and the allowed error 0.02 * 5 = 0.1.
        predicted += double(analytic[j]) * dir[j];
        scale += std::fabs(double(analytic[j]) * dir[j]);
      }
      std::vector<Array> plus = in, minus = in;
      plus[i] = Array::fromVector(hp, c.shapes[i]);
      minus[i] = Array::fromVector(hm, c.shapes[i]);
      const float numeric = (weightedLoss(c.f, plus, w) - weightedLoss(c.f, minus, w)) / (2 * eps);
      EXPECT_NEAR(predicted, numeric, c.tol * (1.0 + scale)) << "input " << i << " direction " << d;
    }
  }
}

TEST(Autodiff, UnaryPrimitivesMatchCentralDifferences) {
  const Shape s{2, 3};
  auto u = [&](const char* name, Array (*op)(const Array&), float lo = -1.0f, float hi = 1.0f) {
    // tol is repeated here only because lo and hi follow it in GradCase. Ops that need further
    // arguments, such as elu or clip, do not fit the one-argument pointer and are written as
    // lambdas in the list.
    return GradCase{name, {s}, [op](const std::vector<Array>& x) { return op(x[0]); }, 2e-2f, lo, hi};
  };
  // The ranges keep each function where it is defined and smooth, for example log and sqrt above
  // zero and erfinv inside (-1, 1). In the floor case the argument is x * 0.1, between -0.1 and
  // 0.1, so floor can only jump at zero, which awayFromZero avoids; the slope left is the 1 of the
  // added x.
  const std::vector<GradCase> cases = {
      u("negative", negative),
      u("abs", abs),
      u("square", square),
      u("sqrt", sqrt, 0.2f, 2.0f),
      u("rsqrt", rsqrt, 0.3f, 2.0f),
      u("reciprocal", reciprocal, 0.3f, 2.0f),
      u("exp", exp),
      u("expm1", expm1),
      u("log", log, 0.2f, 2.0f),
      u("log1p", log1p, 0.0f, 2.0f),
      u("log2", log2, 0.2f, 2.0f),
      u("log10", log10, 0.2f, 2.0f),
      u("sin", sin),
      u("cos", cos),
      u("tan", tan),
      u("arctan", arctan),
      u("sinh", sinh),
      u("cosh", cosh),
      u("tanh", tanh),
      u("erf", erf),
      u("erfinv", erfinv, -0.8f, 0.8f),
      u("sigmoid", sigmoid),
      u("relu", relu),
      u("silu", silu),
      u("gelu", gelu),
      u("geluApprox", geluApprox),
      u("geluFastApprox", geluFastApprox),
      u("softplus", softplus),
      u("logSigmoid", logSigmoid),
      u("mish", mish),
      {"elu", {s}, [](const std::vector<Array>& x) { return elu(x[0], 0.7); }},
      {"leakyRelu", {s}, [](const std::vector<Array>& x) { return leakyRelu(x[0], 0.2); }},
      {"nanToNum", {s}, [](const std::vector<Array>& x) { return nanToNum(x[0]); }},
      {"clip", {s}, [](const std::vector<Array>& x) { return clip(x[0], Array(-0.5f), Array(0.5f)); }},
      {"floor has no slope", {s}, [](const std::vector<Array>& x) { return add(floor(multiply(x[0], 0.1f)), x[0]); }},
  };
  for (const auto& c : cases) checkGradients(c);
}

TEST(Autodiff, BinaryPrimitivesBroadcastAndMatchCentralDifferences) {
  // Second operands broadcast along the first axis or are size-1 columns.
  auto b = [](const char* name, Array (*op)(const Array&, const Array&), Shape s2, float lo = -1.0f, float hi = 1.0f) {
    // The first operand is {2, 3} throughout and s2 sets how the second one broadcasts. The
    // gradient has to be summed back to the shape of s2: with {3}, each element serves two rows
    // and collects two cotangents. checkGradients asserts that shape before comparing values.
    return GradCase{name, {{2, 3}, s2}, [op](const std::vector<Array>& x) { return op(x[0], x[1]); }, 2e-2f, lo, hi};
  };
  // divide and power draw from 0.5 to 2, away from a zero divisor and from bases with no real
  // power. In the where case the first input only feeds the condition, so its gradient is zero,
  // and awayFromZero keeps a step from flipping the choice.
  const std::vector<GradCase> cases = {
      b("add", add, {3}),
      b("subtract", subtract, {2, 1}),
      b("multiply", multiply, {1, 3}),
      b("divide", divide, {3}, 0.5f, 2.0f),
      b("power", power, {3}, 0.5f, 2.0f),
      b("maximum", maximum, {2, 3}),
      b("minimum", minimum, {3}),
      b("arctan2", arctan2, {3}),
      {"remainder",
       {{2, 3}, {3}},
       [](const std::vector<Array>& x) {
         // The operands are squeezed so that the quotient never crosses an integer. The dividend
         // lies in 0.9 to 1.1 and the divisor in 0.65 to 0.75, giving a quotient from 1.2 to about
         // 1.7. Its floor stays 1, so the remainder is a - b with slopes 1 and -1 and no jump.
         return remainder(add(multiply(x[0], 0.1f), 1.0f), add(multiply(x[1], 0.05f), 0.7f));
       }},
      {"where",
       {{2, 3}, {2, 3}, {3}},
       [](const std::vector<Array>& x) { return where(greater(x[0], 0.0f), x[1], x[2]); }},
      {"scalar operand", {{2, 3}}, [](const std::vector<Array>& x) { return add(multiply(x[0], 3.0f), 1.0f); }},
      {"operand used twice", {{2, 3}}, [](const std::vector<Array>& x) { return multiply(x[0], tanh(x[0])); }},
  };
  for (const auto& c : cases) checkGradients(c);
}

TEST(Autodiff, ReductionsAndRowOpsMatchCentralDifferences) {
  // prod and cumprod draw from 0.5 to 1.5, which keeps every factor well away from zero. max, min,
  // sort and topk select elements, so a cotangent must travel back to the place its value came
  // from; their slope is only defined while a step does not change the order of the values.
  const std::vector<GradCase> cases = {
      {"sum over axes",
       {{2, 3, 2}},
       [](const std::vector<Array>& x) {
         // Reducing axes 0 and 2 of {2, 3, 2} leaves {3}, so the backward pass has to spread each
         // cotangent over the 2 * 2 = 4 elements that were summed.
         return sum(x[0], Axes{0, 2});
       }},
      {"sum keepDims", {{2, 3}}, [](const std::vector<Array>& x) { return sum(x[0], 1, true); }},
      {"mean", {{2, 3}}, [](const std::vector<Array>& x) { return mean(x[0], 0); }},
      {"prod", {{2, 3}}, [](const std::vector<Array>& x) { return prod(x[0], Axes{1}); }, 2e-2f, 0.5f, 1.5f},
      {"max", {{2, 3}}, [](const std::vector<Array>& x) { return max(x[0], 1); }},
      {"min", {{2, 3}}, [](const std::vector<Array>& x) { return min(x[0], Axes{0}); }},
      {"var", {{2, 4}}, [](const std::vector<Array>& x) { return var(x[0], 1); }},
      {"logsumexp", {{2, 3}}, [](const std::vector<Array>& x) { return logsumexp(x[0], 1); }},
      {"softmax", {{2, 4}}, [](const std::vector<Array>& x) { return softmax(x[0], -1); }},
      {"softmax on axis 0", {{3, 2}}, [](const std::vector<Array>& x) { return softmax(x[0], 0); }},
      {"cumsum", {{2, 4}}, [](const std::vector<Array>& x) { return cumsum(x[0], 1); }},
      {"cumsum reverse exclusive", {{2, 4}}, [](const std::vector<Array>& x) { return cumsum(x[0], 1, true, false); }},
      {"cumprod", {{2, 3}}, [](const std::vector<Array>& x) { return cumprod(x[0], 1); }, 2e-2f, 0.5f, 1.5f},
      {"sort on axis 0", {{4, 3}}, [](const std::vector<Array>& x) { return sort(x[0], 0); }},
      {"topk", {{2, 5}}, [](const std::vector<Array>& x) { return topk(x[0], 2, 1); }},
  };
  for (const auto& c : cases) checkGradients(c);
}

TEST(Autodiff, ViewsAndIndexingMatchCentralDifferences) {
  // Index 2 appears twice and index 1 not at all. For take, slice 2 must therefore receive the sum
  // of two cotangents and slice 1 a zero gradient.
  const Array idx = Array::fromVector(std::vector<int32_t>{2, 0, 2}, {3});
  // Along axis 1, row 0 reads columns 1, 1, 0 and row 1 reads columns 2, 0, 2. Each row has one
  // column read twice and one never read.
  const Array along = Array::fromVector(std::vector<int32_t>{1, 1, 0, 2, 0, 2}, {2, 3});
  const std::vector<GradCase> cases = {
      {"reshape of a transposed view",
       {{2, 3}},
       [](const std::vector<Array>& x) { return reshape(transpose(x[0]), {6}); }},
      {"broadcastTo",
       {{3}},
       [](const std::vector<Array>& x) {
         return broadcastTo(x[0], {2, 3});
       }},
      {"strided slice",
       {{4, 5}},
       [](const std::vector<Array>& x) {
         // Selects rows 1 and 3 and columns 0, 2 and 4. The other 14 of the 20 elements must get a
         // zero gradient.
         return slice(x[0], {1, 0}, {4, 5}, {2, 2});
       }},
      {"flip", {{2, 3}}, [](const std::vector<Array>& x) { return flip(x[0], 1); }},
      {"backward slice", {{6}}, [](const std::vector<Array>& x) { return sliceAxis(x[0], 0, 4, 0, -2); }},
      {"asStrided windows",
       {{6}},
       [](const std::vector<Array>& x) {
         // The windows overlap: they hold elements 0 1 2, 1 2 3 and 2 3 4. Element 2 is in all
         // three and sums three cotangents, while element 5 is in none and gets zero.
         return asStrided(x[0], {3, 3}, {1, 1});
       }},
      {"diagonal", {{3, 3}}, [](const std::vector<Array>& x) { return diagonal(x[0]); }},
      {"concatenate",
       {{2, 2}, {2, 3}},
       [](const std::vector<Array>& x) {
         // The output is {2, 5}; its cotangent is cut after column 2 to give each input its own
         // part.
         return concatenate({x[0], x[1]}, 1);
       }},
      {"split", {{2, 4}}, [](const std::vector<Array>& x) { return multiply(split(x[0], 2, 1)[1], 2.0f); }},
      {"sliceUpdate",
       {{3, 4}, {2, 2}},
       [](const std::vector<Array>& x) {
         // The update lands on rows 0 and 2, columns 1 and 3. Those four places of x[0] are
         // overwritten and get no gradient; their cotangents go to x[1]. The inputs hold 12 + 4 =
         // 16 elements, just within the element-by-element limit.
         return sliceUpdate(x[0], x[1], {0, 1}, {3, 4}, {2, 2});
       }},
      {"pad",
       {{2, 2}},
       [](const std::vector<Array>& x) {
         // One row is added before and two columns after, making {3, 4}. Cotangents that fall on
         // the padding are dropped.
         return pad(x[0], {{1, 0}, {0, 2}});
       }},
      {"take with repeats", {{3, 2}}, [idx](const std::vector<Array>& x) { return take(x[0], idx, 0); }},
      {"take on axis 1", {{2, 3}}, [idx](const std::vector<Array>& x) { return take(x[0], idx, 1); }},
      {"takeAlongAxis", {{2, 3}}, [along](const std::vector<Array>& x) { return takeAlongAxis(x[0], along, 1); }},
      {"putAlongAxis",
       {{2, 4}, {2, 1}},
       [](const std::vector<Array>& x) {
         return putAlongAxis(x[0], Array::fromVector(std::vector<int32_t>{3, 0}, {2, 1}), x[1], 1);
       }},
      {"scatter",
       {{4, 2}, {2, 2}},
       [](const std::vector<Array>& x) {
         return scatter(x[0], {Array::fromVector(std::vector<int32_t>{3, 1}, {2})}, x[1], {0});
       }},
      // Of repeated targets only the last write stays, so only it gets a cotangent (-3 is row 1).
      {"scatter with repeated rows",
       {{4, 2}, {3, 2}},
       [](const std::vector<Array>& x) {
         // With four rows, -3 means 4 - 3 = 1, so updates 0 and 2 both target row 1. Update 2
         // stays, update 0 gets a zero gradient, and rows 0 and 2 of x[0] pass their cotangents
         // through.
         return scatter(x[0], {Array::fromVector(std::vector<int32_t>{1, 3, -3}, {3})}, x[1], {0});
       }},
      {"putAlongAxis with repeated places",
       {{2, 4}, {2, 3}},
       [](const std::vector<Array>& x) {
         // Row 0 writes column 1 twice (updates 0 and 2) and row 1 writes column 0 twice (updates
         // 0 and 1). Only the later update of each pair has a gradient.
         return putAlongAxis(x[0], Array::fromVector(std::vector<int32_t>{1, 3, 1, 0, 0, 2}, {2, 3}), x[1], 1);
       }},
      {"scatterAdd",
       {{4, 2}, {3, 2}},
       [](const std::vector<Array>& x) {
         // Adding loses nothing, unlike the overwriting scatter: both updates to row 1 receive the
         // cotangent of that row, -1 addresses row 3, and x[0] keeps its whole cotangent.
         return scatterAdd(x[0], {Array::fromVector(std::vector<int32_t>{1, 1, -1}, {3})}, x[1], {0});
       }},
      {"repeat and tile",
       {{2, 2}},
       [](const std::vector<Array>& x) {
         // repeat widens {2, 2} to {2, 4} and tile doubles the rows to {4, 4}, so each input
         // element appears four times and sums four cotangents.
         return tile(repeat(x[0], 2, 1), {2, 1});
       }},
  };
  for (const auto& c : cases) checkGradients(c);
  // d/dx (x * stop(x)) = stop(x): the stopped factor contributes nothing.
  Array x = test::randomArray({2, 3}, 5);
  auto g = grad(
      [](const std::vector<Array>& a) { return std::vector<Array>{sum(multiply(a[0], stopGradient(a[0])))}; })({x});
  // Without the stop, the gradient would be 2x.
  test::expectNear(g[0].toVector<float>(), x.toVector<float>(), 1e-6f);
}

TEST(Autodiff, ProductsAndConvolutionsMatchCentralDifferences) {
  // 3-bit codes: their product takes x as it is outside a trace too (4- and 8-bit ones may round
  // it to int8, a step function), so the central differences see the function the vjp differentiates.
  const Array w = test::randomArray({8, 32}, 3);
  // Each row of 32 values forms one group of 32. The quantized weight is captured as a constant;
  // only the input x is differentiated.
  const QuantizedWeight qw = quantize(w, 32, 3);
  // Shapes are chosen so that gradients must be reduced or regrouped. The {3, 4} operand of the
  // first matmul is shared by two batches, and the {4} bias of addmm by three rows. Convolutions
  // keep channels last, with weights as output channels, kernel, input channels; with two groups
  // the weight sees only 4 / 2 = 2 of the input channels.
  const std::vector<GradCase> cases = {
      {"matmul with batch broadcast",
       {{2, 2, 3}, {3, 4}},
       [](const std::vector<Array>& x) { return matmul(x[0], x[1]); }},
      {"matmul of a transposed operand",
       {{3, 2}, {2, 3, 2}},
       [](const std::vector<Array>& x) { return matmul(transpose(x[0]), x[1]); }},
      {"addmm with a fused bias",
       {{4}, {3, 2}, {2, 4}},
       [](const std::vector<Array>& x) { return addmm(x[0], x[1], x[2]); }},
      {"quantizedMatmul input",
       {{2, 32}},
       [qw](const std::vector<Array>& x) {
         return quantizedMatmul(x[0], qw.weight, qw.scales, qw.biases, true, 32, 3);
       }},
      {"conv1d stride padding dilation",
       {{1, 7, 2}, {3, 3, 2}},
       [](const std::vector<Array>& x) { return conv1d(x[0], x[1], 2, 1, 2); }},
      {"conv1d groups",
       {{1, 5, 4}, {2, 2, 2}},
       [](const std::vector<Array>& x) { return conv1d(x[0], x[1], 1, 1, 1, 2); }},
      {"conv2d",
       {{1, 4, 4, 2}, {2, 3, 3, 2}},
       [](const std::vector<Array>& x) {
         // Stride and padding are given per axis. The height is (4 + 2 - 3) / 2 + 1 = 2 with
         // integer division, and the width is (4 + 2 - 3) / 1 + 1 = 4.
         return conv2d(x[0], x[1], {2, 1}, {1, 1});
       }},
      {"convTranspose1d",
       {{1, 4, 2}, {3, 3, 2}},
       [](const std::vector<Array>& x) { return convTranspose1d(x[0], x[1], 2, 1); }},
      {"convTranspose2d",
       {{1, 3, 3, 2}, {2, 2, 2, 2}},
       [](const std::vector<Array>& x) {
         // A stride equal to the kernel size makes the written blocks tile without overlap, giving
         // (3 - 1) * 2 + 2 = 6 per side. The one-dimensional case above has kernel 3 and stride 2,
         // so its blocks do overlap.
         return convTranspose2d(x[0], x[1], {2, 2});
       }},
  };
  for (const auto& c : cases) checkGradients(c);
}

TEST(Autodiff, FusedNormsRopeAndAttentionMatchCentralDifferences) {
  // The fused ops have optional inputs, and the cases cover them both present and absent: a null
  // Array() stands for no scale or bias, and such an input is simply not among those
  // differentiated. Most cases exceed 16 elements in total and are therefore checked along random
  // directions.
  const std::vector<GradCase> cases = {
      {"rmsNorm", {{2, 3, 4}, {4}}, [](const std::vector<Array>& x) { return fast::rmsNorm(x[0], x[1], 1e-5f); }},
      {"layerNorm",
       {{3, 4}, {4}, {4}},
       [](const std::vector<Array>& x) { return fast::layerNorm(x[0], x[1], x[2], 1e-5f); }},
      {"layerNorm without affine",
       {{3, 4}},
       [](const std::vector<Array>& x) { return fast::layerNorm(x[0], Array(), Array(), 1e-6f); }},
      {"groupNorm",
       {{2, 3, 4}, {4}, {4}},
       [](const std::vector<Array>& x) { return fast::groupNorm(x[0], 2, x[1], x[2], 1e-5f); }},
      {"groupNorm with SiLU over a map",
       {{1, 2, 3, 6}, {6}, {6}},
       [](const std::vector<Array>& x) { return fast::groupNorm(x[0], 3, x[1], x[2], 1e-5f, true); }},
      {"groupNorm without affine",
       {{2, 5, 4}},
       [](const std::vector<Array>& x) { return fast::groupNorm(x[0], 1, Array(), Array(), 1e-6f, true); }},
      {"group moments", {{2, 3, 4}}, [](const std::vector<Array>& x) { return fast::groupMoments(x[0], 2); }},
      {"group moments about a mean",
       {{2, 3, 4}, {2, 2}},
       [](const std::vector<Array>& x) { return fast::groupMoments(x[0], 2, x[1]); }},
      {"groupNormalize with SiLU",
       {{2, 3, 4}, {2, 2}, {2, 2}, {4}, {4}},
       [](const std::vector<Array>& x) {
         // x[1] and x[2] hold one value for each batch entry and group. They are inputs of their
         // own here, so they get gradients instead of being recomputed from x[0].
         return fast::groupNormalize(x[0], 2, x[1], x[2], x[3], x[4], float32, true);
       }},
      {"rope halves with offset",
       {{1, 2, 3, 6}},
       [](const std::vector<Array>& x) { return fast::rope(x[0], 4, false, 10000.0f, 1.0f, 3); }},
      {"rope traditional scaled",
       {{2, 3, 4}},
       [](const std::vector<Array>& x) { return fast::rope(x[0], 4, true, 100.0f, 0.5f, 0); }},
      {"attention",
       {{1, 2, 3, 4}, {1, 2, 5, 4}, {1, 2, 5, 3}},
       [](const std::vector<Array>& x) { return fast::scaledDotProductAttention(x[0], x[1], x[2], 0.5f); }},
      {"attention causal grouped heads",
       {{1, 4, 3, 4}, {1, 2, 5, 4}, {1, 2, 5, 2}},
       [](const std::vector<Array>& x) {
         // Four query heads share two key and value heads, so each key and value head must sum the
         // gradients of two query heads.
         return fast::scaledDotProductAttention(x[0], x[1], x[2], 0.7f, fast::Causal{});
       }},
      {"attention additive mask and sinks",
       {{1, 2, 3, 4}, {1, 2, 4, 4}, {1, 2, 4, 2}, {2}},
       [](const std::vector<Array>& x) {
         // The fixed seed gives the same mask on every call. A mask that changed between
         // evaluations would swamp the small difference being measured. The last input has one
         // element per head and is differentiated too.
         Array mask = test::randomArray({3, 4}, 21);
         return fast::scaledDotProductAttention(x[0], x[1], x[2], 0.5f, mask, x[3]);
       }},
      {"attention boolean mask",
       {{1, 1, 3, 4}, {1, 1, 4, 4}, {1, 1, 4, 2}},
       [](const std::vector<Array>& x) {
         // True marks a key the query may see. Each of the three rows keeps at least two keys, so
         // no softmax here is empty.
         Array keep = Array::fromVector(
             std::vector<bool>{true, false, true, true, true, true, false, true, true, false, false, true}, {3, 4});
         return fast::scaledDotProductAttention(x[0], x[1], x[2], 0.5f, keep);
       }},
      // Rows that see no key give 0 and take no part in any gradient.
      {"attention causal with more queries than keys",
       {{1, 2, 5, 4}, {1, 2, 3, 4}, {1, 2, 3, 2}},
       [](const std::vector<Array>& x) {
         // Causal aligns the last query with the last key: query i sees keys up to i + (3 - 5).
         // Queries 0 and 1 therefore see none, query 2 sees key 0, and query 4 sees all three.
         return fast::scaledDotProductAttention(x[0], x[1], x[2], 0.5f, fast::Causal{});
       }},
      {"attention mask hiding whole rows",
       {{1, 1, 3, 4}, {1, 1, 4, 4}, {1, 1, 4, 2}},
       [](const std::vector<Array>& x) {
         // The boolean mask hides all keys from row 1, while the additive mask below hides them
         // from row 0. Together they check that both mask kinds give 0 for such a row, where a
         // plain softmax over nothing but -infinity would give NaN.
         Array keep = Array::fromVector(
             std::vector<bool>{true, false, true, true, false, false, false, false, true, false, false, true}, {3, 4});
         std::vector<float> additive(12, 0.0f);
         for (int j = 0; j < 4; ++j) additive[size_t(j)] = -INFINITY;
         return add(fast::scaledDotProductAttention(x[0], x[1], x[2], 0.5f, keep),
                    fast::scaledDotProductAttention(x[0], x[1], x[2], 0.5f, Array::fromVector(additive, {3, 4})));
       }},
  };
  for (const auto& c : cases) checkGradients(c);
}

// Long sequences take the blocked backward; it must agree with the gradient of attention written
// out in plain ops.
TEST(Autodiff, BlockedAttentionBackwardMatchesComposedAttention) {
  const Array q = test::randomArray({1, 1, 200, 8}, 1), k = test::randomArray({1, 1, 6000, 8}, 2),
              v = test::randomArray({1, 1, 6000, 8}, 3), w = test::randomArray({1, 1, 200, 8}, 4);
  // Builds the same loss in two forms, selected by fused. The inner lambda copies fused, because
  // that parameter is gone once loss has returned, and refers to w, which outlives it.
  auto loss = [&](bool fused) {
    return [&, fused](const std::vector<Array>& x) {
      Array o = fused ? fast::scaledDotProductAttention(x[0], x[1], x[2], 0.3f, fast::Causal{}) : [&] {
        Array s = multiply(matmul(x[0], swapaxes(x[1], -1, -2)), 0.3f);
        // The last key query i may see is i + 5800: query 0 sees keys 0 to 5800 and query 199 sees
        // them all. This is the alignment that fast::Causal must reproduce.
        Array qi = reshape(add(arange(200, int32), Array(6000 - 200)), {200, 1});
        Array keep = lessEqual(reshape(arange(6000, int32), {1, 6000}), qi);
        // -1e30 is finite, yet far enough below the real scores that its softmax weight is exactly
        // 0 in float32.
        return matmul(softmax(where(keep, s, Array(-1e30f)), -1), x[2]);
      }();
      return std::vector<Array>{sum(multiply(o, w))};
    };
  };
  auto a = grad(loss(true), {0, 1, 2})({q, k, v});
  auto b = grad(loss(false), {0, 1, 2})({q, k, v});
  // Gradients of queries, keys and values are each compared. The tolerance leaves room for the two
  // forms to sum in a different order.
  for (int i = 0; i < 3; ++i) test::expectNear(a[i].toVector<float>(), b[i].toVector<float>(), 2e-4f);
}

TEST(Autodiff, AGradientOfAGradientIsRefusedWithTheReason) {
  const Array x = Array::fromVector(std::vector<float>{1, 2, 3}, {3});
  // The sum of x³ has the gradient 3x². At 1, 2, 3 that sums to 3 * (1 + 4 + 9) = 42.
  auto cube = [](const std::vector<Array>& v) { return std::vector<Array>{sum(multiply(square(v[0]), v[0]))}; };
  auto slope = [&](const std::vector<Array>& v) { return std::vector<Array>{sum(grad(cube)(v)[0])}; };
  // The inner gradient on its own is fine: 3x².
  EXPECT_EQ(slope({x})[0].item<float>(), 42.0f);
  // The exception is caught by hand so that its text can be compared. ADD_FAILURE reports the case
  // where nothing is thrown.
  try {
    grad(slope)({x});
    ADD_FAILURE();
  } catch (const TensorError& e) {
    EXPECT_EQ(std::string(e.what()), "grad: second-order differentiation (a gradient of a gradient) is not supported");
  }
}

TEST(Autodiff, TransformsHandleArgumentsOutputsAndDtypes) {
  Array a = Array::fromVector(std::vector<float>{1, 2, 3}, {3});
  Array b = Array::fromVector(std::vector<float>{4, 5, 6}, {3});
  // The first output is the scalar loss that gets differentiated; the second is a vector, which
  // would be refused in the first place.
  auto f = [](const std::vector<Array>& x) {
    return std::vector<Array>{sum(multiply(x[0], x[1])), multiply(x[0], 2.0f)};
  };
  // Only the listed argument is differentiated; the auxiliary output comes back as it is.
  auto [values, grads] = valueAndGrad(f, {1})({a, b});
  ASSERT_EQ(values.size(), 2u);
  // 1*4 + 2*5 + 3*6 = 32. The derivative with respect to b is a, which the gradient check below
  // relies on.
  EXPECT_FLOAT_EQ(values[0].item<float>(), 32.0f);
  EXPECT_EQ(values[1].toVector<float>(), (std::vector<float>{2, 4, 6}));
  ASSERT_EQ(grads.size(), 1u);
  EXPECT_EQ(grads[0].toVector<float>(), a.toVector<float>());
  // vjp with an explicit cotangent per output; a null cotangent is zero.
  auto [outs, cot] = vjp(f, {a, b}, {Array(), ones({3})});
  // Only the second output, 2 * x[0], has a cotangent. So a gets 2 everywhere, and b, which feeds
  // just the first output, gets zeros.
  EXPECT_EQ(cot[0].toVector<float>(), (std::vector<float>{2, 2, 2}));
  EXPECT_EQ(cot[1].toVector<float>(), (std::vector<float>{0, 0, 0}));
  // An input the output does not depend on gets zeros; a non-scalar value is refused.
  auto unused = grad([](const std::vector<Array>& x) { return std::vector<Array>{sum(x[0])}; }, {1})({a, b});
  EXPECT_EQ(unused[0].toVector<float>(), (std::vector<float>{0, 0, 0}));
  EXPECT_THROW(grad([](const std::vector<Array>& x) { return std::vector<Array>{x[0]}; })({a}), TensorError);
  // Two inputs are passed, so argument 2 is out of range and has to be rejected.
  EXPECT_THROW(grad(f, {2})({a, b}), TensorError);
  // Gradients keep the primal's dtype: a bf16 forward gives bf16 gradients.
  Array h = astype(a, bfloat16);
  auto gh = grad([](const std::vector<Array>& x) { return std::vector<Array>{sum(square(x[0]))}; })({h});
  EXPECT_EQ(gh[0].dtype(), bfloat16);
  // The slopes 2x are small integers that bfloat16 holds exactly, so plain equality works.
  EXPECT_EQ(gh[0].toVector<float>(), (std::vector<float>{2, 4, 6}));
  // Evaluating inside the traced function does not cut the graph.
  auto ge = grad([](const std::vector<Array>& x) {
    Array y = exp(x[0]);
    // Evaluation gives y its values in the middle of the trace. The gradient must still flow back
    // through exp, whose derivative is exp itself.
    y.eval();
    return std::vector<Array>{sum(y)};
  })({a});
  test::expectNear(ge[0].toVector<float>(), exp(a).toVector<float>(), 1e-6f);
}

// A two-layer network with a low-rank adapter on the first layer: y = W2 · relu(W1 x + s·B A x);
// loss = ½‖y − t‖². Only the adapter is trainable; its gradients are written out by hand.
struct TinyAdapted : nn::Module {
  Array w1, w2, loraA, loraB;
  float scale = 0.5f;
  // The members are assigned in the same expression that registers them, so member and registered
  // parameter start as the same array. After the freeze only lora_a and lora_b remain trainable.
  TinyAdapted() {
    registerParameter("w1", w1 = test::randomArray({4, 3}, 31));
    registerParameter("w2", w2 = test::randomArray({2, 4}, 32));
    registerParameter("lora_a", loraA = test::randomArray({3, 2}, 33));  // [in, rank]
    registerParameter("lora_b", loraB = test::randomArray({2, 4}, 34));  // [rank, out]
    freeze(true, {"w1", "w2"});
  }
  Array forward(const Array& x) const {
    // Samples are rows, so the matrices multiply from the right: {5, 3} times w1ᵀ {3, 4} gives {5,
    // 4}, and the adapter goes {5, 3} to {5, 2} to {5, 4} before the two are added.
    Array h = add(matmul(x, transpose(w1)), multiply(matmul(matmul(x, loraA), loraB), scale));
    return matmul(relu(h), transpose(w2));
  }
};

TEST(Autodiff, ModuleValueAndGradCoversOnlyTrainableParameters) {
  auto model = std::make_shared<TinyAdapted>();
  const Array x = test::randomArray({5, 3}, 40), t = test::randomArray({5, 2}, 41);
  auto vg = nn::valueAndGrad([&](nn::Module& m, const std::vector<Array>& in) {
    // The parameters are read through m, the module the transform hands in. The cast holds because
    // vg is called with a TinyAdapted.
    Array y = static_cast<TinyAdapted&>(m).forward(in[0]);
    return std::vector<Array>{multiply(sum(square(subtract(y, in[1]))), 0.5f)};
  });
  // Keeps the array from before the call, so its id can show that the transform left the model
  // with its own parameters and not with traced ones.
  const Array before = model->loraA;
  auto [loss, grads] = vg(*model, {x, t});
  ASSERT_EQ(grads.size(), 2u);
  ASSERT_TRUE(grads.count("lora_a") && grads.count("lora_b"));
  EXPECT_EQ(model->loraA.id(), before.id()) << "the model keeps its own arrays";

  // By hand: u = xA (5×2), h = x W1ᵀ + s·uB, r = relu(h), y = r W2ᵀ, dy = y − t,
  // dh = (dy W2) ⊙ [h > 0], dB = s·uᵀ dh, dA = s·xᵀ (dh Bᵀ).
  Array u = matmul(x, model->loraA);
  Array h = add(matmul(x, transpose(model->w1)), multiply(matmul(u, model->loraB), 0.5f));
  // The derivative of ½‖y − t‖² with respect to y is y − t, the ½ cancelling the 2.
  Array dy = subtract(matmul(relu(h), transpose(model->w2)), t);
  // The comparison, cast to float, is the slope of relu: 1 where h is positive and 0 elsewhere.
  Array dh = multiply(matmul(dy, model->w2), astype(greater(h, 0.0f), float32));
  Array dB = multiply(matmul(transpose(u), dh), 0.5f);
  // The shapes confirm the order of the factors: {3, 5} times ({5, 4} times {4, 2}) gives {3, 2},
  // the shape of lora_a. The 0.5 is the adapter scale and must change along with it.
  Array dA = multiply(matmul(transpose(x), matmul(dh, transpose(model->loraB))), 0.5f);
  test::expectNear(grads["lora_b"].toVector<float>(), dB.toVector<float>(), 1e-5f);
  test::expectNear(grads["lora_a"].toVector<float>(), dA.toVector<float>(), 1e-5f);
  EXPECT_NEAR(loss[0].item<float>(), 0.5f * sum(square(dy)).item<float>(), 1e-5f);

  // Tree maps and clipping over the gradient tree.
  auto [clipped, norm] = nn::clipGradNorm(grads, 1e-3f);
  EXPECT_NEAR(nn::globalNorm(clipped).item<float>(), 1e-3f, 1e-6f);
  // The returned norm is the one before clipping. Being above the limit, it shows that the clip
  // really had to scale the tree down.
  EXPECT_GT(norm.item<float>(), 1e-3f);
  // An all-zero tree has norm 0, the case in which scaling by limit / norm would divide by zero.
  auto [same, small] = nn::clipGradNorm(nn::treeMap(grads, [](const Array& g) { return multiply(g, 0.0f); }), 1.0f);
  EXPECT_EQ(small.item<float>(), 0.0f);
  // The second tree lacks lora_b. Trees mapped together need the same keys, and a mismatch throws
  // instead of skipping the entry.
  EXPECT_THROW(nn::treeMap(grads, nn::Parameters{{"lora_a", grads["lora_a"]}},
                           [](const Array& a, const Array& b) { return add(a, b); }),
               TensorError);
}

}  // namespace
}  // namespace tensor
