#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "Buffers.h"
#include "Tensor/Backend/Dispatch.h"
#include "Tensor/Backend/Kernels.h"

namespace tensor::backend::test {

namespace {

// x [M, K] · Wᵀ for a bfloat16 weight W [N, K], packed rows.
GemmDesc bf16Rows(int64_t M, int64_t N, int64_t K) {
  GemmDesc g;
  g.inDtype = g.outDtype = Dtype::BFloat16;
  g.M = M;
  g.N = N;
  g.K = K;
  g.transB = true;
  return g;
}

}  // namespace

// A seeded request must reproduce its output bit for bit: the parallel kernels may not depend on
// which thread finishes first.
TEST(Determinism, ParallelKernelsGiveTheSameBitsRunAfterRun) {
  Typed q(Dtype::BFloat16, randomFloats(2 * 4 * 200 * 64, 1)), k(Dtype::BFloat16, randomFloats(2 * 2 * 300 * 64, 2)),
      v(Dtype::BFloat16, randomFloats(2 * 2 * 300 * 64, 3));
  AttentionDesc d;
  d.dtype = Dtype::BFloat16;
  d.B = 2;
  d.Hq = 4;
  d.Hkv = 2;
  d.Lq = 200;
  d.Lk = 300;
  d.D = d.Dv = 64;
  d.scale = 0.125f;
  d.causal = true;
  Typed a1(Dtype::BFloat16, q.size()), a2(Dtype::BFloat16, q.size());
  attention(d, q.data(), k.data(), v.data(), a1.data());
  attention(d, q.data(), k.data(), v.data(), a2.data());
  EXPECT_EQ(a1.bytes, a2.bytes);

  const QuantSpec spec{QuantizationMode::Affine, 4, 64};
  const int64_t N = 384, K = 512;
  Typed w(Dtype::BFloat16, randomFloats(static_cast<size_t>(N * K), 4));
  std::vector<uint32_t> packed(static_cast<size_t>(N * K / 8));
  Typed s(Dtype::BFloat16, static_cast<size_t>(N * K / 64)), b(Dtype::BFloat16, static_cast<size_t>(N * K / 64));
  quantizeRows(spec, Dtype::BFloat16, N, K, w.data(), packed.data(), s.data(), b.data());
  for (int64_t M : {1, 3, 64}) {
    Typed x(Dtype::BFloat16, randomFloats(static_cast<size_t>(M * K), 5));
    Typed o1(Dtype::BFloat16, static_cast<size_t>(M * N)), o2(Dtype::BFloat16, static_cast<size_t>(M * N));
    quantizedMatmul(spec, Dtype::BFloat16, true, M, N, K, x.data(), packed.data(), s.data(), b.data(), o1.data());
    quantizedMatmul(spec, Dtype::BFloat16, true, M, N, K, x.data(), packed.data(), s.data(), b.data(), o2.data());
    EXPECT_EQ(o1.bytes, o2.bytes) << "M " << M;
  }
}

// The row kernels split their work by rows, elements or fixed blocks of positions (group norm's
// statistics), never by the thread count: 1, 2 and 5 threads give the same bits.
TEST(Determinism, RowKernelsGiveTheSameBitsAtEveryThreadCount) {
  const int64_t rows = 6000, dims = 100, n = rows * dims;
  Typed x(Dtype::BFloat16, randomFloats(static_cast<size_t>(n), 11, -3.0f, 3.0f));
  Typed w(Dtype::BFloat16, randomFloats(static_cast<size_t>(dims), 12)), b(Dtype::BFloat16, w.exact);
  std::vector<float> freqs(60), gw = randomFloats(24, 13), gb = randomFloats(24, 14);
  for (size_t i = 0; i < freqs.size(); ++i) freqs[i] = std::pow(10000.0f, -float(i) / 60.0f);
  const int32_t offsets[2] = {3, 40};
  struct Case {
    const char* name;
    std::function<void(void*)> run;  // writes n bfloat16 values
  };
  const Case cases[] = {
      {"rmsNorm", [&](void* o) { rmsNorm(Dtype::BFloat16, rows, dims, x.data(), w.data(), 1e-5f, o); }},
      {"layerNorm", [&](void* o) { layerNorm(Dtype::BFloat16, rows, dims, x.data(), w.data(), b.data(), 1e-5f, o); }},
      // 4 heads of 1250 positions of 120 features, two offsets: several table and rotation tasks
      {"rope",
       [&](void* o) { rope(Dtype::BFloat16, 4, 1250, 120, 120, true, freqs.data(), offsets, 2, 1.0f, x.data(), o); }},
      {"silu", [&](void* o) { unaryMath(UnaryMath::Silu, Dtype::BFloat16, n, x.data(), o); }},
      {"gelu", [&](void* o) { unaryMath(UnaryMath::Gelu, Dtype::BFloat16, n, x.data(), o); }},
      {"softmax", [&](void* o) { softmaxRows(Dtype::BFloat16, rows, dims, x.data(), o); }},
      // 25000 positions of 24 channels in 8 groups: many statistics blocks, SiLU after the norm
      {"groupNorm",
       [&](void* o) {
         groupNorm(Dtype::BFloat16, Dtype::BFloat16, 1, n / 24, 24, 8, x.data(), gw.data(), gb.data(), 1e-6f, true, o);
       }},
  };
  const int saved = threadCount();
  for (const Case& c : cases) {
    std::vector<std::vector<unsigned char>> results;
    for (int threads : {1, 2, 5}) {
      setThreadCount(threads);
      Typed out(Dtype::BFloat16, static_cast<size_t>(n));
      c.run(out.data());
      results.push_back(out.bytes);
    }
    EXPECT_EQ(results[0], results[1]) << c.name << ": 1 and 2 threads";
    EXPECT_EQ(results[0], results[2]) << c.name << ": 1 and 5 threads";
  }
  setThreadCount(saved);
}

// Quantized products cut their work by the shape only (column tiles and row blocks for many rows,
// weight rows for few), so 1, 2 and 5 threads give the same bits in every activation dtype.
TEST(Determinism, QuantizedProductsGiveTheSameBitsAtEveryThreadCount) {
  const QuantSpec specs[] = {{QuantizationMode::Affine, 4, 64}, {QuantizationMode::Mxfp8, 8, 32}};
  const int64_t N = 300, K = 256;
  const int saved = threadCount();
  for (const QuantSpec& spec : specs)
    for (Dtype dtype : {Dtype::BFloat16, Dtype::Float16, Dtype::Float32}) {
      const bool affine = spec.mode == QuantizationMode::Affine;
      Typed w(dtype, randomFloats(static_cast<size_t>(N * K), 21));
      std::vector<uint32_t> packed(static_cast<size_t>(N * K * spec.bits / 32));
      const size_t groups = static_cast<size_t>(N * K / spec.groupSize);
      Typed s(dtype, groups), b(dtype, groups);
      std::vector<uint8_t> fpScales(groups);
      void* scales = affine ? s.data() : static_cast<void*>(fpScales.data());
      quantizeRows(spec, dtype, N, K, w.data(), packed.data(), scales, affine ? b.data() : nullptr);
      // 3 rows take the decoding kernel, 70 the tiled one (several tiles or row blocks).
      for (int64_t M : {3, 70}) {
        Typed x(dtype, randomFloats(static_cast<size_t>(M * K), 22));
        std::vector<std::vector<unsigned char>> results;
        for (int threads : {1, 2, 5}) {
          setThreadCount(threads);
          Typed out(dtype, static_cast<size_t>(M * N));
          quantizedMatmul(spec, dtype, true, M, N, K, x.data(), packed.data(), scales, affine ? b.data() : nullptr,
                          out.data());
          results.push_back(out.bytes);
        }
        EXPECT_EQ(results[0], results[1]) << typeName(dtype) << " M " << M << ": 1 and 2 threads";
        EXPECT_EQ(results[0], results[2]) << typeName(dtype) << " M " << M << ": 1 and 5 threads";
      }
    }
  setThreadCount(saved);
}

// A decoding step's kernels cut their work by heads (attention) or weight rows (products), so the
// thread count a user picks changes nothing in a transcript: 1, 2 and 5 threads give the same bits
// for the few-query attention over a float16 channel-major cache and this step's bfloat16 row, for
// the cached attention that normalises, rotates and writes its rows in place, and for the products
// of one and a few rows against a bfloat16 weight.
TEST(Determinism, DecodingStepKernelsGiveTheSameBitsAtEveryThreadCount) {
  const int64_t Hq = 8, Hkv = 2, D = 64, capacity = 320, length = 300;
  const Typed cacheK(Dtype::Float16, randomFloats(size_t(Hkv * D * capacity), 31)),
      cacheV(Dtype::Float16, randomFloats(size_t(Hkv * D * capacity), 32));
  const Typed newK(Dtype::BFloat16, randomFloats(size_t(Hkv * D), 33)),
      newV(Dtype::BFloat16, randomFloats(size_t(Hkv * D), 34));
  const Typed q(Dtype::BFloat16, randomFloats(size_t(3 * Hq * D), 35));
  const auto pieces = [&](const Typed& cache, const Typed& row) {
    // The cache as (head, position, channel) of a [Hkv·D, capacity] channel-major buffer, then the new row.
    return std::vector<AttentionPiece>{{Dtype::Float16, cache.data(), length, {0, D * capacity, 1, capacity}},
                                       {Dtype::BFloat16, row.data(), 1, {0, D, D, 1}}};
  };
  std::vector<float> freqs(D / 2);
  for (size_t i = 0; i < freqs.size(); ++i) freqs[i] = std::pow(10000.0f, -2.0f * float(i) / float(D));
  const Typed qNorm(Dtype::BFloat16, randomFloats(size_t(D), 36, 0.5f, 1.5f)),
      kNorm(Dtype::BFloat16, randomFloats(size_t(D), 37, 0.5f, 1.5f));
  const Typed cacheRows(Dtype::BFloat16, randomFloats(size_t(Hkv * capacity * D), 38));
  const int32_t offset = 200;
  const int64_t N = 3000, K = 512;
  const Typed w(Dtype::BFloat16, randomFloats(size_t(N * K), 39));

  struct Case {
    const char* name;
    std::function<std::vector<unsigned char>()> run;  // the bytes of every output
  };
  const Case cases[] = {
      {"attentionFew",
       [&] {
         AttentionDesc d;
         d.dtype = Dtype::BFloat16;
         d.Hq = Hq;
         d.Hkv = Hkv;
         d.Lq = 1;
         d.Lk = length + 1;
         d.D = d.Dv = D;
         d.scale = 0.125f;
         Typed out(Dtype::BFloat16, size_t(Hq * D));
         attentionFew(d, q.data(), pieces(cacheK, newK), pieces(cacheV, newV), out.data());
         return out.bytes;
       }},
      {"cachedAttention, 3 positions",
       [&] {
         CachedAttentionDesc d;
         d.dtype = Dtype::BFloat16;
         d.L = 3;
         d.Hq = Hq;
         d.Hkv = Hkv;
         d.D = D;
         d.qStrides[0] = 3 * Hq * D;
         d.qStrides[1] = Hq * D;
         d.kStrides[0] = d.vStrides[0] = 3 * Hkv * D;
         d.kStrides[1] = d.vStrides[1] = Hkv * D;
         d.capacity = capacity;
         d.length = offset;
         d.scale = 0.125f;
         d.qNorm = qNorm.data();
         d.kNorm = kNorm.data();
         d.ropeDims = int(D);
         d.ropeFreqs = freqs.data();
         d.offsets = &offset;
         const Typed k(Dtype::BFloat16, randomFloats(size_t(3 * Hkv * D), 40)),
             v(Dtype::BFloat16, randomFloats(size_t(3 * Hkv * D), 41));
         Typed keys = cacheRows, values = cacheRows, out(Dtype::BFloat16, size_t(3 * Hq * D));
         cachedAttention(d, q.data(), k.data(), v.data(), keys.data(), values.data(), out.data());
         out.bytes.insert(out.bytes.end(), keys.bytes.begin(), keys.bytes.end());
         out.bytes.insert(out.bytes.end(), values.bytes.begin(), values.bytes.end());
         return out.bytes;
       }},
      {"bf16 products of 1 and 3 rows",
       [&] {
         std::vector<unsigned char> all;
         for (int64_t M : {1, 3}) {
           Typed out(Dtype::BFloat16, size_t(M * N));
           gemm(bf16Rows(M, N, K), q.data(), w.data(), out.data());
           all.insert(all.end(), out.bytes.begin(), out.bytes.end());
         }
         return all;
       }},
  };
  const int saved = threadCount();
  for (const Case& c : cases) {
    std::vector<std::vector<unsigned char>> results;
    for (int threads : {1, 2, 5}) {
      setThreadCount(threads);
      results.push_back(c.run());
    }
    EXPECT_EQ(results[0], results[1]) << c.name << ": 1 and 2 threads";
    EXPECT_EQ(results[0], results[2]) << c.name << ": 1 and 5 threads";
  }
  setThreadCount(saved);
}

// The kernels of a speech step at the 0.6B widths (1024 wide, 16 query heads over 8 key/value heads
// of 128, a 3072-wide MLP) give the same bits call after call at each kernel level with 6 threads,
// however the pool hands the chunks out. The cases take turns, so each finds the thread-local
// buffers of the calling thread and the workers left at the other cases' sizes.
TEST(Determinism, EveryLevelRepeatsTheSpeechStepsKernelsBitForBit) {
  const int64_t H = 1024, F = 3072, Hq = 16, Hkv = 8, D = 128, capacity = 264, length = 200;
  struct Weight {
    QuantSpec spec;
    int64_t N, K;
    std::vector<uint32_t> packed;
    Typed scales, biases;
    Weight(const QuantSpec& s, int64_t n, int64_t k, uint32_t seed)
        : spec(s),
          N(n),
          K(k),
          packed(size_t(n * k * s.bits / 32)),
          scales(Dtype::BFloat16, size_t(n * k / s.groupSize)),
          biases(Dtype::BFloat16, scales.size()) {
      const Typed w(Dtype::BFloat16, randomFloats(size_t(n * k), seed, -0.05f, 0.05f));
      quantizeRows(spec, Dtype::BFloat16, N, K, w.data(), packed.data(), scales.data(), biases.data());
    }
  };
  const Weight weights[] = {{{QuantizationMode::Affine, 8, 64}, F, H, 51},  // gate/up
                            {{QuantizationMode::Affine, 8, 64}, H, F, 52},  // down
                            {{QuantizationMode::Affine, 4, 64}, F, H, 53},
                            {{QuantizationMode::Affine, 8, 32}, 2048, H, 54}};  // a codec head
  const Typed x(Dtype::BFloat16, randomFloats(size_t(8 * F), 55, -2.0f, 2.0f));
  const Typed dense(Dtype::BFloat16, randomFloats(size_t(F * H), 56, -0.05f, 0.05f));
  const Typed norm(Dtype::BFloat16, randomFloats(size_t(D), 57, 0.5f, 1.5f));
  const Typed cacheRows(Dtype::BFloat16, randomFloats(size_t(Hkv * capacity * D), 58));
  const Typed qkv(Dtype::BFloat16, randomFloats(size_t((Hq + 2 * Hkv) * D), 59));
  std::vector<float> freqs(D / 2);
  for (size_t i = 0; i < freqs.size(); ++i) freqs[i] = std::pow(1e6f, -2.0f * float(i) / float(D));
  const int32_t offset = length;

  using Bytes = std::vector<unsigned char>;
  std::vector<std::function<Bytes()>> cases;
  for (const Weight& w : weights)
    for (int64_t M : {1, 2, 4, 8})
      for (QuantizedInput input : {QuantizedInput::Int8, QuantizedInput::Exact})
        cases.push_back([&w, &x, M, input] {
          Typed out(Dtype::BFloat16, size_t(M * w.N));
          quantizedMatmul(w.spec, Dtype::BFloat16, true, M, w.N, w.K, x.data(), w.packed.data(), w.scales.data(),
                          w.biases.data(), out.data(), input);
          return out.bytes;
        });
  for (int64_t M : {1, 4})
    cases.push_back([&, M] {
      Typed out(Dtype::BFloat16, size_t(M * F));
      gemm(bf16Rows(M, F, H), x.data(), dense.data(), out.data());
      return out.bytes;
    });
  cases.push_back([&] {
    // q, k and v side by side in one projection's output row, normalised and rotated per head.
    CachedAttentionDesc d;
    d.dtype = Dtype::BFloat16;
    d.Hq = Hq;
    d.Hkv = Hkv;
    d.D = D;
    d.qStrides[1] = d.kStrides[1] = d.vStrides[1] = (Hq + 2 * Hkv) * D;
    d.capacity = capacity;
    d.length = length;
    d.scale = 1.0f / std::sqrt(float(D));
    d.qNorm = d.kNorm = norm.data();
    d.ropeDims = int(D);
    d.ropeFreqs = freqs.data();
    d.offsets = &offset;
    const auto* row = static_cast<const unsigned char*>(qkv.data());
    Typed keys = cacheRows, values = cacheRows, out(Dtype::BFloat16, size_t(Hq * D));
    cachedAttention(d, row, row + Hq * D * 2, row + (Hq + Hkv) * D * 2, keys.data(), values.data(), out.data());
    out.bytes.insert(out.bytes.end(), keys.bytes.begin(), keys.bytes.end());
    return out.bytes;
  });
  cases.push_back([&] {
    Typed out(Dtype::BFloat16, size_t(8 * H));
    rmsNorm(Dtype::BFloat16, 8, H, x.data(), dense.data(), 1e-6f, out.data());
    return out.bytes;
  });
  cases.push_back([&] {
    Typed out(Dtype::BFloat16, size_t(F));
    softmaxRows(Dtype::BFloat16, 1, F, x.data(), out.data());
    return out.bytes;
  });

  const int saved = threadCount();
  setThreadCount(6);
  for (int i = 0; i < kKernelLevels; ++i) {
    const auto level = static_cast<KernelLevel>(i);
    if (!levelTable(level)) continue;
    useLevel(level);
    std::vector<Bytes> first;
    for (const auto& run : cases) first.push_back(run());
    for (int round = 1; round < 12; ++round)
      for (size_t c = 0; c < cases.size(); ++c)
        EXPECT_EQ(cases[c](), first[c]) << levelName(level) << ", case " << c << ", round " << round;
  }
  useLevel(chosenLevel());
  setThreadCount(saved);
}

}  // namespace tensor::backend::test
