#pragma once
// Yardsticks the benchmarks time in the same run as our kernels: oneDNN's matmul called directly
// on plain buffers, a multi-threaded read of a buffer far beyond the caches, and a multi-threaded copy.
#include "Tensor/Backend/Simd.h"

#include <dnnl.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "Common/BenchClock.h"
#include "Tensor/Backend/Dnnl.h"
#include "Tensor/Backend/Kernels.h"

namespace bench {

using tensor::bfloat16_t;
using tensor::backend::parallelFor;

// Storage at 64-byte boundaries, as the array library places its buffers: a kernel's vector loads
// from an operand that lies elsewhere straddle cache lines, at an alignment that changes with
// what the process allocated before, so two runs (or two levels) would be timed on different terms.
template <typename T>
struct LineAllocator {
  using value_type = T;
  LineAllocator() = default;
  template <typename U>
  LineAllocator(const LineAllocator<U>&) {}
  T* allocate(size_t n) {
    void* p = std::aligned_alloc(64, (n * sizeof(T) + 63) / 64 * 64);
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) { std::free(p); }
  template <typename U>
  bool operator==(const LineAllocator<U>&) const {
    return true;
  }
};
template <typename T>
using Lines = std::vector<T, LineAllocator<T>>;
template <typename T>
Lines<T> lines(const std::vector<T>& v) {
  return Lines<T>(v.begin(), v.end());
}

inline std::vector<uint16_t> randomBf16(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<uint16_t> v(n);
  for (auto& x : v) x = bfloat16_t(dist(rng)).bits;
  return v;
}
inline std::vector<float> randomF32(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(rng);
  return v;
}

// oneDNN's matmul created and executed directly on plain row-major buffers. Where oneDNN has no
// bfloat16 product of its own (processors without AVX-512 BF16), a bfloat16 yardstick is the
// float32 product of the same shape on buffers of its own: the rate a bfloat16 product has to be
// measured against there. `type` says which one runs.
struct DirectMatmul {
  dnnl::engine engine{dnnl::engine::kind::cpu, 0};
  dnnl::stream stream{engine};
  dnnl::matmul prim;
  dnnl::memory a, b, c;
  dnnl::memory::data_type type;
  std::vector<float> a32, b32, c32;  // the float32 stand-in's operands
  DirectMatmul(dnnl::memory::data_type t, int64_t M, int64_t N, int64_t K, bool transB, void* A, void* B, void* C)
      : type(t == dnnl::memory::data_type::bf16 && !tensor::backend::detail::bf16Products()
                 ? dnnl::memory::data_type::f32
                 : t) {
    if (type != t) {
      a32 = randomF32(static_cast<size_t>(M * K), 1);
      b32 = randomF32(static_cast<size_t>(K * N), 2);
      c32.resize(static_cast<size_t>(M * N));
      A = a32.data();
      B = b32.data();
      C = c32.data();
      t = type;
      static const bool said = [] {
        std::printf("(oneDNN has no bf16 product on this processor: bf16 yardsticks run its f32 product)\n");
        return true;
      }();
      (void)said;
    }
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

// oneDNN's product on one shape, A [M, K] · B^T with B [N, K], on random operands of its own: the
// product-rate yardstick of the model benchmarks.
struct GemmYardstick {
  bool bf16;
  int64_t M, N, K;
  std::vector<uint16_t> a16, b16, c16;
  std::vector<float> a32, b32, c32;
  DirectMatmul matmul;
  GemmYardstick(bool useBf16, int64_t m, int64_t n, int64_t k)
      : bf16(useBf16),
        M(m),
        N(n),
        K(k),
        a16(bf16 ? randomBf16(static_cast<size_t>(M * K), 1) : std::vector<uint16_t>()),
        b16(bf16 ? randomBf16(static_cast<size_t>(N * K), 2) : std::vector<uint16_t>()),
        c16(bf16 ? static_cast<size_t>(M * N) : 0),
        a32(bf16 ? std::vector<float>() : randomF32(static_cast<size_t>(M * K), 1)),
        b32(bf16 ? std::vector<float>() : randomF32(static_cast<size_t>(N * K), 2)),
        c32(bf16 ? 0 : static_cast<size_t>(M * N)),
        matmul(bf16 ? dnnl::memory::data_type::bf16 : dnnl::memory::data_type::f32, M, N, K, true,
               bf16 ? static_cast<void*>(a16.data()) : a32.data(), bf16 ? static_cast<void*>(b16.data()) : b32.data(),
               bf16 ? static_cast<void*>(c16.data()) : c32.data()) {}
  void run() { matmul.run(); }
  double flops() const { return 2.0 * static_cast<double>(M) * static_cast<double>(N) * static_cast<double>(K); }
  std::string name() const {
    return std::string("oneDNN ") + (matmul.type == dnnl::memory::data_type::bf16 ? "bf16" : "f32") + " GEMM " + std::to_string(M) + "x" + std::to_string(N) +
           "x" + std::to_string(K);
  }
};

// oneDNN's 2-d convolution (stride 1, "same" padding) created and executed directly on channels-last
// buffers of its own, the weight laid out once in the form the primitive prefers: the rate a
// convolution of that shape can reach. Where oneDNN has no bf16 convolution (processors without
// AVX-512 BF16), a bf16 yardstick is the float32 convolution of the same shape, as for products.
struct DirectConv {
  dnnl::engine engine{dnnl::engine::kind::cpu, 0};
  dnnl::stream stream{engine};
  dnnl::convolution_forward prim;
  dnnl::memory src, weights, dst;
  double flops;
  DirectConv(bool bf16, int64_t height, int64_t width, int64_t cin, int64_t cout, int64_t kernel)
      : flops(2.0 * static_cast<double>(height * width * cin * cout * kernel * kernel)) {
    using dt = dnnl::memory::data_type;
    using tag = dnnl::memory::format_tag;
    const dt t = bf16 && tensor::backend::detail::bf16Convolutions() ? dt::bf16 : dt::f32;
    const dnnl::memory::desc s({1, cin, height, width}, t, tag::nhwc), d({1, cout, height, width}, t, tag::nhwc);
    const dnnl::memory::desc w({cout, cin, kernel, kernel}, t, tag::any);
    const int64_t pad = kernel / 2;
    dnnl::convolution_forward::primitive_desc pd(
        dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, s, w,
                                        d, {1, 1}, {pad, pad}, {pad, pad}),
        engine);
    prim = dnnl::convolution_forward(pd);
    src = dnnl::memory(pd.src_desc(), engine);
    weights = dnnl::memory(pd.weights_desc(), engine);
    dst = dnnl::memory(pd.dst_desc(), engine);
    for (auto* m : {&src, &weights, &dst}) std::memset(m->get_data_handle(), 0, m->get_desc().get_size());
  }
  void run() {
    prim.execute(stream, {{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, weights}, {DNNL_ARG_DST, dst}});
    stream.wait();
  }
};

// The kernels' instruction-set level and oneDNN's, printed beside every figure.
inline std::string levels() {
  return std::string("kernels ") + tensor::backend::kernelLevel() + ", oneDNN ISA " + tensor::backend::isaName();
}

// What every benchmark does first: BENCH_THREADS=n limits the thread pool (for the 2-, 4- and
// 8-thread figures), then one line says what the figures are measured on.
inline void startBenchmark() {
  if (const char* t = std::getenv("BENCH_THREADS")) tensor::backend::setThreadCount(std::atoi(t));
  std::printf("%s, %d threads, %s, load %s\n", processorName().c_str(), tensor::backend::threadCount(),
              levels().c_str(), loadAverage().c_str());
  std::fflush(stdout);
}

// Sums a 512 MiB buffer (far beyond the caches) on every thread: the memory read yardstick.
struct ReadSweep {
  std::vector<float> buf = std::vector<float>((size_t{512} << 20) / 4, 1.0f);
  float sink = 0.0f;
  double bytes() const { return static_cast<double>(buf.size()) * 4; }
  void run() {
    std::vector<float> partial(256, 0.0f);
    parallelFor(static_cast<int64_t>(buf.size() / 16), 4096, [&](int64_t b, int64_t e) {
      // 16 floats a step in two AVX2 vectors (the build's baseline): a read this far beyond the
      // caches runs at the memory's rate whatever the vector width.
      __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
      for (int64_t i = b; i < e; ++i) {
        acc0 = _mm256_add_ps(acc0, _mm256_loadu_ps(buf.data() + i * 16));
        acc1 = _mm256_add_ps(acc1, _mm256_loadu_ps(buf.data() + i * 16 + 8));
      }
      alignas(32) float lanes[8];
      _mm256_store_ps(lanes, _mm256_add_ps(acc0, acc1));
      float total = 0.0f;
      for (float v : lanes) total += v;
      partial[static_cast<size_t>(b * 255 / std::max<int64_t>(1, static_cast<int64_t>(buf.size() / 16)))] = total;
    });
    for (float p : partial) sink += p;
  }
};

// A 64 MiB copy split over the threads (AVX2 vector loads and stores): the bandwidth yardstick for
// kernels that read and write once. Counted as bytes read plus bytes written.
struct CopySweep {
  size_t size = size_t{64} << 20;
  std::vector<char> src = std::vector<char>(size, 1), dst = std::vector<char>(size, 0);
  double bytes() const { return 2.0 * static_cast<double>(size); }
  void run() {
    parallelFor(static_cast<int64_t>(size >> 6), 1024, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) {
        const auto* from = reinterpret_cast<const __m256i*>(src.data() + (i << 6));
        auto* to = reinterpret_cast<__m256i*>(dst.data() + (i << 6));
        _mm256_storeu_si256(to, _mm256_loadu_si256(from));
        _mm256_storeu_si256(to + 1, _mm256_loadu_si256(from + 1));
      }
    });
  }
};

}  // namespace bench
