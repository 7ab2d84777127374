/*
 * Checks normalisation and rotary-position kernels against scalar formulas worked out in double.
 * The table-driven tests fill buffers from a running seed, call the kernel once per case and
 * recompute the result element by element. Expected values come from the inputs' exact members and
 * are compared with what get reads from the output. The last test instead plays kernels against
 * each other: the two group-norm halves, fed with each other's results in order, must agree with
 * the single call.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Buffers.h"
#include "Tensor/Backend/Kernels.h"

namespace tensor::backend::test {

TEST(Norms, RmsAndLayerNormMatchDirectFormulas) {
  struct Case {
    Dtype dtype;
    int64_t rows, dims;
    bool weight, bias;
    float offset;
  };
  // Widths 1, 7, 33, 50 and 100 are not multiples of 8, while 48, 64 and 4096 are. Weight and bias
  // are switched on and off across the cases.
  const Case cases[] = {{Dtype::Float32, 3, 7, true, true, 0.0f},
                        {Dtype::Float32, 5, 64, false, false, 0.0f},
                        {Dtype::BFloat16, 17, 100, true, false, 0.0f},
                        {Dtype::Float16, 4, 33, true, true, 0.0f},
                        {Dtype::Float32, 2, 4096, true, true, 100.0f},
                        {Dtype::BFloat16, 1, 1, true, true, 0.0f},
                        // rows ending in a single whole vector, then a partial one
                        {Dtype::BFloat16, 9, 50, true, true, 0.0f},
                        {Dtype::Float32, 6, 48, true, false, 100.0f}};
  // Each case draws three buffers, so case k (from 0) starts at seed 21 + 3k. Inserting a case
  // changes the data of those after it.
  uint32_t seed = 21;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << typeName(c.dtype) << " " << c.rows << "x" << c.dims);
    auto raw = randomFloats(static_cast<size_t>(c.rows * c.dims), seed++, -2.0f, 2.0f);
    for (auto& v : raw) v += c.offset;  // a large common offset tests the variance's precision
    Typed x(c.dtype, raw);
    Typed w(c.dtype, randomFloats(static_cast<size_t>(c.dims), seed++, 0.5f, 1.5f));
    Typed b(c.dtype, randomFloats(static_cast<size_t>(c.dims), seed++));
    Typed rms(c.dtype, x.size()), ln(c.dtype, x.size());
    const float eps = 1e-5f;
    // A null weight stands for a scale of 1 and a null bias for a shift of 0, as the reference
    // below assumes.
    rmsNorm(c.dtype, c.rows, c.dims, x.data(), c.weight ? w.data() : nullptr, eps, rms.data());
    layerNorm(c.dtype, c.rows, c.dims, x.data(), c.weight ? w.data() : nullptr, c.bias ? b.data() : nullptr, eps,
              ln.data());
    for (int64_t r = 0; r < c.rows; ++r) {
      double sum = 0.0, sq = 0.0;
      for (int64_t i = 0; i < c.dims; ++i) {
        const double v = x.exact[static_cast<size_t>(r * c.dims + i)];
        sum += v;
        sq += v * v;
      }
      const double mean = sum / c.dims;
      // The deviations are summed in a second pass, once the mean is known. At offset 100 the
      // squares are near 10000 while the values spread over a few units, so subtracting mean² from
      // the mean square would lose digits.
      double var = 0.0;
      for (int64_t i = 0; i < c.dims; ++i) var += std::pow(x.exact[static_cast<size_t>(r * c.dims + i)] - mean, 2);
      var /= c.dims;
      for (int64_t i = 0; i < c.dims; ++i) {
        const size_t at = static_cast<size_t>(r * c.dims + i);
        const double wi = c.weight ? w.exact[static_cast<size_t>(i)] : 1.0;
        const double bi = c.bias ? b.exact[static_cast<size_t>(i)] : 0.0;
        // RMS norm divides by the root of the mean square, without removing the mean or adding a
        // bias. In both forms eps sits inside the root.
        const double wantRms = x.exact[at] / std::sqrt(sq / c.dims + eps) * wi;
        const double wantLn = (x.exact[at] - mean) / std::sqrt(var + eps) * wi + bi;
        ASSERT_NEAR(rms.get(at), wantRms, tolerance(c.dtype) * (std::fabs(wantRms) + 1e-3) + 1e-5) << at;
        // Removing the mean and adding the bias can cancel, so the error need not shrink with the
        // result; the 1.0 keeps the bound from vanishing near zero. Rows with an offset get a
        // further 2e-3.
        ASSERT_NEAR(ln.get(at), wantLn, tolerance(c.dtype) * (std::fabs(wantLn) + 1.0) + (c.offset > 0 ? 2e-3 : 0.0))
            << at;
      }
    }
  }
}

TEST(Rope, RotatesPairsAtTheirPositions) {
  // The number of offsets must divide B, and dims must be even and no larger than D.
  struct Case {
    Dtype dtype;
    int64_t B, L, D;
    int dims;
    bool traditional;
    std::vector<int32_t> offsets;
    float scale;
  };
  const Case cases[] = {
      {Dtype::Float32, 2, 5, 8, 8, false, {0}, 1.0f},
      {Dtype::Float32, 2, 3, 16, 8, true, {4}, 1.0f},
      // same shape again with other positions: nothing from the previous call may be reused
      {Dtype::Float32, 2, 5, 8, 8, false, {3}, 1.0f},
      {Dtype::Float32, 2, 5, 8, 8, false, {3}, 0.5f},
      {Dtype::Float32, 2, 5, 8, 8, false, {3, 1}, 0.5f},
      {Dtype::BFloat16, 4, 6, 64, 64, false, {3, 10}, 0.5f},
      {Dtype::Float16, 3, 2, 12, 6, true, {0, 1, 7}, 2.0f},
      {Dtype::Float32, 1, 40, 128, 96, false, {1000}, 1.0f},
      {Dtype::BFloat16, 2, 1, 40, 40, true, {5, 9}, 1.0f},
      // interleaved pairs over whole vectors of the table, with and without a partial step after them
      {Dtype::BFloat16, 2, 5, 128, 128, true, {0}, 1.0f},
      {Dtype::Float32, 3, 7, 100, 98, true, {2}, 1.0f},
      {Dtype::Float16, 2, 3, 70, 66, true, {11}, 1.0f},
      {Dtype::Float32, 8, 300, 64, 64, false, {2}, 1.0f},  // large enough to run on several threads
  };
  uint32_t seed = 31;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << typeName(c.dtype) << " B" << c.B << " L" << c.L << " D" << c.D << " dims"
                                    << c.dims << " traditional " << c.traditional);
    Typed x(c.dtype, randomFloats(static_cast<size_t>(c.B * c.L * c.D), seed++));
    Typed out(c.dtype, x.size());
    std::vector<float> freqs(static_cast<size_t>(c.dims / 2));
    // The frequencies fall geometrically from 1: for dims = 8 they are 1, 0.1, 0.01 and 0.001. The
    // reference uses these same floats, so their rounding does not count as a kernel error.
    for (int i = 0; i < c.dims / 2; ++i) freqs[static_cast<size_t>(i)] = std::pow(10000.0f, -2.0f * i / c.dims);
    rope(c.dtype, c.B, c.L, c.D, c.dims, c.traditional, freqs.data(), c.offsets.data(),
         static_cast<int64_t>(c.offsets.size()), c.scale, x.data(), out.data());
    // Consecutive batch entries share an offset: with B = 4 and offsets {3, 10}, entries 0 and 1
    // start at 3, entries 2 and 3 at 10.
    const int64_t perOffset = c.B / static_cast<int64_t>(c.offsets.size());
    for (int64_t b = 0; b < c.B; ++b)
      for (int64_t l = 0; l < c.L; ++l) {
        const size_t row = static_cast<size_t>((b * c.L + l) * c.D);
        // The scale applies to the sum, not just to l: offset 3, l = 2 and scale 0.5 give position
        // 2.5.
        const double pos = c.scale * static_cast<double>(c.offsets[static_cast<size_t>(b / perOffset)] + l);
        for (int i = 0; i < c.dims / 2; ++i) {
          // For dims = 8 and i = 1, the traditional layout pairs elements 2 and 3, the other one
          // elements 1 and 5.
          const size_t i1 = row + static_cast<size_t>(c.traditional ? 2 * i : i);
          const size_t i2 = row + static_cast<size_t>(c.traditional ? 2 * i + 1 : i + c.dims / 2);
          const double th = pos * freqs[static_cast<size_t>(i)];
          const double a = x.exact[i1], bb = x.exact[i2];
          ASSERT_NEAR(out.get(i1), a * std::cos(th) - bb * std::sin(th), tolerance(c.dtype) + 1e-4)
              << b << "," << l << "," << i;
          ASSERT_NEAR(out.get(i2), a * std::sin(th) + bb * std::cos(th), tolerance(c.dtype) + 1e-4)
              << b << "," << l << "," << i;
        }
        // Elements past dims are not rotated and must come through exactly, hence no tolerance:
        // with D = 16 and dims = 8, these are elements 8 to 15.
        for (int64_t e = c.dims; e < c.D; ++e)
          ASSERT_EQ(out.get(row + static_cast<size_t>(e)), x.exact[row + static_cast<size_t>(e)]);
      }
  }
}

// Group normalisation of channels-last maps against the direct two-pass form in double: channel
// counts with partial vectors, maps of several statistics blocks, SiLU after rounding to the output,
// and a map with a large common offset (the variance must keep its precision).
TEST(GroupNorm, MatchesDirectStatisticsAndNormalisation) {
  // groups must divide C, since each group takes C / groups neighbouring channels.
  struct Case {
    Dtype dtype;
    int64_t B, P, C, groups;
    bool affine, silu;
    float offset = 0.0f;
  };
  const Case cases[] = {{Dtype::Float32, 1, 5, 8, 2, false, false},
                        {Dtype::BFloat16, 2, 2500, 24, 8, true, true},
                        {Dtype::Float16, 2, 37, 40, 4, true, false},
                        {Dtype::Float32, 1, 3000, 96, 32, true, true},
                        {Dtype::BFloat16, 1, 1, 3, 1, true, false},
                        {Dtype::Float32, 1, 2100, 64, 4, true, false, 300.0f},
                        // bfloat16 with the channels in whole blocks of 32 (the VAE's widths)
                        {Dtype::BFloat16, 2, 700, 64, 8, true, true},
                        {Dtype::BFloat16, 1, 50, 96, 3, true, false, 40.0f}};
  uint32_t seed = 70;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << typeName(c.dtype) << " B" << c.B << " P" << c.P << " C" << c.C << " groups "
                                    << c.groups << " silu " << c.silu);
    auto raw = randomFloats(static_cast<size_t>(c.B * c.P * c.C), seed++, -2.0f, 3.0f);
    for (auto& v : raw) v += c.offset;
    Typed x(c.dtype, raw), out(c.dtype, raw.size());
    // Both are plain float vectors whatever the case's dtype. The declarators are initialised in
    // order, so w takes the earlier seed.
    auto w = randomFloats(static_cast<size_t>(c.C), seed++, 0.5f, 1.5f),
         b = randomFloats(static_cast<size_t>(c.C), seed++);
    const float eps = 1e-6f;
    groupNorm(c.dtype, c.dtype, c.B, c.P, c.C, c.groups, x.data(), c.affine ? w.data() : nullptr,
              c.affine ? b.data() : nullptr, eps, c.silu, out.data());
    const int64_t per = c.C / c.groups;
    for (int64_t bi = 0; bi < c.B; ++bi)
      for (int64_t g = 0; g < c.groups; ++g) {
        // Channels vary fastest, so a group's values are not contiguous across positions. With C =
        // 8 and 2 groups, batch 0, p = 1, g = 1, ch = 2 gives 8 + 4 + 2 = 14.
        auto at = [&](int64_t p, int64_t ch) { return static_cast<size_t>((bi * c.P + p) * c.C + g * per + ch); };
        double sum = 0.0, sq = 0.0;
        for (int64_t p = 0; p < c.P; ++p)
          for (int64_t ch = 0; ch < per; ++ch) sum += x.exact[at(p, ch)];
        // Statistics cover all positions and channels of one group in one batch entry: 2500 · 3 =
        // 7500 values in the second case.
        const double mean = sum / static_cast<double>(c.P * per);
        for (int64_t p = 0; p < c.P; ++p)
          for (int64_t ch = 0; ch < per; ++ch) sq += std::pow(x.exact[at(p, ch)] - mean, 2);
        const double inv = 1.0 / std::sqrt(sq / static_cast<double>(c.P * per) + eps);
        for (int64_t p = 0; p < c.P; ++p)
          for (int64_t ch = 0; ch < per; ++ch) {
            const size_t k = static_cast<size_t>(g * per + ch);
            double v = (x.exact[at(p, ch)] - mean) * inv * (c.affine ? w[k] : 1.0) + (c.affine ? b[k] : 0.0);
            // SiLU acts on the value after scale and shift, so this must follow the affine step.
            if (c.silu) v = v / (1.0 + std::exp(-v));
            ASSERT_NEAR(out.get(at(p, ch)), v, 2 * tolerance(c.dtype) * (std::fabs(v) + 1.0)) << p << "," << k;
          }
      }
  }
}

// The two halves used for statistics gathered over pieces of a map: moments of two pieces add up
// to those of the whole, and normalising with the whole's statistics gives groupNorm's result.
TEST(GroupNorm, MomentsOfPiecesAddUpAndNormaliseLikeTheWhole) {
  const int64_t P = 1500, C = 20, groups = 5;
  Typed x(Dtype::BFloat16, randomFloats(static_cast<size_t>(2 * P * C), 80));
  std::vector<float> whole(2 * groups), mean(2 * groups), sq(2 * groups), invStd(2 * groups);
  // Without means, groupMoments gives plain sums, one per batch entry and group.
  groupMoments(Dtype::BFloat16, 2, P, C, groups, x.data(), nullptr, whole.data());
  // The first 600 positions and the rest, per batch entry (entries are P·C elements apart).
  for (int64_t b = 0; b < 2; ++b) {
    std::vector<float> a(groups), c(groups);
    // The offset counts elements, so the pointer needs its real type first; entry 1 starts at
    // element 30000.
    const auto* base = static_cast<const tensor::bfloat16_t*>(x.data()) + b * P * C;
    groupMoments(Dtype::BFloat16, 1, 600, C, groups, base, nullptr, a.data());
    groupMoments(Dtype::BFloat16, 1, P - 600, C, groups, base + 600 * C, nullptr, c.data());
    for (int64_t g = 0; g < groups; ++g)
      EXPECT_NEAR(a[g] + c[g], whole[b * groups + g], 1e-3 * (std::fabs(whole[b * groups + g]) + 1));
  }
  // Each group has 4 channels, so 1500 · 4 = 6000 values.
  const float count = static_cast<float>(P * C / groups);
  for (size_t i = 0; i < whole.size(); ++i) mean[i] = whole[i] / count;
  // Given the means, the same call sums squared deviations, so the first pass must be complete and
  // divided by count.
  groupMoments(Dtype::BFloat16, 2, P, C, groups, x.data(), mean.data(), sq.data());
  // This eps must match the one passed to groupNorm below, or the two results drift apart.
  for (size_t i = 0; i < sq.size(); ++i) invStd[i] = 1.0f / std::sqrt(sq[i] / count + 1e-6f);
  Typed viaHalves(Dtype::BFloat16, x.size()), direct(Dtype::BFloat16, x.size());
  groupNormalize(Dtype::BFloat16, Dtype::BFloat16, 2, P, C, groups, x.data(), mean.data(), invStd.data(), nullptr,
                 nullptr, true, viaHalves.data());
  groupNorm(Dtype::BFloat16, Dtype::BFloat16, 2, P, C, groups, x.data(), nullptr, nullptr, 1e-6f, true, direct.data());
  // groupNorm takes both statistics in one read, so the last bit of its statistics may differ:
  // results agree within one bfloat16 step.
  for (size_t i = 0; i < x.size(); ++i)
    ASSERT_NEAR(viaHalves.get(i), direct.get(i), std::ldexp(std::fabs(direct.get(i)), -7) + 1e-6) << i;
  // 10 channels cannot be split evenly into 3 groups, which must be refused.
  EXPECT_THROW(groupMoments(Dtype::Float32, 1, 4, 10, 3, x.data(), nullptr, whole.data()), std::invalid_argument);
}

}  // namespace tensor::backend::test
