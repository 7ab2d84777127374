#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include "Buffers.h"
#include "Tensor/Backend/Dnnl.h"
#include "Tensor/Backend/Kernels.h"

namespace tensor::backend::test {

namespace plans = tensor::backend::detail;

namespace {

plans::PlanKey keyOf(std::vector<int64_t> values) {
  plans::PlanKey k(0, 1);
  for (const int64_t v : values) k.add(v);
  return k;
}

}  // namespace

// The cache keeps the plans used last: one used again moves to the front, the one used longest
// ago goes first, and an evicted one is built again on its next use. A key's values in full make
// it (one that extends another is its own); a null plan is kept, a build that throws keeps nothing.
TEST(PlanCache, KeepsThePlansUsedLastAndBuildsAnEvictedOneAgain) {
  plans::PlanCache cache(3);
  int builds = 0;
  auto find = [&](const plans::PlanKey& key, int value) {
    const auto plan = cache.find(key, [&] {
      ++builds;
      return std::make_shared<const int>(value);
    });
    return plan ? *static_cast<const int*>(plan.get()) : -1;
  };
  const plans::PlanKey a = keyOf({5}), b = keyOf({5, 0}), c = keyOf({6}), d = keyOf({7});
  EXPECT_EQ(find(a, 1), 1);
  EXPECT_EQ(find(b, 2), 2);
  EXPECT_EQ(find(c, 3), 3);
  EXPECT_EQ(builds, 3);
  EXPECT_EQ(find(a, 0), 1);  // kept: a is now the one used last
  EXPECT_EQ(find(d, 4), 4);  // b goes
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(builds, 4);
  EXPECT_EQ(find(a, 0), 1);
  EXPECT_EQ(find(c, 0), 3);
  EXPECT_EQ(builds, 4);
  EXPECT_EQ(find(b, 20), 20);  // built again, d going
  EXPECT_EQ(builds, 5);
  EXPECT_EQ(find(d, 40), 40);
  EXPECT_EQ(builds, 6);

  int nullBuilds = 0;
  const plans::PlanKey none = keyOf({8});
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(cache.find(none,
                         [&] {
                           ++nullBuilds;
                           return plans::PlanCache::Plan();
                         }),
              nullptr);
  EXPECT_EQ(nullBuilds, 1);

  const plans::PlanKey failing = keyOf({9});
  EXPECT_THROW(cache.find(failing, []() -> plans::PlanCache::Plan { throw std::runtime_error("no room"); }),
               std::runtime_error);
  EXPECT_EQ(find(failing, 9), 9);
  EXPECT_EQ(cache.size(), 3u);
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
}

// Products of more rows than run on one plan for every row count, in 800 row counts: their rows
// fall on few plans, each product is the same as its rows of the largest (the rows of one input,
// so a product's rows are the leading rows of that one's), and the plans kept stay bounded. Again
// after the plans are released: the products are built anew and still right.
TEST(PlanCache, ManyRowCountsOfALargeProductKeepFewPlans) {
  constexpr int64_t kFirst = 513, kCounts = 800, N = 48, K = 40;
  constexpr int64_t kMost = kFirst + kCounts - 1;
  for (const Dtype dtype : {Dtype::Float32, Dtype::BFloat16}) {
    SCOPED_TRACE(typeName(dtype));
    const Typed A(dtype, randomFloats(static_cast<size_t>(kMost * K), 70));
    const Typed B(dtype, randomFloats(static_cast<size_t>(N * K), 71));
    std::vector<double> want(static_cast<size_t>(kMost * N)), mag(want.size());
    for (int64_t m = 0; m < kMost; ++m)
      for (int64_t n = 0; n < N; ++n)
        for (int64_t k = 0; k < K; ++k) {
          const double p = double(A.exact[static_cast<size_t>(m * K + k)]) * B.exact[static_cast<size_t>(n * K + k)];
          want[static_cast<size_t>(m * N + n)] += p;
          mag[static_cast<size_t>(m * N + n)] += std::fabs(p);
        }
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass == 0 ? "first" : "after the plans were released");
      releasePlans();
      const PrimitiveCounts before = primitivesCreated();
      for (int64_t M = kFirst; M <= kMost; ++M) {
        GemmDesc d;
        d.inDtype = dtype;
        d.outDtype = Dtype::Float32;
        d.M = M;
        d.N = N;
        d.K = K;
        d.transB = true;
        Typed C(Dtype::Float32, static_cast<size_t>(M * N));
        gemm(d, A.data(), B.data(), C.data());
        for (size_t i = 0; i < C.size(); ++i)
          ASSERT_NEAR(C.get(i), want[i], tolerance(dtype) * (mag[i] + 1.0)) << "rows " << M << " at " << i;
      }
      const PrimitiveCounts after = primitivesCreated();
      // 8 row counts an octave from 512 to 1024 and 3 from 1024 to 1312, and the products of the
      // rows past them.
      EXPECT_LE(after.products - before.products, 24);
      EXPECT_LE(after.plansKept, 24);
    }
  }
}

}  // namespace tensor::backend::test
