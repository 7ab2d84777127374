// Shape and indexing ops: views, copies, gathers and scatters, checked on small index patterns.
#include "TestUtil.h"

namespace tensor {
namespace {

std::vector<float> iota(int64_t n) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) v[i] = float(i);
  return v;
}
// Each element equals its own row-major position, so expected values in the tests read as source
// positions. In {2, 3, 4}, element [i, j, k] is 12i + 4j + k.
Array range(const Shape& s) {
  int64_t n = 1;
  for (auto d : s) n *= d;
  return Array::fromVector(iota(n), s);
}

TEST(Shape, ReshapeTransposeAndViewsCompose) {
  Array a = range({2, 3, 4});
  EXPECT_EQ(reshape(a, {4, -1}).shape(), (Shape{4, 6}));
  // The unknown extent must come out whole, and 24 elements do not divide by 5; two unknown
  // extents on the next line would be ambiguous.
  EXPECT_THROW(reshape(a, {5, -1}), TensorError);
  EXPECT_THROW(reshape(a, {-1, -1}), TensorError);
  Array t = transpose(a, {2, 0, 1});
  EXPECT_EQ(t.shape(), (Shape{4, 2, 3}));
  std::vector<float> tv = t.toVector<float>();
  EXPECT_EQ(tv[1], 4.0f);   // t[0,0,1] = a[0,1,0]
  EXPECT_EQ(tv[3], 12.0f);  // t[0,1,0] = a[1,0,0]
  // A reshape of a transposed view that strides cannot express copies; one that they can does not.
  Array r = reshape(t, {4, 6});
  // Flat position 6 of the {4, 6} result is t[1,0,0], which is a[0,0,1] = 1, so the copy follows
  // the transposed order and not the order in memory.
  EXPECT_EQ(r.toVector<float>()[6], 1.0f);
  Array e = expandDims(t, 1);
  EXPECT_EQ(e.shape(), (Shape{4, 1, 2, 3}));
  EXPECT_EQ(e.toVector<float>(), tv);
  EXPECT_EQ(squeeze(e).shape(), (Shape{4, 2, 3}));
  // Axis 0 has extent 4, and only an axis of extent 1 can be squeezed.
  EXPECT_THROW(squeeze(e, 0), TensorError);
  EXPECT_EQ(swapaxes(a, 0, 2).shape(), (Shape{4, 3, 2}));
  EXPECT_EQ(moveaxis(a, 0, -1).shape(), (Shape{3, 4, 2}));
  EXPECT_EQ(flatten(a, 1).shape(), (Shape{2, 12}));
  EXPECT_EQ(unflatten(flatten(a, 1), 1, {3, -1}).shape(), (Shape{2, 3, 4}));
  Array six = reshape(arange(64), {2, 2, 2, 2, 2, 2});
  Array p = transpose(six, {5, 4, 3, 2, 1, 0});
  // With all six axes reversed, stepping the last output axis steps the first source axis, whose
  // stride is 32.
  EXPECT_EQ(p.toVector<int>()[1], 32);
  // Flat position 5 is [0, 1, 1], which reads source row 1, so its value is 1.
  EXPECT_EQ(broadcastTo(range({3, 1}), {2, 3, 4}).toVector<float>()[5], 1.0f);
  EXPECT_THROW(broadcastTo(range({3}), {4}), TensorError);
}

TEST(Shape, SlicesWithStepsAndUpdates) {
  Array a = range({4, 6});
  EXPECT_EQ(sliceAxis(a, 1, 0, 6, 2).toVector<float>(),
            (std::vector<float>{0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22}));
  EXPECT_EQ(sliceAxis(a, 1, 1, 100, 2).shape(), (Shape{4, 3}));  // stop clamped
  // A negative start counts from the end: -2 on 6 columns is 4, so this takes rows 1 and 2 and
  // columns 4 and 5.
  EXPECT_EQ(slice(a, {1, -2}, {3, 6}).toVector<float>(), (std::vector<float>{10, 11, 16, 17}));
  EXPECT_EQ(flip(range({4}), 0).toVector<float>(), (std::vector<float>{3, 2, 1, 0}));
  EXPECT_EQ(sliceAxis(a, 0, 3, 3).shape(), (Shape{0, 6}));
  // Steps of 2 pick rows 0 and 2 and columns 1 and 3; the {2, 1} update is broadcast over both
  // columns.
  Array u = sliceUpdate(zeros({3, 4}), ones({2, 1}), {0, 1}, {3, 4}, {2, 2});
  EXPECT_EQ(u.toVector<float>(), (std::vector<float>{0, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1}));
  std::vector<Array> parts = split(a, 3, 1);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[2].toVector<float>()[0], 4.0f);
  // A vector gives cut points rather than a number of parts: 1 and 3 cut five elements into [0,
  // 1), [1, 3) and [3, 5).
  std::vector<Array> cuts = split(range({5}), std::vector<int64_t>{1, 3});
  EXPECT_EQ(cuts[1].toVector<float>(), (std::vector<float>{1, 2}));
  EXPECT_EQ(cuts[2].toVector<float>(), (std::vector<float>{3, 4}));
  EXPECT_THROW(split(a, 4, 1), TensorError);
}

TEST(Shape, ConcatenateStackRepeatTilePadRoll) {
  // The second array is bfloat16 so that joining it with float32 tests promotion to the wider
  // type.
  Array a = range({2, 2}), b = astype(range({2, 1}), bfloat16);
  Array c = concatenate({a, b}, 1);
  EXPECT_EQ(c.dtype(), float32);
  EXPECT_EQ(c.toVector<float>(), (std::vector<float>{0, 1, 0, 2, 3, 1}));
  EXPECT_THROW(concatenate({a, range({3, 3})}, 0), TensorError);
  EXPECT_EQ(stack({a, a}, 1).shape(), (Shape{2, 2, 2}));
  // A negative axis counts in the result's shape, so -1 adds a new last axis and pairs up equal
  // elements.
  EXPECT_EQ(stack({a, a}, -1).toVector<float>(), (std::vector<float>{0, 0, 1, 1, 2, 2, 3, 3}));
  EXPECT_EQ(repeat(range({2}), 3, 0).toVector<float>(), (std::vector<float>{0, 0, 0, 1, 1, 1}));
  // Two repeat counts on a one-dimensional array also repeat along a new leading axis, giving 2 *
  // 4 = 8 values.
  EXPECT_EQ(tile(range({2}), {2, 2}).toVector<float>(), (std::vector<float>{0, 1, 0, 1, 0, 1, 0, 1}));
  EXPECT_EQ(pad(range({2}), {{1, 2}}, 9.0).toVector<float>(), (std::vector<float>{9, 0, 1, 9, 9}));
  EXPECT_EQ(pad(range({3}), {{2, 1}}, 0.0, PadMode::Edge).toVector<float>(), (std::vector<float>{0, 0, 0, 1, 2, 2}));
  EXPECT_EQ(pad(a, {{0, 1}, {1, 0}}).shape(), (Shape{3, 3}));
  EXPECT_EQ(roll(range({4}), 1, 0).toVector<float>(), (std::vector<float>{3, 0, 1, 2}));
  EXPECT_EQ(outer(range({2}), range({3})).toVector<float>(), (std::vector<float>{0, 0, 0, 0, 1, 2}));
  EXPECT_EQ(diagonal(range({3, 3})).toVector<float>(), (std::vector<float>{0, 4, 8}));
  EXPECT_EQ(diagonal(range({3, 3}), 1).toVector<float>(), (std::vector<float>{1, 5}));
  // Strides count elements, not bytes: [i, j] reads position i + 2j.
  EXPECT_EQ(asStrided(range({6}), {2, 2}, {1, 2}).toVector<float>(), (std::vector<float>{0, 2, 1, 3}));
  // The last element would be at 1 + 3 * 2 = 7, beyond the 6 elements that exist.
  EXPECT_THROW(asStrided(range({6}), {2, 4}, {1, 2}), TensorError);
  EXPECT_EQ(view(Array::fromVector(std::vector<uint32_t>{0x3f800000u}, {1}), float32).item<float>(), 1.0f);
  // Viewing as a type four times as wide merges groups of four along the last axis, so its extent
  // goes from 4 to 1.
  EXPECT_EQ(view(ones({2, 4}, uint8), uint32).shape(), (Shape{2, 1}));
}

TEST(Shape, GatherAndScatter) {
  Array a = range({3, 4});
  Array idx = Array::fromVector(std::vector<int>{2, 0, -1}, {3});
  EXPECT_EQ(take(a, idx, 0).toVector<float>(), (std::vector<float>{8, 9, 10, 11, 0, 1, 2, 3, 8, 9, 10, 11}));
  // The index array's shape takes the place of the indexed axis: {3, 4} indexed on axis 1 by {2,
  // 1} gives {3, 2, 1}.
  EXPECT_EQ(take(a, Array::fromVector(std::vector<int>{1, 3}, {2, 1}), 1).shape(), (Shape{3, 2, 1}));
  // Without an axis the indices address the flattened array.
  EXPECT_EQ(take(a, Array::fromVector(std::vector<int>{5, 11}, {2})).toVector<float>(), (std::vector<float>{5, 11}));
  EXPECT_EQ(take(a, 1, 0).toVector<float>(), (std::vector<float>{4, 5, 6, 7}));
  // The expression includes eval() so that an index found out of range only when the op runs is
  // caught too.
  EXPECT_THROW(take(a, Array::fromVector(std::vector<int>{3}, {1}), 0).eval(), TensorError);
  Array along = Array::fromVector(std::vector<int>{3, 0, 1}, {3, 1});
  // Row r reads column along[r]: 0 + 3, 4 + 0 and 8 + 1.
  EXPECT_EQ(takeAlongAxis(a, along, 1).toVector<float>(), (std::vector<float>{3, 4, 9}));
  EXPECT_EQ(putAlongAxis(zeros({3, 4}), along, Array(1.0f), 1).toVector<float>(),
            (std::vector<float>{0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 0, 0}));
  // Rows 2 and 0 replaced; a repeated index keeps the last write; scatterAdd accumulates.
  Array rows = Array::fromVector(std::vector<int>{2, 0, 2}, {3});
  // An update's shape is the index shape {3} followed by the slice shape {1, 4}, where the indexed
  // axis stays with extent 1.
  Array upd = reshape(arange(0, 12, 1), {3, 1, 4});
  EXPECT_EQ(scatter(zeros({3, 4}), {rows}, upd, {0}).toVector<float>(),
            (std::vector<float>{4, 5, 6, 7, 0, 0, 0, 0, 8, 9, 10, 11}));
  // Row 2 receives both the first and the last update on top of its ones: 1 + 0 + 8 = 9 in its
  // first column. Row 1 is not indexed and stays 1.
  EXPECT_EQ(scatterAdd(ones({3, 4}), {rows}, upd, {0}).toVector<float>(),
            (std::vector<float>{5, 6, 7, 8, 1, 1, 1, 1, 9, 11, 13, 15}));
  // The two index arrays are read in pairs, one per axis, so they address the single element [1,
  // 2], at flat position 5.
  Array pts =
      scatter(zeros({2, 3}), {Array::fromVector(std::vector<int>{1}, {1}), Array::fromVector(std::vector<int>{2}, {1})},
              Array(5.0f), {0, 1});
  EXPECT_EQ(pts.toVector<float>(), (std::vector<float>{0, 0, 0, 0, 0, 5}));
}

}  // namespace
}  // namespace tensor
