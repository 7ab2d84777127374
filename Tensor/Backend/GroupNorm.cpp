// Group statistics and normalisation over channels-last maps [B, P, C]: one read of the map for
// each statistic and one read and write for the normalisation (with the affine part and SiLU in the
// same pass), instead of a float32 copy and a pass per step.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "Tensor/Backend/Kernels.h"
#include "Tensor/Backend/Lanes.h"
#include "Tensor/Backend/Vec.h"
#include "Tensor/Backend/VecMath.h"

namespace tensor::backend {

namespace {

// Positions per statistics task: fixed, so the partial sums (added in task order) do not depend
// on the thread count.
constexpr int64_t kPositionsPerTask = 1024;

void checkGroups(int64_t C, int64_t groups) {
  if (groups <= 0 || C % groups != 0) throw std::invalid_argument("groupNorm: the channels do not split into groups");
}

// Σ over positions [p0, p1) of x (or of (x − mean)²) per channel, into acc [C].
template <typename T>
void channelSums(const T* x, int64_t C, int64_t p0, int64_t p1, const float* mean, float* acc) {
  std::fill(acc, acc + C, 0.0f);
#if defined(TENSOR_BACKEND_LANES512) || defined(TENSOR_BACKEND_LANES256)
  using L = detail::NativeLanes;
  for (int64_t p = p0; p < p1; ++p) {
    const T* row = x + p * C;
    int64_t c = 0;
    for (; c + L::count <= C; c += L::count) {
      typename L::F v = L::load(row + c);
      if (mean) {
        v = L::sub(v, L::load(mean + c));
        v = L::mul(v, v);
      }
      L::store(acc + c, L::add(L::load(acc + c), v));
    }
    if (c < C) {
      typename L::F v = L::load(row + c, C - c);
      if (mean) {
        v = L::sub(v, L::load(mean + c, C - c));
        v = L::mul(v, v);
      }
      L::store(acc + c, L::add(L::load(acc + c, C - c), v), C - c);
    }
  }
#else
  for (int64_t p = p0; p < p1; ++p)
    for (int64_t c = 0; c < C; ++c) {
      float v = static_cast<float>(x[p * C + c]);
      if (mean) v = (v - mean[c]) * (v - mean[c]);
      acc[c] += v;
    }
#endif
}

template <typename T>
void groupMomentsT(int64_t B, int64_t P, int64_t C, int64_t groups, const T* x, const float* mean, float* sums) {
  const int64_t perGroup = C / groups, blocks = (P + kPositionsPerTask - 1) / kPositionsPerTask;
  std::vector<float> partial(static_cast<size_t>(B * blocks * groups));
  parallelFor(B * blocks, 1, [&](int64_t t0, int64_t t1) {
    thread_local std::vector<float> acc, channelMean;
    acc.resize(static_cast<size_t>(C));
    for (int64_t t = t0; t < t1; ++t) {
      const int64_t b = t / blocks, blk = t % blocks;
      const float* m = nullptr;
      if (mean) {
        channelMean.resize(static_cast<size_t>(C));
        for (int64_t c = 0; c < C; ++c) channelMean[static_cast<size_t>(c)] = mean[b * groups + c / perGroup];
        m = channelMean.data();
      }
      channelSums(x + b * P * C, C, blk * kPositionsPerTask, std::min(P, (blk + 1) * kPositionsPerTask), m, acc.data());
      float* out = partial.data() + t * groups;
      for (int64_t g = 0; g < groups; ++g) {
        float s = 0.0f;
        for (int64_t c = g * perGroup; c < (g + 1) * perGroup; ++c) s += acc[static_cast<size_t>(c)];
        out[g] = s;
      }
    }
  });
  for (int64_t b = 0; b < B; ++b)
    for (int64_t g = 0; g < groups; ++g) {
      double s = 0.0;
      for (int64_t blk = 0; blk < blocks; ++blk) s += partial[static_cast<size_t>((b * blocks + blk) * groups + g)];
      sums[b * groups + g] = static_cast<float>(s);
    }
}

// Per channel of one batch entry: out = act((x − mean)·a + b) with a = invStd·w (subtracting first
// keeps precision for maps with a large mean).
template <typename T, typename O>
void normalizeT(int64_t B, int64_t P, int64_t C, int64_t groups, const T* x, const float* mean, const float* invStd,
                const float* w, const float* bias, bool silu, O* out) {
  const int64_t perGroup = C / groups;
  // Rows of about 16 K elements per task.
  const int64_t rowsPerTask = std::max<int64_t>(1, 16384 / C), blocks = (P + rowsPerTask - 1) / rowsPerTask;
  parallelFor(B * blocks, 1, [&](int64_t t0, int64_t t1) {
    thread_local std::vector<float> mul, sub, add;
    mul.resize(static_cast<size_t>(C));
    sub.resize(static_cast<size_t>(C));
    add.resize(static_cast<size_t>(C));
    int64_t ready = -1;
    for (int64_t t = t0; t < t1; ++t) {
      const int64_t b = t / blocks, blk = t % blocks;
      if (b != ready) {
        for (int64_t c = 0; c < C; ++c) {
          const int64_t g = b * groups + c / perGroup;
          const float a = invStd[g] * (w ? w[c] : 1.0f);
          mul[static_cast<size_t>(c)] = a;
          sub[static_cast<size_t>(c)] = mean[g];
          add[static_cast<size_t>(c)] = bias ? bias[c] : 0.0f;
        }
        ready = b;
      }
      const int64_t p0 = blk * rowsPerTask, p1 = std::min(P, p0 + rowsPerTask);
      const T* xb = x + (b * P) * C;
      O* ob = out + (b * P) * C;
#if defined(TENSOR_BACKEND_LANES512) || defined(TENSOR_BACKEND_LANES256)
      using L = detail::NativeLanes;
      auto one = [&](int64_t at, int64_t c, int64_t n) SV_INLINE {
        const bool full = n == L::count;
        const auto xv = full ? L::load(xb + at) : L::load(xb + at, n);
        const auto centred = L::sub(xv, full ? L::load(sub.data() + c) : L::load(sub.data() + c, n));
        auto v = L::fma(centred, full ? L::load(mul.data() + c) : L::load(mul.data() + c, n),
                        full ? L::load(add.data() + c) : L::load(add.data() + c, n));
        if (silu) {
          // The normalised value is rounded to the output type first, as silu(astype(x̂, dtype)) is.
          if constexpr (!std::is_same_v<O, float>) {
            O rounded[L::count];
            L::store(rounded, v);
            v = L::load(rounded);
          }
          v = detail::vsilu<L>(v);
        }
        if (full)
          L::store(ob + at, v);
        else
          L::store(ob + at, v, n);
      };
      for (int64_t p = p0; p < p1; ++p) {
        int64_t c = 0;
        for (; c + L::count <= C; c += L::count) one(p * C + c, c, L::count);
        if (c < C) one(p * C + c, c, C - c);
      }
#else
      for (int64_t p = p0; p < p1; ++p)
        for (int64_t c = 0; c < C; ++c) {
          float v = (static_cast<float>(xb[p * C + c]) - sub[static_cast<size_t>(c)]) * mul[static_cast<size_t>(c)] +
                    add[static_cast<size_t>(c)];
          if (silu) {
            v = static_cast<float>(O(v));
            v = v / (1.0f + std::exp(-v));
          }
          ob[p * C + c] = O(v);
        }
#endif
    }
  });
}

template <typename T>
void normalizeAs(Dtype outDtype, int64_t B, int64_t P, int64_t C, int64_t groups, const T* x, const float* mean,
                 const float* invStd, const float* w, const float* bias, bool silu, void* out) {
  switch (outDtype) {
    case Dtype::BFloat16:
      return normalizeT(B, P, C, groups, x, mean, invStd, w, bias, silu, static_cast<bfloat16_t*>(out));
    case Dtype::Float16:
      return normalizeT(B, P, C, groups, x, mean, invStd, w, bias, silu, static_cast<float16_t*>(out));
    default:
      return normalizeT(B, P, C, groups, x, mean, invStd, w, bias, silu, static_cast<float*>(out));
  }
}

}  // namespace

void groupMoments(Dtype dtype, int64_t B, int64_t P, int64_t C, int64_t groups, const void* x, const float* mean,
                  float* sums) {
  checkGroups(C, groups);
  if (B <= 0) return;
  switch (dtype) {
    case Dtype::BFloat16:
      return groupMomentsT(B, P, C, groups, static_cast<const bfloat16_t*>(x), mean, sums);
    case Dtype::Float16:
      return groupMomentsT(B, P, C, groups, static_cast<const float16_t*>(x), mean, sums);
    default:
      return groupMomentsT(B, P, C, groups, static_cast<const float*>(x), mean, sums);
  }
}

void groupNormalize(Dtype dtype, Dtype outDtype, int64_t B, int64_t P, int64_t C, int64_t groups, const void* x,
                    const float* mean, const float* invStd, const float* weight, const float* bias, bool silu,
                    void* out) {
  checkGroups(C, groups);
  if (B <= 0 || P <= 0) return;
  switch (dtype) {
    case Dtype::BFloat16:
      return normalizeAs(outDtype, B, P, C, groups, static_cast<const bfloat16_t*>(x), mean, invStd, weight, bias, silu,
                         out);
    case Dtype::Float16:
      return normalizeAs(outDtype, B, P, C, groups, static_cast<const float16_t*>(x), mean, invStd, weight, bias, silu,
                         out);
    default:
      return normalizeAs(outDtype, B, P, C, groups, static_cast<const float*>(x), mean, invStd, weight, bias, silu,
                         out);
  }
}

void groupNorm(Dtype dtype, Dtype outDtype, int64_t B, int64_t P, int64_t C, int64_t groups, const void* x,
               const float* weight, const float* bias, float eps, bool silu, void* out) {
  checkGroups(C, groups);
  if (B <= 0 || P <= 0) return;
  const float count = static_cast<float>(P * (C / groups));
  std::vector<float> mean(static_cast<size_t>(B * groups)), invStd(mean.size());
  groupMoments(dtype, B, P, C, groups, x, nullptr, mean.data());
  for (auto& m : mean) m /= count;
  groupMoments(dtype, B, P, C, groups, x, mean.data(), invStd.data());
  for (auto& v : invStd) v = 1.0f / std::sqrt(v / count + eps);
  groupNormalize(dtype, outDtype, B, P, C, groups, x, mean.data(), invStd.data(), weight, bias, silu, out);
}

}  // namespace tensor::backend
