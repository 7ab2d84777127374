#include <gtest/gtest.h>

#include <cstring>

#include "Buffers.h"
#include "Tensor/Backend/Kernels.h"

using namespace tensor;
using namespace tensor::backend;
using namespace backend_test;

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
