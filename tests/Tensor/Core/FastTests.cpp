// Fused norms, rotary embeddings and attention against straightforward formulas.
#include "TestUtil.h"

namespace tensor {
namespace {

using test::expectNear;
using test::randomArray;

// The expected values are worked out in double from the arrays read back as float, so rounding the
// inputs to a half type has already happened and is not counted against the kernels. One pass per
// row gathers the sum of squares and the mean; the variance needs a second pass because it depends
// on the finished mean.
TEST(Fast, NormsAgainstReference) {
  const int64_t R = 5, D = 48;
  for (Dtype d : {float32, bfloat16, float16}) {
    SCOPED_TRACE(dtypeName(d));
    Array x = randomArray({R, D}, 51, d, -2, 2), w = randomArray({D}, 52, d), b = randomArray({D}, 53, d);
    std::vector<float> xv = x.toVector<float>(), wv = w.toVector<float>(), bv = b.toVector<float>();
    std::vector<float> rms, rmsPlain, ln, lnPlain;
    for (int64_t r = 0; r < R; ++r) {
      double ss = 0, mu = 0, var = 0;
      for (int64_t i = 0; i < D; ++i) {
        ss += double(xv[r * D + i]) * xv[r * D + i];
        mu += xv[r * D + i];
      }
      mu /= D;
      for (int64_t i = 0; i < D; ++i) var += (xv[r * D + i] - mu) * (xv[r * D + i] - mu);
      var /= D;
      // Epsilon goes inside the square root, added to the mean square or to the variance (divided
      // by D, not D - 1). A row of zeros thus gets the finite factor 1 / sqrt(1e-5), about 316,
      // instead of a division by zero.
      const double inv = 1 / std::sqrt(ss / D + 1e-5), linv = 1 / std::sqrt(var + 1e-5);
      for (int64_t i = 0; i < D; ++i) {
        rms.push_back(float(xv[r * D + i] * inv * wv[i]));
        rmsPlain.push_back(float(xv[r * D + i] * inv));
        ln.push_back(float((xv[r * D + i] - mu) * linv * wv[i] + bv[i]));
        lnPlain.push_back(float((xv[r * D + i] - mu) * linv));
      }
    }
    // The half types keep only 8 (bfloat16) or 11 (float16) significant bits, hence the wider
    // tolerance.
    const float tol = d == float32 ? 1e-4f : 2e-2f;
    expectNear(fast::rmsNorm(x, w, 1e-5f).toVector<float>(), rms, tol);
    // An empty Array stands for an absent weight or bias, so the expected values leave out that
    // multiplication or addition.
    expectNear(fast::rmsNorm(x, Array(), 1e-5f).toVector<float>(), rmsPlain, tol);
    expectNear(fast::layerNorm(x, w, b, 1e-5f).toVector<float>(), ln, tol);
    expectNear(fast::layerNorm(x, Array(), Array(), 1e-5f).toVector<float>(), lnPlain, tol);
    EXPECT_EQ(fast::rmsNorm(x, w, 1e-5f).dtype(), d);
  }
  // The result type takes the weight into account: a bfloat16 input with a float32 weight comes
  // out as float32. In the next check the absent bias must not widen a bfloat16 result.
  EXPECT_EQ(fast::rmsNorm(ones({2, 4}, bfloat16), ones({4}, float32), 1e-5f).dtype(), float32);
  EXPECT_EQ(fast::layerNorm(ones({2, 4}, bfloat16), ones({4}, bfloat16), Array(), 1e-5f).dtype(), bfloat16);
  // The weight's length has to equal the last axis, here 3 against 4.
  EXPECT_THROW(fast::rmsNorm(ones({2, 4}), ones({3}), 1e-5f), TensorError);
}

// Reference rope over x [B, L, D] with one offset per batch entry.
std::vector<float> ropeRef(const std::vector<float>& x, int64_t B, int64_t L, int64_t D, int dims, bool traditional,
                           double base, float scale, const std::vector<int>& offsets) {
  // Starting from a copy lets features from dims onwards pass through unrotated: with dims 8 and D
  // 16, features 8 to 15 stay as they were.
  std::vector<float> y = x;
  for (int64_t b = 0; b < B; ++b)
    for (int64_t l = 0; l < L; ++l) {
      // Multiplying before dividing serves both offset forms: with B = 2, one offset gives index 0
      // for both entries, and two offsets give index b. Scale applies to offset and position
      // together, so offset 7, l = 2 and scale 0.5 give position 4.5.
      const double pos = double(offsets[b * offsets.size() / B] + l) * scale;
      for (int i = 0; i < dims / 2; ++i) {
        const double theta = pos * std::pow(base, -2.0 * i / dims);
        // The traditional layout rotates neighbours, (0,1), (2,3) and so on; the other pairs the
        // two halves of dims, so dims 8 gives (0,4), (1,5), (2,6), (3,7).
        const int64_t i0 = traditional ? 2 * i : i, i1 = traditional ? 2 * i + 1 : i + dims / 2;
        const double x0 = x[(b * L + l) * D + i0], x1 = x[(b * L + l) * D + i1];
        y[(b * L + l) * D + i0] = float(x0 * std::cos(theta) - x1 * std::sin(theta));
        y[(b * L + l) * D + i1] = float(x0 * std::sin(theta) + x1 * std::cos(theta));
      }
    }
  return y;
}

TEST(Fast, RopeBothLayoutsAndOffsets) {
  const int64_t B = 2, L = 5, D = 16;
  Array x = randomArray({B, L, D}, 61);
  std::vector<float> xv = x.toVector<float>();
  for (bool traditional : {false, true}) {
    for (int dims : {16, 8}) {
      SCOPED_TRACE(std::to_string(traditional) + " " + std::to_string(dims));
      expectNear(fast::rope(x, dims, traditional, 10000.0f, 1.0f, 3).toVector<float>(),
                 ropeRef(xv, B, L, D, dims, traditional, 10000.0, 1.0f, {3}), 1e-4f);
      expectNear(fast::rope(x, dims, traditional, 500.0f, 0.5f, Array::fromVector(std::vector<int>{1, 7}, {2}))
                     .toVector<float>(),
                 ropeRef(xv, B, L, D, dims, traditional, 500.0, 0.5f, {1, 7}), 1e-4f);
    }
  }
  // Explicit frequencies are periods: base^(2i/dims) reproduces the base form.
  std::vector<float> periods;
  // A period is the reciprocal of the reference's frequency: for i = 4 it is 10000^0.5 = 100, so
  // the angle is position / 100.
  for (int i = 0; i < 8; ++i) periods.push_back(float(std::pow(10000.0, 2.0 * i / 16)));
  expectNear(fast::rope(x, 16, false, std::nullopt, 1.0f, 2, Array::fromVector(periods, {8})).toVector<float>(),
             fast::rope(x, 16, false, 10000.0f, 1.0f, 2).toVector<float>(), 1e-4f);
  // An odd dims leaves a feature without a partner to rotate with.
  EXPECT_THROW(fast::rope(x, 15, false, 10000.0f, 1.0f, 0), TensorError);
  // With neither a base nor frequencies there is nothing to derive the angles from.
  EXPECT_THROW(fast::rope(x, 16, false, std::nullopt, 1.0f, 0), TensorError);
}

// softmax(q kᵀ scale + mask) v by the book, q [B, Hq, Lq, D].
std::vector<float> attentionRef(const std::vector<float>& q, const std::vector<float>& k, const std::vector<float>& v,
                                int64_t B, int64_t Hq, int64_t Hkv, int64_t Lq, int64_t Lk, int64_t D, float scale,
                                bool causal, const std::vector<float>* mask) {
  std::vector<float> out(static_cast<size_t>(B * Hq * Lq * D));
  for (int64_t b = 0; b < B; ++b)
    for (int64_t h = 0; h < Hq; ++h) {
      // Consecutive query heads share one key/value head: with Hq 4 and Hkv 2, heads 0 and 1 read
      // 0, heads 2 and 3 read 1. Hq must be a multiple of Hkv, or the index can run past the last
      // key head.
      const int64_t hk = h / (Hq / Hkv);
      for (int64_t i = 0; i < Lq; ++i) {
        std::vector<double> s(static_cast<size_t>(Lk));
        double m = -INFINITY;
        for (int64_t j = 0; j < Lk; ++j) {
          double dot = 0;
          for (int64_t d = 0; d < D; ++d)
            dot += double(q[((b * Hq + h) * Lq + i) * D + d]) * k[((b * Hkv + hk) * Lk + j) * D + d];
          s[j] = dot * scale;
          // One Lq by Lk mask serves every batch entry and head.
          if (mask) s[j] += (*mask)[i * Lk + j];
          // The queries line up with the last Lq keys, so earlier keys count as past. With Lq 3
          // and Lk 8, query 0 sees keys 0 to 5 and query 2 sees all eight. Coming after the mask,
          // this assignment cannot be undone by a mask value.
          if (causal && j > i + (Lk - Lq)) s[j] = -INFINITY;
          m = std::max(m, s[j]);
        }
        double sum = 0;
        // Subtracting the maximum makes the largest term exp(0) = 1, so nothing overflows and the
        // sum is at least 1; entries at -INFINITY become 0. This needs at least one finite score
        // in the row. The scores are overwritten with their exponentials for the weighted sum
        // below.
        for (auto& e : s) sum += (e = std::exp(e - m));
        for (int64_t d = 0; d < D; ++d) {
          double acc = 0;
          for (int64_t j = 0; j < Lk; ++j) acc += s[j] / sum * v[((b * Hkv + hk) * Lk + j) * D + d];
          out[((b * Hq + h) * Lq + i) * D + d] = float(acc);
        }
      }
    }
  return out;
}

TEST(Fast, AttentionAgainstNaiveSoftmax) {
  // The cases cover equal, grouped and single key/value heads, more keys than queries, and one
  // much longer 70 by 130 product.
  struct Case {
    int64_t Hq, Hkv, Lq, Lk;
    bool causal, mask;
  } cases[] = {{2, 2, 7, 7, false, false},
               {4, 2, 5, 9, false, true},
               {4, 1, 6, 6, true, false},
               {2, 2, 3, 8, true, false},
               {2, 1, 70, 130, false, false}};
  const int64_t B = 2, D = 16;
  for (Dtype dt : {float32, bfloat16}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(dtypeName(dt)) + " Hq " + std::to_string(c.Hq) + " Lk " + std::to_string(c.Lk));
      Array q = randomArray({B, c.Hq, c.Lq, D}, 71, dt), k = randomArray({B, c.Hkv, c.Lk, D}, 72, dt),
            v = randomArray({B, c.Hkv, c.Lk, D}, 73, dt);
      Array m = randomArray({c.Lq, c.Lk}, 74, float32, -2, 0);
      std::vector<float> mv = m.toVector<float>();
      fast::AttentionMask mask;
      // Both kinds share one variable, so a case that set both flags would pass only the array
      // while the reference applied both. Each case therefore sets at most one.
      if (c.causal) mask = fast::Causal{};
      if (c.mask) mask = m;
      const float scale = 1.0f / std::sqrt(float(D));
      Array o = fast::scaledDotProductAttention(q, k, v, scale, mask);
      ASSERT_EQ(o.shape(), (Shape{B, c.Hq, c.Lq, D}));
      EXPECT_EQ(o.dtype(), dt);
      expectNear(o.toVector<float>(),
                 attentionRef(q.toVector<float>(), k.toVector<float>(), v.toVector<float>(), B, c.Hq, c.Hkv, c.Lq, c.Lk,
                              D, scale, c.causal, c.mask ? &mv : nullptr),
                 dt == float32 ? 1e-4f : 3e-2f);
    }
  }
  // A boolean mask keeps the true entries: equal to an additive mask of 0 / -inf.
  Array q = randomArray({1, 2, 4, 8}, 81), k = randomArray({1, 2, 4, 8}, 82), v = randomArray({1, 2, 4, 8}, 83);
  // Each row keeps three of its four keys, so no query is left with a softmax over nothing. Row 0
  // drops key 1.
  Array keep = Array::fromVector(std::vector<bool>{1, 0, 1, 1, 1, 1, 0, 1, 0, 1, 1, 1, 1, 1, 1, 0}, {4, 4});
  Array additive = where(keep, Array(0.0f), Array(-INFINITY));
  expectNear(fast::scaledDotProductAttention(q, k, v, 0.3f, keep).toVector<float>(),
             fast::scaledDotProductAttention(q, k, v, 0.3f, additive).toVector<float>(), 1e-5f);
  // Three key/value heads cannot be shared out among two query heads.
  EXPECT_THROW(fast::scaledDotProductAttention(q, randomArray({1, 3, 4, 8}, 1), randomArray({1, 3, 4, 8}, 2), 1.0f),
               TensorError);
}

// Keys and values in pieces as a decoding step has them (a channel-major float16 cache seen
// through a transposed view, and the step's own bfloat16 rows) give the attention over their
// concatenation, in q's dtype; with many queries too, where the pieces are joined.
TEST(Fast, AttentionOverPiecesIsAttentionOverTheirConcatenation) {
  const int64_t B = 1, Hq = 4, Hkv = 2, D = 16, cached = 40;
  // The cache as [B, Hkv, D, positions] float16; its view [B, Hkv, positions, D] is transposed.
  const Array kCache = randomArray({B, Hkv, D, cached}, 91, float16),
              vCache = randomArray({B, Hkv, D, cached}, 92, float16);
  const Array kView = transpose(kCache, {0, 1, 3, 2}), vView = transpose(vCache, {0, 1, 3, 2});
  for (int64_t Lq : {1, 3, 12}) {
    SCOPED_TRACE(Lq);
    const Array q = randomArray({B, Hq, Lq, D}, 93, bfloat16);
    const Array kNew = randomArray({B, Hkv, Lq, D}, 94, bfloat16), vNew = randomArray({B, Hkv, Lq, D}, 95, bfloat16);
    // The mask spans the joined keys, cached positions first: for Lq 12 it is 12 by 52.
    const Array mask = randomArray({Lq, cached + Lq}, 96, float32, -2, 0);
    for (const fast::AttentionMask& m : {fast::AttentionMask(fast::Causal{}), fast::AttentionMask(mask)}) {
      const Array got = fast::scaledDotProductAttention(q, {kView, kNew}, {vView, vNew}, 0.25f, m);
      EXPECT_EQ(got.dtype(), bfloat16);
      // Axis 2 is the position axis. The cache must come first, since the causal rule treats the
      // last Lq keys as the step's own. Widening both half types to float32 is exact, so the
      // reference starts from the same values.
      const Array k = concatenate({astype(kView, float32), astype(kNew, float32)}, 2);
      const Array v = concatenate({astype(vView, float32), astype(vNew, float32)}, 2);
      expectNear(astype(got, float32).toVector<float>(),
                 fast::scaledDotProductAttention(astype(q, float32), k, v, 0.25f, m).toVector<float>(), 2e-2f);
    }
  }
  // Each piece of keys needs its piece of values; here there is one against none.
  EXPECT_THROW(fast::scaledDotProductAttention(randomArray({1, 4, 1, 16}, 1), {kView}, {}, 1.0f), TensorError);
}

TEST(Fast, HeadsSplitAndMergeByIndex) {
  // x[b, l, h·D + d] is heads[b, h, l, d]; merging gives x back.
  const int64_t B = 2, L = 3, H = 4, D = 5;
  const Array x = randomArray({B, L, H * D}, 91);
  const Array heads = fast::splitHeads(x, H);
  // The loops below index by this shape, so a mismatch has to stop the test here.
  ASSERT_EQ(heads.shape(), (Shape{B, H, L, D}));
  // Values are only moved, never computed, so the comparisons are exact.
  const auto xs = x.toVector<float>(), hs = heads.toVector<float>();
  for (int64_t b = 0; b < B; ++b)
    for (int64_t h = 0; h < H; ++h)
      for (int64_t l = 0; l < L; ++l)
        for (int64_t d = 0; d < D; ++d)
          ASSERT_EQ(hs[size_t(((b * H + h) * L + l) * D + d)], xs[size_t((b * L + l) * H * D + h * D + d)]);
  EXPECT_EQ(fast::mergeHeads(heads).toVector<float>(), xs);
  EXPECT_THROW(fast::splitHeads(x, 3), TensorError);  // 20 features are not 3 equal heads
  // Merging expects the four axes that splitting produces, and x has three.
  EXPECT_THROW(fast::mergeHeads(x), TensorError);
}

TEST(Fast, CustomKernelsByName) {
  // Holds only while nothing earlier in the process has registered this name.
  EXPECT_FALSE(fast::hasKernel("double_it"));
  fast::registerKernel("double_it",
                       [](const std::vector<Array>& in) { return std::vector<Array>{multiply(in[0], 2.0f)}; });
  EXPECT_TRUE(fast::hasKernel("double_it"));
  // The last argument declares the shape and dtype of each output. The kernel returns three
  // values, so declaring four below is an error.
  auto out = fast::callKernel("double_it", {ones({3})}, {{{3}, float32}});
  EXPECT_EQ(out[0].toVector<float>(), (std::vector<float>{2, 2, 2}));
  EXPECT_THROW(fast::callKernel("double_it", {ones({3})}, {{{4}, float32}}), TensorError);
  EXPECT_THROW(fast::callKernel("missing", {}, {}), TensorError);
}

}  // namespace
}  // namespace tensor
