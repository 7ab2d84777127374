// Reductions, softmax, scans and sorting against direct loops.
#include <bit>

#include "TestUtil.h"

namespace tensor {
namespace {

using test::expectNear;
using test::randomArray;

// Reference reduction of a [A, B, C] array over one axis.
std::vector<float> reduceRef(const std::vector<float>& x, const Shape& s, int axis, int kind) {
  // The kind selects the reduction: 0 is sum, 1 mean, 2 max and 3 logsumexp. Accumulation is in
  // double, so the reference's own rounding stays well below the tolerances used with it.
  std::vector<float> out;
  const int64_t A = s[0], B = s[1], C = s[2];
  auto at = [&](int64_t i, int64_t j, int64_t k) { return x[(i * B + j) * C + k]; };
  const int64_t n = s[axis];
  // The loop over the reduced axis runs once and r takes its place in the index below, so results
  // come out in row-major order with that axis dropped. For {3, 4, 5} and axis 1 that is 3 * 5 =
  // 15 values.
  for (int64_t i = 0; i < (axis == 0 ? 1 : A); ++i)
    for (int64_t j = 0; j < (axis == 1 ? 1 : B); ++j)
      for (int64_t k = 0; k < (axis == 2 ? 1 : C); ++k) {
        double acc = kind == 2 ? -INFINITY : 0;
        // The slice maximum is found first because logsumexp subtracts it before exp, which keeps
        // every term at or below 1, and adds it back after the log. Without it large inputs would
        // overflow.
        double m = -INFINITY;
        for (int64_t r = 0; r < n; ++r)
          m = std::max<double>(m, at(axis == 0 ? r : i, axis == 1 ? r : j, axis == 2 ? r : k));
        for (int64_t r = 0; r < n; ++r) {
          const double v = at(axis == 0 ? r : i, axis == 1 ? r : j, axis == 2 ? r : k);
          if (kind == 0 || kind == 1) acc += v;
          if (kind == 2) acc = std::max(acc, v);
          if (kind == 3) acc += std::exp(v - m);
        }
        if (kind == 1) acc /= double(n);
        if (kind == 3) acc = std::log(acc) + m;
        out.push_back(float(acc));
      }
  return out;
}

TEST(Reduce, SumMeanMaxLogsumexpOverEachAxis) {
  const Shape s{3, 4, 5};
  for (Dtype d : {float32, bfloat16}) {
    Array x = randomArray(s, 3, d);
    // The reference starts from the values as stored in dtype d, so the rounding of the inputs to
    // bfloat16 does not count as an error of the reduction.
    std::vector<float> xv = x.toVector<float>();
    for (int axis = 0; axis < 3; ++axis) {
      SCOPED_TRACE(std::string(dtypeName(d)) + " axis " + std::to_string(axis));
      const float tol = d == float32 ? 1e-5f : 2e-2f;
      expectNear(sum(x, axis).toVector<float>(), reduceRef(xv, s, axis, 0), tol);
      expectNear(mean(x, axis).toVector<float>(), reduceRef(xv, s, axis, 1), tol);
      // A maximum is one of the inputs and involves no arithmetic, so it must match with zero
      // tolerance.
      expectNear(max(x, axis).toVector<float>(), reduceRef(xv, s, axis, 2), 0);
      expectNear(logsumexp(x, axis).toVector<float>(), reduceRef(xv, s, axis, 3), tol);
    }
  }
  Array x = randomArray(s, 4);
  // With the last argument true the reduced axes stay with extent 1.
  EXPECT_EQ(sum(x, Axes{0, 2}, true).shape(), (Shape{1, 4, 1}));
  EXPECT_NEAR(sum(x).item<float>(), sum(sum(sum(x, 2), 1), 0).item<float>(), 1e-4);
  // Summing booleans counts them, so the result is int32; the mean of integers on the next line
  // needs fractions and becomes float32.
  EXPECT_EQ(sum(ones({3}, bool_)).dtype(), int32);
  EXPECT_EQ(mean(ones({4}, int32)).dtype(), float32);
  EXPECT_THROW(sum(x, 3), TensorError);
  // An empty array has no largest element to return, so max throws.
  EXPECT_THROW(max(zeros({0})), TensorError);
}

TEST(Reduce, LongRowsAreDeterministicAcrossThreadCounts) {
  // One long row means the threads have to share a single sum. Float addition is not associative,
  // so the exact equality below holds only if the grouping of the terms does not depend on the
  // thread count.
  Array x = randomArray({1, 300000}, 5);
  const int saved = backend::threadCount();
  backend::setThreadCount(1);
  const float one = sum(x).item<float>();
  backend::setThreadCount(std::max(2, saved));
  const float many = sum(x).item<float>();
  backend::setThreadCount(saved);
  EXPECT_EQ(one, many);
  std::vector<float> v = x.toVector<float>();
  double ref = 0;
  for (float f : v) ref += f;
  // Equal results could still both be inaccurate, so the value is also compared with a plain sum
  // in double.
  EXPECT_NEAR(one, ref, 1e-2);
}

TEST(Reduce, VarArgmaxAllAnyProd) {
  Array x = Array::fromVector(std::vector<float>{1, 5, 3, 5, 2, 0}, {2, 3});
  EXPECT_EQ(argmax(x, 1).toVector<uint32_t>(), (std::vector<uint32_t>{1, 0}));  // first of ties
  EXPECT_EQ(argmin(x, 1).toVector<uint32_t>(), (std::vector<uint32_t>{0, 2}));
  // Without an axis the index refers to the flattened array: 5 sits at positions 1 and 3, and the
  // first wins.
  EXPECT_EQ(argmax(x).item<uint32_t>(), 1u);
  EXPECT_EQ(argmax(x, 0).dtype(), uint32);
  EXPECT_EQ(min(x, 0).toVector<float>(), (std::vector<float>{1, 2, 0}));
  EXPECT_EQ(prod(x, Axes{1}).toVector<float>(), (std::vector<float>{15, 0}));
  EXPECT_EQ(all(x > 0.5f, Axes{1}).toVector<bool>(), (std::vector<bool>{true, false}));
  EXPECT_EQ(any(x > 4.0f, Axes{1}).toVector<bool>(), (std::vector<bool>{true, true}));
  EXPECT_TRUE(allFinite(x));
  // No element of an empty array is non-finite, so the answer is true, and integers on the next
  // line cannot hold NaN or infinity.
  EXPECT_TRUE(allFinite(zeros({0})));
  EXPECT_TRUE(allFinite(ones({2}, int32)));
  for (float bad : {NAN, INFINITY, -INFINITY}) {
    EXPECT_FALSE(allFinite(Array::fromVector(std::vector<float>{1, 2, bad}, {3}))) << bad;
    EXPECT_FALSE(allFinite(astype(Array::fromVector(std::vector<float>{bad, 0}, {2}), bfloat16))) << bad;
  }
  // Row {1, 5, 3} has mean 3 and squared deviations 4 + 4 + 0 = 8, divided by 3. Row {5, 2, 0} has
  // mean 7/3 and squared deviations summing to 38/3, which gives 38/9.
  expectNear(var(x, 1).toVector<float>(), {8.0f / 3, 38.0f / 9}, 1e-5f);
  // The last argument is subtracted from the count, so the same sums are divided by 2: 8 / 2 = 4
  // and (38/3) / 2 = 19/3.
  expectNear(var(x, 1, false, 1).toVector<float>(), {4.0f, 19.0f / 3}, 1e-5f);
  expectNear(stdDev(x, Axes{1}).toVector<float>(), {std::sqrt(8.0f / 3), std::sqrt(38.0f / 9)}, 1e-5f);
}

// Axes of extent 1 (what gradients of broadcasts reduce): every value, NaN included, comes back
// unchanged in its dtype, and the reductions that change the dtype still do.
TEST(Reduce, OverAxesOfExtentOne) {
  Array x = astype(Array::fromVector(std::vector<float>{1.5f, -2.0f, NAN, 4.0f, 0.25f, 7.0f}, {1, 2, 1, 3}), bfloat16);
  const std::vector<float> values = x.toVector<float>();
  for (const Axes& axes : {Axes{0}, Axes{2}, Axes{0, 2}}) {
    SCOPED_TRACE(std::to_string(axes.size()) + " axes from " + std::to_string(axes[0]));
    for (const Array& r : {sum(x, axes), mean(x, axes), prod(x, axes), max(x, axes), min(x, axes)}) {
      EXPECT_EQ(r.dtype(), bfloat16);
      EXPECT_EQ(r.size(), 6);
      const std::vector<float> got = r.toVector<float>();
      // NaN never compares equal to itself, so a NaN in both places is accepted explicitly.
      for (size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(got[i] == values[i] || (std::isnan(got[i]) && std::isnan(values[i]))) << i;
    }
    EXPECT_EQ(sum(x, axes, true).shape()[axes[0]], 1);
  }
  // Two rows of one integer each: mean still turns them into float32, and any treats a nonzero
  // integer as true.
  Array n = Array::fromVector(std::vector<int32_t>{3, 0}, {2, 1});
  EXPECT_EQ(mean(n, 1).dtype(), float32);
  EXPECT_EQ(mean(n, 1).toVector<float>(), (std::vector<float>{3, 0}));
  EXPECT_EQ(sum(n > 1, Axes{1}).dtype(), int32);
  EXPECT_EQ(any(n, Axes{1}).toVector<bool>(), (std::vector<bool>{true, false}));
  // The only position along an axis of extent 1 is 0, whatever the value there.
  EXPECT_EQ(argmax(n, 1).toVector<uint32_t>(), (std::vector<uint32_t>{0, 0}));
}

TEST(Reduce, SoftmaxMatchesReferenceAndHandlesMaskedRows) {
  for (Dtype d : {float32, bfloat16, float16}) {
    Array x = randomArray({4, 33}, 8, d, -4, 4);
    for (int axis : {0, 1}) {
      std::vector<float> xv = x.toVector<float>(), want(xv.size());
      // R is the number of independent slices and N the length of each; idx maps entry k of slice
      // r to its flat position, r * 33 + k along rows and k * 33 + r along columns.
      const int R = axis == 1 ? 4 : 33, N = axis == 1 ? 33 : 4;
      for (int r = 0; r < R; ++r) {
        auto idx = [&](int k) { return axis == 1 ? r * 33 + k : k * 33 + r; };
        double m = -INFINITY, s = 0;
        for (int k = 0; k < N; ++k) m = std::max<double>(m, xv[idx(k)]);
        for (int k = 0; k < N; ++k) s += std::exp(xv[idx(k)] - m);
        for (int k = 0; k < N; ++k) want[idx(k)] = float(std::exp(xv[idx(k)] - m) / s);
      }
      Array y = softmax(x, axis, true);
      EXPECT_EQ(y.dtype(), d);
      expectNear(y.toVector<float>(), want, d == float32 ? 1e-5f : 1e-2f);
    }
  }
  // The exponential of -infinity is 0, so a masked entry gets exactly 0 and the remaining one
  // exactly 1, with no NaN.
  Array masked = Array::fromVector(std::vector<float>{-INFINITY, 0.0f}, {1, 2});
  EXPECT_EQ(softmax(masked).toVector<float>(), (std::vector<float>{0, 1}));
  // Two axes are normalized jointly: each of the 2 blocks of 3 * 4 = 12 values sums to 1, not each
  // row.
  Array two = softmax(randomArray({2, 3, 4}, 9), Axes{1, 2});
  expectNear(sum(two, Axes{1, 2}).toVector<float>(), {1, 1}, 1e-5f);
}

TEST(Reduce, ScansAndSorting) {
  Array x = Array::fromVector(std::vector<float>{3, 1, 2, 5}, {2, 2});
  EXPECT_EQ(cumsum(x, 1).toVector<float>(), (std::vector<float>{3, 4, 2, 7}));
  EXPECT_EQ(cumsum(x, 0).toVector<float>(), (std::vector<float>{3, 1, 5, 6}));
  // The third argument scans from the end: row {3, 1} gives 3 + 1 = 4, then 1. The fourth, when
  // false, leaves out the current element, so each scan starts from 0: {0, 3} forwards and {1, 0}
  // backwards.
  EXPECT_EQ(cumsum(x, 1, true).toVector<float>(), (std::vector<float>{4, 1, 7, 5}));
  EXPECT_EQ(cumsum(x, 1, false, false).toVector<float>(), (std::vector<float>{0, 3, 0, 2}));
  EXPECT_EQ(cumsum(x, 1, true, false).toVector<float>(), (std::vector<float>{1, 0, 5, 0}));
  EXPECT_EQ(cumprod(x, 1).toVector<float>(), (std::vector<float>{3, 3, 2, 10}));
  EXPECT_EQ(cummax(Array::fromVector(std::vector<float>{1, 3, 2, 4}, {4}), 0).toVector<float>(),
            (std::vector<float>{1, 3, 3, 4}));
  Array v = Array::fromVector(std::vector<float>{2, NAN, 1, 2, 0}, {5});
  std::vector<float> s = sort(v).toVector<float>();
  // The NaN is checked separately, because comparing it inside the vectors would fail even for a
  // correct result.
  EXPECT_EQ(std::vector<float>(s.begin(), s.begin() + 4), (std::vector<float>{0, 1, 2, 2}));
  EXPECT_TRUE(std::isnan(s[4]));
  EXPECT_EQ(argsort(v).toVector<uint32_t>(), (std::vector<uint32_t>{4, 2, 0, 3, 1}));  // stable, NaN last
  Array m = Array::fromVector(std::vector<float>{5, 1, 4, 2, 8, 0}, {2, 3});
  // Along axis 0 each column is sorted by itself: {5, 2}, {1, 8} and {4, 0} become {2, 5}, {1, 8}
  // and {0, 4}.
  EXPECT_EQ(sort(m, 0).toVector<float>(), (std::vector<float>{2, 1, 0, 5, 8, 4}));
  std::vector<float> top = sort(topk(Array::fromVector(std::vector<float>{5, 1, 9, 3, 7}, {5}), 2)).toVector<float>();
  EXPECT_EQ(top, (std::vector<float>{7, 9}));
  // Four entries are asked for along an axis that has only 3.
  EXPECT_THROW(topk(m, 4, 1), TensorError);
}

// topk selects rather than sorts the whole row, yet gives exactly the entries a sort puts last, in
// its order, bit for bit: ties by position (so -0 and +0 keep their order), NaNs as the largest.
TEST(Reduce, TopkIsTheTailOfTheSort) {
  std::vector<float> values;
  // The pattern takes only 23 different values, from -11 to 11, so each row of 97 holds many ties
  // and their order gets tested.
  for (int i = 0; i < 3 * 97; ++i) values.push_back(float((i * 37) % 23) - 11.0f);
  // Positions 5, 40 and 77 fall in row 0, which thus holds both zeros and a NaN. Position 150 is
  // column 53 of row 1, and row 2 has no NaN.
  values[5] = -0.0f;
  values[40] = 0.0f;
  values[77] = NAN;
  values[150] = NAN;
  const Array rows = Array::fromVector(values, {3, 97});
  // Float comparison would treat -0 and +0 as equal and a NaN as different from itself; comparing
  // bit patterns tells the zeros apart and lets identical NaNs match.
  auto bits = [](const Array& a) {
    std::vector<uint32_t> b;
    for (float f : a.toVector<float>()) b.push_back(std::bit_cast<uint32_t>(f));
    return b;
  };
  for (int k : {1, 2, 5, 50, 96, 97}) {
    SCOPED_TRACE(k);
    EXPECT_EQ(bits(topk(rows, k, 1)), bits(sliceAxis(sort(rows, 1), 1, 97 - k, 97)));
    // Axis 0 has just 3 entries, so k is capped there; from k = 5 on, the whole sorted column is
    // compared.
    EXPECT_EQ(bits(topk(rows, std::min(k, 3), 0)), bits(sliceAxis(sort(rows, 0), 0, 3 - std::min(k, 3), 3)));
  }
  EXPECT_EQ(topk(rows, 0, 1).shape(), (Shape{3, 0}));
}

}  // namespace
}  // namespace tensor
