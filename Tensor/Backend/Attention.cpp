// Scaled dot-product attention, blockwise: for each block of queries the keys are visited in blocks,
// scores come from oneDNN products in the input dtype (float32 accumulation) and a running softmax
// rescales the partial output, so no Lq×Lk score matrix is ever held.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "Tensor/Backend/Kernels.h"
#include "Tensor/Backend/Vec.h"

namespace tensor::backend::SV_LEVEL {

namespace {

constexpr int64_t kQueryBlock = 128;
constexpr int64_t kKeyBlock = 256;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

struct Scratch {
  std::vector<float> scores, out, rowMax, rowSum;
  std::vector<char> probs;
};

float maskValue(const AttentionDesc& d, int64_t index, bool& keep) {
  switch (d.maskDtype) {
    case Dtype::Bool:
      keep = static_cast<const bool*>(d.mask)[index];
      return 0.0f;
    case Dtype::UInt8:
      keep = static_cast<const uint8_t*>(d.mask)[index] != 0;
      return 0.0f;
    default:
      keep = true;
      return detail::toFloat(d.maskDtype, d.mask, index);
  }
}

// The first row of key/value head hk of batch entry b; rows of `width` elements.
template <typename T>
const T* headRows(const AttentionDesc& d, const T* base, const int64_t (&strides)[2], int64_t width, int64_t b,
                  int64_t hk) {
  if (strides[0] == 0 && strides[1] == 0) return base + (b * d.Hkv + hk) * d.Lk * width;
  return base + b * strides[0] + hk * strides[1];
}

// One block of queries [q0, q0+qn) of head h in batch entry b. T is the product dtype (f32 or bf16).
template <typename T>
void attendBlock(const AttentionDesc& d, int64_t b, int64_t h, int64_t q0, int64_t qn, const T* q, const T* k,
                 const T* v, T* out, Scratch& s) {
  const int64_t hk = h / (d.Hq / d.Hkv);
  const T* qb = q + ((b * d.Hq + h) * d.Lq + q0) * d.D;
  const T* kb = headRows(d, k, d.kStrides, d.D, b, hk);
  const T* vb = headRows(d, v, d.vStrides, d.Dv, b, hk);
  T* ob = out + ((b * d.Hq + h) * d.Lq + q0) * d.Dv;
  const Dtype type = DtypeOf<T>::value;
  s.scores.resize(static_cast<size_t>(kQueryBlock * kKeyBlock));
  s.probs.resize(static_cast<size_t>(kQueryBlock * kKeyBlock) * sizeof(T));
  s.out.assign(static_cast<size_t>(qn * d.Dv), 0.0f);
  s.rowMax.assign(static_cast<size_t>(qn), kNegInf);
  s.rowSum.assign(static_cast<size_t>(qn), 0.0f);
  if (d.sinks) {
    // The sink is one more logit in every softmax: it only adds to the denominator.
    const float sink = static_cast<const float*>(d.sinks)[h];
    std::fill(s.rowMax.begin(), s.rowMax.end(), sink);
    std::fill(s.rowSum.begin(), s.rowSum.end(), 1.0f);
  }
  T* probs = reinterpret_cast<T*>(s.probs.data());
  const int64_t shift = d.Lk - d.Lq;  // causal: query i sees keys j <= i + shift
  int64_t keyEnd = d.Lk;
  if (d.causal) keyEnd = std::clamp<int64_t>(q0 + qn - 1 + shift + 1, 0, d.Lk);

  GemmDesc scoreGemm;
  scoreGemm.inDtype = type;
  scoreGemm.outDtype = Dtype::Float32;
  scoreGemm.M = qn;
  scoreGemm.K = d.D;
  scoreGemm.transB = true;
  scoreGemm.lda = d.D;
  scoreGemm.ldb = d.D;
  scoreGemm.ldc = kKeyBlock;
  // The scale is applied to the scores below, not as the product's alpha: with AMX, oneDNN's bf16
  // products of these sizes then accumulate in a buffer of their own and copy it out scaled in a
  // scalar loop, which took a third of a klein step (the same float multiply either way).
  GemmDesc valueGemm;
  valueGemm.inDtype = type;
  valueGemm.outDtype = Dtype::Float32;
  valueGemm.M = qn;
  valueGemm.N = d.Dv;
  valueGemm.lda = kKeyBlock;
  valueGemm.ldb = d.Dv;
  valueGemm.ldc = d.Dv;
  valueGemm.beta = 1.0f;

  const float scale = d.scale;
  for (int64_t k0 = 0; k0 < keyEnd; k0 += kKeyBlock) {
    const int64_t kn = std::min(kKeyBlock, keyEnd - k0);
    scoreGemm.N = kn;
    gemm(scoreGemm, qb, kb + k0 * d.D, s.scores.data());
    const bool needsCausal = d.causal && k0 + kn - 1 > q0 + shift;
    for (int64_t i = 0; i < qn; ++i) {
      float* row = s.scores.data() + i * kKeyBlock;
      for (int64_t j = 0; j < kn; ++j) row[j] *= scale;
      if (d.mask) {
        const int64_t base = b * d.maskStrides[0] + h * d.maskStrides[1] + (q0 + i) * d.maskStrides[2];
        for (int64_t j = 0; j < kn; ++j) {
          bool keep;
          const float add = maskValue(d, base + (k0 + j) * d.maskStrides[3], keep);
          row[j] = keep ? row[j] + add : kNegInf;
        }
      }
      if (needsCausal) {
        const int64_t last = q0 + i + shift;  // last visible key
        for (int64_t j = std::max<int64_t>(0, last + 1 - k0); j < kn; ++j) row[j] = kNegInf;
      }
      // The row's maximum in vector lanes: one scalar chain of maxima over the keys took three
      // quarters of this function's time in a klein block. Exact, so the lanes change no bit.
      float mx = kNegInf;
      int64_t jm = 0;
#if defined(__AVX512F__)
      __m512 lanesMax = _mm512_set1_ps(kNegInf);
      for (; jm + 16 <= kn; jm += 16) lanesMax = _mm512_max_ps(_mm512_loadu_ps(row + jm), lanesMax);
      mx = _mm512_reduce_max_ps(lanesMax);
#elif defined(__AVX2__)
      __m256 lanesMax = _mm256_set1_ps(kNegInf);
      for (; jm + 8 <= kn; jm += 8) lanesMax = _mm256_max_ps(_mm256_loadu_ps(row + jm), lanesMax);
      alignas(32) float lanes[8];
      _mm256_store_ps(lanes, lanesMax);
      for (const float l : lanes) mx = std::max(mx, l);
#endif
      for (; jm < kn; ++jm) mx = std::max(mx, row[jm]);
      const float mNew = std::max(s.rowMax[static_cast<size_t>(i)], mx);
      T* prow = probs + i * kKeyBlock;
      if (mNew == kNegInf) {
        for (int64_t j = 0; j < kn; ++j) prow[j] = T(0.0f);
        continue;
      }
      const float corr = std::exp(s.rowMax[static_cast<size_t>(i)] - mNew);
      float sum = 0.0f;
      int64_t j = 0;
#if defined(__AVX512F__)
      __m512 acc = _mm512_setzero_ps();
      const __m512 vm = _mm512_set1_ps(mNew);
      for (; j < kn; j += 16) {
        const __mmask16 m = detail::tailMask(kn - j);
        const __m512 e = _mm512_maskz_mov_ps(m, detail::exp16(_mm512_sub_ps(_mm512_maskz_loadu_ps(m, row + j), vm)));
        acc = _mm512_add_ps(acc, e);
        detail::store16<T>(prow + j, e, m);
      }
      sum = _mm512_reduce_add_ps(acc);
#else
      for (; j < kn; ++j) {
        const float e = std::exp(row[j] - mNew);
        sum += e;
        prow[j] = T(e);
      }
#endif
      s.rowSum[static_cast<size_t>(i)] = s.rowSum[static_cast<size_t>(i)] * corr + sum;
      s.rowMax[static_cast<size_t>(i)] = mNew;
      if (corr != 1.0f) {
        float* orow = s.out.data() + i * d.Dv;
        for (int64_t c = 0; c < d.Dv; ++c) orow[c] *= corr;
      }
    }
    valueGemm.K = kn;
    gemm(valueGemm, probs, vb + k0 * d.Dv, s.out.data());
  }
  for (int64_t i = 0; i < qn; ++i) {
    const float l = s.rowSum[static_cast<size_t>(i)];
    const float inv = l > 0.0f ? 1.0f / l : 0.0f;  // a row with every key masked gives zeros
    float* orow = s.out.data() + i * d.Dv;
    for (int64_t c = 0; c < d.Dv; ++c) orow[c] *= inv;
    detail::fromFloats(type, orow, d.Dv, ob + i * d.Dv);
  }
}

template <typename T>
void attentionT(const AttentionDesc& d, const T* q, const T* k, const T* v, T* out) {
  const int64_t qBlocks = (d.Lq + kQueryBlock - 1) / kQueryBlock;
  parallelFor(d.B * d.Hq * qBlocks, 1, [&](int64_t t0, int64_t t1) {
    thread_local Scratch scratch;
    for (int64_t t = t0; t < t1; ++t) {
      const int64_t bh = t / qBlocks, qb = t % qBlocks;
      const int64_t q0 = qb * kQueryBlock;
      attendBlock(d, bh / d.Hq, bh % d.Hq, q0, std::min(kQueryBlock, d.Lq - q0), q, k, v, out, scratch);
    }
  });
}

}  // namespace

void attention(const AttentionDesc& d, const void* q, const void* k, const void* v, void* out) {
  if (d.Hkv <= 0 || d.Hq % d.Hkv != 0)
    throw std::invalid_argument("attention: query heads must be a multiple of key heads");
  if (d.B <= 0 || d.Hq <= 0 || d.Lq <= 0 || d.Dv <= 0) return;
  if (d.Lq <= kFewQueryRows) {
    // A decoding step: the vector loops over the keys where they lie.
    const auto piece = [&](const void* data, const int64_t(&strides)[2], int64_t width) {
      AttentionPiece p;
      p.dtype = d.dtype;
      p.data = data;
      p.length = d.Lk;
      const bool packed = strides[0] == 0 && strides[1] == 0;
      p.strides[0] = packed ? d.Hkv * d.Lk * width : strides[0];
      p.strides[1] = packed ? d.Lk * width : strides[1];
      p.strides[2] = width;
      p.strides[3] = 1;
      return p;
    };
    attentionFew(d, q, {piece(k, d.kStrides, d.D)}, {piece(v, d.vStrides, d.Dv)}, out);
    return;
  }
  switch (d.dtype) {
    case Dtype::BFloat16:
      attentionT(d, static_cast<const bfloat16_t*>(q), static_cast<const bfloat16_t*>(k),
                 static_cast<const bfloat16_t*>(v), static_cast<bfloat16_t*>(out));
      break;
    case Dtype::Float16: {
      // No float16 product units on most CPUs: widen to float32 and narrow the output.
      if (d.kStrides[0] || d.kStrides[1] || d.vStrides[0] || d.vStrides[1])
        throw std::invalid_argument("attention: float16 keys and values must be packed");
      auto widen = [](const void* p, int64_t n) {
        std::vector<float> f(static_cast<size_t>(n));
        detail::toFloats(Dtype::Float16, p, n, f.data());
        return f;
      };
      auto qf = widen(q, d.B * d.Hq * d.Lq * d.D);
      auto kf = widen(k, d.B * d.Hkv * d.Lk * d.D);
      auto vf = widen(v, d.B * d.Hkv * d.Lk * d.Dv);
      std::vector<float> of(static_cast<size_t>(d.B * d.Hq * d.Lq * d.Dv));
      AttentionDesc f = d;
      f.dtype = Dtype::Float32;
      attentionT(f, qf.data(), kf.data(), vf.data(), of.data());
      detail::fromFloats(Dtype::Float16, of.data(), static_cast<int64_t>(of.size()), out);
      break;
    }
    default:
      attentionT(d, static_cast<const float*>(q), static_cast<const float*>(k), static_cast<const float*>(v),
                 static_cast<float*>(out));
      break;
  }
}

}  // namespace tensor::backend::SV_LEVEL
