// The talker's token sampler: suppression, repetition penalty, top-k and top-p cuts, the end-token
// restore, batch rows, and seeded repeatability.
#include <gtest/gtest.h>

#include <cmath>

#include "Qwen3TTS/Sampling.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"

namespace qwen3tts {
namespace {

using tensor::Array;

// Drives the sampler with small hand-made logits whose outcome can be worked out on paper. `row`
// shapes a vector as a batch of one, {1, vocabulary}; the tests either run a single step
// (suppress, topK, topP) and read back the row, where a cut token holds -1e9, or run a whole
// sampling call and check the chosen index. Random draws use the shared generator in
// tensor::random, so the tests that need them seed it first.
Array row(const std::vector<float>& v) { return Array::fromVector(v, {1, int64_t(v.size())}); }

TEST(Sampler, GreedyTakesTheArgMaxAfterSuppressionAndPenalty) {
  SamplingConfig greedy = SamplingConfig::greedy();
  greedy.eosLogitBias = 100;  // no effect without sampling
  std::vector<float> logits(3072, 0.0f);
  logits[2500] = 9;  // suppressed
  logits[2150] = 5;  // the end token survives the suppression
  logits[7] = 6;     // penalised below the end token: 6 / 1.5 = 4
  greedy.repetitionPenalty = 1.5f;
  EXPECT_EQ(Sampler::sampleToken(row(logits), greedy, {7, 7}, TokenRange{2048, 3072}, 2150), 2150);
  // With no history token 7 keeps its 6 and beats the end token's 5.
  EXPECT_EQ(Sampler::sampleToken(row(logits), greedy, {}, TokenRange{2048, 3072}, 2150), 7);
  // A range reaching past the vocabulary suppresses nothing.
  std::vector<float> small(2048, 0.0f);
  small[2000] = 3;
  // Token 2000 lies inside the range, so clipping the range to the 2048 entries instead of
  // ignoring it would lose this maximum.
  EXPECT_EQ(Sampler::sampleToken(row(small), greedy, {}, TokenRange{1024, 3072}, 2150), 2000);
}

TEST(Sampler, SuppressionKeepsOnlyTheEndTokenOfTheRange) {
  const auto s = Sampler::suppress(tensor::zeros({1, 3072}), TokenRange{2048, 3072}, 2150).toVector<float>();
  for (size_t i = 2048; i < 3072; ++i) EXPECT_EQ(s[i], i == 2150 ? 0.0f : -1e9f) << i;
  EXPECT_EQ(s[2047], 0.0f);
  // Negative start, empty, reversed: one suppressed entry would pull the minimum down to -1e9.
  for (const TokenRange& bad : {TokenRange{-1, 10}, TokenRange{10, 10}, TokenRange{20, 10}})
    EXPECT_EQ(tensor::min(Sampler::suppress(tensor::zeros({1, 30}), bad, std::nullopt)).item<float>(), 0.0f);
}

TEST(Sampler, PenaltyMultipliesNegativesAndDividesPositives) {
  SamplingConfig greedy = SamplingConfig::greedy();
  greedy.repetitionPenalty = 2.0f;
  // Token 0 at −1 becomes −2, token 1 at 3 becomes 1.5, token 2 at 0 stays 0, token 3 unpenalised.
  EXPECT_EQ(Sampler::sampleToken(row({-1, 3, 0, 1.4f}), greedy, {0, 1, 2}), 1);
  // 1.4 loses and 1.6 wins, which pins token 1's penalised value between them.
  EXPECT_EQ(Sampler::sampleToken(row({-1, 3, 0, 1.6f}), greedy, {0, 1, 2}), 3);
  EXPECT_EQ(Sampler::sampleToken(row({-0.5f, -3, 0, -0.9f}), greedy, {0, 2}), 2);
}

TEST(Sampler, TopKKeepsTiesAndTopPKeepsTheTokenThatCrossesTheMass) {
  // The cut is by value: the largest logit is 5, so both fives stay even with k = 1.
  EXPECT_EQ(Sampler::topK(row({5, 5, 1, 0}), 1).toVector<float>(), (std::vector<float>{5, 5, -1e9f, -1e9f}));
  EXPECT_EQ(Sampler::topK(row({5, 4, 1, 0}), 0).toVector<float>(), (std::vector<float>{5, 4, 1, 0}));
  // Probabilities 0.6, 0.25, 0.1, 0.05: more-likely totals 0, 0.6, 0.85, 0.95.
  const Array logits = row({std::log(0.1f), std::log(0.6f), std::log(0.05f), std::log(0.25f)});
  // A token stays while the total before it is under 0.9: 0.85 keeps the 0.1 token, 0.95 drops the
  // 0.05 one.
  const auto cut = Sampler::topP(logits, 0.9f).toVector<float>();
  EXPECT_EQ(cut[2], -1e9f);
  EXPECT_NEAR(cut[1], std::log(0.6f), 1e-6);
  EXPECT_NEAR(cut[0], std::log(0.1f), 1e-6);
  // Even a zero mass leaves the most likely token, so three of four are cut.
  const auto only = Sampler::topP(logits, 0.0f).toVector<float>();
  EXPECT_EQ(std::count(only.begin(), only.end(), -1e9f), 3);
}

TEST(Sampler, TheEndTokenEscapesTheCutsWithItsBias) {
  std::vector<float> logits(100, 0.0f);
  for (int i = 0; i < 60; ++i) logits[size_t(i)] = 10;
  logits[90] = -2;  // far outside the top 50
  SamplingConfig c;
  c.topK = 50;
  c.eosLogitBias = 1000;
  tensor::random::seed(3);
  EXPECT_EQ(Sampler::sampleToken(row(logits), c, {}, std::nullopt, 90), 90);
  c.eosLogitBias = 0;
  c.topP = 0.0f;
  std::vector<float> peaked(100, 0.0f);
  peaked[4] = 50;
  peaked[90] = 49;  // restored after the cut: still drawable
  int ends = 0;
  // Top-p 0 leaves token 4 alone; the restored end token, one logit lower, must win some of the 40
  // draws but not all.
  for (int i = 0; i < 40; ++i) ends += Sampler::sampleToken(row(peaked), c, {}, std::nullopt, 90) == 90;
  EXPECT_GT(ends, 0);
  EXPECT_LT(ends, 40);
}

TEST(Sampler, SeedingRepeatsTheDrawAndBatchRowsFreeze) {
  std::vector<float> logits(64);
  // The maximum recurs at 6, 13, 20 and so on; greedy takes the lowest index, 6.
  for (size_t i = 0; i < logits.size(); ++i) logits[i] = float(i % 7) * 0.3f;
  const SamplingConfig c;
  tensor::random::seed(11);
  const int32_t a = Sampler::sampleToken(row(logits), c, {});
  tensor::random::seed(11);
  EXPECT_EQ(Sampler::sampleToken(row(logits), c, {}), a);

  const Array batch = tensor::broadcastTo(tensor::reshape(row(logits), {1, 1, 64}), {3, 1, 64});
  const Array all = Array::fromVector<bool>({true, true, true}, {3});
  // 2148 is outside the 64-token vocabulary, so it can only be the fill value for finished rows.
  EXPECT_EQ(Sampler::sampleTokensBatch(batch, c, all, 2148).toVector<int32_t>(),
            (std::vector<int32_t>{2148, 2148, 2148}));
  const Array some = Array::fromVector<bool>({false, true, false}, {3});
  const auto greedy = Sampler::sampleTokensBatch(batch, SamplingConfig::greedy(), some, 0).toVector<int32_t>();
  EXPECT_EQ(greedy, (std::vector<int32_t>{6, 0, 6}));
  EXPECT_EQ(Sampler::sampleTokenLazy(row(logits), SamplingConfig::greedy()).item<int32_t>(), 6);
}

}  // namespace
}  // namespace qwen3tts
