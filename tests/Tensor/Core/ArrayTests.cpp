// Arrays: host data in and out, dtypes, promotion with weak scalars, creation ops.
#include "TestUtil.h"

namespace tensor {
namespace {

// Promotion must not depend on operand order, so each pair is checked both ways. The result is a
// type that can hold both sides: int8 with uint8 spans -128 to 255 and needs int16, and bfloat16
// with float16 needs float32 because one has the wider exponent and the other the longer mantissa.
TEST(Dtype, PromotionTable) {
  struct Case {
    Dtype a, b, want;
  } cases[] = {
      {bfloat16, float16, float32}, {bfloat16, float32, float32}, {float16, float16, float16},
      {int32, float16, float16},    {bool_, int8, int8},          {int8, uint8, int16},
      {int32, uint32, int64},       {uint8, uint16, uint16},      {int64, int8, int64},
      {uint8, int32, int32},        {bool_, bfloat16, bfloat16},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(promoteTypes(c.a, c.b), c.want) << dtypeName(c.a) << "+" << dtypeName(c.b);
    EXPECT_EQ(promoteTypes(c.b, c.a), c.want) << dtypeName(c.b) << "+" << dtypeName(c.a);
  }
}

// A plain C++ number is weak: it adapts to the array unless its kind does not fit, as with a float
// meeting integers or an int meeting bool_. A scalar built with an explicit dtype promotes like
// any other array.
TEST(Array, WeakScalarsTakeTheArrayDtype) {
  struct Case {
    Array result;
    Dtype want;
  } cases[] = {
      {ones({2}, bfloat16) * 0.5f, bfloat16},
      {ones({2}, float16) + 1, float16},
      {ones({2}, int8) * 3, int8},
      {ones({2}, int32) * 0.5f, float32},                          // a weak float meets integers: float32
      {ones({2}, bfloat16) * Array::scalar(2, float32), float32},  // strongly typed scalar promotes
      {ones({2}, bool_) + 1, int32},
      {2.0f * ones({2}, uint8), float32},
      {ones({2}, uint8) + 1, uint8},
  };
  for (auto& c : cases) EXPECT_EQ(c.result.dtype(), c.want) << dtypeName(c.result.dtype());
  // The scalar is rounded to the array's dtype before the operation.
  EXPECT_EQ((ones({1}, bfloat16) * 0.1f).item<float>(), float(bfloat16_t(bfloat16_t(0.1f))));
  // 200 does not fit int8 and becomes 200 - 256 = -56 before the multiplication.
  EXPECT_EQ((ones({1}, int8) * 200).item<int>(), int(int8_t(200)));
}

TEST(Array, HostRoundTripEveryDtype) {
  // The values stay at or below 100, so even int8 and the 8 significant bits of bfloat16 hold them
  // exactly and the comparison needs no tolerance.
  const std::vector<double> v{0, 1, 2, 3, 100, 7};
  for (Dtype d : {bool_, uint8, uint16, uint32, uint64, int8, int16, int32, int64, float16, bfloat16, float32}) {
    Array a = Array::fromVector(v, {2, 3}, d);
    EXPECT_EQ(a.dtype(), d);
    EXPECT_EQ(a.shape(), (Shape{2, 3}));
    EXPECT_EQ(a.nbytes(), 6 * sizeOf(d));
    std::vector<double> back = a.toVector<double>();
    for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(back[i], d == bool_ ? (v[i] != 0) : v[i]) << dtypeName(d);
  }
  EXPECT_THROW(Array::fromVector(std::vector<float>{1, 2, 3}, {2, 2}), TensorError);
  // Float to integer conversion truncates toward zero, so -2.5 becomes -2 and not -3.
  EXPECT_EQ(Array::fromVector(std::vector<float>{1.5f, -2.5f}, {2}, int32).toVector<int>(), (std::vector<int>{1, -2}));
  EXPECT_EQ(Array::fromVector(std::vector<int64_t>{int64_t(1) << 40}, {1}).item<int64_t>(), int64_t(1) << 40);
}

// Shape and dtype are answered from the graph without running it; toVector is what forces the
// evaluation. Each entry of the product sums eight ones, hence 8.
TEST(Array, ShapeAndDtypeAreKnownBeforeEvaluation) {
  Array a = ones({4, 8}, bfloat16);
  Array b = matmul(a, transpose(a));
  EXPECT_FALSE(b.isEvaluated());
  EXPECT_EQ(b.shape(), (Shape{4, 4}));
  EXPECT_EQ(b.dtype(), bfloat16);
  EXPECT_EQ(b.shape(-1), 4);
  EXPECT_THROW(b.shape(2), TensorError);
  EXPECT_EQ(b.toVector<float>(), std::vector<float>(16, 8.0f));
  EXPECT_TRUE(b.isEvaluated());
}

TEST(Array, ItemAndDataOfViews) {
  Array a = arange(0, 12, 1, float32);
  // The transposed view is 4×3, so p[1] is row 1, column 0 of the 3×4 array (4) and p[3] is its
  // row 0, column 1 (1).
  Array t = transpose(reshape(a, {3, 4}));
  EXPECT_FALSE(t.isContiguous());
  const float* p = t.data<float>();  // made contiguous in place
  EXPECT_TRUE(t.isContiguous());
  EXPECT_EQ(p[0], 0.0f);
  EXPECT_EQ(p[1], 4.0f);
  EXPECT_EQ(p[3], 1.0f);
  // The requested type must match the dtype, even when the element size is the same.
  EXPECT_THROW(t.data<int32_t>(), TensorError);
  EXPECT_EQ(sum(a).item<float>(), 66.0f);
  EXPECT_THROW(a.item<float>(), TensorError);
}

TEST(Creation, Values) {
  EXPECT_EQ(arange(5).toVector<int>(), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(arange(1, 2, 0.25).toVector<float>(), (std::vector<float>{1, 1.25f, 1.5f, 1.75f}));
  EXPECT_EQ(arange(3, 0, -1, int32).toVector<int>(), (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(linspace(0, 1, 5).toVector<float>(), (std::vector<float>{0, 0.25f, 0.5f, 0.75f, 1}));
  EXPECT_EQ(eye(3).toVector<float>(), (std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(tri(2, 3, 0).toVector<float>(), (std::vector<float>{1, 0, 0, 1, 1, 0}));
  EXPECT_EQ(full({2, 2}, 7.0, int16).toVector<int>(), (std::vector<int>{7, 7, 7, 7}));
  EXPECT_EQ(full({3}, Array::scalar(2.5, bfloat16)).dtype(), bfloat16);
  Array m = reshape(arange(1, 10, 1), {3, 3});
  EXPECT_EQ(tril(m).toVector<float>(), (std::vector<float>{1, 0, 0, 4, 5, 0, 7, 8, 9}));
  EXPECT_EQ(triu(m, 1).toVector<float>(), (std::vector<float>{0, 2, 3, 0, 0, 6, 0, 0, 0}));
  EXPECT_EQ(zerosLike(m).dtype(), float32);
  // The fraction is dropped first and the integer then wraps modulo 256: -1.7 gives -1 and 255,
  // 300 gives 300 - 256 = 44.
  EXPECT_EQ(astype(Array::fromVector(std::vector<float>{-1.7f, 2.9f, 300.0f}, {3}), uint8).toVector<int>(),
            (std::vector<int>{255, 2, 44}));
  // Conversion to bool_ tests for nonzero instead of truncating, so 0.5 becomes 1.
  EXPECT_EQ(astype(Array::fromVector(std::vector<float>{0.0f, 0.5f}, {2}), bool_).toVector<int>(),
            (std::vector<int>{0, 1}));
}

}  // namespace
}  // namespace tensor
