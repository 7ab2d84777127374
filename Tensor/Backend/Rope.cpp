// Rotary position embedding. The cos/sin table is built once per call for the positions present
// (shared by every head and batch entry with the same offset), then rows are rotated in parallel.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "Tensor/Backend/Kernels.h"
#include "Tensor/Backend/Vec.h"

namespace tensor::backend {

namespace {

template <typename T>
void rotateRow(const T* x, T* out, int64_t D, int dims, bool traditional, const float* c, const float* s) {
  const int half = dims / 2;
  if (traditional) {
#if defined(__AVX512F__)
    // 8 interleaved pairs per vector: out = v·cos + swap(v)·(∓sin), cos/sin duplicated per pair.
    const __m512i dup = _mm512_set_epi32(7, 7, 6, 6, 5, 5, 4, 4, 3, 3, 2, 2, 1, 1, 0, 0);
    const __m512 sign = _mm512_set_ps(1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1);
    for (int i = 0; i < half; i += 8) {
      const int pairs = std::min(8, half - i);
      const __mmask16 m8 = detail::tailMask(pairs), m16 = detail::tailMask(2 * pairs);
      const __m512 cc = _mm512_permutexvar_ps(dup, _mm512_maskz_loadu_ps(m8, c + i));
      const __m512 ss = _mm512_mul_ps(_mm512_permutexvar_ps(dup, _mm512_maskz_loadu_ps(m8, s + i)), sign);
      const __m512 v = detail::load16<T>(x + 2 * i, m16);
      detail::store16<T>(out + 2 * i, _mm512_fmadd_ps(v, cc, _mm512_mul_ps(_mm512_permute_ps(v, 0xB1), ss)), m16);
    }
#else
    for (int i = 0; i < half; ++i) {
      const float a = static_cast<float>(x[2 * i]), b = static_cast<float>(x[2 * i + 1]);
      out[2 * i] = T(a * c[i] - b * s[i]);
      out[2 * i + 1] = T(a * s[i] + b * c[i]);
    }
#endif
  } else {
#if defined(__AVX512F__)
    for (int i = 0; i < half; i += 16) {
      const __mmask16 m = detail::tailMask(half - i);
      const __m512 a = detail::load16<T>(x + i, m), b = detail::load16<T>(x + half + i, m);
      const __m512 vc = _mm512_maskz_loadu_ps(m, c + i), vs = _mm512_maskz_loadu_ps(m, s + i);
      detail::store16<T>(out + i, _mm512_fmsub_ps(a, vc, _mm512_mul_ps(b, vs)), m);
      detail::store16<T>(out + half + i, _mm512_fmadd_ps(a, vs, _mm512_mul_ps(b, vc)), m);
    }
#else
    for (int i = 0; i < half; ++i) {
      const float a = static_cast<float>(x[i]), b = static_cast<float>(x[half + i]);
      out[i] = T(a * c[i] - b * s[i]);
      out[half + i] = T(a * s[i] + b * c[i]);
    }
#endif
  }
  if (D > dims && out != x) std::memcpy(out + dims, x + dims, static_cast<size_t>(D - dims) * sizeof(T));
}

template <typename T>
void ropeT(int64_t B, int64_t L, int64_t D, int dims, bool traditional, const float* freqs, const int32_t* offsets,
           int64_t offsetCount, float scale, const T* x, T* out) {
  const int half = dims / 2;
  const int64_t groups = std::max<int64_t>(1, offsetCount);
  const int64_t perGroup = B / groups;
  // table[g][l] holds half cosines then half sines. It is kept per calling thread with the positions
  // and frequencies it was built for: the layers of a forward pass rotate the same positions, so
  // only the first call pays for the sines and cosines (and no call pays page faults for a new table).
  struct Table {
    std::vector<float> values, freqs;
    std::vector<int32_t> offsets;
    int64_t L = -1;
    float scale = 0.0f;
  };
  thread_local Table cached;
  const std::vector<float> wantFreqs(freqs, freqs + half);
  std::vector<int32_t> wantOffsets(static_cast<size_t>(groups), 0);
  if (offsets) wantOffsets.assign(offsets, offsets + groups);
  if (cached.L != L || cached.scale != scale || cached.freqs != wantFreqs || cached.offsets != wantOffsets) {
    cached.values.resize(static_cast<size_t>(groups * L * 2 * half));
    float* const values = cached.values.data();  // the workers must fill this thread's table, not their own
    const int32_t* const offs = wantOffsets.data();
    parallelFor(groups * L, std::max<int64_t>(1, 4096 / std::max(1, half)), [&](int64_t r0, int64_t r1) {
      for (int64_t r = r0; r < r1; ++r) {
        const int64_t g = r / L, l = r % L;
        const float pos = scale * static_cast<float>(offs[g] + l);
        float* row = values + r * 2 * half;
        for (int i = 0; i < half; ++i) {
          const float theta = pos * freqs[i];
          row[i] = std::cos(theta);
          row[half + i] = std::sin(theta);
        }
      }
    });
    cached.L = L;
    cached.scale = scale;
    cached.freqs = wantFreqs;
    cached.offsets = wantOffsets;
  }
  const float* const tableData = cached.values.data();
  // Tasks are (block of positions, batch entry) with the batch entry varying fastest, so a block of
  // the table stays in cache while every head that uses it is rotated.
  constexpr int64_t kPositions = 32;
  const int64_t blocks = (L + kPositions - 1) / kPositions;
  parallelFor(blocks * B, std::max<int64_t>(1, 512 / std::max<int64_t>(1, D)), [&](int64_t t0, int64_t t1) {
    for (int64_t t = t0; t < t1; ++t) {
      const int64_t b = t % B, l0 = (t / B) * kPositions, l1 = std::min(L, l0 + kPositions);
      for (int64_t l = l0; l < l1; ++l) {
        const int64_t r = b * L + l;
        const float* row = tableData + ((b / perGroup) * L + l) * 2 * half;
        rotateRow(x + r * D, out + r * D, D, dims, traditional, row, row + half);
      }
    }
  });
}

}  // namespace

void rope(Dtype dtype, int64_t B, int64_t L, int64_t D, int dims, bool traditional, const float* freqs,
          const int32_t* offsets, int64_t offsetCount, float scale, const void* x, void* out) {
  if (B <= 0 || L <= 0 || D <= 0) return;
  if (dims < 0 || dims > D || dims % 2 != 0)
    throw std::invalid_argument("rope: dims must be even and at most the row size");
  if (offsetCount > 1 && B % offsetCount != 0) throw std::invalid_argument("rope: offsets must divide the batch");
  switch (dtype) {
    case Dtype::BFloat16:
      ropeT(B, L, D, dims, traditional, freqs, offsets, offsetCount, scale, static_cast<const bfloat16_t*>(x),
            static_cast<bfloat16_t*>(out));
      break;
    case Dtype::Float16:
      ropeT(B, L, D, dims, traditional, freqs, offsets, offsetCount, scale, static_cast<const float16_t*>(x),
            static_cast<float16_t*>(out));
      break;
    default:
      ropeT(B, L, D, dims, traditional, freqs, offsets, offsetCount, scale, static_cast<const float*>(x),
            static_cast<float*>(out));
      break;
  }
}

}  // namespace tensor::backend
