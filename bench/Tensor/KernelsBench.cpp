// Benchmarks of the backend kernels against yardsticks timed in the same run: oneDNN called
// directly, the machine's multi-threaded memory read and copy bandwidth.
#include "Tensor/Backend/Simd.h"

#include <dnnl.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Common/BenchClock.h"
#include "Common/BenchCommandLine.h"
#include "Common/Yardsticks.h"
#include "Tensor/Backend/Dispatch.h"
#include "Tensor/Backend/Kernels.h"

namespace tensor::backend {
namespace {

// Whether oneDNN multiplies bf16 on this processor (AVX-512 BF16, AMX). Where it does not, bf16
// products are widened to float32, and their yardstick (DirectMatmul) is oneDNN's float32 product.
bool directBf16() { return tensor::backend::detail::bf16Products(); }

// Our gemm in dtype t against oneDNN's in t (or in float32 where it has no bf16 product).
double gemmRatio(Dtype t, int64_t M, int64_t N, int64_t K, bool transB, double& oursTflops, double& directTflops) {
  const bool bf = t == Dtype::BFloat16, directF32 = !bf || !directBf16();
  std::vector<uint16_t> a16, b16, c16;
  std::vector<float> a32 = bench::randomF32(static_cast<size_t>(M * K), 1),
                     b32 = bench::randomF32(static_cast<size_t>(K * N), 2), c32(static_cast<size_t>(M * N));
  if (bf) {
    a16 = bench::randomBf16(a32.size(), 1);
    b16 = bench::randomBf16(b32.size(), 2);
    c16.resize(c32.size());
  }
  void* A = bf ? static_cast<void*>(a16.data()) : a32.data();
  void* B = bf ? static_cast<void*>(b16.data()) : b32.data();
  void* C = bf ? static_cast<void*>(c16.data()) : c32.data();
  const double flops = 2.0 * M * N * K;
  bench::DirectMatmul direct(directF32 ? dnnl::memory::data_type::f32 : dnnl::memory::data_type::bf16, M, N, K, transB,
                             directF32 ? static_cast<void*>(a32.data()) : A,
                             directF32 ? static_cast<void*>(b32.data()) : B,
                             directF32 ? static_cast<void*>(c32.data()) : C);
  GemmDesc d;
  d.inDtype = d.outDtype = t;
  d.M = M;
  d.N = N;
  d.K = K;
  d.transB = transB;
  // Best of more runs for the small products, which a busy machine's moments scatter most.
  const int runs = static_cast<int>(std::clamp(2e10 / flops, 3.0, 200.0));
  const auto p = bench::pairedSeconds([&] { gemm(d, A, B, C); }, [&] { direct.run(); }, runs);
  oursTflops = flops / p.ours / 1e12;
  directTflops = flops / p.yardstick / 1e12;
  return oursTflops / directTflops;
}

// Packed weights of one format, with what the product needs beside the codes.
struct PackedWeight {
  QuantSpec spec;
  bench::Lines<uint32_t> packed;
  bench::Lines<char> scales, biases;  // affine: of the weight's dtype; fp formats: one byte per group, no biases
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

// An N × K weight, bf16 (bits 16) or affine codes of `bits` in groups of 64 packed from w, in
// enough copies (192 MiB) that streaming through them leaves none in cache; rows(...) multiplies
// weight rows [n0, n0 + n) of copy c by `rows` rows of bf16 x.
struct StreamedWeight {
  QuantSpec spec;
  bool dense;
  int64_t K;
  double bytes;  // of one copy
  int copies;
  std::vector<PackedWeight> packs;
  std::vector<bench::Lines<uint16_t>> weights;
  StreamedWeight(int bits, int64_t N, int64_t k, const std::vector<uint16_t>& w)
      : spec{QuantizationMode::Affine, bits, 64}, dense(bits == 16), K(k) {
    const PackedWeight p = dense ? PackedWeight{} : packWeight(spec, Dtype::BFloat16, N, K, w.data());
    bytes = dense ? static_cast<double>(N * K) * 2.0 : p.bytes();
    copies = static_cast<int>(std::ceil(192.0 * 1048576.0 / bytes));
    packs.assign(dense ? 0 : static_cast<size_t>(copies), p);
    weights.assign(dense ? static_cast<size_t>(copies) : 0, bench::lines(w));
  }
  // The bf16 product's descriptor for `rows` × n.
  GemmDesc desc(int64_t rows, int64_t n) const {
    GemmDesc d;
    d.inDtype = d.outDtype = Dtype::BFloat16;
    d.M = rows;
    d.N = n;
    d.K = K;
    d.transB = true;
    d.lda = d.ldb = K;
    d.ldc = n;
    return d;
  }
  const uint16_t* dense16(int c, int64_t n0) const { return weights[static_cast<size_t>(c)].data() + n0 * K; }
  // Copy c's codes, scales and biases from weight row n0 on.
  const uint32_t* codes(int c, int64_t n0) const {
    return packs[static_cast<size_t>(c)].packed.data() + n0 * K * spec.bits / 32;
  }
  const char* scales(int c, int64_t n0) const { return packs[static_cast<size_t>(c)].scales.data() + n0 * K / 64 * 2; }
  const char* biases(int c, int64_t n0) const { return packs[static_cast<size_t>(c)].biases.data() + n0 * K / 64 * 2; }
};

// oneDNN's 4096^3 bf16 matmul (float32 where it has no bf16 product: the rate bf16 work is
// widened to there): the product yardstick of attention and convolution.
struct PeakProduct {
  const bool bf16 = directBf16();
  const char* name = bf16 ? "bf16 matmul" : "f32 matmul";
  const double flops = 2.0 * 4096.0 * 4096 * 4096;
  std::vector<float> a = bench::randomF32(size_t{4096} * 4096, 20), b = bench::randomF32(size_t{4096} * 4096, 21),
                     c = std::vector<float>(size_t{4096} * 4096);
  std::vector<uint16_t> a16 = bench::randomBf16(bf16 ? a.size() : 0, 20),
                        b16 = bench::randomBf16(bf16 ? b.size() : 0, 21),
                        c16 = std::vector<uint16_t>(bf16 ? c.size() : 0);
  bench::DirectMatmul product;
  PeakProduct()
      : product(bf16 ? dnnl::memory::data_type::bf16 : dnnl::memory::data_type::f32, 4096, 4096, 4096, false,
                operand(a16, a), operand(b16, b), operand(c16, c)) {}
  void* operand(std::vector<uint16_t>& halves, std::vector<float>& floats) const {
    return bf16 ? static_cast<void*>(halves.data()) : floats.data();
  }
  void run() { product.run(); }
};

// What more than one section times against, made when the first of them runs.
class SharedYardsticks {
 public:
  PeakProduct& peak() {
    if (!peak_) peak_ = std::make_unique<PeakProduct>();
    return *peak_;
  }

 private:
  std::unique_ptr<PeakProduct> peak_;
};

// One core's rate in cache, and what `threads` of them would reach against the yardstick's rate:
// below 1, the kernel is bound by its arithmetic rather than by the memory.
void printComputeLimit(double core, int threads, double yard, const char* yardstick) {
  std::printf("  one core in cache %.2f GB/s: compute limit at %d threads %.1f GB/s = %.2f of the %s\n", core, threads,
              core * threads, core * threads / yard, yardstick);
}

// ---- dense products: backend gemm (cached primitive) against oneDNN called directly
void gemmSection(SharedYardsticks&) {
  struct Shape {
    int64_t M, N, K;
    bool transB;
    const char* name;
  };
  // Up to 512 rows the backend's product runs on one plan whose sizes come with each call, oneDNN's
  // direct call on a plan of the exact shape: the rows of a codec chunk, a prefill, a speech prompt.
  const Shape shapes[] = {{4096, 4096, 4096, false, "4096^3"},
                          {4096, 3072, 3072, true, "M4096 K3072 N3072 (x.W^T)"},
                          {4096, 9216, 3072, true, "M4096 K3072 N9216 (x.W^T)"},
                          {35, 1024, 1024, true, "M35 K1024 N1024 (x.W^T, sizes at the call)"},
                          {140, 4096, 1024, true, "M140 K1024 N4096 (x.W^T, sizes at the call)"},
                          {200, 3072, 1024, true, "M200 K1024 N3072 (x.W^T, sizes at the call)"},
                          {512, 1024, 3072, true, "M512 K3072 N1024 (x.W^T, sizes at the call)"}};
  for (Dtype t : {Dtype::Float32, Dtype::BFloat16})
    for (const auto& s : shapes) {
      double ours, direct;
      gemmRatio(t, s.M, s.N, s.K, s.transB, ours, direct);
      // bf16 against oneDNN's bf16 product, or against its float32 one where it has none.
      const bool widened = t == Dtype::BFloat16 && !directBf16();
      char name[128];
      std::snprintf(name, sizeof name, "gemm %s %s", t == Dtype::BFloat16 ? (widened ? "bf16 vs f32" : "bf16") : "f32",
                    s.name);
      bench::report(name, ours, direct, "TFLOP/s", widened ? 0.85 : 0.9);
    }
}

// The weights of the quantized, one-row and forms sections: K = N = 4096.
constexpr int64_t QK = 4096, QN = 4096;

// ---- quantized products with many rows, against oneDNN's dense product on the same shape in the
// activations' dtype (float16 against the float32 product: oneDNN has no float16 product on
// processors without float16 arithmetic, and ours runs through float32 there; bf16 likewise
// where oneDNN has no bf16 product)
void quantizedSection(SharedYardsticks&) {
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
                       std::string(f.name) + (t == Dtype::BFloat16  ? (directBf16() ? " bf16" : " bf16 (vs f32)")
                                              : t == Dtype::Float32 ? " f32"
                                                                    : " f16 (vs f32)")});
  const int64_t M = 4096;
  const auto w32 = bench::randomF32(static_cast<size_t>(QN * QK), 3),
             x32 = bench::randomF32(static_cast<size_t>(M * QK), 4);
  const auto w16 = bench::randomBf16(w32.size(), 3), x16 = bench::randomBf16(x32.size(), 4);
  const auto wh = toHalves(w32), xh = toHalves(x32);
  std::vector<float> out32(static_cast<size_t>(M * QN));
  std::vector<uint16_t> out16(out32.size());
  const bool bf16Yardstick = directBf16();
  bench::DirectMatmul denseBf16(
      bf16Yardstick ? dnnl::memory::data_type::bf16 : dnnl::memory::data_type::f32, M, QN, QK, true,
      bf16Yardstick ? static_cast<void*>(const_cast<uint16_t*>(x16.data())) : const_cast<float*>(x32.data()),
      bf16Yardstick ? static_cast<void*>(const_cast<uint16_t*>(w16.data())) : const_cast<float*>(w32.data()),
      bf16Yardstick ? static_cast<void*>(out16.data()) : out32.data());
  bench::DirectMatmul denseF32(dnnl::memory::data_type::f32, M, QN, QK, true, const_cast<float*>(x32.data()),
                               const_cast<float*>(w32.data()), out32.data());
  const double flops = 2.0 * M * QN * QK;
  for (const Case& c : cases) {
    const bool bf = c.activations == Dtype::BFloat16, f32 = c.activations == Dtype::Float32;
    // The weight is packed from the activations' dtype (affine scales and biases share it).
    const void* w = bf ? (const void*)w16.data() : f32 ? (const void*)w32.data() : wh.data();
    const PackedWeight p = packWeight(c.spec, c.activations, QN, QK, w);
    const void* x = bf ? (const void*)x16.data() : f32 ? (const void*)x32.data() : xh.data();
    void* out = f32 ? (void*)out32.data() : out16.data();
    auto timed = [&](QuantizedInput input) {
      return bench::pairedSeconds(
          [&] {
            quantizedMatmul(c.spec, c.activations, true, M, QN, QK, x, p.packed.data(), p.scales.data(),
                            p.biasPointer(), out, input);
          },
          [&] { bf ? denseBf16.run() : denseF32.run(); }, 3);
    };
    const auto r = timed(QuantizedInput::Int8);
    char name[128];
    std::snprintf(name, sizeof name, "quantizedMatmul %s M4096 K=N=4096 vs dense", c.name.c_str());
    bench::report(name, flops / r.ours / 1e12, flops / r.yardstick / 1e12, "TFLOP/s", 0.85);
    if (c.spec.mode == QuantizationMode::Affine && (c.spec.bits == 8 || c.spec.bits == 4)) {
      // The same with x kept in floats (the float tiles), the form that int8 x replaces where
      // the level multiplies many rows in integer lanes.
      const auto f = timed(QuantizedInput::Exact);
      std::printf("  x in floats instead of int8: %.3f TFLOP/s = %.2f of dense\n", flops / f.ours / 1e12,
                  f.yardstick / f.ours);
    }
  }
}

// ---- the qint8 FLUX.2 klein 4B transformer's products at 1024x1024 (8-bit weights in groups of
// 64, bf16 x), each shape class with x rounded to int8 where the level multiplies in integer
// lanes (what the transformer runs) and with x in floats (the float tiles), against oneDNN's bf16
// product of the same shape
void transformerSection(SharedYardsticks&) {
  struct Product {
    int64_t M, N, K;
    const char* name;
  };
  const Product products[] = {{4096, 3072, 3072, "image tokens, q/k/v/out 3072->3072"},
                              {4096, 18432, 3072, "image tokens, MLP in 3072->18432"},
                              {4096, 3072, 9216, "image tokens, MLP out 9216->3072"},
                              {512, 3072, 3072, "text tokens, q/k/v/out 3072->3072"},
                              {512, 18432, 3072, "text tokens, MLP in 3072->18432"},
                              {512, 3072, 9216, "text tokens, MLP out 9216->3072"},
                              {4608, 27648, 3072, "single-stream, qkv+MLP in 3072->27648"},
                              {4608, 3072, 12288, "single-stream, out 12288->3072"}};
  const QuantSpec spec{QuantizationMode::Affine, 8, 64};
  for (const Product& c : products) {
    const auto w = bench::randomBf16(static_cast<size_t>(c.N * c.K), 30),
               x = bench::randomBf16(static_cast<size_t>(c.M * c.K), 31);
    std::vector<uint16_t> out(static_cast<size_t>(c.M * c.N));
    const PackedWeight p = packWeight(spec, Dtype::BFloat16, c.N, c.K, w.data());
    bench::DirectMatmul dense(dnnl::memory::data_type::bf16, c.M, c.N, c.K, true, const_cast<uint16_t*>(x.data()),
                              const_cast<uint16_t*>(w.data()), out.data());
    const double flops = 2.0 * c.M * c.N * c.K;
    for (const QuantizedInput input : {QuantizedInput::Int8, QuantizedInput::Exact}) {
      const auto r = bench::pairedSeconds(
          [&] {
            quantizedMatmul(spec, Dtype::BFloat16, true, c.M, c.N, c.K, x.data(), p.packed.data(), p.scales.data(),
                            p.biasPointer(), out.data(), input);
          },
          [&] { dense.run(); }, 3);
      char name[128];
      std::snprintf(name, sizeof name, "8-bit M%lld %s%s", static_cast<long long>(c.M), c.name,
                    input == QuantizedInput::Int8 ? "" : ", x in floats");
      bench::report(name, flops / r.ours / 1e12, flops / r.yardstick / 1e12, "TFLOP/s", 0.85);
    }
  }
}

// ---- one-row and few-row products against the memory read bandwidth: bf16 weights (gemm) and
// affine 8-bit and 4-bit codes (quantizedMatmul), K = N = 4096, 1, 4 and 8 rows of bf16 x
void oneRowSection(SharedYardsticks&) {
  bench::ReadSweep read;
  const auto w = bench::randomBf16(static_cast<size_t>(QN * QK), 3);
  const struct {
    int bits;
    const char* kind;
  } weights[] = {{16, "bf16 weights"}, {8, "affine 8-bit g64"}, {4, "affine 4-bit g64"}};
  for (const auto& kind : weights) {
    const StreamedWeight sw(kind.bits, QN, QK, w);
    const bool dense = sw.dense;
    const double bytes = sw.bytes;
    const int copies = sw.copies;
    const auto x = bench::lines(bench::randomBf16(static_cast<size_t>(8 * QK), 5));
    bench::Lines<uint16_t> out(static_cast<size_t>(8 * QN));
    // Weight rows [n0, n0 + n) of copy c against `rows` rows of x into out (rows of n, from n0·rows on).
    auto product = [&](int c, int64_t rows, int64_t n0, int64_t n, QuantizedInput input = QuantizedInput::Int8) {
      if (dense)
        gemm(sw.desc(rows, n), x.data(), sw.dense16(c, n0), out.data() + n0 * rows);
      else
        quantizedMatmul(sw.spec, Dtype::BFloat16, true, rows, n, QK, x.data(), sw.codes(c, n0), sw.scales(c, n0),
                        sw.biases(c, n0), out.data() + n0 * rows, input);
    };
    for (int64_t rows : {1, 4, 8}) {
      const auto r = bench::pairedSeconds(
          [&] {
            for (int c = 0; c < copies; ++c) product(c, rows, 0, QN);
          },
          [&] { read.run(); }, 5);
      char name[128];
      std::snprintf(name, sizeof name, "%s, %lld row%s, K=N=4096 vs read", kind.kind, static_cast<long long>(rows),
                    rows == 1 ? "" : "s");
      const double yard = read.bytes() / r.yardstick / 1e9;
      bench::report(name, bytes * copies / r.ours / 1e9, yard, "GB/s", 0.7);
      // The first 256 weight rows (in cache) on one thread: the rate one core's arithmetic allows.
      const int threads = threadCount();
      setThreadCount(1);
      const double core = bytes / 16 / bench::bestThreadSeconds([&] { product(0, rows, 0, QN / 16); }, 20) / 1e9;
      // The same with x kept in floats (codes widened to floats), the form the integer lanes replace.
      const double floats =
          dense ? 0.0
                : bytes / 16 /
                      bench::bestThreadSeconds([&] { product(0, rows, 0, QN / 16, QuantizedInput::Exact); }, 20) / 1e9;
      setThreadCount(threads);
      printComputeLimit(core, threads, yard, "read");
      if (!dense)
        std::printf("  x in floats instead of int8: one core in cache %.2f GB/s = %.2f of the read at %d threads\n",
                    floats, floats * threads / yard, threads);
      if (rows != 1) continue;
      // The same one-row products in one parallel region: each task multiplies one block of 128
      // weight rows of one copy on its thread (a nested call runs inline), so the pool wakes once
      // for all of them. The gap to the figure above is what waking the pool for each product costs.
      const int64_t blocks = QN / 128;
      const auto one = bench::pairedSeconds(
          [&] {
            parallelFor(copies * blocks, 1, [&](int64_t t0, int64_t t1) {
              for (int64_t t = t0; t < t1; ++t) product(static_cast<int>(t / blocks), 1, t % blocks * 128, 128);
            });
          },
          [&] { read.run(); }, 5);
      const double wake = bench::bestSeconds([] { parallelFor(1024, 1, [](int64_t, int64_t) {}); }, 50);
      std::printf(
          "  in one parallel region %.2f GB/s = %.2f of the read; an empty parallel region takes %.1f us, "
          "one product at the read rate %.1f us\n",
          bytes * copies / one.ours / 1e9, bytes * copies / one.ours / (read.bytes() / one.yardstick), wake * 1e6,
          bytes / (read.bytes() / one.yardstick) * 1e6);
    }
  }
}

// ---- the forms of the few-row kernels, K = N = 4096, 1 to 8 rows of bf16 x: each level's own
// against the narrower levels', taking turns, at the threads from memory and on one core in
// cache; what Tensor/Backend/RowForms.cpp's table is filled from for a processor class
void formsSection(SharedYardsticks&) {
  bench::ReadSweep read;
  const auto w = bench::randomBf16(static_cast<size_t>(QN * QK), 3);
  const auto x = bench::lines(bench::randomBf16(static_cast<size_t>(kFormRows * QK), 5));
  bench::Lines<uint16_t> out(static_cast<size_t>(kFormRows * QN));
  std::vector<KernelLevel> levels;
  for (int i = 0; i < kKernelLevels; ++i)
    if (levelTable(static_cast<KernelLevel>(i))) levels.push_back(static_cast<KernelLevel>(i));
  const struct {
    RowKernel kernel;
    int bits;
    const char* name;
  } kernels[] = {{RowKernel::Integer8, 8, "8-bit g64, int8 x"},
                 {RowKernel::Integer4, 4, "4-bit g64, int8 x"},
                 {RowKernel::QuantizedFloats8, 8, "8-bit g64, x in floats"},
                 {RowKernel::QuantizedFloats4, 4, "4-bit g64, x in floats"},
                 {RowKernel::Dense, 16, "bf16 weights"}};
  const int threads = threadCount();
  const char* measuredClass = formClass(processorModel());
  std::printf("the forms this processor runs: %s\n",
              measuredClass ? measuredClass : "not measured (the default of Tensor/Backend/RowForms.cpp)");
  for (const auto& k : kernels) {
    const StreamedWeight sw(k.bits, QN, QK, w);
    const double bytes = sw.bytes;
    const int copies = sw.copies;
    // Weight rows [0, n) of copy c against `rows` rows of x in the forms of `level`.
    auto product = [&](KernelLevel level, int c, int64_t rows, int64_t n) {
      const RowForms& f = levelTable(level)->rows;
      if (sw.dense)
        f.denseRows(sw.desc(rows, n), x.data(), sw.dense16(c, 0), out.data(), nullptr);
      else if (k.kernel == RowKernel::QuantizedFloats8 || k.kernel == RowKernel::QuantizedFloats4)
        f.quantizedRows(sw.spec, Dtype::BFloat16, true, rows, n, QK, x.data(), sw.codes(c, 0), sw.scales(c, 0),
                        sw.biases(c, 0), out.data());
      else
        f.integerRows(sw.spec, Dtype::BFloat16, rows, n, QK, x.data(), sw.codes(c, 0), sw.scales(c, 0), sw.biases(c, 0),
                      out.data());
    };
    for (int64_t rows = 1; rows <= kFormRows; ++rows) {
      std::vector<std::function<void()>> streamed, inCache;
      for (KernelLevel level : levels) {
        streamed.push_back([&, level, rows] {
          for (int c = 0; c < copies; ++c) product(level, c, rows, QN);
        });
        // The first 256 weight rows, on the calling thread alone.
        inCache.push_back([&, level, rows] { product(level, 0, rows, QN / 16); });
      }
      streamed.push_back([&] { read.run(); });
      const std::vector<double> s = bench::alternatedSeconds(streamed, 5);
      setThreadCount(1);
      const std::vector<double> one = bench::alternatedSeconds(inCache, 20, true);
      setThreadCount(threads);
      const double yard = read.bytes() / s.back() / 1e9;
      std::printf("%s, %lld row%s: read %.1f GB/s;", k.name, static_cast<long long>(rows), rows == 1 ? "" : "s", yard);
      for (size_t i = 0; i < levels.size(); ++i)
        std::printf(" %s %.1f GB/s = %.2f, one core %.1f;", levelName(levels[i]), bytes * copies / s[i] / 1e9,
                    bytes * copies / s[i] / 1e9 / yard, bytes / 16 / one[i] / 1e9);
      std::printf(" runs %s\n", levelName(formLevel(processorModel(), k.kernel, rows, levels.back())));
      std::fflush(stdout);
    }
  }
}

// ---- attention bf16, 24 heads of 128, L 4096
void attentionSection(SharedYardsticks& shared) {
  PeakProduct& peak = shared.peak();
  const int64_t H = 24, L = 4096, D = 128;
  auto q = bench::randomBf16(static_cast<size_t>(H * L * D), 6), k = bench::randomBf16(q.size(), 7),
       v = bench::randomBf16(q.size(), 8);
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
  bench::report((std::string("attention bf16 24x128 L4096 vs ") + peak.name).c_str(), flops / p.ours / 1e12,
                peak.flops / p.yardstick / 1e12, "TFLOP/s", 0.5);
  // Working memory is per thread: one score block (f32), its probabilities (bf16), one output block (f32).
  const double scratch = threadCount() * (128.0 * 256 * 4 + 128.0 * 256 * 2 + 128.0 * D * 4 + 2 * 128.0 * 4);
  std::printf("  attention working memory %.2f MiB, limit 2*L*d*heads*4 = %.2f MiB\n", scratch / 1048576.0,
              2.0 * L * D * H * 4 / 1048576.0);
}

// ---- a decoding step's attention (one query per head) against reading its keys and values once:
// Whisper's cross attention (20 heads of 64 over the 1500 float16 rows of a window, every head's
// channels side by side in a row) and a text decoder's cache (32 query heads over 8 key/value
// heads of 128, 2048 bfloat16 positions). Enough copies stream through that none stays in cache.
void fewQuerySection(SharedYardsticks&) {
  bench::ReadSweep read;
  struct Case {
    const char* name;
    Dtype dtype;
    int64_t Hq, Hkv, Lk, D;
    bool rowsOfAllHeads;  // keys [Lk, Hkv·D] (true) or [Hkv, Lk, D]
  };
  const Case cases[] = {
      {"few-query attention f16, 20x64 over 1500 rows of all heads vs read", Dtype::Float16, 20, 20, 1500, 64, true},
      {"few-query attention bf16, 32/8x128 over 2048 cached vs read", Dtype::BFloat16, 32, 8, 2048, 128, false}};
  for (const Case& c : cases) {
    const int64_t elements = c.Hkv * c.Lk * c.D;
    const double bytes = 2.0 * 2.0 * static_cast<double>(elements);
    const int copies = static_cast<int>(std::ceil(192.0 * 1048576.0 / bytes));
    std::vector<std::vector<uint16_t>> kv(static_cast<size_t>(2 * copies));
    for (size_t i = 0; i < kv.size(); ++i)
      kv[i] = bench::randomBf16(static_cast<size_t>(elements), 20 + static_cast<uint32_t>(i));
    if (c.dtype == Dtype::Float16)
      for (auto& v : kv) v = toHalves(std::vector<float>(v.size(), 0.01f));
    auto q = bench::randomBf16(static_cast<size_t>(c.Hq * c.D), 19);
    if (c.dtype == Dtype::Float16) q = toHalves(std::vector<float>(q.size(), 0.5f));
    std::vector<uint16_t> out(static_cast<size_t>(c.Hq * c.D));
    AttentionDesc d;
    d.dtype = c.dtype;
    d.Hq = c.Hq;
    d.Hkv = c.Hkv;
    d.Lq = 1;
    d.Lk = c.Lk;
    d.D = d.Dv = c.D;
    d.scale = 1.0f / std::sqrt(static_cast<float>(c.D));
    auto piece = [&](const std::vector<uint16_t>& data) {
      AttentionPiece p;
      p.dtype = c.dtype;
      p.data = data.data();
      p.length = c.Lk;
      if (c.rowsOfAllHeads) {
        p.strides[0] = elements;
        p.strides[1] = c.D;
        p.strides[2] = c.Hkv * c.D;
      } else {
        p.strides[0] = elements;
        p.strides[1] = c.Lk * c.D;
        p.strides[2] = c.D;
      }
      p.strides[3] = 1;
      return std::vector<AttentionPiece>{p};
    };
    auto run = [&](int n) {
      for (int i = 0; i < n; ++i)
        attentionFew(d, q.data(), piece(kv[static_cast<size_t>(2 * i)]), piece(kv[static_cast<size_t>(2 * i + 1)]),
                     out.data());
    };
    const auto p = bench::pairedSeconds([&] { run(copies); }, [&] { read.run(); }, 5);
    const double yard = read.bytes() / p.yardstick / 1e9;
    bench::report(c.name, bytes * copies / p.ours / 1e9, yard, "GB/s", 0.7);
    const int threads = threadCount();
    setThreadCount(1);
    const double core = bytes / bench::bestThreadSeconds([&] { run(1); }, 20) / 1e9;
    setThreadCount(threads);
    printComputeLimit(core, threads, yard, "read");
  }
}

// ---- conv2d 3x3, 128x128x512 -> 512, bf16
void convSection(SharedYardsticks& shared) {
  PeakProduct& peak = shared.peak();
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
  auto x = bench::randomBf16(static_cast<size_t>(128 * 128 * 512), 9);
  auto w = bench::randomBf16(static_cast<size_t>(512 * 9 * 512), 10);
  std::vector<uint16_t> out(x.size());
  const double flops = 2.0 * 128 * 128 * 512 * 512 * 9;
  const auto p = bench::pairedSeconds([&] { conv(d, x.data(), w.data(), out.data()); }, [&] { peak.run(); }, 3);
  bench::report((std::string("conv2d 3x3 NHWC 128x128x512->512 bf16 vs ") + peak.name).c_str(), flops / p.ours / 1e12,
                peak.flops / p.yardstick / 1e12, "TFLOP/s", 0.5);
  // The small-decoder VAE's convolutions in float32 (what the pipeline decodes in), each against
  // oneDNN's own convolution of the shape and dtype called directly.
  struct Case {
    int64_t size, channels;
  };
  for (const Case c : {Case{256, 96}, Case{128, 192}, Case{64, 384}}) {
    ConvDesc f;
    f.dtype = Dtype::Float32;
    f.spatialDims = 2;
    f.Cin = f.Cout = c.channels;
    f.inSize = {c.size, c.size};
    f.kernel = {3, 3};
    f.padLo = {1, 1};
    f.padHi = {1, 1};
    f.outSize = convOutputSize(f);
    auto xf = bench::randomF32(static_cast<size_t>(c.size * c.size * c.channels), 11);
    auto wf = bench::randomF32(static_cast<size_t>(c.channels * 9 * c.channels), 12);
    std::vector<float> of(xf.size());
    bench::DirectConv direct(false, c.size, c.size, c.channels, c.channels, 3);
    const auto q = bench::pairedSeconds([&] { conv(f, xf.data(), wf.data(), of.data()); }, [&] { direct.run(); }, 3);
    char name[128];
    std::snprintf(name, sizeof name, "conv2d 3x3 NHWC %lldx%lldx%lld f32 vs oneDNN's conv",
                  static_cast<long long>(c.size), static_cast<long long>(c.size), static_cast<long long>(c.channels));
    bench::report(name, direct.flops / q.ours / 1e12, direct.flops / q.yardstick / 1e12, "TFLOP/s", 0.9);
  }
}

// ---- 1-d convolutions of channels-last rows in bf16, the speech codec decoder's layers on one
// 35-frame chunk: its residual units' dilated 7-tap convolutions and their 1x1 ones, and its
// transposed upsampling convolutions (kernel 2s, stride s).
void conv1dSection(SharedYardsticks& shared) {
  PeakProduct& peak = shared.peak();
  struct Case {
    const char* name;
    int64_t length, Cin, Cout, kernel, stride, dilation;
    bool transposed;
  };
  const Case cases[] = {{"conv1d bf16 96->96 k7 dilation 3 over 67200", 67200, 96, 96, 7, 1, 3, false},
                        {"conv1d bf16 384->384 k7 dilation 9 over 5600", 5600, 384, 384, 7, 1, 9, false},
                        {"conv1d bf16 768->768 k7 over 1120", 1120, 768, 768, 7, 1, 1, false},
                        {"conv1d bf16 192->192 k1 over 22400", 22400, 192, 192, 1, 1, 1, false},
                        {"conv1d transposed bf16 1536->768 k16 s8 over 140", 140, 1536, 768, 16, 8, 1, true},
                        {"conv1d transposed bf16 192->96 k6 s3 over 22400", 22400, 192, 96, 6, 3, 1, true}};
  for (const Case& c : cases) {
    ConvDesc d;
    d.dtype = Dtype::BFloat16;
    d.spatialDims = 1;
    d.Cin = c.Cin;
    d.Cout = c.Cout;
    d.inSize = {c.length};
    d.kernel = {c.kernel};
    d.stride = {c.stride};
    d.dilation = {c.dilation};
    d.transposed = c.transposed;
    d.padLo = {c.transposed ? 0 : c.dilation * (c.kernel - 1)};  // causal
    d.padHi = {0};
    d.outSize = convOutputSize(d);
    auto x = bench::randomBf16(static_cast<size_t>(c.length * c.Cin), 30);
    auto w = bench::randomBf16(static_cast<size_t>(c.Cout * c.kernel * c.Cin), 31);
    std::vector<uint16_t> out(static_cast<size_t>(d.outSize[0] * c.Cout));
    const double flops = 2.0 * static_cast<double>(c.transposed ? c.length : d.outSize[0]) * c.Cin * c.Cout * c.kernel;
    const auto p = bench::pairedSeconds([&] { conv(d, x.data(), w.data(), out.data()); }, [&] { peak.run(); }, 3);
    bench::report((std::string(c.name) + " vs " + peak.name).c_str(), flops / p.ours / 1e12,
                  peak.flops / p.yardstick / 1e12, "TFLOP/s", 0.7);
  }
}

// ---- row kernels on 64 MiB inputs: bytes read + written against a copy of the same size. Each
// case takes the number of MiB of input it works on; the same case on 1 MiB (in cache) on one
// thread gives the rate one core's arithmetic allows, so "compute limit" = threads × that rate
// says whether the kernel is bound by its arithmetic or by the memory the copy measures.
void rowsSection(SharedYardsticks&) {
  bench::CopySweep copy;
  const size_t bytes = size_t{64} << 20;
  const int64_t units = 64, dims = 4096;
  auto xb = bench::randomBf16(bytes / 2, 11);
  auto wb = bench::randomBf16(static_cast<size_t>(dims), 12), bb = bench::randomBf16(static_cast<size_t>(dims), 13);
  std::vector<uint16_t> ob(xb.size());
  auto xf = bench::randomF32(bytes / 4, 14), wf = bench::randomF32(static_cast<size_t>(dims), 15);
  std::vector<float> of(xf.size());
  const int64_t rowsPerUnit = (int64_t{1} << 20) / 2 / dims, perUnit = (int64_t{1} << 20) / 2;
  // rope on [64 heads, 4096 positions, 128] bf16 (1 MiB per head), every feature rotated
  std::vector<float> freqs(64);
  for (int i = 0; i < 64; ++i) freqs[static_cast<size_t>(i)] = std::pow(10000.0f, -i / 64.0f);
  const int32_t offset = 0;
  // The VAE's group norm: a 256x256 map of 512 channels in 32 groups, with the SiLU after it.
  std::vector<float> gw(512, 1.0f), gb(512, 0.0f);
  const struct {
    const char* name;
    std::function<void(int64_t)> run;  // on that many MiB of input
  } cases[] = {
      {"rmsNorm bf16 64 MiB rows of 4096 vs copy",
       [&](int64_t u) { rmsNorm(Dtype::BFloat16, u * rowsPerUnit, dims, xb.data(), wb.data(), 1e-5f, ob.data()); }},
      {"layerNorm bf16 64 MiB rows of 4096 vs copy",
       [&](int64_t u) {
         layerNorm(Dtype::BFloat16, u * rowsPerUnit, dims, xb.data(), wb.data(), bb.data(), 1e-5f, ob.data());
       }},
      {"rmsNorm f32 64 MiB rows of 4096 vs copy",
       [&](int64_t u) { rmsNorm(Dtype::Float32, u * rowsPerUnit / 2, dims, xf.data(), wf.data(), 1e-5f, of.data()); }},
      {"rope bf16 64 MiB [64, 4096, 128] vs copy",
       [&](int64_t u) {
         rope(Dtype::BFloat16, u, 4096, 128, 128, false, freqs.data(), &offset, 1, 1.0f, xb.data(), ob.data());
       }},
      {"rope bf16 traditional 64 MiB vs copy",
       [&](int64_t u) {
         rope(Dtype::BFloat16, u, 4096, 128, 128, true, freqs.data(), &offset, 1, 1.0f, xb.data(), ob.data());
       }},
      {"silu bf16 64 MiB vs copy",
       [&](int64_t u) { unaryMath(UnaryMath::Silu, Dtype::BFloat16, u * perUnit, xb.data(), ob.data()); }},
      {"gelu (erf) bf16 64 MiB vs copy",
       [&](int64_t u) { unaryMath(UnaryMath::Gelu, Dtype::BFloat16, u * perUnit, xb.data(), ob.data()); }},
      {"softmax bf16 64 MiB rows of 4096 vs copy",
       [&](int64_t u) { softmaxRows(Dtype::BFloat16, u * rowsPerUnit, dims, xb.data(), ob.data()); }},
      {"groupNorm+silu bf16 64 MiB 256x256x512, 32 groups vs copy", [&](int64_t u) {
         groupNorm(Dtype::BFloat16, Dtype::BFloat16, 1, u * perUnit / 512, 512, 32, xb.data(), gw.data(), gb.data(),
                   1e-6f, true, ob.data());
       }}};
  const int threads = threadCount();
  for (const auto& c : cases) {
    const auto p = bench::pairedSeconds([&] { c.run(units); }, [&] { copy.run(); });
    const double ours = 2.0 * static_cast<double>(bytes) / p.ours / 1e9, yard = copy.bytes() / p.yardstick / 1e9;
    bench::report(c.name, ours, yard, "GB/s", 0.6);
    setThreadCount(1);
    const double core = 2.0 * 1048576.0 / bench::bestThreadSeconds([&] { c.run(1); }, 20) / 1e9;
    // The whole input on one thread against a one-thread copy: below 1 where the compute limit
    // is not, a core does not overlap its reads with its arithmetic.
    const auto one = bench::pairedSeconds([&] { c.run(units); }, [&] { copy.run(); });
    setThreadCount(threads);
    printComputeLimit(core, threads, yard, "copy");
    std::printf("  one core from memory %.2f GB/s = %.2f of a one-thread copy\n",
                2.0 * static_cast<double>(bytes) / one.ours / 1e9, one.yardstick / one.ours);
  }
}

// The sections in the order they run, each a table of its cases; BENCH_ONLY takes their names.
const struct Section {
  const char* name;
  void (*run)(SharedYardsticks&);
} kSections[] = {
    {"gemm", gemmSection},         {"quantized", quantizedSection}, {"transformer", transformerSection},
    {"onerow", oneRowSection},     {"forms", formsSection},         {"attention", attentionSection},
    {"fewquery", fewQuerySection}, {"conv", convSection},           {"conv1d", conv1dSection},
    {"rows", rowsSection},
};

}  // namespace
}  // namespace tensor::backend

const bench::Usage usage{
    .synopsis = "tensor-kernels-bench",
    .description =
        "The array library's kernels called directly, each against a yardstick timed alternately in\n"
        "the same run: oneDNN called directly, or the machine's multi-threaded read and copy.\n",
    .sections = "gemm, quantized, onerow, forms, transformer, attention, fewquery, conv, conv1d, rows"};

int main(int argc, char** argv) {
  bench::arguments(argc, argv, usage);
  bench::startBenchmark();
  std::printf("every case alternates with its yardstick, best of several runs\n");
  tensor::backend::SharedYardsticks shared;
  for (const auto& s : tensor::backend::kSections)
    if (bench::section(s.name)) s.run(shared);
  return 0;
}
