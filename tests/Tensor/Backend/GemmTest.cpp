/*
 * Checks gemm against a plain triple loop in double precision, over a table of dtypes, layouts,
 * broadcasts and scalings. Each case fixes the descriptor's leading dimensions and strides, fills
 * A, B, C and the bias with seeded random values, and copies C before the call. The copy supplies
 * the beta term of the reference and shows whether the padding after each row was left alone. The
 * margin for a result grows with the size of the terms summed into it.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Buffers.h"
#include "Tensor/Backend/Kernels.h"

namespace tensor::backend::test {

namespace {
// One row of the case table, filled by position: a field added or moved here shifts the meaning of
// every initialiser below.
struct GemmCase {
  Dtype in, out;
  int64_t batch, M, N, K;
  // A transposed operand is stored with its axes swapped (A as K × M, B as N × K); a broadcast one
  // is stored once and shared by the whole batch.
  bool transA, transB, broadcastA, broadcastB;
  float alpha, beta;
  bool bias;
  int64_t pad;  // extra elements per row (leading dimension larger than the row)
};
}  // namespace

TEST(Gemm, MatchesTripleLoopAcrossDtypesLayoutsAndBroadcasts) {
  const GemmCase cases[] = {
      {Dtype::Float32, Dtype::Float32, 1, 5, 7, 3, false, false, false, false, 1, 0, false, 0},
      {Dtype::Float32, Dtype::Float32, 3, 17, 9, 33, true, false, false, false, 1, 0, true, 0},
      {Dtype::Float32, Dtype::Float32, 2, 8, 16, 8, false, true, false, true, 0.5f, 0, false, 3},
      {Dtype::Float32, Dtype::Float32, 4, 6, 5, 12, true, true, true, false, 1, 1.0f, false, 0},
      {Dtype::Float32, Dtype::Float32, 2, 4, 6, 5, false, false, false, false, 2.0f, 0.5f, true, 2},
      {Dtype::BFloat16, Dtype::BFloat16, 1, 64, 48, 96, false, true, false, false, 1, 0, true, 0},
      {Dtype::BFloat16, Dtype::Float32, 3, 10, 20, 30, false, false, false, true, 1, 0, false, 0},
      {Dtype::BFloat16, Dtype::Float32, 2, 9, 11, 13, true, false, false, false, 0.25f, 1.0f, false, 1},
      {Dtype::Float16, Dtype::Float16, 2, 12, 10, 20, false, true, true, false, 1, 0, true, 0},
      {Dtype::Float16, Dtype::Float32, 1, 7, 3, 40, true, true, false, false, 1, 0.5f, false, 2},
      {Dtype::Float32, Dtype::Float32, 1, 1, 300, 257, false, true, false, false, 1, 0, false, 0},
      {Dtype::Float32, Dtype::Float32, 1, 3, 4, 0, false, false, false, false, 1, 0.5f, true, 0},
      // One to eight rows of bf16/f16 (where oneDNN has no such product: a kernel of their own),
      // rows of B and columns of B, K with a tail, scaled and accumulated results.
      {Dtype::BFloat16, Dtype::BFloat16, 1, 1, 300, 257, false, true, false, false, 1, 0, true, 0},
      {Dtype::BFloat16, Dtype::Float32, 2, 3, 70, 100, false, false, false, true, 0.5f, 1.0f, false, 2},
      {Dtype::Float16, Dtype::Float16, 1, 8, 33, 129, true, true, false, false, 1, 0, true, 1},
      {Dtype::Float16, Dtype::Float32, 3, 5, 17, 64, false, true, true, false, 2.0f, 0.5f, false, 0},
      {Dtype::BFloat16, Dtype::BFloat16, 1, 2, 1024, 4096, false, true, false, false, 1, 0, false, 0},  // many threads
      // Long rows of B (ending in a tail, or a multiple of 1024), seven and six rows.
      {Dtype::BFloat16, Dtype::BFloat16, 1, 7, 40, 2200, false, true, false, false, 1, 0, true, 3},
      {Dtype::Float16, Dtype::Float32, 1, 6, 24, 3072, false, true, false, false, 0.5f, 1.0f, false, 0},
      // Many rows of a large product: B widened a tile at a time (K beyond one part in the last).
      {Dtype::BFloat16, Dtype::BFloat16, 1, 256, 200, 400, false, true, false, false, 1, 0, true, 3},
      {Dtype::Float16, Dtype::Float32, 1, 300, 130, 512, false, false, false, false, 1, 0, false, 0},
      {Dtype::BFloat16, Dtype::Float32, 1, 128, 64, 8320, false, true, false, false, 1, 0, false, 0},
  };
  // Every buffer takes the next seed, four per case even when the bias goes unused, so a case
  // inserted mid-table changes the data of those after it.
  uint32_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << typeName(c.in) << "->" << typeName(c.out) << " b" << c.batch << " M" << c.M
                                    << " N" << c.N << " K" << c.K << " tA" << c.transA << " tB" << c.transB);
    GemmDesc d;
    d.inDtype = c.in;
    d.outDtype = c.out;
    d.batch = c.batch;
    d.M = c.M;
    d.N = c.N;
    d.K = c.K;
    d.transA = c.transA;
    d.transB = c.transB;
    // Leading dimensions follow the stored layout, not the logical one. With M 8, N 16, K 8,
    // transB and pad 3, lda and ldb are 11 and ldc is 19.
    d.lda = (c.transA ? c.M : c.K) + c.pad;
    d.ldb = (c.transB ? c.K : c.N) + c.pad;
    d.ldc = c.N + c.pad;
    const int64_t sizeA = (c.transA ? c.K : c.M) * d.lda, sizeB = (c.transB ? c.N : c.K) * d.ldb;
    // A stride of 0 makes each batch entry read the same matrix, and the buffer below then holds
    // just one.
    d.strideA = c.broadcastA ? 0 : sizeA;
    d.strideB = c.broadcastB ? 0 : sizeB;
    d.strideC = c.M * d.ldc;
    d.alpha = c.alpha;
    d.beta = c.beta;
    Typed A(c.in, randomFloats(static_cast<size_t>(sizeA * (c.broadcastA ? 1 : c.batch)), seed++));
    Typed B(c.in, randomFloats(static_cast<size_t>(sizeB * (c.broadcastB ? 1 : c.batch)), seed++));
    // C starts with random values even where beta is 0, so old contents leaking into the result
    // would show.
    Typed C(c.out, randomFloats(static_cast<size_t>(d.strideC * c.batch), seed++));
    Typed bias(c.out, randomFloats(static_cast<size_t>(c.N), seed++));
    // gemm writes C in place, so the earlier values must be kept before the call.
    const Typed before = C;
    gemm(d, A.data(), B.data(), C.data(), c.bias ? bias.data() : nullptr);
    for (int64_t b = 0; b < c.batch; ++b)
      for (int64_t m = 0; m < c.M; ++m)
        for (int64_t n = 0; n < c.N + c.pad; ++n) {
          const size_t ci = static_cast<size_t>(b * d.strideC + m * d.ldc + n);
          // Padding columns must compare exactly equal, as no arithmetic may touch them.
          if (n >= c.N) {
            ASSERT_EQ(C.get(ci), before.get(ci)) << "wrote past the row";
            continue;
          }
          double ref = 0.0, mag = 0.0;
          for (int64_t k = 0; k < c.K; ++k) {
            // With M 17, K 33 and transA, lda is 17 and strideA 561, so b 1, m 2, k 3 reads
            // element 561 + 3 * 17 + 2 = 614.
            const double a = A.exact[static_cast<size_t>(b * d.strideA + (c.transA ? k * d.lda + m : m * d.lda + k))];
            const double w = B.exact[static_cast<size_t>(b * d.strideB + (c.transB ? n * d.ldb + k : k * d.ldb + n))];
            ref += a * w;
            mag += std::fabs(a * w);
          }
          // The bias is added per column, unscaled by alpha. With K 0 the sum is empty and beta *
          // C plus the bias remains.
          ref = c.alpha * ref + c.beta * before.exact[ci] + (c.bias ? bias.exact[static_cast<size_t>(n)] : 0.0);
          // Terms of opposite sign can cancel to a ref near zero while their rounding errors
          // remain, so the margin scales with the absolute terms; the 1.0 keeps it above zero when
          // they vanish.
          mag = std::fabs(c.alpha) * mag + std::fabs(c.beta * before.exact[ci]) + 1.0;
          ASSERT_NEAR(C.get(ci), ref, tolerance(c.out) * mag) << "at " << b << "," << m << "," << n;
        }
  }
}

}  // namespace tensor::backend::test
