// Attention of a few queries (a decoding step) over keys and values read where they lie: pieces of
// any float dtype and any strides (a view of a cache buffer, a cache stored channel-major, the new
// positions of this step), attended as if concatenated. Products of a handful of rows are too small
// for a matrix-product call each, so scores and the weighted sum of values are vector loops over the
// keys, each key read once per head: along the channels when they are contiguous, along the
// positions when those are.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "Tensor/Backend/Kernels.h"
#include "Tensor/Backend/Vec.h"
#include "Tensor/Backend/VecMath.h"

namespace tensor::backend::SV_LEVEL {

namespace {

using detail::NativeLanes;

constexpr int64_t kKeyBlock = 256;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

struct Scratch {
  std::vector<float> q, scores, out, rowMax, rowSum, column;
};

float maskAt(const AttentionDesc& d, int64_t index) {
  switch (d.maskDtype) {
    case Dtype::Bool:
      return static_cast<const bool*>(d.mask)[index] ? 0.0f : kNegInf;
    case Dtype::UInt8:
      return static_cast<const uint8_t*>(d.mask)[index] != 0 ? 0.0f : kNegInf;
    default:
      return detail::toFloat(d.maskDtype, d.mask, index);
  }
}

// scores[r · kKeyBlock + j] = q_r · key(j) for the n keys from `keys` (rows r < rows).
template <class L, typename T>
void scoreBlock(const T* keys, int64_t position, int64_t channel, int64_t n, int64_t D, int64_t rows, Scratch& s) {
  using F = typename L::F;
  constexpr int W = L::count;
  const float* q = s.q.data();
  float* scores = s.scores.data();
  if (channel == 1) {
    for (int64_t j = 0; j < n; ++j) {
      const T* k = keys + j * position;
      for (int64_t r = 0; r < rows; ++r) {
        F acc = L::zero();
        int64_t c = 0;
        for (; c + W <= D; c += W) acc = L::fma(L::load(k + c), L::load(q + r * D + c), acc);
        if (c < D) acc = L::fma(L::load(k + c, D - c), L::load(q + r * D + c, D - c), acc);
        scores[r * kKeyBlock + j] = L::sum(acc);
      }
    }
  } else if (position == 1) {
    for (int64_t r = 0; r < rows; ++r) std::fill(scores + r * kKeyBlock, scores + r * kKeyBlock + n, 0.0f);
    for (int64_t c = 0; c < D; ++c) {
      const T* k = keys + c * channel;
      for (int64_t r = 0; r < rows; ++r) {
        const F qc = L::set(q[r * D + c]);
        float* row = scores + r * kKeyBlock;
        int64_t j = 0;
        for (; j + W <= n; j += W) L::store(row + j, L::fma(qc, L::load(k + j), L::load(row + j)));
        if (j < n) L::store(row + j, L::fma(qc, L::load(k + j, n - j), L::load(row + j, n - j)), n - j);
      }
    }
  } else {
    for (int64_t j = 0; j < n; ++j)
      for (int64_t r = 0; r < rows; ++r) {
        float acc = 0.0f;
        for (int64_t c = 0; c < D; ++c) acc += float(keys[j * position + c * channel]) * q[r * D + c];
        scores[r * kKeyBlock + j] = acc;
      }
  }
}

// out_r += Σ_j p_r(j) · value(j) for the n values from `values`.
template <class L, typename T>
void addValues(const T* values, int64_t position, int64_t channel, int64_t n, int64_t Dv, int64_t rows, Scratch& s) {
  using F = typename L::F;
  constexpr int W = L::count;
  const float* p = s.scores.data();
  float* out = s.out.data();
  if (channel == 1) {
    for (int64_t j = 0; j < n; ++j) {
      const T* v = values + j * position;
      for (int64_t c = 0; c < Dv; c += W) {
        const int64_t m = std::min<int64_t>(W, Dv - c);
        const F vv = m == W ? L::load(v + c) : L::load(v + c, m);
        for (int64_t r = 0; r < rows; ++r) {
          float* o = out + r * Dv + c;
          const F sum = L::fma(L::set(p[r * kKeyBlock + j]), vv, m == W ? L::load(o) : L::load(o, m));
          if (m == W)
            L::store(o, sum);
          else
            L::store(o, sum, m);
        }
      }
    }
  } else if (position == 1) {
    for (int64_t c = 0; c < Dv; ++c) {
      const T* v = values + c * channel;
      for (int64_t r = 0; r < rows; ++r) {
        const float* pr = p + r * kKeyBlock;
        F acc = L::zero();
        int64_t j = 0;
        for (; j + W <= n; j += W) acc = L::fma(L::load(v + j), L::load(pr + j), acc);
        if (j < n) acc = L::fma(L::load(v + j, n - j), L::load(pr + j, n - j), acc);
        out[r * Dv + c] += L::sum(acc);
      }
    }
  } else {
    for (int64_t j = 0; j < n; ++j)
      for (int64_t r = 0; r < rows; ++r)
        for (int64_t c = 0; c < Dv; ++c)
          out[r * Dv + c] += p[r * kKeyBlock + j] * float(values[j * position + c * channel]);
  }
}

template <class L, typename F>
void dispatchPiece(Dtype dtype, const void* data, int64_t offset, const F& fn) {
  switch (dtype) {
    case Dtype::BFloat16:
      return fn(static_cast<const bfloat16_t*>(data) + offset);
    case Dtype::Float16:
      return fn(static_cast<const float16_t*>(data) + offset);
    case Dtype::Float32:
      return fn(static_cast<const float*>(data) + offset);
    default:
      throw std::invalid_argument("attention: keys and values must be float32, bfloat16 or float16");
  }
}

// One query head h of batch entry b: all rows of it at once, the keys visited block by block with a
// running softmax.
template <class L, typename TQ>
void attendHead(const AttentionDesc& d, int64_t b, int64_t h, const TQ* q, const std::vector<AttentionPiece>& keys,
                const std::vector<AttentionPiece>& values, TQ* out, Scratch& s) {
  using F = typename L::F;
  constexpr int W = L::count;
  const int64_t rows = d.Lq, D = d.D, Dv = d.Dv;
  const int64_t hk = h / (d.Hq / d.Hkv);
  s.q.resize(static_cast<size_t>(rows * D));
  detail::toFloats(DtypeOf<TQ>::value, q + (b * d.Hq + h) * rows * D, rows * D, s.q.data());
  for (float& x : s.q) x *= d.scale;
  s.scores.resize(static_cast<size_t>(rows * kKeyBlock));
  s.out.assign(static_cast<size_t>(rows * Dv), 0.0f);
  s.rowMax.assign(static_cast<size_t>(rows), d.sinks ? static_cast<const float*>(d.sinks)[h] : kNegInf);
  s.rowSum.assign(static_cast<size_t>(rows), d.sinks ? 1.0f : 0.0f);
  const int64_t shift = d.Lk - d.Lq;  // causal: query row r sees keys j <= r + shift
  const int64_t keyEnd = d.causal ? std::clamp<int64_t>(rows + shift, 0, d.Lk) : d.Lk;
  int64_t base = 0;  // index of the piece's first key along the concatenated axis
  for (size_t piece = 0; piece < keys.size() && base < keyEnd; base += keys[piece].length, ++piece) {
    const AttentionPiece& kp = keys[piece];
    const AttentionPiece& vp = values[piece];
    const int64_t end = std::min(kp.length, keyEnd - base);
    for (int64_t k0 = 0; k0 < end; k0 += kKeyBlock) {
      const int64_t kn = std::min(kKeyBlock, end - k0);
      dispatchPiece<L>(kp.dtype, kp.data, b * kp.strides[0] + hk * kp.strides[1] + k0 * kp.strides[2],
                       [&](const auto* k) { scoreBlock<L>(k, kp.strides[2], kp.strides[3], kn, D, rows, s); });
      for (int64_t r = 0; r < rows; ++r) {
        float* row = s.scores.data() + r * kKeyBlock;
        if (d.mask) {
          const int64_t m = b * d.maskStrides[0] + h * d.maskStrides[1] + r * d.maskStrides[2];
          for (int64_t j = 0; j < kn; ++j) row[j] += maskAt(d, m + (base + k0 + j) * d.maskStrides[3]);
        }
        if (d.causal)
          for (int64_t j = std::max<int64_t>(0, r + shift + 1 - base - k0); j < kn; ++j) row[j] = kNegInf;
        float mx = kNegInf;
        for (int64_t j = 0; j < kn; ++j) mx = std::max(mx, row[j]);
        const float mNew = std::max(s.rowMax[static_cast<size_t>(r)], mx);
        if (mNew == kNegInf) {
          std::fill(row, row + kn, 0.0f);
          continue;
        }
        const float corr = std::exp(s.rowMax[static_cast<size_t>(r)] - mNew);
        F sum = L::zero();
        const F top = L::set(mNew);
        for (int64_t j = 0; j < kn; j += W) {
          const int64_t m = std::min<int64_t>(W, kn - j);
          if (m == W) {
            const F e = detail::vexp<L>(L::sub(L::load(row + j), top));
            L::store(row + j, e);
            sum = L::add(sum, e);
          } else {
            L::store(row + j, detail::vexp<L>(L::sub(L::load(row + j, m), top)), m);
            sum = L::add(sum, L::load(row + j, m));  // the lanes past the block read as zeros
          }
        }
        s.rowSum[static_cast<size_t>(r)] = s.rowSum[static_cast<size_t>(r)] * corr + L::sum(sum);
        s.rowMax[static_cast<size_t>(r)] = mNew;
        if (corr != 1.0f)
          for (int64_t c = 0; c < Dv; ++c) s.out[static_cast<size_t>(r * Dv + c)] *= corr;
      }
      dispatchPiece<L>(vp.dtype, vp.data, b * vp.strides[0] + hk * vp.strides[1] + k0 * vp.strides[2],
                       [&](const auto* v) { addValues<L>(v, vp.strides[2], vp.strides[3], kn, Dv, rows, s); });
    }
  }
  TQ* ob = out + (b * d.Hq + h) * rows * Dv;
  for (int64_t r = 0; r < rows; ++r) {
    const float l = s.rowSum[static_cast<size_t>(r)];
    const float inv = l > 0.0f ? 1.0f / l : 0.0f;  // a row with every key masked gives zeros
    float* orow = s.out.data() + r * Dv;
    for (int64_t c = 0; c < Dv; ++c) orow[c] *= inv;
    detail::fromFloats(DtypeOf<TQ>::value, orow, Dv, ob + r * Dv);
  }
}

template <typename TQ>
void attendAll(const AttentionDesc& d, const TQ* q, const std::vector<AttentionPiece>& keys,
               const std::vector<AttentionPiece>& values, TQ* out) {
  // Heads are independent and each reads its keys once: one task per head.
  parallelFor(d.B * d.Hq, 1, [&](int64_t t0, int64_t t1) {
    thread_local Scratch scratch;
    for (int64_t t = t0; t < t1; ++t) attendHead<NativeLanes>(d, t / d.Hq, t % d.Hq, q, keys, values, out, scratch);
  });
}

}  // namespace

void attentionFew(const AttentionDesc& d, const void* q, const std::vector<AttentionPiece>& keys,
                  const std::vector<AttentionPiece>& values, void* out) {
  if (d.Hkv <= 0 || d.Hq % d.Hkv != 0)
    throw std::invalid_argument("attention: query heads must be a multiple of key heads");
  if (keys.size() != values.size()) throw std::invalid_argument("attention: keys and values in different pieces");
  int64_t total = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].length != values[i].length) throw std::invalid_argument("attention: a piece's keys and values differ");
    total += keys[i].length;
  }
  if (total != d.Lk) throw std::invalid_argument("attention: the pieces do not add up to Lk");
  if (d.B <= 0 || d.Hq <= 0 || d.Lq <= 0 || d.Dv <= 0) return;
  switch (d.dtype) {
    case Dtype::BFloat16:
      return attendAll(d, static_cast<const bfloat16_t*>(q), keys, values, static_cast<bfloat16_t*>(out));
    case Dtype::Float16:
      return attendAll(d, static_cast<const float16_t*>(q), keys, values, static_cast<float16_t*>(out));
    default:
      return attendAll(d, static_cast<const float*>(q), keys, values, static_cast<float*>(out));
  }
}

}  // namespace tensor::backend::SV_LEVEL
