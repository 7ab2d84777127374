// Benchmarks through the array library's public operations (graph building and evaluation included)
// against yardsticks timed in the same run: oneDNN called directly and multi-threaded memcpy.
#include <dnnl.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "BenchClock.h"
#include "Tensor/Backend/Kernels.h"
#include "Tensor/Tensor.h"

using namespace tensor;

namespace {

Array randomArray(const Shape& shape, Dtype dtype, uint32_t seed) {
  int64_t n = 1;
  for (auto s : shape) n *= s;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(static_cast<size_t>(n));
  for (auto& x : v) x = dist(rng);
  return Array::fromVector(v, shape, dtype);
}

double directMatmulTflops(dnnl::memory::data_type t, int64_t M, int64_t N, int64_t K, const void* A, const void* B) {
  dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  dnnl::stream stream(engine);
  using md = dnnl::memory::desc;
  md ad({M, K}, t, {K, 1}), bd({K, N}, t, {N, 1}), cd({M, N}, t, {N, 1});
  dnnl::matmul prim(dnnl::matmul::primitive_desc(dnnl::matmul::desc(ad, bd, cd), engine));
  std::vector<char> out(static_cast<size_t>(M * N) * (t == dnnl::memory::data_type::f32 ? 4 : 2));
  dnnl::memory a(ad, engine, const_cast<void*>(A)), b(bd, engine, const_cast<void*>(B)), c(cd, engine, out.data());
  const double t0 = bench::bestSeconds([&] {
    prim.execute(stream, {{DNNL_ARG_SRC, a}, {DNNL_ARG_WEIGHTS, b}, {DNNL_ARG_DST, c}});
    stream.wait();
  }, 3);
  return 2.0 * M * N * K / t0 / 1e12;
}

double copyBandwidth(size_t bytes) {
  std::vector<char> src(bytes, 1), dst(bytes, 0);
  const double t = bench::bestSeconds([&] {
    backend::parallelFor(static_cast<int64_t>(bytes >> 16), 1, [&](int64_t b, int64_t e) {
      std::memcpy(dst.data() + (b << 16), src.data() + (b << 16), static_cast<size_t>(e - b) << 16);
    });
  });
  return 2.0 * static_cast<double>(bytes) / t / 1e9;
}

}  // namespace

int main() {
  if (const char* t = std::getenv("BENCH_THREADS")) backend::setThreadCount(std::atoi(t));
  std::printf("threads %d, oneDNN ISA %s\n", backend::threadCount(), backend::isaName());
  const double copyGBs = copyBandwidth(size_t{64} << 20);
  std::printf("multi-threaded memcpy %.1f GB/s (read+write, 64 MiB)\n", copyGBs);

  // ---- matmul through the graph
  double bf16Direct = 0.0;
  struct Case { int64_t M, K, N; };
  for (Dtype t : {Dtype::Float32, Dtype::BFloat16})
    for (Case c : {Case{4096, 4096, 4096}, Case{4096, 3072, 3072}, Case{4096, 3072, 9216}}) {
      Array a = randomArray({c.M, c.K}, t, 1), b = randomArray({c.K, c.N}, t, 2);
      eval(a, b);
      const double flops = 2.0 * c.M * c.N * c.K;
      const double ours = flops / bench::bestSeconds([&] { eval(matmul(a, b)); }, 3) / 1e12;
      const double direct = directMatmulTflops(t == Dtype::Float32 ? dnnl::memory::data_type::f32 : dnnl::memory::data_type::bf16,
                                               c.M, c.N, c.K, a.rawData(), b.rawData());
      if (t == Dtype::BFloat16 && c.K == 4096) bf16Direct = direct;
      char name[128];
      std::snprintf(name, sizeof name, "tensor matmul %s M%lld K%lld N%lld", dtypeName(t), static_cast<long long>(c.M),
                    static_cast<long long>(c.K), static_cast<long long>(c.N));
      bench::report(name, ours, direct, "TFLOP/s", 0.9);
    }

  // ---- quantized matmul, many rows, against the bf16 product of the same shape
  for (int bits : {4, 8}) {
    Array w = randomArray({4096, 4096}, Dtype::BFloat16, 3), x = randomArray({4096, 4096}, Dtype::BFloat16, 4);
    auto q = quantize(w, 64, bits);
    eval(q.weight, q.scales, q.biases, x);
    const double flops = 2.0 * 4096 * 4096 * 4096;
    const double ours = flops / bench::bestSeconds([&] { eval(quantizedMatmul(x, q.weight, q.scales, q.biases, true, 64, bits)); }, 3) / 1e12;
    char name[128];
    std::snprintf(name, sizeof name, "tensor quantizedMatmul %d-bit g64 M4096 vs bf16", bits);
    bench::report(name, ours, bf16Direct, "TFLOP/s", 0.7);
  }

  // ---- attention and conv through the graph
  {
    Array q = randomArray({1, 24, 4096, 128}, Dtype::BFloat16, 5), k = randomArray({1, 24, 4096, 128}, Dtype::BFloat16, 6),
          v = randomArray({1, 24, 4096, 128}, Dtype::BFloat16, 7);
    eval(q, k, v);
    const size_t before = memory::activeMemory();
    memory::resetPeakMemory();
    const double flops = 4.0 * 4096.0 * 4096 * 128 * 24;
    const double t = bench::bestSeconds([&] { eval(fast::scaledDotProductAttention(q, k, v, 1.0f / std::sqrt(128.0f))); }, 3);
    bench::report("tensor attention bf16 24x128 L4096 vs bf16 matmul", flops / t / 1e12, bf16Direct, "TFLOP/s", 0.5);
    const double output = 24.0 * 4096 * 128 * 2;
    std::printf("  peak beyond inputs and output %.2f MiB (limit %.2f MiB)\n",
                (static_cast<double>(memory::peakMemory() - before) - output) / 1048576.0, 2.0 * 4096 * 128 * 24 * 4 / 1048576.0);
  }
  {
    Array x = randomArray({1, 128, 128, 512}, Dtype::BFloat16, 8), w = randomArray({512, 3, 3, 512}, Dtype::BFloat16, 9);
    eval(x, w);
    const double flops = 2.0 * 128 * 128 * 512 * 512 * 9;
    const double t = bench::bestSeconds([&] { eval(conv2d(x, w, {1, 1}, {1, 1})); }, 3);
    bench::report("tensor conv2d 3x3 128x128x512->512 bf16 vs bf16 matmul", flops / t / 1e12, bf16Direct, "TFLOP/s", 0.5);
  }

  // ---- 64 MiB element-wise and row kernels: bytes read and written against memcpy
  {
    const int64_t rows = 8192, dims = 4096;   // 32 Mi bf16 elements = 64 MiB
    const double bytes = 64.0 * 1048576;
    Array a = randomArray({rows, dims}, Dtype::BFloat16, 10), b = randomArray({rows, dims}, Dtype::BFloat16, 11);
    Array wn = randomArray({dims}, Dtype::BFloat16, 12), bn = randomArray({dims}, Dtype::BFloat16, 13);
    Array r = randomArray({64, 4096, 128}, Dtype::BFloat16, 14);
    eval(a, b, wn, bn, r);
    auto gbs = [&](double moved, const std::function<Array()>& fn) { return moved / bench::bestSeconds([&] { eval(fn()); }) / 1e9; };
    bench::report("tensor add bf16 64 MiB vs memcpy", gbs(3 * bytes, [&] { return add(a, b); }), copyGBs, "GB/s", 0.5);
    bench::report("tensor multiply by scalar bf16 64 MiB vs memcpy", gbs(2 * bytes, [&] { return multiply(a, Array(0.5f)); }), copyGBs, "GB/s", 0.5);
    bench::report("tensor silu bf16 64 MiB vs memcpy", gbs(2 * bytes, [&] { return silu(a); }), copyGBs, "GB/s", 0.5);
    bench::report("tensor rmsNorm bf16 64 MiB vs memcpy", gbs(2 * bytes, [&] { return fast::rmsNorm(a, wn, 1e-5f); }), copyGBs, "GB/s", 0.5);
    bench::report("tensor layerNorm bf16 64 MiB vs memcpy", gbs(2 * bytes, [&] { return fast::layerNorm(a, wn, bn, 1e-5f); }), copyGBs, "GB/s", 0.5);
    bench::report("tensor rope bf16 64 MiB vs memcpy",
                  gbs(2 * bytes, [&] { return fast::rope(r, 128, false, 10000.0f, 1.0f, int64_t{0}); }), copyGBs, "GB/s", 0.5);
  }
  return 0;
}
