/*
 * Checks the LoRAGradients functions on small hand-made parameter trees whose results can be
 * worked out on paper. Two helpers carry the tests: one builds a one-dimensional leaf from
 * literals, the other reads a leaf back as floats. The tests share no state, and the expected
 * numbers are compared exactly except where rounding enters through a norm.
 */
#include <gtest/gtest.h>

#include "Flux2Core/Training/Loop/LoRAGradients.h"
#include "Tensor/Tensor.h"

namespace flux2 {
namespace {

using tensor::Array;
using tensor::nn::Parameters;

// The shape is taken from the length, so an empty list gives a leaf of shape {0}, which the norm
// test uses.
Array vec(std::vector<float> v) {
  const int64_t n = int64_t(v.size());
  return Array::fromVector<float>(v, {n});
}

std::vector<float> values(const Parameters& tree, const std::string& key) { return tree.at(key).toVector<float>(); }

TEST(LoRAGradients, FilterKeepsLoRALeavesByCaseSensitivePath) {
  // Only the two middle leaves survive: the first has no LoRA part, and "LoRA" in the last differs
  // in case from "loraA" and "loraB".
  const Parameters tree = {{"transformerBlocks.0.attn.toQ.weight", vec({1})},
                           {"transformerBlocks.1.attn.toQ.loraA", vec({2})},
                           {"transformerBlocks.1.attn.toQ.loraB", vec({3})},
                           {"projOut.LoRA", vec({4})}};
  const Parameters kept = LoRAGradients::filterLoRAGradients(tree);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_TRUE(kept.count("transformerBlocks.1.attn.toQ.loraA"));  // keeps its block index
  EXPECT_TRUE(kept.count("transformerBlocks.1.attn.toQ.loraB"));
  EXPECT_TRUE(LoRAGradients::filterLoRAGradients({{"a.weight", vec({1})}}).empty());
}

TEST(LoRAGradients, CombineAndAddWalkTheUnionOfKeys) {
  const Parameters a = {{"x", vec({1, 2})}, {"y", vec({3})}};
  const Parameters b = {{"x", vec({10, 20})}, {"z", vec({5})}};
  // The weight applies to b alone: x is 1 + 0.5 * 10 = 6 and 2 + 0.5 * 20 = 12. A key found only
  // in a keeps its value, and one found only in b is still scaled, 0.5 * 5 = 2.5.
  const Parameters combined = LoRAGradients::combineGradients(a, b, 0.5f);
  EXPECT_EQ(values(combined, "x"), (std::vector<float>{6, 12}));
  EXPECT_EQ(values(combined, "y"), (std::vector<float>{3}));
  EXPECT_EQ(values(combined, "z"), (std::vector<float>{2.5f}));
  EXPECT_EQ(values(LoRAGradients::combineGradients(a, b, 0.0f), "x"), (std::vector<float>{1, 2}));
  const Parameters sum = LoRAGradients::addGradients(a, b);
  EXPECT_EQ(values(sum, "x"), (std::vector<float>{11, 22}));
  EXPECT_EQ(values(sum, "z"), (std::vector<float>{5}));
  EXPECT_EQ(values(LoRAGradients::scaleGradients(a, 0.25f), "x"), (std::vector<float>{0.25f, 0.5f}));
}

TEST(LoRAGradients, NormAndClipping) {
  // Global norm 5 over two leaves.
  const Parameters big = {{"a", vec({3})}, {"b", vec({4})}, {"c", vec({})}};
  // sqrt(9 + 16) = 5; the empty leaf c adds nothing.
  EXPECT_FLOAT_EQ(LoRAGradients::computeGradNorm(big), 5.0f);
  // The small term in the divisor puts the clipped norm just under the limit, hence the strict
  // comparison below.
  const float factor = 1.0f / (5.0f + 1e-6f);
  for (const Parameters& clipped :
       {LoRAGradients::clipGradNorm(big, 1.0f), LoRAGradients::clipGradNormLazy(big, 1.0f)}) {
    EXPECT_FLOAT_EQ(values(clipped, "a")[0], 3.0f * factor);
    EXPECT_FLOAT_EQ(values(clipped, "b")[0], 4.0f * factor);
    EXPECT_LT(LoRAGradients::computeGradNorm(clipped), 1.0f);
  }
  // Below the limit the factor is exactly 1.
  const Parameters small = {{"a", vec({0.3f})}, {"b", vec({0.4f})}};
  EXPECT_EQ(values(LoRAGradients::clipGradNorm(small, 1.0f), "a"), (std::vector<float>{0.3f}));
  // Empty trees.
  EXPECT_EQ(LoRAGradients::computeGradNorm({}), 0.0f);
  EXPECT_TRUE(LoRAGradients::clipGradNorm({}, 1.0f).empty());
}

TEST(LoRAGradients, ClippingKeepsTheLeafDtype) {
  // The norm is 50, so the leaves become about 0.6 and 0.8. bfloat16 rounds these coarsely, hence
  // the wide tolerance.
  const Parameters tree = {{"a", tensor::astype(vec({30, 40}), tensor::bfloat16)}};
  const Parameters clipped = LoRAGradients::clipGradNorm(tree, 1.0f);
  EXPECT_EQ(clipped.at("a").dtype(), tensor::bfloat16);
  EXPECT_NEAR(LoRAGradients::computeGradNorm(clipped), 1.0f, 1e-2);
}

}  // namespace
}  // namespace flux2
