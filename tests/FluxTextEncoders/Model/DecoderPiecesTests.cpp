/*
 * Exercises the parts the decoders are built from without any checkpoint: the RMS norm, the
 * key/value cache with its 8-bit mode, and the causal mask. Inputs are small literals or seeded
 * noise from `kv`, and results are compared with values worked out by hand or with the very arrays
 * that went in. The cache tests depend on the order of their calls, since an update returns the
 * whole history so far and leaves the state that the next check reads.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "FluxTextEncoders/Model/CausalMask.h"
#include "FluxTextEncoders/Model/RMSNorm.h"
#include "Tensor/NN/KVCache.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"

namespace fluxtext {
namespace {

using tensor::Array;
using tensor::nn::KVCache;
using tensor::nn::KVCacheQuantizationConfig;

// The scope fixes the seed, so the arrays of one test differ only because their seeds do.
Array kv(int64_t len, int64_t headDim, uint64_t seed) {
  tensor::random::KeyScope scope(seed);
  return tensor::random::normal({1, 2, len, headDim});
}

float maxDiff(const Array& a, const Array& b) { return tensor::max(tensor::abs(a - b)).item<float>(); }

// The row of ones has a root mean square of 1, so the weight itself comes out; the row of zeros is
// divided by sqrt(1e-6), not by 0. For {3, 4, 0, 0} the mean square is 25/4, so the second value
// is 4 * 2 / 2.5 = 3.2.
TEST(RMSNormTest, NormalisesTheLastAxisAndPromotesHalfInputs) {
  RMSNorm norm(4, 1e-6f);
  norm.weight = Array::fromVector<float>({1, 2, 1, 1}, {4});
  const Array x = Array::fromVector<float>({0, 0, 0, 0, 1, 1, 1, 1}, {2, 4});
  const auto got = norm(x).toVector<float>();
  const std::vector<float> want{0, 0, 0, 0, 1, 2, 1, 1};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << i;
  const Array y = norm(tensor::astype(x, tensor::bfloat16));
  EXPECT_EQ(y.dtype(), tensor::float32);
  const Array v = Array::fromVector<float>({3, 4, 0, 0}, {1, 4});
  const float r = 1.0f / std::sqrt(25.0f / 4 + 1e-6f);
  EXPECT_NEAR(norm(v).toVector<float>()[1], 8 * r, 1e-5);
}

TEST(KVCacheTest, AppendsAlongTheSequenceAxis) {
  KVCache cache;
  EXPECT_EQ(cache.length(), 0);
  EXPECT_EQ(cache.offset(), 0);
  EXPECT_EQ(cache.capacity(), 0);
  EXPECT_FALSE(cache.quantized());
  EXPECT_EQ(cache.estimatedMemoryBytes(), 0);
  cache.trim();
  EXPECT_EQ(cache.length(), 0);

  const Array k1 = kv(3, 8, 1), v1 = kv(3, 8, 2), k2 = kv(1, 8, 3), v2 = kv(1, 8, 4);
  auto [k, v] = cache.update(k1, v1);
  EXPECT_EQ(maxDiff(k, k1), 0.0f);
  EXPECT_EQ(maxDiff(v, v1), 0.0f);
  std::tie(k, v) = cache.update(k2, v2);
  EXPECT_EQ(k.shape(), (tensor::Shape{1, 2, 4, 8}));
  EXPECT_EQ(maxDiff(tensor::sliceAxis(k, 2, 3, 4), k2), 0.0f);
  EXPECT_EQ(maxDiff(tensor::sliceAxis(v, 2, 0, 3), v1), 0.0f);
  EXPECT_EQ(cache.offset(), 4);
  // Four tokens, two heads, width 8, and 8 bytes for a key float and a value float together: 512
  // bytes.
  EXPECT_EQ(cache.estimatedMemoryBytes(), 4 * 2 * 8 * 8);

  // An update of no tokens still returns the four that are held.
  std::tie(k, v) = cache.update(tensor::zeros({1, 2, 0, 8}), tensor::zeros({1, 2, 0, 8}));
  EXPECT_EQ(k.shape(2), 4);
  cache.trim();
  EXPECT_EQ(cache.capacity(), 4);

  // Clearing drops the tokens but must keep the configuration set just before.
  cache.quantizationConfig = KVCacheQuantizationConfig::bits8;
  cache.clear();
  EXPECT_EQ(cache.length(), 0);
  EXPECT_EQ(cache.quantizationConfig.bits, 8);
}

// The switch falls at 1024 tokens: 1023 stay in full precision, and the next one packs the cache
// at width 128 but not at width 80.
TEST(KVCacheTest, QuantizesAtTheThresholdWhenTheHeadWidthSuits) {
  struct Case {
    int64_t headDim;
    bool switches;
  };
  for (const Case c : {Case{128, true}, Case{80, false}}) {
    SCOPED_TRACE(c.headDim);
    KVCache cache(KVCacheQuantizationConfig::bits8);
    const Array k0 = kv(1023, c.headDim, 5), v0 = kv(1023, c.headDim, 6);
    cache.update(k0, v0);
    EXPECT_FALSE(cache.quantized());
    const Array k1 = kv(1, c.headDim, 7), v1 = kv(1, c.headDim, 8);
    auto [k, v] = cache.update(k1, v1);
    EXPECT_EQ(cache.quantized(), c.switches);
    EXPECT_EQ(k.shape(2), 1024);
    EXPECT_EQ(maxDiff(tensor::sliceAxis(k, 2, 0, 1023), k0), 0.0f);  // full precision this time
    std::tie(k, v) = cache.update(k1, v1);
    EXPECT_EQ(k.shape(), (tensor::Shape{1, 2, 1025, c.headDim}));
    const float err = maxDiff(tensor::sliceAxis(v, 2, 0, 1023), v0);
    if (c.switches) {
      EXPECT_GT(err, 0.0f);  // the history came back dequantized
      EXPECT_LT(err, 0.1f);
    } else {
      EXPECT_EQ(err, 0.0f);
    }
    // The newest token comes back exactly, even from a packed cache.
    EXPECT_EQ(maxDiff(tensor::sliceAxis(k, 2, 1024, 1025), k1), 0.0f);
  }
}

TEST(CausalMaskTest, CausalAndPaddedParts) {
  EXPECT_TRUE(createCausalMask(1, 4, Array()).isNull());
  const Array withMask = createCausalMask(1, 0, Array::fromVector<int32_t>({1}, {1, 1}));
  EXPECT_EQ(withMask.shape(), (tensor::Shape{1, 1, 1, 1}));

  // Two queries after three cached tokens give 2 x 5 values; only column 4 of the first row, the
  // token after it, is closed.
  const auto m = createCausalMask(2, 3, Array()).toVector<float>();
  const float inf = INFINITY;
  EXPECT_EQ(m, (std::vector<float>{0, 0, 0, 0, -inf, 0, 0, 0, 0, 0}));

  const Array padded = createCausalMask(4, 0, Array::fromVector<int32_t>({1, 1, 1, 0}, {1, 4}));
  EXPECT_EQ(padded.dtype(), tensor::float32);
  EXPECT_EQ(padded.shape(), (tensor::Shape{1, 1, 4, 4}));
  const auto p = padded.toVector<float>();
  // Padding adds a finite -1e9, so a softmax over a row that sees only padded keys has no NaN;
  // where the causal part is already -inf, the sum stays -inf.
  EXPECT_EQ(p[3 * 4 + 3], -1e9f);
  EXPECT_EQ(p[3 * 4 + 2], 0.0f);
  EXPECT_EQ(p[0 * 4 + 3], -inf);
}

}  // namespace
}  // namespace fluxtext
