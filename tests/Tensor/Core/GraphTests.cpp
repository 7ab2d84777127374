// The graph: long chains evaluate and tear down without recursion, intermediates are released after
// their last consumer, and the allocator's counters follow buffers into and out of its cache.
#include "TestUtil.h"

namespace tensor {
namespace {

TEST(Graph, LongSequentialChainEvaluates) {
  Array x = zeros({4});
  for (int i = 0; i < 200000; ++i) x = add(x, 1.0f);
  EXPECT_EQ(x.toVector<float>(), std::vector<float>(4, 200000.0f));
  Array y = ones({2});
  Array z = y;
  for (int i = 0; i < 200000; ++i) z = multiply(z, 1.0f);
  z = Array();  // released unevaluated: no deep destructor recursion
  SUCCEED();
}

TEST(Graph, IntermediatesAreReleasedAfterTheirLastConsumer) {
  memory::clearCache();
  const size_t saved = memory::setCacheLimit(0);
  const int64_t n = 1 << 18;  // 1 MiB of float32 per intermediate
  const size_t base = memory::activeMemory();
  memory::resetPeakMemory();
  Array x = zeros({n});
  for (int i = 0; i < 40; ++i) x = add(x, 1.0f);
  x.eval();
  const size_t peak = memory::peakMemory() - base;
  // Live set: the previous value and the new one (plus a little), never the whole chain.
  EXPECT_LE(peak, 4u * n * 4);
  EXPECT_GE(memory::activeMemory() - base, size_t(n) * 4);
  x = Array();
  EXPECT_EQ(memory::activeMemory(), base);
  memory::setCacheLimit(saved);
}

TEST(Graph, CounterAndCacheFollowBuffers) {
  memory::clearCache();
  EXPECT_EQ(memory::cacheMemory(), 0u);
  const size_t before = memory::activeMemory();
  {
    Array a = ones({1 << 16});
    a.eval();
    EXPECT_GE(memory::activeMemory(), before + (size_t(1) << 18));
  }
  EXPECT_EQ(memory::activeMemory(), before);
  EXPECT_GE(memory::cacheMemory(), size_t(1) << 18);  // kept for reuse
  const size_t cached = memory::cacheMemory();
  {
    Array b = ones({1 << 16});
    b.eval();
    EXPECT_LT(memory::cacheMemory(), cached);  // the cached block was reused
  }
  memory::clearCache();
  EXPECT_EQ(memory::cacheMemory(), 0u);
  const size_t old = memory::setCacheLimit(123);
  EXPECT_EQ(memory::cacheLimit(), 123u);
  memory::setCacheLimit(old);
  const size_t wired = memory::setWiredLimit(99);
  EXPECT_EQ(memory::wiredLimit(), 99u);
  memory::setWiredLimit(wired);
  memory::DeviceInfo info = memory::deviceInfo();
  EXPECT_GT(info.memorySize, 0u);
  EXPECT_GT(info.cores, 0);
  EXPECT_NE(info.architecture.find("x86_64"), std::string::npos);
}

// A block no address space can hold: the failure says how much was asked for, and the counters
// are as they were.
TEST(Graph, ARefusedAllocationIsOutOfMemoryAndCountsNothing) {
  const size_t before = memory::activeMemory();
  try {
    Array huge = zeros({int64_t(1) << 50}, uint8);  // a petabyte
    huge.eval();
    ADD_FAILURE() << "allocated";
  } catch (const memory::OutOfMemory& e) {
    EXPECT_EQ(std::string(e.what()).rfind("could not allocate 1125899.91 GB; arrays hold ", 0), 0u) << e.what();
  }
  EXPECT_EQ(memory::activeMemory(), before);
  Array fine = ones({4});
  EXPECT_EQ(fine.toVector<float>(), std::vector<float>(4, 1.0f));
}

TEST(Graph, SharedInputsAndRepeatedEval) {
  Array a = test::randomArray({3, 5}, 1);
  Array b = exp(a);
  Array c = add(b, b);
  Array d = multiply(b, 2.0f);
  eval(c, d);
  EXPECT_EQ(c.toVector<float>(), d.toVector<float>());
  c.eval();  // idempotent
  EXPECT_TRUE(b.isEvaluated());
  asyncEval({sum(c)});
}

TEST(Graph, CompileCachesAndCallsThrough) {
  int traced = 0;
  auto f = compile([&](const std::vector<Array>& in) {
    ++traced;
    return std::vector<Array>{add(multiply(in[0], in[1]), 1.0f)};
  });
  auto out = f({ones({2}), full({2}, 3.0)});
  EXPECT_EQ(out[0].toVector<float>(), (std::vector<float>{4, 4}));
  f({ones({3}), ones({3})});
  EXPECT_GE(traced, 1);
  disableCompile();
  EXPECT_EQ(f({ones({1}), ones({1})})[0].item<float>(), 2.0f);
  enableCompile();
  EXPECT_EQ(defaultStream().device.type, Device::Type::CPU);
}

}  // namespace
}  // namespace tensor
