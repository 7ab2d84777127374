/*
 * Checks the conditioning layers: sinusoidal timestep projection, the embedding built on it,
 * modulation, adaptive normalisation and the gated feed-forwards. Expected values are either
 * worked out by hand or computed with the plain formulas of the shared test helpers. Where a layer
 * has weights, the test reads them from the layer or loads its own first, so both sides of a
 * comparison use the same numbers.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Flux2Core/Transformer/FeedForward.h"
#include "Flux2Core/Transformer/Modulation.h"
#include "Flux2Core/Transformer/TimestepEmbeddings.h"
#include "Tensor/Tensor.h"
#include "tests/Flux2Core/Transformer/NetworkTestSupport.h"

namespace flux2 {
namespace {

using tensor::Array;
using testing::maxAbsDiff;

TEST(Flux2Timesteps, CosinesFirstAtZeroAndAtThousand) {
  Timesteps proj(256, true, 0.0f, 1.0f);
  Array out = proj(Array::fromVector<float>({0.0f, 1000.0f}, {2}));
  ASSERT_EQ(out.shape(), (tensor::Shape{2, 256}));
  auto v = out.toVector<float>();
  for (int i = 0; i < 128; ++i) {
    EXPECT_EQ(v[i], 1.0f);
    EXPECT_EQ(v[128 + i], 0.0f);
  }
  // Row 1 starts at flat index 256, with its sines 128 further on. Frequency k is 10000^(-k/128),
  // so at k = 0 the angle is the timestep itself, 1000.
  EXPECT_NEAR(v[256], std::cos(1000.0f), 1e-4);
  EXPECT_NEAR(v[256 + 128], std::sin(1000.0f), 1e-4);
  // At k = 1 the angle is about 930.6. Neighbouring float32 values there are about 6e-5 apart, so
  // a few roundings shift the cosine noticeably; hence the wider tolerance.
  EXPECT_NEAR(v[256 + 1], std::cos(1000.0f * std::pow(10000.0f, -1.0f / 128.0f)), 1e-3);
}

TEST(Flux2Timesteps, SinesFirstWithoutFlipAndOddWidthLosesAChannel) {
  // The width is halved as an integer, 7 / 2 = 3, which gives three sines and three cosines. The
  // seventh column is dropped, not padded.
  Timesteps proj(7, false, 0.0f, 1.0f);
  Array out = proj(Array::fromVector<float>({2.0f}, {1}));
  ASSERT_EQ(out.shape(), (tensor::Shape{1, 6}));
  auto v = out.toVector<float>();
  // half = 3: frequencies 10000^(-k/3).
  for (int k = 0; k < 3; ++k) {
    float f = std::exp(-std::log(10000.0f) * k / 3.0f);
    EXPECT_NEAR(v[k], std::sin(2.0f * f), 1e-5);
    EXPECT_NEAR(v[3 + k], std::cos(2.0f * f), 1e-5);
  }
}

TEST(Flux2TimestepEmbedding, ActivationNamesChooseTheFunction) {
  struct Case {
    const char* name;
    Array (*fn)(const Array&);
  };
  // An unrecognised name has to fall back to SiLU instead of failing.
  const std::vector<Case> cases = {{"silu", tensor::silu},
                                   {"swish", tensor::silu},
                                   {"unknown", tensor::silu},
                                   {"gelu", tensor::gelu},
                                   {"relu", tensor::relu}};
  Array x = testing::randomArray({3, 4}, 11);
  for (const auto& c : cases) {
    TimestepEmbedding emb(4, 6, c.name);
    Array expected = testing::refLinear(c.fn(testing::refLinear(x, emb.linear1->weight)), emb.linear2->weight);
    EXPECT_LE(maxAbsDiff(emb(x), expected), 1e-5f) << c.name;
  }
}

TEST(Flux2TimestepGuidanceEmbeddings, GuidanceCountsOnlyWithAnEmbedder) {
  tensor::random::seed(5);
  Array t = Array::fromVector<float>({500.0f}, {1});
  Array g = Array::fromVector<float>({3000.0f}, {1});
  Flux2TimestepGuidanceEmbeddings plain(16, 8, false);
  EXPECT_EQ(plain.guidanceEmbedder, nullptr);
  // A guidance value given to a model without the embedder must have no effect at all, so the
  // difference is compared with exact zero.
  EXPECT_EQ(maxAbsDiff(plain(t, g), plain(t)), 0.0f);
  EXPECT_EQ(testing::keysOf(plain.parameters()),
            (std::vector<std::string>{"timestepEmbedder.linear1.weight", "timestepEmbedder.linear2.weight"}));

  Flux2TimestepGuidanceEmbeddings guided(16, 8, true);
  Array timeOnly = (*guided.timestepEmbedder)((*guided.timeProj)(t));
  EXPECT_LE(maxAbsDiff(guided(t), timeOnly), 1e-6f);
  // Guidance shares the sinusoidal projection with time but has its own embedder; the two
  // embeddings are summed.
  Array both = timeOnly + (*guided.guidanceEmbedder)((*guided.timeProj)(g));
  EXPECT_LE(maxAbsDiff(guided(t, g), both), 1e-5f);
  EXPECT_EQ(guided.parameters().count("guidanceEmbedder.linear2.weight"), 1u);
}

// An embedding whose SiLU is known and a linear layer set to the identity give the raw columns.
TEST(Flux2Modulation, SetsAreShiftScaleGateInColumnOrder) {
  Flux2Modulation mod(2, 2);
  // Twelve outputs are 2 sets × 3 parts × width 2.
  std::vector<float> w(12 * 2, 0.0f);
  std::vector<float> a = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  // linear(silu(e)) with e = [x, 0] and w[:, 0] = a / silu(x): output column j = a[j].
  const float x = 2.0f, s = x / (1.0f + std::exp(-x));
  // The weight is row-major [12, 2], so j * 2 addresses column 0 of row j. With x = 2, s is about
  // 1.7616: row 3 holds 3 / 1.7616 = 1.703, and multiplying by s gives 3 again.
  for (int j = 0; j < 12; ++j) w[j * 2] = a[j] / s;
  mod.update({{"linear.weight", Array::fromVector(w, {12, 2})}});
  auto sets = mod(Array::fromVector<float>({x, 0.0f}, {1, 2}));
  ASSERT_EQ(sets.size(), 2u);
  auto expectRow = [](const Array& arr, std::vector<float> v) {
    auto got = arr.toVector<float>();
    // The size check ends the lambda early, which keeps the loop below from reading past got.
    ASSERT_EQ(got.size(), v.size());
    for (size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(got[i], v[i], 1e-5);
  };
  expectRow(sets[0].shift, {0, 1});
  expectRow(sets[0].scale, {2, 3});
  expectRow(sets[0].gate, {4, 5});
  expectRow(sets[1].shift, {6, 7});
  expectRow(sets[1].scale, {8, 9});
  expectRow(sets[1].gate, {10, 11});
  Array flat = mod.forwardFlat(Array::fromVector<float>({x, 0.0f}, {1, 2}));
  // The flat form keeps the axes [batch, set, part, width], so reading it in memory order yields 0
  // to 11 again.
  EXPECT_EQ(flat.shape(), (tensor::Shape{1, 2, 3, 2}));
  expectRow(flat, a);
  EXPECT_TRUE(Flux2Modulation(4, 0)(tensor::ones({1, 4})).empty());
}

TEST(Flux2Modulation, ApplyModulationAndGateBroadcastOverTokens) {
  Array x = testing::randomArray({2, 3, 4}, 12);
  // Scale is added to one, so zero shift and zero scale leave x untouched, while a zero gate wipes
  // it out.
  EXPECT_EQ(maxAbsDiff(applyModulation(x, tensor::zeros({2, 4}), tensor::zeros({2, 4})), x), 0.0f);
  EXPECT_EQ(maxAbsDiff(applyGate(x, tensor::zeros({2, 4})), tensor::zeros({2, 3, 4})), 0.0f);
  Array shift = testing::randomArray({2, 4}, 13), scale = testing::randomArray({2, 4}, 14);
  // The inserted axis turns [2, 4] into [2, 1, 4], which broadcasts over the three tokens.
  Array expected = x * (tensor::expandDims(scale, 1) + 1.0f) + tensor::expandDims(shift, 1);
  EXPECT_LE(maxAbsDiff(applyModulation(x, shift, scale), expected), 1e-6f);
}

TEST(Flux2AdaLayerNormContinuous, ScaleHalfComesFirst) {
  AdaLayerNormContinuous norm(4, 1e-6f);
  Array x = testing::randomArray({1, 3, 4}, 15);
  Array cond = testing::randomArray({1, 4}, 16);
  // Zero weights make scale and shift zero and leave the bare layer norm. This holds for either
  // order of the halves, so the random weights below are what settles the order.
  norm.update({{"linear.weight", tensor::zeros({8, 4})}});
  EXPECT_LE(maxAbsDiff(norm(x, cond), testing::refLayerNorm(x, 1e-6f)), 1e-5f);

  Array w = testing::randomArray({8, 4}, 17);
  norm.update({{"linear.weight", w}});
  Array e = testing::refLinear(tensor::silu(cond), w);
  // Columns 0-3 are the scale and 4-7 the shift, the reverse of the modulation sets above, where
  // shift leads.
  Array scale = tensor::expandDims(tensor::sliceAxis(e, 1, 0, 4), 1);
  Array shift = tensor::expandDims(tensor::sliceAxis(e, 1, 4, 8), 1);
  Array expected = testing::refLayerNorm(x, 1e-6f) * (scale + 1.0f) + shift;
  EXPECT_LE(maxAbsDiff(norm(x, cond), expected), 1e-4f);
}

TEST(Flux2FeedForward, DefaultWidthAndGatedHalves) {
  Flux2FeedForward ff(8, std::nullopt, false);
  // With no width given, the inner width is 4 × 8 = 32. The input projection has twice as many
  // rows because it yields gate and value together.
  EXPECT_EQ(ff.activation->proj->weight.shape(), (tensor::Shape{64, 8}));
  EXPECT_EQ(ff.linearOut->weight.shape(), (tensor::Shape{8, 32}));
  EXPECT_TRUE(ff.linearOut->bias.isNull());
  Array x = testing::randomArray({2, 3, 8}, 18);
  Array h = testing::refLinear(x, ff.activation->proj->weight);
  // The first half passes through SiLU, written here as gate * sigmoid(gate), and multiplies the
  // second half.
  Array gate = tensor::sliceAxis(h, -1, 0, 32), up = tensor::sliceAxis(h, -1, 32, 64);
  Array expected = testing::refLinear(gate * tensor::sigmoid(gate) * up, ff.linearOut->weight);
  EXPECT_LE(maxAbsDiff(ff(x), expected), 1e-4f);

  GEGLU geglu(8, 5, true);
  Array g = tensor::matmul(x, tensor::transpose(geglu.proj->weight)) + geglu.proj->bias;
  Array gExpected = tensor::gelu(tensor::sliceAxis(g, -1, 0, 5)) * tensor::sliceAxis(g, -1, 5, 10);
  EXPECT_LE(maxAbsDiff(geglu(x), gExpected), 1e-5f);
}

TEST(Flux2FeedForward, SplitFormEqualsFusedWithStackedWeights) {
  Flux2FeedForward fused(6, 10, false);
  Flux2FeedForwardSplit split(6, 10, false);
  Array proj = fused.activation->proj->weight;
  // Weights are [out, in], so cutting axis 0 separates the outputs: rows 0-9 produce the gate and
  // rows 10-19 the value. Swapping them would change the result, since the gate alone is
  // activated.
  split.update({{"linearGate.weight", tensor::sliceAxis(proj, 0, 0, 10)},
                {"linearUp.weight", tensor::sliceAxis(proj, 0, 10, 20)},
                {"linearDown.weight", fused.linearOut->weight}});
  Array x = testing::randomArray({1, 4, 6}, 19);
  EXPECT_LE(maxAbsDiff(split(x), fused(x)), 1e-5f);
  Flux2ContextFeedForward ctx(6, std::nullopt, false);
  EXPECT_EQ(ctx.parameters().count("feedForward.activation.proj.weight"), 1u);
}

}  // namespace
}  // namespace flux2
