// Benchmarks of the backend kernels against yardsticks timed in the same run: oneDNN called
// directly, the machine's multi-threaded memory read and copy bandwidth.
#include <dnnl.hpp>
#include <immintrin.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "BenchClock.h"
#include "Tensor/Backend/Kernels.h"

using namespace tensor;
using namespace tensor::backend;

namespace {

std::vector<uint16_t> randomBf16(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<uint16_t> v(n);
  for (auto& x : v) x = bfloat16_t(dist(rng)).bits;
  return v;
}
std::vector<float> randomF32(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(rng);
  return v;
}

// oneDNN's matmul created and executed directly on plain row-major buffers.
struct DirectMatmul {
  dnnl::engine engine{dnnl::engine::kind::cpu, 0};
  dnnl::stream stream{engine};
  dnnl::matmul prim;
  dnnl::memory a, b, c;
  DirectMatmul(dnnl::memory::data_type t, int64_t M, int64_t N, int64_t K, bool transB, void* A, void* B, void* C) {
    using md = dnnl::memory::desc;
    md ad({M, K}, t, {K, 1});
    md bd({K, N}, t, transB ? dnnl::memory::dims{1, K} : dnnl::memory::dims{N, 1});
    md cd({M, N}, t, {N, 1});
    prim = dnnl::matmul(dnnl::matmul::primitive_desc(dnnl::matmul::desc(ad, bd, cd), engine));
    a = dnnl::memory(ad, engine, A);
    b = dnnl::memory(bd, engine, B);
    c = dnnl::memory(cd, engine, C);
  }
  void run() {
    prim.execute(stream, {{DNNL_ARG_SRC, a}, {DNNL_ARG_WEIGHTS, b}, {DNNL_ARG_DST, c}});
    stream.wait();
  }
};

double readBandwidth() {
  const size_t n = size_t{512} << 20;   // 512 MiB, far beyond the caches
  std::vector<float> buf(n / 4, 1.0f);
  volatile float sink = 0.0f;
  const double t = bench::bestSeconds([&] {
    std::vector<float> partial(static_cast<size_t>(threadCount()) * 16, 0.0f);
    parallelFor(static_cast<int64_t>(buf.size() / 16), 4096, [&](int64_t b, int64_t e) {
      __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
      int64_t i = b;
      for (; i + 2 <= e; i += 2) {
        acc0 = _mm512_add_ps(acc0, _mm512_loadu_ps(buf.data() + i * 16));
        acc1 = _mm512_add_ps(acc1, _mm512_loadu_ps(buf.data() + i * 16 + 16));
      }
      for (; i < e; ++i) acc0 = _mm512_add_ps(acc0, _mm512_loadu_ps(buf.data() + i * 16));
      sink = sink + _mm512_reduce_add_ps(_mm512_add_ps(acc0, acc1));
    });
  });
  return static_cast<double>(n) / t / 1e9;
}

// The better of libc's memcpy and a plain vector copy, each split over the threads.
double copyBandwidth(size_t bytes) {
  std::vector<char> src(bytes, 1), dst(bytes, 0);
  const double tLibc = bench::bestSeconds([&] {
    parallelFor(static_cast<int64_t>(bytes >> 16), 1, [&](int64_t b, int64_t e) {
      std::memcpy(dst.data() + (b << 16), src.data() + (b << 16), static_cast<size_t>(e - b) << 16);
    });
  });
  const double tVector = bench::bestSeconds([&] {
    parallelFor(static_cast<int64_t>(bytes >> 6), 1024, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i)
        _mm512_storeu_si512(dst.data() + (i << 6), _mm512_loadu_si512(src.data() + (i << 6)));
    });
  });
  return 2.0 * static_cast<double>(bytes) / std::min(tLibc, tVector) / 1e9;   // bytes read plus bytes written
}

double gemmTflops(Dtype t, int64_t M, int64_t N, int64_t K, bool transB, double& directTflops) {
  const bool bf = t == Dtype::BFloat16;
  std::vector<uint16_t> a16, b16, c16;
  std::vector<float> a32, b32, c32;
  void *A, *B, *C;
  if (bf) {
    a16 = randomBf16(static_cast<size_t>(M * K), 1);
    b16 = randomBf16(static_cast<size_t>(K * N), 2);
    c16.resize(static_cast<size_t>(M * N));
    A = a16.data(); B = b16.data(); C = c16.data();
  } else {
    a32 = randomF32(static_cast<size_t>(M * K), 1);
    b32 = randomF32(static_cast<size_t>(K * N), 2);
    c32.resize(static_cast<size_t>(M * N));
    A = a32.data(); B = b32.data(); C = c32.data();
  }
  const double flops = 2.0 * M * N * K;
  DirectMatmul direct(bf ? dnnl::memory::data_type::bf16 : dnnl::memory::data_type::f32, M, N, K, transB, A, B, C);
  directTflops = flops / bench::bestSeconds([&] { direct.run(); }, 3) / 1e12;
  GemmDesc d;
  d.inDtype = d.outDtype = t;
  d.M = M; d.N = N; d.K = K;
  d.transB = transB;
  return flops / bench::bestSeconds([&] { gemm(d, A, B, C); }, 3) / 1e12;
}

}  // namespace

int main() {
  // BENCH_THREADS limits the pool, for runs on a machine that other work shares.
  if (const char* t = std::getenv("BENCH_THREADS")) setThreadCount(std::atoi(t));
  std::printf("threads %d, oneDNN ISA %s\n", threadCount(), isaName());
  const double readGBs = readBandwidth();
  const double copyGBs = copyBandwidth(size_t{64} << 20);
  std::printf("memory read bandwidth %.1f GB/s, multi-threaded memcpy %.1f GB/s (read+write, 64 MiB)\n", readGBs, copyGBs);

  // ---- dense products: backend gemm (cached primitive) against oneDNN called directly
  double bf16Peak = 0.0;
  struct Shape { int64_t M, N, K; bool transB; const char* name; };
  const Shape shapes[] = {{4096, 4096, 4096, false, "4096^3"},
                          {4096, 3072, 3072, true, "M4096 K3072 N3072 (x.W^T)"},
                          {4096, 9216, 3072, true, "M4096 K3072 N9216 (x.W^T)"}};
  for (Dtype t : {Dtype::Float32, Dtype::BFloat16})
    for (const auto& s : shapes) {
      double direct;
      const double ours = gemmTflops(t, s.M, s.N, s.K, s.transB, direct);
      if (t == Dtype::BFloat16 && s.M == 4096 && s.N == 4096) bf16Peak = direct;
      char name[128];
      std::snprintf(name, sizeof name, "gemm %s %s", t == Dtype::BFloat16 ? "bf16" : "f32", s.name);
      bench::report(name, ours, direct, "TFLOP/s", 0.9);
    }

  // ---- quantized products, affine group 64
  const int64_t QK = 4096, QN = 4096;
  for (int bits : {4, 8}) {
    const QuantSpec spec{QuantizationMode::Affine, bits, 64};
    const int64_t words = QK * bits / 32, groups = QK / 64;
    auto w = randomBf16(static_cast<size_t>(QN * QK), 3);
    std::vector<uint32_t> packed(static_cast<size_t>(QN * words));
    std::vector<uint16_t> scales(static_cast<size_t>(QN * groups)), biases(scales.size());
    quantizeRows(spec, Dtype::BFloat16, QN, QK, w.data(), packed.data(), scales.data(), biases.data());
    {
      const int64_t M = 4096;
      auto x = randomBf16(static_cast<size_t>(M * QK), 4);
      std::vector<uint16_t> out(static_cast<size_t>(M * QN));
      DirectMatmul dense(dnnl::memory::data_type::bf16, M, QN, QK, true, x.data(), w.data(), out.data());
      const double flops = 2.0 * M * QN * QK;
      const double denseT = flops / bench::bestSeconds([&] { dense.run(); }, 3) / 1e12;
      const double oursT = flops / bench::bestSeconds([&] {
        quantizedMatmul(spec, Dtype::BFloat16, true, M, QN, QK, x.data(), packed.data(), scales.data(), biases.data(), out.data());
      }, 3) / 1e12;
      char name[128];
      std::snprintf(name, sizeof name, "quantizedMatmul affine %d-bit g64 M4096 K=N=4096 vs bf16", bits);
      bench::report(name, oursT, denseT, "TFLOP/s", 0.7);
    }
    {
      // One row: stream through enough copies of the weight that none stays in cache.
      const int copies = bits == 4 ? 24 : 12;
      std::vector<std::vector<uint32_t>> packs(static_cast<size_t>(copies), packed);
      auto x = randomBf16(static_cast<size_t>(QK), 5);
      std::vector<uint16_t> out(static_cast<size_t>(QN));
      const double bytes = static_cast<double>(packed.size() * 4 + scales.size() * 4);
      const double t = bench::bestSeconds([&] {
        for (auto& p : packs)
          quantizedMatmul(spec, Dtype::BFloat16, true, 1, QN, QK, x.data(), p.data(), scales.data(), biases.data(), out.data());
      }, 3) / copies;
      char name[128];
      std::snprintf(name, sizeof name, "quantizedMatmul affine %d-bit g64 one row K=N=4096 vs read", bits);
      bench::report(name, bytes / t / 1e9, readGBs, "GB/s", 0.5);
    }
  }

  // ---- attention bf16, 24 heads of 128, L 4096
  {
    const int64_t H = 24, L = 4096, D = 128;
    auto q = randomBf16(static_cast<size_t>(H * L * D), 6), k = randomBf16(q.size(), 7), v = randomBf16(q.size(), 8);
    std::vector<uint16_t> out(q.size());
    AttentionDesc d;
    d.dtype = Dtype::BFloat16;
    d.Hq = d.Hkv = H; d.Lq = d.Lk = L; d.D = d.Dv = D;
    d.scale = 1.0f / std::sqrt(static_cast<float>(D));
    const double flops = 4.0 * L * L * D * H;
    const double t = bench::bestSeconds([&] { attention(d, q.data(), k.data(), v.data(), out.data()); }, 3);
    bench::report("attention bf16 24x128 L4096 vs bf16 matmul", flops / t / 1e12, bf16Peak, "TFLOP/s", 0.5);
    // Working memory is per thread: one score block (f32), its probabilities (bf16), one output block (f32).
    const double scratch = threadCount() * (128.0 * 256 * 4 + 128.0 * 256 * 2 + 128.0 * D * 4 + 2 * 128.0 * 4);
    std::printf("  attention working memory %.2f MiB, limit 2*L*d*heads*4 = %.2f MiB\n", scratch / 1048576.0,
                2.0 * L * D * H * 4 / 1048576.0);
  }

  // ---- conv2d 3x3, 128x128x512 -> 512, bf16
  {
    ConvDesc d;
    d.dtype = Dtype::BFloat16;
    d.spatialDims = 2;
    d.N = 1; d.Cin = 512; d.Cout = 512;
    d.inSize = {128, 128}; d.kernel = {3, 3}; d.padLo = {1, 1}; d.padHi = {1, 1};
    d.outSize = convOutputSize(d);
    auto x = randomBf16(static_cast<size_t>(128 * 128 * 512), 9);
    auto w = randomBf16(static_cast<size_t>(512 * 9 * 512), 10);
    std::vector<uint16_t> out(x.size());
    const double flops = 2.0 * 128 * 128 * 512 * 512 * 9;
    const double t = bench::bestSeconds([&] { conv(d, x.data(), w.data(), out.data()); }, 3);
    bench::report("conv2d 3x3 NHWC 128x128x512->512 bf16 vs bf16 matmul", flops / t / 1e12, bf16Peak, "TFLOP/s", 0.5);
  }

  // ---- row kernels on 64 MiB inputs: bytes read + written against memcpy
  {
    const size_t bytes = size_t{64} << 20;
    const int64_t dims = 4096;
    auto xb = randomBf16(bytes / 2, 11);
    auto wb = randomBf16(static_cast<size_t>(dims), 12), bb = randomBf16(static_cast<size_t>(dims), 13);
    std::vector<uint16_t> ob(xb.size());
    const int64_t rowsB = static_cast<int64_t>(xb.size()) / dims;
    auto gbs = [&](const std::function<void()>& fn) { return 2.0 * static_cast<double>(bytes) / bench::bestSeconds(fn) / 1e9; };
    bench::report("rmsNorm bf16 64 MiB rows of 4096 vs memcpy",
                  gbs([&] { rmsNorm(Dtype::BFloat16, rowsB, dims, xb.data(), wb.data(), 1e-5f, ob.data()); }), copyGBs, "GB/s", 0.5);
    bench::report("layerNorm bf16 64 MiB rows of 4096 vs memcpy",
                  gbs([&] { layerNorm(Dtype::BFloat16, rowsB, dims, xb.data(), wb.data(), bb.data(), 1e-5f, ob.data()); }),
                  copyGBs, "GB/s", 0.5);
    auto xf = randomF32(bytes / 4, 14), wf = randomF32(static_cast<size_t>(dims), 15);
    std::vector<float> of(xf.size());
    bench::report("rmsNorm f32 64 MiB rows of 4096 vs memcpy",
                  gbs([&] { rmsNorm(Dtype::Float32, static_cast<int64_t>(xf.size()) / dims, dims, xf.data(), wf.data(), 1e-5f, of.data()); }),
                  copyGBs, "GB/s", 0.5);
    // rope on [64 heads, 4096 positions, 128] bf16, every feature rotated
    std::vector<float> freqs(64);
    for (int i = 0; i < 64; ++i) freqs[static_cast<size_t>(i)] = std::pow(10000.0f, -i / 64.0f);
    const int32_t offset = 0;
    bench::report("rope bf16 64 MiB [64, 4096, 128] vs memcpy",
                  gbs([&] { rope(Dtype::BFloat16, 64, 4096, 128, 128, false, freqs.data(), &offset, 1, 1.0f, xb.data(), ob.data()); }),
                  copyGBs, "GB/s", 0.5);
    bench::report("rope bf16 traditional 64 MiB vs memcpy",
                  gbs([&] { rope(Dtype::BFloat16, 64, 4096, 128, 128, true, freqs.data(), &offset, 1, 1.0f, xb.data(), ob.data()); }),
                  copyGBs, "GB/s", 0.5);
  }
  return 0;
}
