// Benchmarks of the backend kernels against yardsticks timed in the same run: oneDNN called
// directly, the machine's multi-threaded memory read and copy bandwidth.
#include "Tensor/Backend/Simd.h"

#include <dnnl.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Common/BenchClock.h"
#include "Common/Yardsticks.h"
#include "Tensor/Backend/Kernels.h"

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

// Packed weights of one format, with what the product needs beside the codes.
struct PackedWeight {
  QuantSpec spec;
  std::vector<uint32_t> packed;
  std::vector<char> scales, biases;  // affine: of the weight's dtype; fp formats: one byte per group, no biases
  const void* biasPointer() const { return biases.empty() ? nullptr : biases.data(); }
  double bytes() const { return static_cast<double>(packed.size() * 4 + scales.size() + biases.size()); }
};

// w [N, K] of `dtype` packed in `spec`.
PackedWeight packWeight(const QuantSpec& spec, Dtype dtype, int64_t N, int64_t K, const void* w) {
  PackedWeight p;
  p.spec = spec;
  const size_t groups = static_cast<size_t>(N * (K / spec.groupSize));
  const bool affine = spec.mode == QuantizationMode::Affine;
  p.packed.resize(static_cast<size_t>(N * K * spec.bits / 32));
  p.scales.resize(groups * (affine ? sizeOf(dtype) : 1));
  if (affine) p.biases.resize(p.scales.size());
  quantizeRows(spec, dtype, N, K, w, p.packed.data(), p.scales.data(), p.biasPointer() ? p.biases.data() : nullptr);
  return p;
}

std::vector<uint16_t> toHalves(const std::vector<float>& v) {
  std::vector<uint16_t> h(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    const float16_t f = static_cast<float16_t>(v[i]);
    std::memcpy(&h[i], &f, 2);
  }
  return h;
}

}  // namespace

int main() {
  bench::startBenchmark();
  std::printf("every case alternates with its yardstick, best of several runs\n");

  // ---- dense products: backend gemm (cached primitive) against oneDNN called directly
  struct Shape {
    int64_t M, N, K;
    bool transB;
    const char* name;
  };
  const Shape shapes[] = {{4096, 4096, 4096, false, "4096^3"},
                          {4096, 3072, 3072, true, "M4096 K3072 N3072 (x.W^T)"},
                          {4096, 9216, 3072, true, "M4096 K3072 N9216 (x.W^T)"}};
  if (bench::section("gemm"))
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

  // ---- quantized products with many rows, against oneDNN's dense product on the same shape in the
  // activations' dtype (float16 against the float32 product: oneDNN has no float16 product on
  // processors without float16 arithmetic, and ours runs through float32 there)
  const int64_t QK = 4096, QN = 4096;
  if (bench::section("quantized")) {
    // Every packed format with every activation dtype.
    struct Format {
      QuantSpec spec;
      const char* name;
    };
    const Format formats[] = {{{QuantizationMode::Affine, 2, 64}, "affine 2-bit g64"},
                              {{QuantizationMode::Affine, 3, 64}, "affine 3-bit g64"},
                              {{QuantizationMode::Affine, 4, 64}, "affine 4-bit g64"},
                              {{QuantizationMode::Affine, 5, 64}, "affine 5-bit g64"},
                              {{QuantizationMode::Affine, 6, 64}, "affine 6-bit g64"},
                              {{QuantizationMode::Affine, 8, 64}, "affine 8-bit g64"},
                              {{QuantizationMode::Mxfp4, 4, 32}, "mxfp4"},
                              {{QuantizationMode::Mxfp8, 8, 32}, "mxfp8"},
                              {{QuantizationMode::Nvfp4, 4, 16}, "nvfp4"}};
    struct Case {
      QuantSpec spec;
      Dtype activations;
      std::string name;
    };
    std::vector<Case> cases;
    for (Dtype t : {Dtype::BFloat16, Dtype::Float32, Dtype::Float16})
      for (const Format& f : formats)
        cases.push_back({f.spec, t,
                         std::string(f.name) + (t == Dtype::BFloat16  ? " bf16"
                                                : t == Dtype::Float32 ? " f32"
                                                                      : " f16 (vs f32)")});
    const int64_t M = 4096;
    const auto w32 = randomF32(static_cast<size_t>(QN * QK), 3), x32 = randomF32(static_cast<size_t>(M * QK), 4);
    const auto w16 = randomBf16(w32.size(), 3), x16 = randomBf16(x32.size(), 4);
    const auto wh = toHalves(w32), xh = toHalves(x32);
    std::vector<float> out32(static_cast<size_t>(M * QN));
    std::vector<uint16_t> out16(out32.size());
    DirectMatmul denseBf16(dnnl::memory::data_type::bf16, M, QN, QK, true, const_cast<uint16_t*>(x16.data()),
                           const_cast<uint16_t*>(w16.data()), out16.data());
    DirectMatmul denseF32(dnnl::memory::data_type::f32, M, QN, QK, true, const_cast<float*>(x32.data()),
                          const_cast<float*>(w32.data()), out32.data());
    const double flops = 2.0 * M * QN * QK;
    for (const Case& c : cases) {
      const bool bf = c.activations == Dtype::BFloat16, f32 = c.activations == Dtype::Float32;
      // The weight is packed from the activations' dtype (affine scales and biases share it).
      const void* w = bf ? (const void*)w16.data() : f32 ? (const void*)w32.data() : wh.data();
      const PackedWeight p = packWeight(c.spec, c.activations, QN, QK, w);
      const void* x = bf ? (const void*)x16.data() : f32 ? (const void*)x32.data() : xh.data();
      void* out = f32 ? (void*)out32.data() : out16.data();
      const auto r = bench::pairedSeconds(
          [&] {
            quantizedMatmul(c.spec, c.activations, true, M, QN, QK, x, p.packed.data(), p.scales.data(),
                            p.biasPointer(), out);
          },
          [&] { bf ? denseBf16.run() : denseF32.run(); }, 3);
      char name[128];
      std::snprintf(name, sizeof name, "quantizedMatmul %s M4096 K=N=4096 vs dense", c.name.c_str());
      bench::report(name, flops / r.ours / 1e12, flops / r.yardstick / 1e12, "TFLOP/s", 0.85);
    }
  }

  // ---- one-row quantized products against the memory read bandwidth
  if (bench::section("onerow")) {
    ReadSweep read;
    for (int bits : {4, 8}) {
      const QuantSpec spec{QuantizationMode::Affine, bits, 64};
      const auto w = randomBf16(static_cast<size_t>(QN * QK), 3);
      const PackedWeight p = packWeight(spec, Dtype::BFloat16, QN, QK, w.data());
      // Stream through enough copies of the weight that none stays in cache.
      const int copies = bits == 4 ? 24 : 12;
      std::vector<PackedWeight> packs(static_cast<size_t>(copies), p);
      auto x = randomBf16(static_cast<size_t>(QK), 5);
      std::vector<uint16_t> out(static_cast<size_t>(QN));
      const auto r = bench::pairedSeconds(
          [&] {
            for (auto& pk : packs)
              quantizedMatmul(spec, Dtype::BFloat16, true, 1, QN, QK, x.data(), pk.packed.data(), pk.scales.data(),
                              pk.biasPointer(), out.data());
          },
          [&] { read.run(); }, 5);
      char name[128];
      std::snprintf(name, sizeof name, "quantizedMatmul affine %d-bit g64 one row K=N=4096 vs read", bits);
      const double yard = read.bytes() / r.yardstick / 1e9;
      bench::report(name, p.bytes() * copies / r.ours / 1e9, yard, "GB/s", 0.6);
      // The same products in one parallel region: each task multiplies one block of 128 weight rows
      // of one copy on its thread (a nested call runs inline), so the pool wakes once for all of
      // them. The gap to the figure above is what waking the pool for each product costs.
      const int64_t blocks = QN / 128, rowWords = 128 * QK * bits / 32, rowGroups = 128 * QK / 64;
      const auto one = bench::pairedSeconds(
          [&] {
            parallelFor(copies * blocks, 1, [&](int64_t t0, int64_t t1) {
              for (int64_t t = t0; t < t1; ++t) {
                const PackedWeight& pk = packs[static_cast<size_t>(t / blocks)];
                const int64_t b = t % blocks;
                quantizedMatmul(spec, Dtype::BFloat16, true, 1, 128, QK, x.data(), pk.packed.data() + b * rowWords,
                                pk.scales.data() + b * rowGroups * 2, pk.biases.data() + b * rowGroups * 2,
                                out.data() + b * 128);
              }
            });
          },
          [&] { read.run(); }, 5);
      const double wake = bench::bestSeconds([] { parallelFor(1024, 1, [](int64_t, int64_t) {}); }, 50);
      std::printf(
          "  in one parallel region %.2f GB/s = %.2f of the read; an empty parallel region takes %.1f us, "
          "one product at the read rate %.1f us\n",
          p.bytes() * copies / one.ours / 1e9, p.bytes() * copies / one.ours / (read.bytes() / one.yardstick),
          wake * 1e6, p.bytes() / (read.bytes() / one.yardstick) * 1e6);
      // The first 256 weight rows (0.5 or 1 MiB, in cache) on one thread: the decoding rate of a core.
      const int threads = threadCount();
      setThreadCount(1);
      const double core = p.bytes() / 16 /
                          bench::bestSeconds(
                              [&] {
                                quantizedMatmul(spec, Dtype::BFloat16, true, 1, QN / 16, QK, x.data(), p.packed.data(),
                                                p.scales.data(), p.biasPointer(), out.data());
                              },
                              20) /
                          1e9;
      setThreadCount(threads);
      std::printf("  one core in cache %.2f GB/s: compute limit at %d threads %.1f GB/s = %.2f of the read\n", core,
                  threads, core * threads, core * threads / yard);
    }
  }

  // ---- attention bf16, 24 heads of 128, L 4096
  if (bench::section("attention")) {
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
  if (bench::section("conv")) {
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

  // ---- row kernels on 64 MiB inputs: bytes read + written against a copy of the same size. Each
  // case takes the number of MiB of input it works on; the same case on 1 MiB (in cache) on one
  // thread gives the rate one core's arithmetic allows, so "compute limit" = threads × that rate
  // says whether the kernel is bound by its arithmetic or by the memory the copy measures.
  if (bench::section("rows")) {
    CopySweep copy;
    const size_t bytes = size_t{64} << 20;
    const int64_t units = 64, dims = 4096;
    auto xb = randomBf16(bytes / 2, 11);
    auto wb = randomBf16(static_cast<size_t>(dims), 12), bb = randomBf16(static_cast<size_t>(dims), 13);
    std::vector<uint16_t> ob(xb.size());
    const int64_t rowsPerUnit = (int64_t{1} << 20) / 2 / dims;
    const int threads = threadCount();
    auto versusCopy = [&](const char* name, const std::function<void(int64_t)>& fn) {
      const auto p = bench::pairedSeconds([&] { fn(units); }, [&] { copy.run(); });
      const double ours = 2.0 * static_cast<double>(bytes) / p.ours / 1e9, yard = copy.bytes() / p.yardstick / 1e9;
      bench::report(name, ours, yard, "GB/s", 0.6);
      setThreadCount(1);
      const double core = 2.0 * 1048576.0 / bench::bestSeconds([&] { fn(1); }, 20) / 1e9;
      // The whole input on one thread against a one-thread copy: below 1 where the compute limit
      // is not, a core does not overlap its reads with its arithmetic.
      const auto one = bench::pairedSeconds([&] { fn(units); }, [&] { copy.run(); });
      setThreadCount(threads);
      std::printf("  one core in cache %.2f GB/s: compute limit at %d threads %.1f GB/s = %.2f of the copy\n", core,
                  threads, core * threads, core * threads / yard);
      std::printf("  one core from memory %.2f GB/s = %.2f of a one-thread copy\n",
                  2.0 * static_cast<double>(bytes) / one.ours / 1e9, one.yardstick / one.ours);
    };
    versusCopy("rmsNorm bf16 64 MiB rows of 4096 vs copy", [&](int64_t u) {
      rmsNorm(Dtype::BFloat16, u * rowsPerUnit, dims, xb.data(), wb.data(), 1e-5f, ob.data());
    });
    versusCopy("layerNorm bf16 64 MiB rows of 4096 vs copy", [&](int64_t u) {
      layerNorm(Dtype::BFloat16, u * rowsPerUnit, dims, xb.data(), wb.data(), bb.data(), 1e-5f, ob.data());
    });
    auto xf = randomF32(bytes / 4, 14), wf = randomF32(static_cast<size_t>(dims), 15);
    std::vector<float> of(xf.size());
    versusCopy("rmsNorm f32 64 MiB rows of 4096 vs copy", [&](int64_t u) {
      rmsNorm(Dtype::Float32, u * rowsPerUnit / 2, dims, xf.data(), wf.data(), 1e-5f, of.data());
    });
    // rope on [64 heads, 4096 positions, 128] bf16 (1 MiB per head), every feature rotated
    std::vector<float> freqs(64);
    for (int i = 0; i < 64; ++i) freqs[static_cast<size_t>(i)] = std::pow(10000.0f, -i / 64.0f);
    const int32_t offset = 0;
    versusCopy("rope bf16 64 MiB [64, 4096, 128] vs copy", [&](int64_t u) {
      rope(Dtype::BFloat16, u, 4096, 128, 128, false, freqs.data(), &offset, 1, 1.0f, xb.data(), ob.data());
    });
    versusCopy("rope bf16 traditional 64 MiB vs copy", [&](int64_t u) {
      rope(Dtype::BFloat16, u, 4096, 128, 128, true, freqs.data(), &offset, 1, 1.0f, xb.data(), ob.data());
    });
    const int64_t perUnit = (int64_t{1} << 20) / 2;
    versusCopy("silu bf16 64 MiB vs copy",
               [&](int64_t u) { unaryMath(UnaryMath::Silu, Dtype::BFloat16, u * perUnit, xb.data(), ob.data()); });
    versusCopy("gelu (erf) bf16 64 MiB vs copy",
               [&](int64_t u) { unaryMath(UnaryMath::Gelu, Dtype::BFloat16, u * perUnit, xb.data(), ob.data()); });
    versusCopy("softmax bf16 64 MiB rows of 4096 vs copy",
               [&](int64_t u) { softmaxRows(Dtype::BFloat16, u * rowsPerUnit, dims, xb.data(), ob.data()); });
    // The VAE's group norm: a 256x256 map of 512 channels in 32 groups, with the SiLU after it.
    std::vector<float> gw(512, 1.0f), gb(512, 0.0f);
    versusCopy("groupNorm+silu bf16 64 MiB 256x256x512, 32 groups vs copy", [&](int64_t u) {
      groupNorm(Dtype::BFloat16, Dtype::BFloat16, 1, u * perUnit / 512, 512, 32, xb.data(), gw.data(), gb.data(), 1e-6f,
                true, ob.data());
    });
  }
  return 0;
}
