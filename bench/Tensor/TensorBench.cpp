// Benchmarks through the array library's public operations (graph building and evaluation included)
// against yardsticks timed alternately in the same run: oneDNN called directly and a multi-threaded copy.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "Common/BenchClock.h"
#include "Common/BenchCommandLine.h"
#include "Common/Yardsticks.h"
#include "Tensor/Tensor.h"

namespace tensor {
namespace {

// Seeded fill: the same shape and seed give the same float32 values in every run, and fromVector
// takes the target dtype. The element count starts at 1, so an empty shape asks for a single
// value.
Array randomArray(const Shape& shape, Dtype dtype, uint32_t seed) {
  int64_t n = 1;
  for (auto s : shape) n *= s;
  return Array::fromVector(bench::randomF32(static_cast<size_t>(n), seed), shape, dtype);
}

}  // namespace
}  // namespace tensor

const bench::Usage usage{
    .synopsis = "tensor-bench",
    .description =
        "The kernels' cases through the library's public operations, graph building and evaluation\n"
        "included, against oneDNN called directly and a multi-threaded copy, timed alternately.\n"};

int main(int argc, char** argv) {
  using namespace tensor;
  // The returned arguments are dropped, because no option changes what runs here.
  bench::arguments(argc, argv, usage);
  bench::startBenchmark();
  std::printf("every case alternates with its yardstick, best of several runs\n");

  // ---- matmul through the graph against oneDNN on the same buffers
  struct Case {
    // Declared as M, K, N, while DirectMatmul takes M, N, K, so the fields are passed by name
    // below to keep the two orders apart.
    int64_t M, K, N;
  };
  for (Dtype t : {Dtype::Float32, Dtype::BFloat16})
    for (Case c : {Case{4096, 4096, 4096}, Case{4096, 3072, 3072}, Case{4096, 3072, 9216}}) {
      Array a = randomArray({c.M, c.K}, t, 1), b = randomArray({c.K, c.N}, t, 2);
      // Evaluated before the timing starts, so that filling the inputs is not charged to the first
      // product, and before rawData() hands their buffers to oneDNN.
      eval(a, b);
      // Sized in bytes, because one buffer type serves both dtypes: 4 bytes per float32 element, 2
      // per bf16.
      std::vector<char> out(static_cast<size_t>(c.M * c.N) * (t == Dtype::Float32 ? 4 : 2));
      // Both sides multiply the same memory. The const_casts only satisfy the void* parameters: a
      // and b are bound as source and weights, which oneDNN reads, and the result goes to out.
      bench::DirectMatmul direct(t == Dtype::Float32 ? dnnl::memory::data_type::f32 : dnnl::memory::data_type::bf16,
                                 c.M, c.N, c.K, false, const_cast<void*>(a.rawData()), const_cast<void*>(b.rawData()),
                                 out.data());
      // One multiply and one add per inner step: 4096 x 4096 x 4096 gives about 137 GFLOP.
      const double flops = 2.0 * c.M * c.N * c.K;
      // The graph is built inside the lambda, so its cost is part of our time in each run.
      const auto p = bench::pairedSeconds([&] { eval(matmul(a, b)); }, [&] { direct.run(); }, 3);
      char name[128];
      std::snprintf(name, sizeof name, "tensor matmul %s M%lld K%lld N%lld", dtypeName(t), static_cast<long long>(c.M),
                    static_cast<long long>(c.K), static_cast<long long>(c.N));
      bench::report(name, flops / p.ours / 1e12, flops / p.yardstick / 1e12, "TFLOP/s", 0.9);
    }

  auto pa = bench::randomBf16(size_t{4096} * 4096, 20), pb = bench::randomBf16(size_t{4096} * 4096, 21);
  std::vector<uint16_t> pc(size_t{4096} * 4096);
  // Shared yardstick for the quantized, attention and conv cases. It keeps pointers into pa, pb
  // and pc, which must therefore stay alive and unresized until the last run.
  bench::DirectMatmul peak(dnnl::memory::data_type::bf16, 4096, 4096, 4096, true, pa.data(), pb.data(), pc.data());
  const double peakFlops = 2.0 * 4096.0 * 4096 * 4096;

  // ---- quantized matmul, many rows, against the bf16 product of the same shape
  for (int bits : {4, 8}) {
    Array w = randomArray({4096, 4096}, Dtype::BFloat16, 3), x = randomArray({4096, 4096}, Dtype::BFloat16, 4);
    auto q = quantize(w, 64, bits);
    // Packing the weights happens here, outside the timing; only the product is measured.
    eval(q.weight, q.scales, q.biases, x);
    const auto p = bench::pairedSeconds([&] { eval(quantizedMatmul(x, q.weight, q.scales, q.biases, true, 64, bits)); },
                                        [&] { peak.run(); }, 3);
    char name[128];
    std::snprintf(name, sizeof name, "tensor quantizedMatmul %d-bit g64 M4096 vs bf16", bits);
    // Both sides do a 4096-cubed product, so the same FLOP count serves both and the ratio of
    // rates is simply the inverse ratio of times.
    bench::report(name, peakFlops / p.ours / 1e12, peakFlops / p.yardstick / 1e12, "TFLOP/s", 0.7);
  }

  // ---- attention and conv through the graph
  {
    Array q = randomArray({1, 24, 4096, 128}, Dtype::BFloat16, 5),
          k = randomArray({1, 24, 4096, 128}, Dtype::BFloat16, 6),
          v = randomArray({1, 24, 4096, 128}, Dtype::BFloat16, 7);
    eval(q, k, v);
    // Read after the inputs are evaluated, so they belong to the baseline; the peak is then reset
    // so that earlier cases do not show up in it.
    const size_t before = memory::activeMemory();
    memory::resetPeakMemory();
    // Two products per head, queries by keys and weights by values, at 2 x 4096 x 4096 x 128 each:
    // about 206 GFLOP over 24 heads. The softmax is not counted.
    const double flops = 4.0 * 4096.0 * 4096 * 128 * 24;
    const auto p = bench::pairedSeconds(
        [&] { eval(fast::scaledDotProductAttention(q, k, v, 1.0f / std::sqrt(128.0f))); }, [&] { peak.run(); }, 3);
    bench::report("tensor attention bf16 24x128 L4096 vs bf16 matmul", flops / p.ours / 1e12,
                  peakFlops / p.yardstick / 1e12, "TFLOP/s", 0.5);
    // The peak printed includes the 24 MiB output, while the 96 MiB limit covers only what comes
    // on top of it. The limit is printed for comparison and not enforced.
    std::printf(
        "  allocator peak during attention %.2f MiB above the inputs (output %.2f MiB; limit for the rest %.2f MiB)\n",
        static_cast<double>(memory::peakMemory() - before) / 1048576.0, 24.0 * 4096 * 128 * 2 / 1048576.0,
        2.0 * 4096 * 128 * 24 * 4 / 1048576.0);
  }
  {
    Array x = randomArray({1, 128, 128, 512}, Dtype::BFloat16, 8),
          w = randomArray({512, 3, 3, 512}, Dtype::BFloat16, 9);
    eval(x, w);
    // Each of the 128 x 128 output positions and 512 output channels sums 3 x 3 x 512 products:
    // about 77 GFLOP.
    const double flops = 2.0 * 128 * 128 * 512 * 512 * 9;
    const auto p = bench::pairedSeconds([&] { eval(conv2d(x, w, {1, 1}, {1, 1})); }, [&] { peak.run(); }, 3);
    bench::report("tensor conv2d 3x3 128x128x512->512 bf16 vs bf16 matmul", flops / p.ours / 1e12,
                  peakFlops / p.yardstick / 1e12, "TFLOP/s", 0.5);
  }

  // ---- 64 MiB element-wise and row kernels: bytes read and written against a copy
  {
    bench::CopySweep copy;
    const int64_t rows = 8192, dims = 4096;  // 32 Mi bf16 elements = 64 MiB
    const double bytes = 64.0 * 1048576;
    Array a = randomArray({rows, dims}, Dtype::BFloat16, 10), b = randomArray({rows, dims}, Dtype::BFloat16, 11);
    Array wn = randomArray({dims}, Dtype::BFloat16, 12), bn = randomArray({dims}, Dtype::BFloat16, 13);
    // 64 x 4096 x 128 is again 32 Mi elements, so the rope case moves as many bytes as the others.
    Array r = randomArray({64, 4096, 128}, Dtype::BFloat16, 14);
    eval(a, b, wn, bn, r);
    // fn must return a fresh, unevaluated expression on each call, since eval(fn()) is what gets
    // timed. moved counts bytes read plus written, the way CopySweep counts its own.
    auto versusCopy = [&](const char* name, double moved, const std::function<Array()>& fn) {
      const auto p = bench::pairedSeconds([&] { eval(fn()); }, [&] { copy.run(); });
      bench::report(name, moved / p.ours / 1e9, copy.bytes() / p.yardstick / 1e9, "GB/s", 0.5);
    };
    // Two inputs and one output of 64 MiB each, 192 MiB in all; the cases below read one array and
    // write one, 128 MiB. The norms' 4096-element weights and biases are too small to count.
    versusCopy("tensor add bf16 64 MiB vs copy", 3 * bytes, [&] { return add(a, b); });
    versusCopy("tensor multiply by scalar bf16 64 MiB vs copy", 2 * bytes, [&] { return multiply(a, Array(0.5f)); });
    versusCopy("tensor silu bf16 64 MiB vs copy", 2 * bytes, [&] { return silu(a); });
    versusCopy("tensor rmsNorm bf16 64 MiB vs copy", 2 * bytes, [&] { return fast::rmsNorm(a, wn, 1e-5f); });
    versusCopy("tensor layerNorm bf16 64 MiB vs copy", 2 * bytes, [&] { return fast::layerNorm(a, wn, bn, 1e-5f); });
    versusCopy("tensor rope bf16 64 MiB vs copy", 2 * bytes,
               [&] { return fast::rope(r, 128, false, 10000.0f, 1.0f, int64_t{0}); });
  }
  return 0;
}
