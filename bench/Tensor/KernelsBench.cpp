// Benchmarks of the backend kernels against yardsticks timed in the same run: oneDNN called
// directly, the machine's multi-threaded memory read and copy bandwidth.
#include "Tensor/Backend/Simd.h"

#include <dnnl.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "BenchClock.h"
#include "Tensor/Backend/Kernels.h"
#include "Yardsticks.h"

using namespace tensor;
using namespace tensor::backend;

namespace {

using namespace bench;

double gemmRatio(Dtype t, int64_t M, int64_t N, int64_t K, bool transB, double& oursTflops, double& directTflops) {
  const bool bf = t == Dtype::BFloat16;
  std::vector<uint16_t> a16, b16, c16;
  std::vector<float> a32, b32, c32;
  void *A, *B, *C;
  if (bf) {
    a16 = randomBf16(static_cast<size_t>(M * K), 1);
    b16 = randomBf16(static_cast<size_t>(K * N), 2);
    c16.resize(static_cast<size_t>(M * N));
    A = a16.data();
    B = b16.data();
    C = c16.data();
  } else {
    a32 = randomF32(static_cast<size_t>(M * K), 1);
    b32 = randomF32(static_cast<size_t>(K * N), 2);
    c32.resize(static_cast<size_t>(M * N));
    A = a32.data();
    B = b32.data();
    C = c32.data();
  }
  const double flops = 2.0 * M * N * K;
  DirectMatmul direct(bf ? dnnl::memory::data_type::bf16 : dnnl::memory::data_type::f32, M, N, K, transB, A, B, C);
  GemmDesc d;
  d.inDtype = d.outDtype = t;
  d.M = M;
  d.N = N;
  d.K = K;
  d.transB = transB;
  const auto p = bench::pairedSeconds([&] { gemm(d, A, B, C); }, [&] { direct.run(); }, 3);
  oursTflops = flops / p.ours / 1e12;
  directTflops = flops / p.yardstick / 1e12;
  return oursTflops / directTflops;
}

}  // namespace

int main() {
  // BENCH_THREADS limits the pool, for runs on a machine that other work shares.
  if (const char* t = std::getenv("BENCH_THREADS")) setThreadCount(std::atoi(t));
  std::printf("threads %d, oneDNN ISA %s; every case alternates with its yardstick, best of several runs\n",
              threadCount(), isaName());

  // ---- dense products: backend gemm (cached primitive) against oneDNN called directly
  struct Shape {
    int64_t M, N, K;
    bool transB;
    const char* name;
  };
  const Shape shapes[] = {{4096, 4096, 4096, false, "4096^3"},
                          {4096, 3072, 3072, true, "M4096 K3072 N3072 (x.W^T)"},
                          {4096, 9216, 3072, true, "M4096 K3072 N9216 (x.W^T)"}};
  for (Dtype t : {Dtype::Float32, Dtype::BFloat16})
    for (const auto& s : shapes) {
      double ours, direct;
      gemmRatio(t, s.M, s.N, s.K, s.transB, ours, direct);
      char name[128];
      std::snprintf(name, sizeof name, "gemm %s %s", t == Dtype::BFloat16 ? "bf16" : "f32", s.name);
      bench::report(name, ours, direct, "TFLOP/s", 0.9);
    }

  // The bf16 product yardstick for attention and convolution: oneDNN's 4096^3 bf16 matmul.
  auto pa = randomBf16(size_t{4096} * 4096, 20), pb = randomBf16(size_t{4096} * 4096, 21);
  std::vector<uint16_t> pc(size_t{4096} * 4096);
  DirectMatmul peak(dnnl::memory::data_type::bf16, 4096, 4096, 4096, false, pa.data(), pb.data(), pc.data());
  const double peakFlops = 2.0 * 4096.0 * 4096 * 4096;

  // ---- quantized products, affine group 64
  const int64_t QK = 4096, QN = 4096;
  ReadSweep read;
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
      const auto p = bench::pairedSeconds(
          [&] {
            quantizedMatmul(spec, Dtype::BFloat16, true, M, QN, QK, x.data(), packed.data(), scales.data(),
                            biases.data(), out.data());
          },
          [&] { dense.run(); }, 3);
      char name[128];
      std::snprintf(name, sizeof name, "quantizedMatmul affine %d-bit g64 M4096 K=N=4096 vs bf16", bits);
      bench::report(name, flops / p.ours / 1e12, flops / p.yardstick / 1e12, "TFLOP/s", 0.7);
    }
    {
      // One row: stream through enough copies of the weight that none stays in cache.
      const int copies = bits == 4 ? 24 : 12;
      std::vector<std::vector<uint32_t>> packs(static_cast<size_t>(copies), packed);
      auto x = randomBf16(static_cast<size_t>(QK), 5);
      std::vector<uint16_t> out(static_cast<size_t>(QN));
      const double bytes = static_cast<double>(packed.size() * 4 + scales.size() * 4) * copies;
      const auto p = bench::pairedSeconds(
          [&] {
            for (auto& pk : packs)
              quantizedMatmul(spec, Dtype::BFloat16, true, 1, QN, QK, x.data(), pk.data(), scales.data(), biases.data(),
                              out.data());
          },
          [&] { read.run(); }, 5);
      char name[128];
      std::snprintf(name, sizeof name, "quantizedMatmul affine %d-bit g64 one row K=N=4096 vs read", bits);
      bench::report(name, bytes / p.ours / 1e9, read.bytes() / p.yardstick / 1e9, "GB/s", 0.5);
    }
  }

  // ---- attention bf16, 24 heads of 128, L 4096
  {
    const int64_t H = 24, L = 4096, D = 128;
    auto q = randomBf16(static_cast<size_t>(H * L * D), 6), k = randomBf16(q.size(), 7), v = randomBf16(q.size(), 8);
    std::vector<uint16_t> out(q.size());
    AttentionDesc d;
    d.dtype = Dtype::BFloat16;
    d.Hq = d.Hkv = H;
    d.Lq = d.Lk = L;
    d.D = d.Dv = D;
    d.scale = 1.0f / std::sqrt(static_cast<float>(D));
    const double flops = 4.0 * L * L * D * H;
    const auto p =
        bench::pairedSeconds([&] { attention(d, q.data(), k.data(), v.data(), out.data()); }, [&] { peak.run(); }, 3);
    bench::report("attention bf16 24x128 L4096 vs bf16 matmul", flops / p.ours / 1e12, peakFlops / p.yardstick / 1e12,
                  "TFLOP/s", 0.5);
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
    d.N = 1;
    d.Cin = 512;
    d.Cout = 512;
    d.inSize = {128, 128};
    d.kernel = {3, 3};
    d.padLo = {1, 1};
    d.padHi = {1, 1};
    d.outSize = convOutputSize(d);
    auto x = randomBf16(static_cast<size_t>(128 * 128 * 512), 9);
    auto w = randomBf16(static_cast<size_t>(512 * 9 * 512), 10);
    std::vector<uint16_t> out(x.size());
    const double flops = 2.0 * 128 * 128 * 512 * 512 * 9;
    const auto p = bench::pairedSeconds([&] { conv(d, x.data(), w.data(), out.data()); }, [&] { peak.run(); }, 3);
    bench::report("conv2d 3x3 NHWC 128x128x512->512 bf16 vs bf16 matmul", flops / p.ours / 1e12,
                  peakFlops / p.yardstick / 1e12, "TFLOP/s", 0.5);
  }

  // ---- row kernels on 64 MiB inputs: bytes read + written against a copy of the same size
  {
    CopySweep copy;
    const size_t bytes = size_t{64} << 20;
    const int64_t dims = 4096;
    auto xb = randomBf16(bytes / 2, 11);
    auto wb = randomBf16(static_cast<size_t>(dims), 12), bb = randomBf16(static_cast<size_t>(dims), 13);
    std::vector<uint16_t> ob(xb.size());
    const int64_t rowsB = static_cast<int64_t>(xb.size()) / dims;
    auto versusCopy = [&](const char* name, const std::function<void()>& fn) {
      const auto p = bench::pairedSeconds(fn, [&] { copy.run(); });
      bench::report(name, 2.0 * static_cast<double>(bytes) / p.ours / 1e9, copy.bytes() / p.yardstick / 1e9, "GB/s",
                    0.5);
    };
    versusCopy("rmsNorm bf16 64 MiB rows of 4096 vs copy",
               [&] { rmsNorm(Dtype::BFloat16, rowsB, dims, xb.data(), wb.data(), 1e-5f, ob.data()); });
    versusCopy("layerNorm bf16 64 MiB rows of 4096 vs copy",
               [&] { layerNorm(Dtype::BFloat16, rowsB, dims, xb.data(), wb.data(), bb.data(), 1e-5f, ob.data()); });
    auto xf = randomF32(bytes / 4, 14), wf = randomF32(static_cast<size_t>(dims), 15);
    std::vector<float> of(xf.size());
    versusCopy("rmsNorm f32 64 MiB rows of 4096 vs copy", [&] {
      rmsNorm(Dtype::Float32, static_cast<int64_t>(xf.size()) / dims, dims, xf.data(), wf.data(), 1e-5f, of.data());
    });
    // rope on [64 heads, 4096 positions, 128] bf16, every feature rotated
    std::vector<float> freqs(64);
    for (int i = 0; i < 64; ++i) freqs[static_cast<size_t>(i)] = std::pow(10000.0f, -i / 64.0f);
    const int32_t offset = 0;
    versusCopy("rope bf16 64 MiB [64, 4096, 128] vs copy", [&] {
      rope(Dtype::BFloat16, 64, 4096, 128, 128, false, freqs.data(), &offset, 1, 1.0f, xb.data(), ob.data());
    });
    versusCopy("rope bf16 traditional 64 MiB vs copy", [&] {
      rope(Dtype::BFloat16, 64, 4096, 128, 128, true, freqs.data(), &offset, 1, 1.0f, xb.data(), ob.data());
    });
  }
  return 0;
}
