/*
 * Checks rotary position tables, their cache, the position id generators and the two ways of
 * applying the rotation. Ids go through Flux2RoPE to give cosine and sine tables, which are then
 * applied to queries and keys by the fused kernel or the plain path; both are compared with an
 * element-by-element rotation. The kernel switch is shared by the whole process, so tests that set
 * it hold a FusedSwitch to put it back.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Flux2Core/Transformer/Flux2FusedKernels.h"
#include "Flux2Core/Transformer/Flux2RoPE.h"
#include "Tensor/Tensor.h"
#include "tests/Flux2Core/Transformer/NetworkTestSupport.h"

namespace flux2 {
namespace {

using tensor::Array;
using testing::maxAbsDiff;

// Each row holds four ids, one for each rotary axis, so the number of values must be a multiple of
// 4: eight values become [2, 4].
Array ids(const std::vector<int32_t>& rows) {
  return Array::fromVector(rows, {static_cast<int64_t>(rows.size() / 4), 4}, tensor::int32);
}

// Restores the process-wide kernel switch after a test changes it.
struct FusedSwitch {
  // The value is captured at construction, so the object has to be declared before the first
  // setDisabled call. The destructor also runs when an ASSERT leaves the test early.
  bool saved = Flux2FusedKernels::disabled();
  ~FusedSwitch() { Flux2FusedKernels::setDisabled(saved); }
};

TEST(Flux2RoPETables, OriginGivesUnitCosineAndZeroSine) {
  Flux2RoPE rope({32, 32, 32, 32}, 2000.0f, 8);
  RotaryTables t = rope(ids({0, 0, 0, 0}));
  EXPECT_EQ(t.cos.shape(), (tensor::Shape{1, 128}));
  EXPECT_EQ(t.cos.dtype(), tensor::float32);
  // Position 0 gives angle 0 at any frequency, so the comparison can be exact.
  EXPECT_EQ(maxAbsDiff(t.cos, tensor::ones({1, 128})), 0.0f);
  EXPECT_EQ(maxAbsDiff(t.sin, tensor::zeros({1, 128})), 0.0f);
}

TEST(Flux2RoPETables, TextIndexFillsPairedColumnsOfLastAxis) {
  Flux2RoPE rope({32, 32, 32, 32}, 2000.0f, 8);
  auto c = rope(ids({0, 0, 0, 5})).cos.toVector<float>();
  // The last axis begins at column 3 × 32 = 96. Each frequency fills two neighbouring columns, the
  // pair that is rotated together.
  EXPECT_NEAR(c[96], std::cos(5.0f), 1e-5);
  EXPECT_NEAR(c[97], std::cos(5.0f), 1e-5);
  // Pair k of an axis of width 32 uses 2000^(-2k/32). For k = 1 that is about 0.622, so position 5
  // gives an angle near 3.11.
  const float f1 = std::pow(2000.0f, -2.0f / 32.0f);
  EXPECT_NEAR(c[98], std::cos(5.0f * f1), 1e-5);
  EXPECT_NEAR(c[99], std::cos(5.0f * f1), 1e-5);
  // Axes 0-2 hold position 0.
  for (int i = 0; i < 96; ++i) EXPECT_EQ(c[i], 1.0f) << i;
}

TEST(Flux2RoPETables, EveryAxisUsesItsOwnColumnsAndWidth) {
  // The widths add up to 2 + 4 + 2 + 2 = 10 columns. Axis 1 alone has a second pair, at frequency
  // 10^(-2/4), and the four distinct positions reveal any mix-up of axes.
  Flux2RoPE rope({2, 4, 2, 2}, 10.0f, 8);
  auto t = rope(ids({1, 2, 3, 4}));
  auto s = t.sin.toVector<float>();
  ASSERT_EQ(s.size(), 10u);
  const std::vector<float> expected = {std::sin(1.0f),
                                       std::sin(1.0f),
                                       std::sin(2.0f),
                                       std::sin(2.0f),
                                       std::sin(2.0f * std::pow(10.0f, -0.5f)),
                                       std::sin(2.0f * std::pow(10.0f, -0.5f)),
                                       std::sin(3.0f),
                                       std::sin(3.0f),
                                       std::sin(4.0f),
                                       std::sin(4.0f)};
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(s[i], expected[i], 1e-5) << i;
}

TEST(Flux2RoPECache, HitReturnsStoredTablesAndClearForgetsThem) {
  Flux2RoPE rope({2, 2, 2, 2}, 2000.0f, 8);
  Array a = generateCombinedPositionIDs(2, 2, 2);
  RotaryTables first = rope(a);
  // The ids are generated again, so the hit has to come from equal contents and not from passing
  // the same array object.
  RotaryTables again = rope(generateCombinedPositionIDs(2, 2, 2));
  EXPECT_EQ(first.cos.id(), again.cos.id());
  EXPECT_EQ(rope.cacheCount(), 1u);
  rope.clearCache();
  EXPECT_EQ(rope.cacheCount(), 0u);
  // first still holds the old table, so the comparison is with an array that is alive, and a new
  // id shows that the table was rebuilt.
  EXPECT_NE(rope(a).cos.id(), first.cos.id());
}

TEST(Flux2RoPECache, EqualRowCountsWithDifferentValuesGetTheirOwnTables) {
  Flux2RoPE rope({2, 2, 2, 2}, 2000.0f, 8);
  // A 3 × 2 and a 2 × 3 grid after the same text: same row count, different ids.
  RotaryTables wide = rope(generateCombinedPositionIDs(1, 3, 2));
  RotaryTables tall = rope(generateCombinedPositionIDs(1, 2, 3));
  EXPECT_EQ(rope.cacheCount(), 2u);
  // The third grid cell is (1, 0) in one layout and (0, 2) in the other. Its width-axis cosine is
  // therefore 1 against cos 2 = -0.42, far beyond the threshold.
  EXPECT_GT(maxAbsDiff(wide.cos, tall.cos), 0.1f);
}

TEST(Flux2RoPECache, NinthArrayEvictsTheLeastRecentlyUsed) {
  Flux2RoPE rope({2, 2, 2, 2}, 2000.0f, 8);
  // Keeps the tables so their ids can be compared later; the entry for text length n is first[n -
  // 1].
  std::vector<RotaryTables> first;
  for (int n = 1; n <= 8; ++n) first.push_back(rope(generateTextPositionIDs(n)));
  rope(generateTextPositionIDs(1));  // a hit makes length 1 the most recent
  rope(generateTextPositionIDs(9));  // evicts length 2, the oldest
  EXPECT_EQ(rope.cacheCount(), 8u);
  // The order of these checks matters. Lengths 1 and 3 are hits and evict nothing, whereas length
  // 2 is a miss that pushes out another entry. Asked first, it would evict length 3 and break that
  // check.
  EXPECT_EQ(rope(generateTextPositionIDs(1)).cos.id(), first[0].cos.id());
  EXPECT_EQ(rope(generateTextPositionIDs(3)).cos.id(), first[2].cos.id());
  EXPECT_NE(rope(generateTextPositionIDs(2)).cos.id(), first[1].cos.id());
}

TEST(Flux2PositionIds, GridTextAndCombinedLayouts) {
  // Image ids carry the row in the second column and the grid column in the third, with the grid
  // column changing fastest. Text ids count in the fourth column.
  EXPECT_EQ(generateImagePositionIDs(2, 3).toVector<int32_t>(),
            (std::vector<int32_t>{0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 1, 2, 0}));
  EXPECT_EQ(generateTextPositionIDs(3).toVector<int32_t>(), (std::vector<int32_t>{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2}));
  Array combined = generateCombinedPositionIDs(2, 1, 2);
  EXPECT_EQ(combined.dtype(), tensor::int32);
  // The two text rows come before the 1 × 2 grid.
  EXPECT_EQ(combined.toVector<int32_t>(), (std::vector<int32_t>{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0}));
}

// One element type and head count for the rotation test. The tolerance bounds the largest absolute
// error and grows as precision falls: bfloat16 has 8 significant bits and float16 has 11, against
// 24 for float32.
struct RotationCase {
  const char* name;
  tensor::Dtype dtype;
  int64_t heads;
  float tolerance;
};

class Flux2RotationPaths : public ::testing::TestWithParam<RotationCase> {};

// Both paths against the element-by-element rotation, with the kernel on and off; five heads
// leave the kernel's last group of four with one head.
TEST_P(Flux2RotationPaths, KernelAndPlainPathMatchDirectRotation) {
  const RotationCase& c = GetParam();
  FusedSwitch restore;
  Flux2RoPE rope({2, 2, 2, 2}, 2000.0f, 8);
  // Two text rows and a 2 × 3 grid make 8 positions, matching the sequence length of q and k; the
  // axis widths add up to their head width, also 8.
  RotaryTables t = rope(generateCombinedPositionIDs(2, 2, 3));
  Array q = tensor::astype(testing::randomArray({2, c.heads, 8, 8}, 1), c.dtype);
  Array k = tensor::astype(testing::randomArray({2, c.heads, 8, 8}, 2), c.dtype);
  // The reference starts from inputs already converted to the tested type, so the tolerance does
  // not have to cover rounding of the inputs.
  Array expectedQ = testing::refRotate(q, t.cos, t.sin);
  Array expectedK = testing::refRotate(k, t.cos, t.sin);
  for (bool disabled : {false, true}) {
    Flux2FusedKernels::setDisabled(disabled);
    auto [rq, rk] = Flux2RoPE::apply(q, k, t.cos, t.sin);
    // Both paths keep x's type (the plain one rounds its float32 result).
    EXPECT_EQ(rq.dtype(), c.dtype);
    EXPECT_LE(maxAbsDiff(rq, expectedQ), c.tolerance) << "disabled=" << disabled;
    EXPECT_LE(maxAbsDiff(rk, expectedK), c.tolerance) << "disabled=" << disabled;
  }
  // The loop ends with the kernel disabled. Without this line the direct call would return no
  // value and the ASSERT below would fail.
  Flux2FusedKernels::setDisabled(false);
  auto fused = Flux2FusedKernels::applyRotaryEmb(q, t.cos, t.sin);
  ASSERT_TRUE(fused.has_value());
  EXPECT_LE(maxAbsDiff(*fused, Flux2RoPE::rotateReference(q, t.cos, t.sin)), c.tolerance);
}

// The names become suffixes of the test names, so they must be unique and use letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Dtypes, Flux2RotationPaths,
                         ::testing::Values(RotationCase{"f32_5heads", tensor::float32, 5, 1e-5f},
                                           RotationCase{"f32_4heads", tensor::float32, 4, 1e-5f},
                                           RotationCase{"bf16", tensor::bfloat16, 3, 0.05f},
                                           // Large enough for the kernel to split the rows over threads.
                                           RotationCase{"bf16_split", tensor::bfloat16, 520, 0.05f},
                                           RotationCase{"f16", tensor::float16, 2, 0.01f}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Flux2FusedKernel, RefusesCallsItCannotServe) {
  FusedSwitch restore;
  // The kernel must be on here, or each refusal below would come from the switch and prove nothing
  // about the arguments.
  Flux2FusedKernels::setDisabled(false);
  Array x = testing::randomArray({1, 2, 4, 8}, 3);
  Array c = tensor::ones({4, 8});
  struct Case {
    const char* name;
    Array x, cos, sin;
  };
  // Each case breaks one condition and keeps the rest valid, so its refusal can be put down to
  // that condition. Refusing means an empty result, not an error.
  const std::vector<Case> cases = {
      {"bf16 tables", x, tensor::astype(c, tensor::bfloat16), tensor::astype(c, tensor::bfloat16)},
      {"odd head width", testing::randomArray({1, 2, 4, 7}, 4), tensor::ones({4, 7}), tensor::ones({4, 7})},
      {"three-dimensional x", testing::randomArray({2, 4, 8}, 5), c, c},
      {"other sequence length", x, tensor::ones({5, 8}), tensor::ones({5, 8})},
      {"mixed table ranks", x, c, tensor::ones({1, 4, 8})},
      {"integer x", tensor::astype(x, tensor::int32), c, c},
      {"batched tables of another batch", x, tensor::ones({2, 4, 8}), tensor::ones({2, 4, 8})},
  };
  for (const auto& k : cases) EXPECT_FALSE(Flux2FusedKernels::applyRotaryEmb(k.x, k.cos, k.sin)) << k.name;
  // Tables with a leading batch axis of 1 are accepted when both have it, so the mixed-rank case
  // above is refused for the mismatch and not for the extra axis.
  EXPECT_TRUE(Flux2FusedKernels::applyRotaryEmb(x, tensor::ones({1, 4, 8}), tensor::zeros({1, 4, 8})));
  Flux2FusedKernels::setDisabled(true);
  // These shapes and types are valid, so the refusal here comes from the switch.
  EXPECT_FALSE(Flux2FusedKernels::applyRotaryEmb(x, c, c));
}

TEST(Flux2FusedKernel, BatchedTablesRotateEachBatchEntryWithItsRows) {
  FusedSwitch restore;
  Flux2FusedKernels::setDisabled(false);
  Flux2RoPE rope({2, 2, 2, 2}, 2000.0f, 8);
  // A 2 × 2 grid and four text tokens both give four rows, so their tables can be stacked into [2,
  // 4, 8]. Their positions differ, so rotating an entry with the other entry's rows would show.
  RotaryTables a = rope(generateImagePositionIDs(2, 2));
  RotaryTables b = rope(generateTextPositionIDs(4));
  Array x = testing::randomArray({2, 3, 4, 8}, 6);
  auto out = Flux2FusedKernels::applyRotaryEmb(x, tensor::stack({a.cos, b.cos}), tensor::stack({a.sin, b.sin}));
  ASSERT_TRUE(out.has_value());
  // Slicing keeps a batch axis of length 1, which the four-dimensional reference needs; the halves
  // are joined again along that axis.
  Array expected = tensor::concatenate({testing::refRotate(tensor::sliceAxis(x, 0, 0, 1), a.cos, a.sin),
                                        testing::refRotate(tensor::sliceAxis(x, 0, 1, 2), b.cos, b.sin)},
                                       0);
  EXPECT_LE(maxAbsDiff(*out, expected), 1e-5f);
}

TEST(Flux2FusedKernel, AvailabilityFollowsRanksAndElementType) {
  // After the element type come the ranks of x and of the two tables. x must have rank 4, and the
  // tables must both have rank 2 or both rank 3.
  EXPECT_TRUE(Flux2FusedKernels::isRopeKernelAvailable(tensor::bfloat16, 4, 2, 2));
  EXPECT_TRUE(Flux2FusedKernels::isRopeKernelAvailable(tensor::float16, 4, 3, 3));
  EXPECT_FALSE(Flux2FusedKernels::isRopeKernelAvailable(tensor::int32, 4, 2, 2));
  EXPECT_FALSE(Flux2FusedKernels::isRopeKernelAvailable(tensor::float32, 3, 2, 2));
  EXPECT_FALSE(Flux2FusedKernels::isRopeKernelAvailable(tensor::float32, 4, 2, 3));
  EXPECT_FALSE(Flux2FusedKernels::isRopeKernelAvailable(tensor::float32, 4, 4, 4));
}

}  // namespace
}  // namespace flux2

namespace flux2 {
namespace {

// The switch is read from the environment once per process, so each case runs in a fresh one.
void expectSwitchFromEnvironment(const char* value, bool expected) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The statement runs in a child process, which reports the comparison through its exit code, 0
  // for a match. Changes to the environment stay in the child, so the parent and later cases do
  // not see them.
  EXPECT_EXIT(
      {
        if (value)
          setenv("FLUX2_DISABLE_FUSED_KERNELS", value, 1);
        else
          unsetenv("FLUX2_DISABLE_FUSED_KERNELS");
        std::exit(Flux2FusedKernels::disabled() == expected ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "")
      << (value ? value : "(unset)");
}

TEST(Flux2FusedKernelSwitch, OnlyTheValueOneDisablesTheKernel) {
  expectSwitchFromEnvironment("1", true);
  expectSwitchFromEnvironment("0", false);
  expectSwitchFromEnvironment("true", false);
  expectSwitchFromEnvironment(nullptr, false);
}

}  // namespace
}  // namespace flux2
