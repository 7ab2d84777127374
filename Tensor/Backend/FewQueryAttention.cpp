// Attention of a few queries (a decoding step) over keys and values read where they lie: pieces of
// any float dtype and any strides (a view of a cache buffer, a cache stored channel-major, the new
// positions of this step), attended as if concatenated. Products of a handful of rows are too small
// for a matrix-product call each, so scores and the weighted sum of values are vector loops over the
// keys, each key read once per key/value head (its query heads are rows of one pass): along the
// channels when they are contiguous, along the positions when those are. Many keys are cut into
// splits attended side by side and merged, so that few heads still fill the threads.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "Tensor/Backend/Kernels.h"
#include "Tensor/Backend/Vec.h"
#include "Tensor/Backend/VecMath.h"

namespace tensor::backend::SV_LEVEL {

namespace {

using detail::NativeLanes;

constexpr int64_t kKeyBlock = 256;
// Keys per task: a head's keys are cut into splits of this many, attended on their own and then
// merged, so that a step of few heads over many keys keeps every thread busy. The cut depends on
// the shape alone, so results do not depend on the thread count.
constexpr int64_t kSplitKeys = 256;
// Key rows fetched ahead of the one being read: a head's channels are a short run in each row, a
// stride the hardware's prefetchers follow too late.
constexpr int64_t kAhead = 32;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// A group's running softmax between the key ranges a task visits: its query rows (scaled), each
// row's largest score and sum of weights so far, and its weighted values (not yet divided by the sum).
struct GroupState {
  float *q, *rowMax, *rowSum, *out;
};

struct Scratch {
  std::vector<float> q, scores, out, rowMax, rowSum;
  // Room for `groups` groups of `rows` rows; state i's arrays.
  void reserve(int64_t groups, int64_t rows, int64_t D, int64_t Dv) {
    q.resize(static_cast<size_t>(groups * rows * D));
    out.resize(static_cast<size_t>(groups * rows * Dv));
    rowMax.resize(static_cast<size_t>(groups * rows));
    rowSum.resize(rowMax.size());
    scores.resize(static_cast<size_t>(rows * kKeyBlock));
  }
  GroupState state(int64_t i, int64_t rows, int64_t D, int64_t Dv) {
    return {q.data() + i * rows * D, rowMax.data() + i * rows, rowSum.data() + i * rows, out.data() + i * rows * Dv};
  }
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

template <typename T>
void prefetchRow(const T* row, int64_t n) {
  const char* p = reinterpret_cast<const char*>(row);
  for (int64_t o = 0; o < n * static_cast<int64_t>(sizeof(T)); o += 64) __builtin_prefetch(p + o, 0, 3);
}

// Fetches positions [from, to) of batch entry b of the pieces, `span` elements from each
// position's first, into the cache.
void prefetchPositions(const std::vector<AttentionPiece>& pieces, int64_t b, int64_t from, int64_t to, int64_t span) {
  int64_t base = 0;
  for (const AttentionPiece& p : pieces) {
    const int64_t size = static_cast<int64_t>(detail::elementSize(p.dtype));
    const char* data = static_cast<const char*>(p.data) + b * p.strides[0] * size;
    for (int64_t j = std::max(from, base); j < std::min(to, base + p.length); ++j) {
      const char* row = data + (j - base) * p.strides[2] * size;
      for (int64_t o = 0; o < span * size; o += 64) __builtin_prefetch(row + o, 0, 2);
    }
    base += p.length;
  }
}

// scores[r · kKeyBlock + j] = q_r · key(j) for the n keys from `keys` (rows r < rows).
template <class L, typename T>
void scoreBlock(const T* keys, int64_t position, int64_t channel, int64_t n, int64_t D, int64_t rows, const float* q,
                float* scores) {
  using F = typename L::F;
  constexpr int W = L::count;
  if (channel == 1) {
    // Four keys at a time, each row of q read once for the four.
    auto dot = [&](const T* k, const float* qr) SV_INLINE {
      F acc = L::zero();
      int64_t c = 0;
      for (; c + W <= D; c += W) acc = L::fma(L::load(k + c), L::load(qr + c), acc);
      if (c < D) acc = L::fma(L::load(k + c, D - c), L::load(qr + c, D - c), acc);
      return acc;
    };
    for (int64_t r = 0; r < rows; ++r) {
      const float* qr = q + r * D;
      float* row = scores + r * kKeyBlock;
      int64_t j = 0;
      for (; j + 4 <= n; j += 4) {
        const T* k = keys + j * position;
        if (r == 0)
          for (int64_t a = kAhead; a < kAhead + 4; ++a)
            if (j + a < n) prefetchRow(k + a * position, D);
        F acc[4] = {L::zero(), L::zero(), L::zero(), L::zero()};
        int64_t c = 0;
        for (; c + W <= D; c += W) {
          const F qc = L::load(qr + c);
          detail::unrolled<4>([&](auto i) SV_INLINE { acc[i] = L::fma(L::load(k + i * position + c), qc, acc[i]); });
        }
        if (c < D) {
          const F qc = L::load(qr + c, D - c);
          detail::unrolled<4>(
              [&](auto i) SV_INLINE { acc[i] = L::fma(L::load(k + i * position + c, D - c), qc, acc[i]); });
        }
        L::sum4(acc[0], acc[1], acc[2], acc[3], row + j);
      }
      for (; j < n; ++j) row[j] = L::sum(dot(keys + j * position, qr));
    }
  } else if (position == 1) {
    // Along the positions: 4W scores of a row in registers over every channel.
    for (int64_t r = 0; r < rows; ++r) {
      const float* qr = q + r * D;
      float* row = scores + r * kKeyBlock;
      int64_t j = 0;
      for (; j + 4 * W <= n; j += 4 * W) {
        F acc[4] = {L::zero(), L::zero(), L::zero(), L::zero()};
        for (int64_t c = 0; c < D; ++c) {
          const T* k = keys + c * channel + j;
          const F qc = L::set(qr[c]);
          detail::unrolled<4>([&](auto i) SV_INLINE { acc[i] = L::fma(qc, L::load(k + i * W), acc[i]); });
        }
        detail::unrolled<4>([&](auto i) SV_INLINE { L::store(row + j + i * W, acc[i]); });
      }
      for (; j < n; j += W) {
        const int64_t m = std::min<int64_t>(W, n - j);
        F acc = L::zero();
        for (int64_t c = 0; c < D; ++c) acc = L::fma(L::set(qr[c]), L::load(keys + c * channel + j, m), acc);
        L::store(row + j, acc, m);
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
void addValues(const T* values, int64_t position, int64_t channel, int64_t n, int64_t Dv, int64_t rows, const float* p,
               float* out) {
  using F = typename L::F;
  constexpr int W = L::count;
  if (channel == 1) {
    // Up to 4W output channels of a row in registers over the block's values.
    for (int64_t r = 0; r < rows; ++r) {
      const float* pr = p + r * kKeyBlock;
      float* o = out + r * Dv;
      int64_t c = 0;
      for (; c + 4 * W <= Dv; c += 4 * W) {
        F acc[4];
        detail::unrolled<4>([&](auto i) SV_INLINE { acc[i] = L::load(o + c + i * W); });
        for (int64_t j = 0; j < n; ++j) {
          const T* v = values + j * position + c;
          if (r == 0 && c == 0 && j + kAhead < n) prefetchRow(v + kAhead * position, Dv);
          const F pj = L::set(pr[j]);
          detail::unrolled<4>([&](auto i) SV_INLINE { acc[i] = L::fma(pj, L::load(v + i * W), acc[i]); });
        }
        detail::unrolled<4>([&](auto i) SV_INLINE { L::store(o + c + i * W, acc[i]); });
      }
      for (; c < Dv; c += W) {
        const int64_t m = std::min<int64_t>(W, Dv - c);
        F acc = L::load(o + c, m);
        for (int64_t j = 0; j < n; ++j) {
          const T* v = values + j * position + c;
          if (r == 0 && c == 0 && j + kAhead < n) prefetchRow(v + kAhead * position, Dv);
          acc = L::fma(L::set(pr[j]), L::load(v, m), acc);
        }
        L::store(o + c, acc, m);
      }
    }
  } else if (position == 1) {
    // Four channels at a time, each row of probabilities read once for the four.
    for (int64_t r = 0; r < rows; ++r) {
      const float* pr = p + r * kKeyBlock;
      float* o = out + r * Dv;
      int64_t c = 0;
      for (; c + 4 <= Dv; c += 4) {
        F acc[4] = {L::zero(), L::zero(), L::zero(), L::zero()};
        int64_t j = 0;
        for (; j + W <= n; j += W) {
          const F pj = L::load(pr + j);
          detail::unrolled<4>(
              [&](auto i) SV_INLINE { acc[i] = L::fma(L::load(values + (c + i) * channel + j), pj, acc[i]); });
        }
        if (j < n) {
          const F pj = L::load(pr + j, n - j);
          detail::unrolled<4>(
              [&](auto i) SV_INLINE { acc[i] = L::fma(L::load(values + (c + i) * channel + j, n - j), pj, acc[i]); });
        }
        float sums[4];
        L::sum4(acc[0], acc[1], acc[2], acc[3], sums);
        for (int i = 0; i < 4; ++i) o[c + i] += sums[i];
      }
      for (; c < Dv; ++c) {
        const T* v = values + c * channel;
        F acc = L::zero();
        int64_t j = 0;
        for (; j + W <= n; j += W) acc = L::fma(L::load(v + j), L::load(pr + j), acc);
        if (j < n) acc = L::fma(L::load(v + j, n - j), L::load(pr + j, n - j), acc);
        o[c] += L::sum(acc);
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

// Row R of a group is query row R % Lq of head hk·group + R / Lq: the group's query heads are rows
// of one pass, so that it reads its keys once. Starts group hk of batch entry b (its sinks, if any,
// count once: with the range that starts at key 0).
template <typename TQ>
void startGroup(const AttentionDesc& d, int64_t b, int64_t hk, const TQ* q, bool sinks, const GroupState& g) {
  const int64_t group = d.Hq / d.Hkv, rows = group * d.Lq, h0 = hk * group;
  detail::toFloats(DtypeOf<TQ>::value, q + (b * d.Hq + h0) * d.Lq * d.D, rows * d.D, g.q);
  for (int64_t i = 0; i < rows * d.D; ++i) g.q[i] *= d.scale;
  std::fill(g.out, g.out + rows * d.Dv, 0.0f);
  for (int64_t r = 0; r < rows; ++r) {
    g.rowMax[r] = sinks && d.sinks ? static_cast<const float*>(d.sinks)[h0 + r / d.Lq] : kNegInf;
    g.rowSum[r] = sinks && d.sinks ? 1.0f : 0.0f;
  }
}

// The keys [from, to) of the concatenated axis for group hk of batch entry b, block by block with a
// running softmax.
template <class L>
void attendKeys(const AttentionDesc& d, int64_t b, int64_t hk, const std::vector<AttentionPiece>& keys,
                const std::vector<AttentionPiece>& values, int64_t from, int64_t to, const GroupState& g,
                float* scores) {
  using F = typename L::F;
  constexpr int W = L::count;
  const int64_t group = d.Hq / d.Hkv, rows = group * d.Lq, D = d.D, Dv = d.Dv;
  const int64_t h0 = hk * group;
  const int64_t shift = d.Lk - d.Lq;  // causal: query row i sees keys j <= i + shift
  int64_t base = 0;  // index of the piece's first key along the concatenated axis
  for (size_t piece = 0; piece < keys.size() && base < to; base += keys[piece].length, ++piece) {
    const AttentionPiece& kp = keys[piece];
    const AttentionPiece& vp = values[piece];
    const int64_t begin = std::max<int64_t>(0, from - base), end = std::min(kp.length, to - base);
    for (int64_t k0 = begin; k0 < end; k0 += kKeyBlock) {
      const int64_t kn = std::min(kKeyBlock, end - k0);
      dispatchPiece<L>(kp.dtype, kp.data, b * kp.strides[0] + hk * kp.strides[1] + k0 * kp.strides[2],
                       [&](const auto* k) { scoreBlock<L>(k, kp.strides[2], kp.strides[3], kn, D, rows, g.q, scores); });
      for (int64_t r = 0; r < rows; ++r) {
        const int64_t h = h0 + r / d.Lq, i = r % d.Lq;
        float* row = scores + r * kKeyBlock;
        if (d.mask) {
          const int64_t m = b * d.maskStrides[0] + h * d.maskStrides[1] + i * d.maskStrides[2];
          for (int64_t j = 0; j < kn; ++j) row[j] += maskAt(d, m + (base + k0 + j) * d.maskStrides[3]);
        }
        if (d.causal)
          for (int64_t j = std::max<int64_t>(0, i + shift + 1 - base - k0); j < kn; ++j) row[j] = kNegInf;
        float mx = kNegInf;
        for (int64_t j = 0; j < kn; ++j) mx = std::max(mx, row[j]);
        const float mNew = std::max(g.rowMax[r], mx);
        if (mNew == kNegInf) {
          std::fill(row, row + kn, 0.0f);
          continue;
        }
        const float corr = std::exp(g.rowMax[r] - mNew);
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
        g.rowSum[r] = g.rowSum[r] * corr + L::sum(sum);
        g.rowMax[r] = mNew;
        if (corr != 1.0f)
          for (int64_t c = 0; c < Dv; ++c) g.out[r * Dv + c] *= corr;
      }
      dispatchPiece<L>(vp.dtype, vp.data, b * vp.strides[0] + hk * vp.strides[1] + k0 * vp.strides[2],
                       [&](const auto* v) { addValues<L>(v, vp.strides[2], vp.strides[3], kn, Dv, rows, scores, g.out); });
    }
  }
}

// The rows of group hk's query heads = the weighted sums divided by the weights' sums (a row with
// every key masked gives zeros); the heads' rows are contiguous in out.
template <typename TQ>
void writeGroup(const AttentionDesc& d, int64_t b, int64_t hk, const float* sums, float* weighted, TQ* out) {
  const int64_t rows = d.Hq / d.Hkv * d.Lq;
  TQ* ob = out + (b * d.Hq + hk * (d.Hq / d.Hkv)) * d.Lq * d.Dv;
  for (int64_t r = 0; r < rows; ++r) {
    const float l = sums[r];
    const float inv = l > 0.0f ? 1.0f / l : 0.0f;
    float* orow = weighted + r * d.Dv;
    for (int64_t c = 0; c < d.Dv; ++c) orow[c] *= inv;
    detail::fromFloats(DtypeOf<TQ>::value, orow, d.Dv, ob + r * d.Dv);
  }
}

// Whether every piece holds each position's keys (values) as one row of all heads side by side, as
// a projection's output lies: then a task takes every head of a run of positions, which it reads
// as whole rows, instead of one head's short run out of each row.
bool headsSideBySide(const AttentionDesc& d, const std::vector<AttentionPiece>& pieces, int64_t width) {
  for (const AttentionPiece& p : pieces)
    if (p.strides[3] != 1 || p.strides[1] < width || p.strides[1] * d.Hkv > p.strides[2]) return false;
  return d.Hkv > 1;
}

template <typename TQ>
void attendAll(const AttentionDesc& d, const TQ* q, const std::vector<AttentionPiece>& keys,
               const std::vector<AttentionPiece>& values, TQ* out) {
  const int64_t rows = d.Hq / d.Hkv * d.Lq, D = d.D, Dv = d.Dv;
  // Tasks are (split of the keys, groups): one group over 256 keys, or every group over 64 keys
  // visited in runs of 16, the next run's rows fetched meanwhile (a run stays in cache while each
  // group reads its channels out of it).
  const bool wholeRows = headsSideBySide(d, keys, D) && headsSideBySide(d, values, Dv);
  const int64_t splitKeys = wholeRows ? 64 : kSplitKeys, run = wholeRows ? 16 : kSplitKeys;
  const int64_t perTask = wholeRows ? d.Hkv : 1, taskGroups = d.B * d.Hkv / perTask;
  const int64_t splits = std::max<int64_t>(1, (d.Lk + splitKeys - 1) / splitKeys);
  // With splits, each task leaves each group's running state; the task that finishes a group's
  // last split merges them (each split's part rescaled to the largest maximum).
  const int64_t stateSize = rows * (2 + Dv), groups = d.B * d.Hkv;
  std::vector<float> states(splits > 1 ? static_cast<size_t>(groups * splits * stateSize) : 0);
  std::unique_ptr<std::atomic<int64_t>[]> finished(new std::atomic<int64_t>[static_cast<size_t>(groups)]);
  for (int64_t i = 0; i < groups; ++i) finished[i].store(0, std::memory_order_relaxed);
  // The tasks of one split are neighbours, so tasks running side by side read the same positions.
  parallelFor(taskGroups * splits, 1, [&](int64_t t0, int64_t t1) {
    thread_local Scratch s;
    s.reserve(perTask, rows, D, Dv);
    for (int64_t t = t0; t < t1; ++t) {
      const int64_t split = t / taskGroups, first = t % taskGroups * perTask;
      const int64_t from = split * splitKeys, to = std::min(d.Lk, from + splitKeys);
      for (int64_t i = 0; i < perTask; ++i)
        startGroup(d, (first + i) / d.Hkv, (first + i) % d.Hkv, q, split == 0, s.state(i, rows, D, Dv));
      if (wholeRows)
        for (int64_t i = 0; i < perTask; i += d.Hkv) {
          prefetchPositions(keys, (first + i) / d.Hkv, from, std::min(to, from + run), d.Hkv * D);
          prefetchPositions(values, (first + i) / d.Hkv, from, std::min(to, from + run), d.Hkv * Dv);
        }
      for (int64_t k = from; k < to; k += run) {
        if (wholeRows)
          for (int64_t i = 0; i < perTask; i += d.Hkv) {
            prefetchPositions(keys, (first + i) / d.Hkv, k + run, std::min(to, k + 2 * run), d.Hkv * D);
            prefetchPositions(values, (first + i) / d.Hkv, k + run, std::min(to, k + 2 * run), d.Hkv * Dv);
          }
        for (int64_t i = 0; i < perTask; ++i)
          attendKeys<NativeLanes>(d, (first + i) / d.Hkv, (first + i) % d.Hkv, keys, values, k, std::min(to, k + run),
                                  s.state(i, rows, D, Dv), s.scores.data());
      }
      for (int64_t i = 0; i < perTask; ++i) {
        const int64_t g = first + i, b = g / d.Hkv, hk = g % d.Hkv;
        const GroupState st = s.state(i, rows, D, Dv);
        if (splits == 1) {
          writeGroup(d, b, hk, st.rowSum, st.out, out);
          continue;
        }
        float* state = states.data() + (g * splits + split) * stateSize;
        std::copy(st.rowMax, st.rowMax + rows, state);
        std::copy(st.rowSum, st.rowSum + rows, state + rows);
        std::copy(st.out, st.out + rows * Dv, state + 2 * rows);
        if (finished[g].fetch_add(1, std::memory_order_acq_rel) != splits - 1) continue;
        const float* parts = states.data() + g * splits * stateSize;
        std::fill(st.rowSum, st.rowSum + rows, 0.0f);
        std::fill(st.out, st.out + rows * Dv, 0.0f);
        for (int64_t r = 0; r < rows; ++r) {
          float top = kNegInf;
          for (int64_t p = 0; p < splits; ++p) top = std::max(top, parts[p * stateSize + r]);
          if (top == kNegInf) continue;
          float* o = st.out + r * Dv;
          for (int64_t p = 0; p < splits; ++p) {
            const float* part = parts + p * stateSize;
            if (part[r] == kNegInf) continue;
            const float f = std::exp(part[r] - top);
            st.rowSum[r] += part[rows + r] * f;
            const float* weighted = part + 2 * rows + r * Dv;
            for (int64_t c = 0; c < Dv; ++c) o[c] += weighted[c] * f;
          }
        }
        writeGroup(d, b, hk, st.rowSum, st.out, out);
      }
    }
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
