// Rotary position embedding. The cos/sin table is built once per call for the positions present
// (shared by every head and batch entry with the same offset), then rows are rotated in parallel.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "Tensor/Backend/Kernels.h"
#include "Tensor/Backend/Lanes.h"
#include "Tensor/Backend/Vec.h"

namespace tensor::backend::SV_LEVEL {

namespace {

#if defined(TENSOR_BACKEND_LANES512) || defined(TENSOR_BACKEND_LANES256)
using L = detail::NativeLanes;
using F = L::F;

template <typename T>
void rotateRow(const T* x, T* out, int64_t D, int dims, bool traditional, const float* c, const float* s) {
  const int half = dims / 2;
  if (traditional) {
    // Interleaved pairs (a, b): out = (a·cos − b·sin, b·cos + a·sin) = v·cos ∓ swap(v)·sin, with each
    // table entry spread over its pair's two lanes. A full step reads one vector of cosines and of
    // sines for two vectors of the row; the tail reads only the entries it rotates, since a full
    // load would run past the end of the sines of the table's last position.
    constexpr int pairs = L::count / 2;
    auto rotate = [](F v, F cc, F ss) SV_INLINE { return L::fmaddsub(v, cc, L::mul(L::swapPairs(v), ss)); };
    int i = 0;
    for (; i + L::count <= half; i += L::count) {
      const F vc = L::load(c + i), vs = L::load(s + i);
      L::store(out + 2 * i, rotate(L::load(x + 2 * i), L::twice(vc), L::twice(vs)));
      L::store(out + 2 * i + L::count, rotate(L::load(x + 2 * i + L::count), L::twiceHigh(vc), L::twiceHigh(vs)));
    }
    for (; i < half; i += pairs) {
      const int n = std::min(pairs, half - i);
      const F r = rotate(L::load(x + 2 * i, 2 * n), L::twice(L::load(c + i, n)), L::twice(L::load(s + i, n)));
      L::store(out + 2 * i, r, 2 * n);
    }
  } else {
    auto one = [&](int i, int n) SV_INLINE {
      const bool full = n == L::count;
      const F a = full ? L::load(x + i) : L::load(x + i, n),
              b = full ? L::load(x + half + i) : L::load(x + half + i, n);
      const F vc = full ? L::load(c + i) : L::load(c + i, n), vs = full ? L::load(s + i) : L::load(s + i, n);
      const F lo = L::sub(L::mul(a, vc), L::mul(b, vs)), hi = L::fma(a, vs, L::mul(b, vc));
      if (full) {
        L::store(out + i, lo);
        L::store(out + half + i, hi);
      } else {
        L::store(out + i, lo, n);
        L::store(out + half + i, hi, n);
      }
    };
    int i = 0;
    for (; i + L::count <= half; i += L::count) one(i, L::count);
    if (i < half) one(i, half - i);
  }
  if (D > dims && out != x) std::memcpy(out + dims, x + dims, static_cast<size_t>(D - dims) * sizeof(T));
}
#else
template <typename T>
void rotateRow(const T* x, T* out, int64_t D, int dims, bool traditional, const float* c, const float* s) {
  const int half = dims / 2;
  for (int i = 0; i < half; ++i) {
    const int i1 = traditional ? 2 * i : i, i2 = traditional ? 2 * i + 1 : half + i;
    const float a = static_cast<float>(x[i1]), b = static_cast<float>(x[i2]);
    out[i1] = T(a * c[i] - b * s[i]);
    out[i2] = T(a * s[i] + b * c[i]);
  }
  if (D > dims && out != x) std::memcpy(out + dims, x + dims, static_cast<size_t>(D - dims) * sizeof(T));
}
#endif

template <typename T>
void prefetchRow(const T* row, int64_t D) {
  const char* p = reinterpret_cast<const char*>(row);
  for (int64_t o = 0; o < D * static_cast<int64_t>(sizeof(T)); o += 64) __builtin_prefetch(p + o, 0, 3);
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
  // the table (about 128 KiB) stays in cache while every head that uses it is rotated, and each
  // task reads a long run of its head's rows.
  const int64_t positionsPerTask = std::max<int64_t>(1, (int64_t{128} << 10) / std::max<int64_t>(1, 2 * half * 4));
  const int64_t blocks = (L + positionsPerTask - 1) / positionsPerTask;
  // Rows about 2 KiB ahead are brought into the cache while one is rotated, so that the arithmetic
  // overlaps the reads instead of adding to them.
  const int64_t ahead = std::max<int64_t>(1, 2048 / std::max<int64_t>(1, D * static_cast<int64_t>(sizeof(T))));
  // The task's row, output and table pointers are locals, not captured references: a store to
  // `out` could alias those, so the compiler would reload each of them for every row.
  auto rotateTasks = [&, D, dims, traditional](int64_t t0, int64_t t1) {
    for (int64_t t = t0; t < t1; ++t) {
      const int64_t b = t % B, l0 = (t / B) * positionsPerTask, l1 = std::min(L, l0 + positionsPerTask);
      const T* xr = x + (b * L + l0) * D;
      T* outr = out + (b * L + l0) * D;
      const float* row = tableData + ((b / perGroup) * L + l0) * 2 * half;
      for (int64_t l = l0; l < l1; ++l, xr += D, outr += D, row += 2 * half) {
        if (l + ahead < l1) prefetchRow(xr + ahead * D, D);
        rotateRow(xr, outr, D, dims, traditional, row, row + half);
      }
    }
  };
  parallelFor(blocks * B, std::max<int64_t>(1, 512 / std::max<int64_t>(1, D)), rotateTasks);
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

}  // namespace tensor::backend::SV_LEVEL
