#include <gtest/gtest.h>

#include <vector>

#include "Tensor/Fast.h"
#include "Tensor/NN/KVCache.h"
#include "TestUtil.h"

using namespace tensor;
using tensor::nn::KVCache;
using tensor::test::randomArray;

namespace {

// Positions [1, 2 heads, L, 8].
Array rows(int64_t L, uint32_t seed, Dtype dtype = float32) { return randomArray({1, 2, L, 8}, seed, dtype); }

std::vector<float> values(const Array& a) { return astype(a, float32).toVector<float>(); }

}  // namespace

// The history written in place is, update after update, what concatenating every update gives
// (the old cache's values, bit for bit): across the buffer's growth, with several positions at a
// time, with empty updates, and with values of another dtype than the keys (stored promoted).
TEST(KVCache, InPlaceHistoryIsTheConcatenatedHistory) {
  KVCache cache;
  Array keys, vals;
  const std::vector<int64_t> steps = {300, 1, 3, 0, 1};  // 300 + ... crosses the first 256-position chunk
  uint32_t seed = 1;
  auto check = [&](int64_t L) {
    const Array k = rows(L, seed++), v = rows(L, seed++, bfloat16);
    keys = keys.isNull() ? k : concatenate({keys, k}, 2);
    vals = vals.isNull() ? astype(v, float32) : concatenate({vals, astype(v, float32)}, 2);
    const auto [ck, cv] = cache.update(k, v);
    ASSERT_EQ(ck.shape(), keys.shape());
    EXPECT_EQ(ck.dtype(), float32);
    EXPECT_EQ(cv.dtype(), float32);
    EXPECT_EQ(values(ck), values(keys)) << "after " << cache.length();
    EXPECT_EQ(values(cv), values(vals)) << "after " << cache.length();
  };
  for (int64_t L : steps) check(L);
  EXPECT_EQ(cache.capacity(), 512);
  for (int i = 0; i < 300; ++i) check(1);  // one position at a time past the second chunk
  EXPECT_EQ(cache.length(), 605);
  EXPECT_EQ(cache.capacity(), 768);
  cache.trim();
  EXPECT_EQ(cache.capacity(), 605);
  check(2);
}

// A history handed out earlier keeps its values while later positions are written and the buffer
// grows, whether it was evaluated before or only afterwards; so do views from before a clear.
TEST(KVCache, EarlierHistoriesKeepTheirValues) {
  KVCache cache;
  cache.reserve(4);
  const Array k0 = rows(3, 1), v0 = rows(3, 2);
  const auto [lazyK, lazyV] = cache.update(k0, v0);
  EXPECT_EQ(cache.capacity(), 4);
  const auto [k1, v1] = cache.update(rows(1, 3), rows(1, 4));
  const std::vector<float> seenBefore = values(k1);
  for (int i = 0; i < 10; ++i) eval(cache.update(rows(1, 10 + i), rows(1, 20 + i)).first);  // grows past 4
  EXPECT_EQ(values(lazyK), values(k0));
  EXPECT_EQ(values(lazyV), values(v0));
  EXPECT_EQ(values(k1), seenBefore);
  const Array kept = cache.keys();
  const std::vector<float> keptValues = values(kept);
  cache.clear();
  eval(cache.update(rows(20, 30), rows(20, 31)).first);
  EXPECT_EQ(values(kept), keptValues);
}

// Attention reads the cache's view where it is (a strided view of the longer buffer) and gives
// the bits of attention over a packed copy, for one query (decoding) and a few with the causal
// rule aligned to the end of the keys.
TEST(KVCache, AttentionOverTheCacheViewIsAttentionOverACopy) {
  for (Dtype dtype : {float32, bfloat16}) {
    KVCache cache;
    cache.update(rows(40, 5, dtype), rows(40, 6, dtype));
    for (int64_t L : {1, 3}) {
      const auto [k, v] = cache.update(rows(L, 7, dtype), rows(L, 8, dtype));
      ASSERT_FALSE(k.isContiguous());
      const Array q = randomArray({1, 4, L, 8}, 9, dtype);
      const Array viewed = fast::scaledDotProductAttention(q, k, v, 0.35f, fast::Causal{});
      const Array packed = fast::scaledDotProductAttention(q, copy(k), copy(v), 0.35f, fast::Causal{});
      EXPECT_EQ(values(viewed), values(packed)) << int(dtype) << " L " << L;
    }
  }
}

TEST(KVCache, InPlaceUpdatesRefuseWhatDoesNotFit) {
  void* data = nullptr;
  const Array buffer = Array::uninitialized({1, 2, 4, 8}, float32, &data);
  struct Case {
    Shape update;
    int64_t at;
  };
  for (const Case& c : {Case{{1, 2, 2, 8}, 3}, Case{{1, 2, 1, 8}, -1}, Case{{1, 3, 1, 8}, 0}, Case{{2, 8}, 0}}) {
    EXPECT_THROW(sliceUpdateInPlace(buffer, zeros(c.update), 2, c.at), TensorError) << c.at;
  }
  // A strided view is not a buffer of its own: writing through it would reach other positions.
  const Array view = transpose(buffer, {0, 2, 1, 3});
  EXPECT_THROW(sliceUpdateInPlace(view, zeros({1, 1, 2, 8}), 1, 0).eval(), TensorError);
}
