#include <gtest/gtest.h>

#include <vector>

#include "Tensor/Fast.h"
#include "Tensor/NN/KVCache.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "TestUtil.h"

namespace tensor {

using tensor::nn::KVCache;
using tensor::test::randomArray;

namespace {

// Positions [1, 2 heads, L, 8].
Array rows(int64_t L, uint32_t seed, Dtype dtype = float32) { return randomArray({1, 2, L, 8}, seed, dtype); }

std::vector<float> values(const Array& a) { return astype(a, float32).toVector<float>(); }

float maxDiff(const Array& a, const Array& b) {
  return max(abs(astype(a, float32) - astype(b, float32))).item<float>();
}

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

// Attending over the cache while appending to it, a few positions at a time and then single
// steps, gives attention over the whole sequence at once, across the buffer's growth.
TEST(KVCache, AppendedAttentionMatchesAttentionOverTheWholeSequence) {
  for (const Dtype dtype : {float32, bfloat16}) {
    const Array q = astype(random::normal({1, 4, 7, 16}, float32, 0, 1, random::key(1)), dtype);
    const Array k = astype(random::normal({1, 2, 7, 16}, float32, 0, 1, random::key(2)), dtype);
    const Array v = astype(random::normal({1, 2, 7, 16}, float32, 0, 1, random::key(3)), dtype);
    const Array whole = fast::scaledDotProductAttention(q, k, v, 0.25f, fast::Causal{});
    KVCache cache;
    cache.reserve(2);  // grows past its first capacity
    const Array first =
        cache.appendAndAttend(sliceAxis(q, 2, 0, 3), sliceAxis(k, 2, 0, 3), sliceAxis(v, 2, 0, 3), 0.25f);
    EXPECT_LT(maxDiff(first, sliceAxis(whole, 2, 0, 3)), 2e-2f);
    const Array pair =
        cache.appendAndAttend(sliceAxis(q, 2, 3, 5), sliceAxis(k, 2, 3, 5), sliceAxis(v, 2, 3, 5), 0.25f);
    EXPECT_LT(maxDiff(pair, sliceAxis(whole, 2, 3, 5)), 2e-2f);
    for (int64_t p = 5; p < 7; ++p) {
      const Array one =
          cache.appendAndAttend(sliceAxis(q, 2, p, p + 1), sliceAxis(k, 2, p, p + 1), sliceAxis(v, 2, p, p + 1), 0.25f);
      EXPECT_LT(maxDiff(one, sliceAxis(whole, 2, p, p + 1)), 2e-2f);
    }
    EXPECT_EQ(cache.length(), 7);
    EXPECT_LT(maxDiff(cache.keys(), k), 1e-6f);
  }
}

// Steps that write their own rows into the cache inside the attention node give attention over
// the whole sequence with the heads transformed at once; the cache then holds the transformed
// keys and the values, read only after the pending step has run.
TEST(KVCache, StepsWrittenInPlaceGiveTheBlendedCachesValues) {
  // Rows as a projection gives them; each head normalised and rotated before it is attended.
  const int64_t Hq = 4, Hkv = 2, D = 16, T = 7;
  for (const Dtype dtype : {float32, bfloat16}) {
    const auto projected = [&](int64_t heads, uint64_t seed) {
      return astype(random::normal({1, T, heads * D}, float32, 0, 1, random::key(seed)), dtype);
    };
    const Array q = projected(Hq, 4), k = projected(Hkv, 5), v = projected(Hkv, 6);
    fast::HeadTransform t;
    t.qNorm = astype(random::uniform({D}, float32, 0.5, 1.5, random::key(7)), dtype);
    t.kNorm = astype(random::uniform({D}, float32, 0.5, 1.5, random::key(8)), dtype);
    t.ropeDims = int(D);
    // The whole sequence at once: the transformed keys and values blended into one array.
    const Array whole = fast::mergeHeads(fast::scaledDotProductAttention(
        fast::transformHeads(q, Hq, t.qNorm, t), fast::transformHeads(k, Hkv, t.kNorm, t), fast::splitHeads(v, Hkv),
        0.25f, fast::Causal{}));
    KVCache cache;
    cache.reserve(4);  // the steps grow it past its first room
    const auto part = [](const Array& a, int64_t p0, int64_t p1) { return sliceAxis(a, 1, p0, p1); };
    // The prefill into the empty cache as separate ops, then the steps in place.
    std::vector<Array> steps{fast::mergeHeads(cache.appendAndAttend(
        fast::transformHeads(part(q, 0, 3), Hq, t.qNorm, t), fast::transformHeads(part(k, 0, 3), Hkv, t.kNorm, t),
        fast::splitHeads(part(v, 0, 3), Hkv), 0.25f))};
    for (int64_t p = 3; p < T; ++p) {
      t.offsetValue = p;
      // Built one after another without evaluating: each step's write comes before the next reads.
      steps.push_back(cache.attendInPlace(part(q, p, p + 1), part(k, p, p + 1), part(v, p, p + 1), D, 0.25f, t));
    }
    EXPECT_LT(maxDiff(concatenate(steps, 1), whole), dtype == float32 ? 1e-5f : 2e-2f);
    EXPECT_EQ(cache.length(), T);
    t.offsetValue = 0;
    EXPECT_EQ(maxDiff(cache.keys(), fast::transformHeads(k, Hkv, t.kNorm, t)), 0.0f);
    EXPECT_EQ(maxDiff(cache.values(), fast::splitHeads(v, Hkv)), 0.0f);
  }
}

}  // namespace tensor
