#pragma once
// Yardsticks the benchmarks time in the same run as our kernels: oneDNN's matmul called directly
// on plain buffers, a multi-threaded read of a buffer far beyond the caches, and a multi-threaded copy.
#include "Tensor/Backend/Simd.h"

#include <dnnl.hpp>

#include <algorithm>
#include <random>
#include <vector>

#include "Tensor/Backend/Kernels.h"

namespace bench {

using tensor::bfloat16_t;
using tensor::backend::parallelFor;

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

// Sums a 512 MiB buffer (far beyond the caches) on every thread: the memory read yardstick.
struct ReadSweep {
  std::vector<float> buf = std::vector<float>((size_t{512} << 20) / 4, 1.0f);
  float sink = 0.0f;
  double bytes() const { return static_cast<double>(buf.size()) * 4; }
  void run() {
    std::vector<float> partial(256, 0.0f);
    parallelFor(static_cast<int64_t>(buf.size() / 16), 4096, [&](int64_t b, int64_t e) {
      __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
      int64_t i = b;
      for (; i + 2 <= e; i += 2) {
        acc0 = _mm512_add_ps(acc0, _mm512_loadu_ps(buf.data() + i * 16));
        acc1 = _mm512_add_ps(acc1, _mm512_loadu_ps(buf.data() + i * 16 + 16));
      }
      for (; i < e; ++i) acc0 = _mm512_add_ps(acc0, _mm512_loadu_ps(buf.data() + i * 16));
      partial[static_cast<size_t>(b * 255 / std::max<int64_t>(1, static_cast<int64_t>(buf.size() / 16)))] =
          _mm512_reduce_add_ps(_mm512_add_ps(acc0, acc1));
    });
    for (float p : partial) sink += p;
  }
};

// A 64 MiB copy split over the threads (vector loads and stores): the bandwidth yardstick for
// kernels that read and write once. Counted as bytes read plus bytes written.
struct CopySweep {
  size_t size = size_t{64} << 20;
  std::vector<char> src = std::vector<char>(size, 1), dst = std::vector<char>(size, 0);
  double bytes() const { return 2.0 * static_cast<double>(size); }
  void run() {
    parallelFor(static_cast<int64_t>(size >> 6), 1024, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i)
        _mm512_storeu_si512(dst.data() + (i << 6), _mm512_loadu_si512(src.data() + (i << 6)));
    });
  }
};

}  // namespace bench
