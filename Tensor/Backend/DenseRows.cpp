// Products of one or a few rows with a bfloat16 or float16 operand B. They are bound by reading B,
// so each of its elements is widened once, in registers, and used for every row of A. A bfloat16
// pair is widened with two integer operations (the low half shifted up, the high half masked),
// which leaves the even elements of 2·W in one vector and the odd ones in another; A is stored in
// that order (the even elements of each 2·W, then the odd ones), so no lanes are moved per element.
#include "Tensor/Backend/DenseRows.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "Tensor/Backend/Lanes.h"
#include "Tensor/Backend/QuantizedRows.h"
#include "Tensor/Backend/Vec.h"

namespace tensor::backend::SV_LEVEL::detail {

#if defined(TENSOR_BACKEND_LANES512) || defined(TENSOR_BACKEND_LANES256)
namespace {

using L = NativeLanes;
using F = L::F;
constexpr int W = L::count;

// What the tasks share: the rows of A in float32 (bfloat16 B: reordered), one batch entry of B,
// and the float32 result [M, N].
struct Job {
  int64_t N = 0, K = 0, ldb = 0;
  const float* x = nullptr;
  const void* b = nullptr;
  float* out = nullptr;
};

// Bytes of B's stream ahead of the elements being multiplied that a task fetches: the hardware's
// own prefetch left one thread streaming four bf16 rows at 0.6 of the read rate (K = 4096).
constexpr int64_t kAhead = 2048;

// 2·W bfloat16 elements: the even ones and the odd ones as floats.
inline void bf16Pairs(const bfloat16_t* p, F& even, F& odd) {
  const auto v = L::bits(L::load(reinterpret_cast<const float*>(p)));
  even = L::bits(L::shl<16>(v));
  odd = L::bits(L::iand(v, L::iset(static_cast<int32_t>(0xFFFF0000u))));
}

// The even elements of a then b, and the odd ones.
inline void evenOdd(F a, F b, F& even, F& odd) {
#if defined(TENSOR_BACKEND_LANES512)
  const __m512i evens = _mm512_set_epi32(30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
  even = _mm512_permutex2var_ps(a, evens, b);
  odd = _mm512_permutex2var_ps(a, _mm512_add_epi32(evens, _mm512_set1_epi32(1)), b);
#else
  even = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0x88)), 0xD8));
  odd = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0xDD)), 0xD8));
#endif
}

// Rows [n0, n1) of B stored as [N, K] (rows ldb apart) against MR rows of x.
template <int MR, typename T>
void rowsOf(const Job& j, int64_t n0, int64_t n1) {
  constexpr bool pairs = std::is_same_v<T, bfloat16_t>;
  constexpr int step = pairs ? 2 * W : W;
  // Independent sums per row of x, so that the multiply-adds do not wait on one another.
  constexpr int chains = MR == 1 ? 4 : MR == 2 ? 2 : 1;
  const int64_t K = j.K, whole = K / step * step;
  const float* x = j.x;
  for (int64_t n = n0; n < n1; ++n) {
    const T* row = static_cast<const T*>(j.b) + n * j.ldb;
    F acc[MR][2 * chains];
    for (int m = 0; m < MR; ++m)
      for (int c = 0; c < 2 * chains; ++c) acc[m][c] = L::zero();
    auto block = [&](int64_t k, int c) SV_INLINE {
      _mm_prefetch(reinterpret_cast<const char*>(row + k) + kAhead, _MM_HINT_T0);
      if constexpr (pairs) {
        F even, odd;
        bf16Pairs(row + k, even, odd);
        for (int m = 0; m < MR; ++m) {
          acc[m][2 * c] = L::fma(even, L::load(x + m * K + k), acc[m][2 * c]);
          acc[m][2 * c + 1] = L::fma(odd, L::load(x + m * K + k + W), acc[m][2 * c + 1]);
        }
      } else {
        const F v = L::load(row + k);
        for (int m = 0; m < MR; ++m) acc[m][c] = L::fma(v, L::load(x + m * K + k), acc[m][c]);
      }
    };
    int64_t k = 0;
    for (; k + chains * step <= whole; k += chains * step)
      unrolled<chains>([&](auto c) SV_INLINE { block(k + c * step, c); });
    for (; k < whole; k += step) block(k, 0);
    // The rest in its own order (x is not reordered there).
    for (; k < K; k += W) {
      const F v = L::load(row + k, K - k);
      for (int m = 0; m < MR; ++m) acc[m][1] = L::fma(v, L::load(x + m * K + k, K - k), acc[m][1]);
    }
    for (int m = 0; m < MR; ++m) {
      F t = acc[m][0];
      for (int c = 1; c < 2 * chains; ++c) t = L::add(t, acc[m][c]);
      j.out[m * j.N + n] = L::sum(t);
    }
  }
}

#if defined(__AVX512BF16__)
// Rows [n0, n1) of bf16 B [N, K] against MR rows of bf16 x, 32 products of pairs per instruction:
// both operands stay bf16 (their products are exact in float32), so nothing is widened at all.
template <int MR>
void bf16DotRows(const Job& j, const bfloat16_t* x, int64_t n0, int64_t n1) {
  constexpr int chains = MR == 1 ? 4 : MR == 2 ? 2 : 1;
  const int64_t K = j.K, whole = K / 32 * 32;
  for (int64_t n = n0; n < n1; ++n) {
    const bfloat16_t* row = static_cast<const bfloat16_t*>(j.b) + n * j.ldb;
    __m512 acc[MR][chains];
    for (int m = 0; m < MR; ++m)
      for (int c = 0; c < chains; ++c) acc[m][c] = _mm512_setzero_ps();
    auto block = [&](int64_t k, int c) SV_INLINE {
      _mm_prefetch(reinterpret_cast<const char*>(row + k) + kAhead, _MM_HINT_T0);
      const __m512bh w = reinterpret_cast<__m512bh>(_mm512_loadu_si512(row + k));
      for (int m = 0; m < MR; ++m)
        acc[m][c] = _mm512_dpbf16_ps(acc[m][c], w, reinterpret_cast<__m512bh>(_mm512_loadu_si512(x + m * K + k)));
    };
    int64_t k = 0;
    for (; k + chains * 32 <= whole; k += chains * 32) unrolled<chains>([&](auto c) SV_INLINE { block(k + c * 32, c); });
    for (; k < whole; k += 32) block(k, 0);
    float tail[MR] = {};
    for (; k < K; ++k)
      for (int m = 0; m < MR; ++m) tail[m] += static_cast<float>(row[k]) * static_cast<float>(x[m * K + k]);
    for (int m = 0; m < MR; ++m) {
      __m512 t = acc[m][0];
      for (int c = 1; c < chains; ++c) t = _mm512_add_ps(t, acc[m][c]);
      j.out[m * j.N + n] = _mm512_reduce_add_ps(t) + tail[m];
    }
  }
}
#endif

// Columns [c0, c1) of B stored as [K, N] (rows ldb apart) against MR rows of x, the sums kept in
// a buffer of the task's columns.
template <int MR, typename T>
void columnsOf(const Job& j, int64_t c0, int64_t c1) {
  const int64_t K = j.K, width = c1 - c0;
  thread_local std::vector<float> acc;
  acc.assign(static_cast<size_t>(MR * width), 0.0f);
  for (int64_t k = 0; k < K; ++k) {
    const T* row = static_cast<const T*>(j.b) + k * j.ldb;
    F xk[MR];
    for (int m = 0; m < MR; ++m) xk[m] = L::set(j.x[m * K + k]);
    for (int64_t c = c0; c < c1; c += W) {
      const int64_t n = std::min<int64_t>(W, c1 - c);
      const F v = L::load(row + c, n);
      for (int m = 0; m < MR; ++m) {
        float* a = acc.data() + m * width + (c - c0);
        L::store(a, L::fma(v, xk[m], L::load(a, n)), n);
      }
    }
  }
  for (int m = 0; m < MR; ++m)
    std::memcpy(j.out + m * j.N + c0, acc.data() + m * width, static_cast<size_t>(width) * 4);
}

template <int MR, typename T>
void run(const Job& j, bool transB) {
  // Tasks of at least 32 KiB of B.
  const int64_t bytes = static_cast<int64_t>(sizeof(T));
  if (transB)
    parallelFor(j.N, std::max<int64_t>(1, 32768 / (j.K * bytes)),
                [&](int64_t n0, int64_t n1) { rowsOf<MR, T>(j, n0, n1); });
  else
    parallelFor((j.N + W - 1) / W, std::max<int64_t>(1, 32768 / (j.K * W * bytes)), [&](int64_t b0, int64_t b1) {
      columnsOf<MR, T>(j, b0 * W, std::min(j.N, b1 * W));
    });
}

// Batch entry b of C = alpha·AB (+ beta·C) (+ bias) from the float32 products r [M, N], rounded once.
void storeResult(const GemmDesc& d, int64_t b, float* r, void* C, const void* bias) {
  const size_t oes = elementSize(d.outDtype);
  char* c = static_cast<char*>(C) + static_cast<size_t>(b * d.strideC) * oes;
  for (int64_t m = 0; m < d.M; ++m, r += d.N) {
    char* crow = c + static_cast<size_t>(m * d.ldc) * oes;
    for (int64_t n = 0; n < d.N; ++n) {
      float v = d.alpha * r[n];
      if (d.beta != 0.0f) v += d.beta * toFloat(d.outDtype, crow, n);
      if (bias) v += toFloat(d.outDtype, bias, n);
      r[n] = v;
    }
    fromFloats(d.outDtype, r, d.N, crow);
  }
}

}  // namespace

bool haveDenseRowProduct() { return true; }

void denseRowProduct(const GemmDesc& d, const void* A, const void* B, void* C, const void* bias) {
  const int64_t M = d.M, N = d.N, K = d.K;
  const size_t es = elementSize(d.inDtype);
  const bool pairs = d.transB && d.inDtype == Dtype::BFloat16;
#if defined(__AVX512BF16__)
  if (pairs && !d.transA) {
    // bf16 rows of A stay as they are, packed into a buffer the thread keeps, at a line.
    thread_local std::vector<bfloat16_t> xbStore;
    thread_local std::vector<float> outStore;
    bfloat16_t* const xb = alignedRoom(xbStore, static_cast<size_t>(M * K));
    float* const out = alignedRoom(outStore, static_cast<size_t>(M * N));
    for (int64_t b = 0; b < d.batch; ++b) {
      const auto* a = static_cast<const bfloat16_t*>(A) + b * d.strideA;
      for (int64_t m = 0; m < M; ++m) std::memcpy(xb + m * K, a + m * d.lda, static_cast<size_t>(K) * 2);
      Job j;
      j.N = N;
      j.K = K;
      j.ldb = d.ldb;
      j.b = static_cast<const bfloat16_t*>(B) + b * d.strideB;
      j.out = out;
      const bfloat16_t* x = xb;  // the caller's buffer (each thread has its own)
      withRowCount(M, [&]<int MR>() {
        parallelFor(N, std::max<int64_t>(1, 32768 / (K * 2)),
                    [&](int64_t n0, int64_t n1) { bf16DotRows<MR>(j, x, n0, n1); });
      });
      storeResult(d, b, out, C, bias);
    }
    return;
  }
#endif
  thread_local std::vector<float> xfStore, resultStore;
  float* const xf = alignedRoom(xfStore, static_cast<size_t>(M * K));
  float* const result = alignedRoom(resultStore, static_cast<size_t>(M * N));
  for (int64_t b = 0; b < d.batch; ++b) {
    const char* a = static_cast<const char*>(A) + static_cast<size_t>(b * d.strideA) * es;
    for (int64_t m = 0; m < M; ++m) {
      float* to = xf + m * K;
      if (d.transA) {
        for (int64_t k = 0; k < K; ++k) to[k] = toFloat(d.inDtype, a, k * d.lda + m);
      } else {
        toFloats(d.inDtype, a + static_cast<size_t>(m * d.lda) * es, K, to);
      }
      if (pairs)
        for (int64_t k = 0; k + 2 * W <= K; k += 2 * W) {
          F even, odd;
          evenOdd(L::load(to + k), L::load(to + k + W), even, odd);
          L::store(to + k, even);
          L::store(to + k + W, odd);
        }
    }
    Job j;
    j.N = N;
    j.K = K;
    j.ldb = d.ldb;
    j.x = xf;
    j.b = static_cast<const char*>(B) + static_cast<size_t>(b * d.strideB) * es;
    j.out = result;
    withRowCount(M, [&]<int MR>() {
      if (d.inDtype == Dtype::BFloat16)
        run<MR, bfloat16_t>(j, d.transB);
      else
        run<MR, float16_t>(j, d.transB);
    });
    storeResult(d, b, result, C, bias);
  }
}

#else

bool haveDenseRowProduct() { return false; }

void denseRowProduct(const GemmDesc&, const void*, const void*, void*, const void*) {}

#endif

}  // namespace tensor::backend::SV_LEVEL::detail
