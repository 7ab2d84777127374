// Quantizing rows into packed codes and expanding them back.
//
// Affine groups follow the reference framework's rule, computed in float32: scale =
// max((max − min)/(2^bits − 1), 1e-7), signed so that the group's edge of larger magnitude is the
// bias (codes count away from it); when that edge is a whole number of steps from zero the scale is
// refitted (edge / round(edge/scale)) so that 0 stays exactly representable, and when the edge
// rounds to zero steps the bias is 0. q = clamp(round((w − bias)/scale), 0, 2^bits − 1), rounding
// half to even; scale and bias are stored in the input dtype.
// mxfp4/mxfp8: E8M0 exponent round(log2(absmax / maxValue)) (0 for an all-zero group), codes of
// w / 2^e. nvfp4: E4M3 scale of absmax / 6, codes of w / scale. Intermediates are rounded to the
// input dtype where the reference does so; E2M1 picks the nearest value, ties to the lower code.
#include "Tensor/Backend/Simd.h"  // first: the intrinsics, with the headers' false alarms silenced

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Tensor/Backend/Kernels.h"
#include "Tensor/Backend/Lanes.h"
#include "Tensor/Backend/QuantFormats.h"
#include "Tensor/Backend/Vec.h"

namespace tensor::backend::SV_LEVEL {

namespace {

float roundTo(Dtype d, float v) {
  switch (d) {
    case Dtype::BFloat16:
      return static_cast<float>(bfloat16_t(v));
    case Dtype::Float16:
      return static_cast<float>(static_cast<float16_t>(v));
    default:
      return v;
  }
}

void quantizeAffineGroup(int bits, const float* w, int g, uint32_t* row, int64_t first, float& scaleOut,
                         float& biasOut) {
  const float nBins = static_cast<float>((1 << bits) - 1);
  float wmax = w[0], wmin = w[0];
  for (int i = 1; i < g; ++i) {
    wmax = std::max(wmax, w[i]);
    wmin = std::min(wmin, w[i]);
  }
  const bool minSide = std::fabs(wmin) > std::fabs(wmax);
  float scale = std::max((wmax - wmin) / nBins, 1e-7f);
  scale = minSide ? scale : -scale;
  const float edge = minSide ? wmin : wmax;
  const float q0 = std::nearbyint(edge / scale);
  if (q0 != 0.0f) scale = edge / q0;
  const float bias = q0 == 0.0f ? 0.0f : edge;
  for (int i = 0; i < g; ++i) {
    float q = std::nearbyint((w[i] - bias) / scale);
    q = std::min(std::max(q, 0.0f), nBins);
    detail::writeCode(row, first + i, bits, static_cast<uint32_t>(q));
  }
  scaleOut = scale;
  biasOut = bias;
}

#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VL__)
// quantizeAffineGroup for 8- and 4-bit codes, 16 lanes at a time: the same float operations per
// element in the same order, so the codes and the scale and bias are identical. Codes are stored
// as bytes (8-bit) or nibble pairs (4-bit), the little-endian order of writeCode.
bool quantizeAffineGroupVec(int bits, const float* w, int g, uint32_t* row, int64_t first, float& scaleOut,
                            float& biasOut) {
  if ((bits != 8 && bits != 4) || g % 16 != 0 || first % 16 != 0) return false;
  // The masked forms: GCC's unmasked ones start from an undefined register it then warns about.
  const __mmask16 all = 0xFFFF;
  __m512 vmax = _mm512_loadu_ps(w), vmin = vmax;
  for (int i = 16; i < g; i += 16) {
    const __m512 x = _mm512_loadu_ps(w + i);
    vmax = _mm512_mask_max_ps(vmax, all, vmax, x);
    vmin = _mm512_mask_min_ps(vmin, all, vmin, x);
  }
  alignas(64) float highs[16], lows[16];
  _mm512_store_ps(highs, vmax);
  _mm512_store_ps(lows, vmin);
  float wmax = highs[0], wmin = lows[0];
  for (int i = 1; i < 16; ++i) {
    wmax = std::max(wmax, highs[i]);
    wmin = std::min(wmin, lows[i]);
  }
  const float nBins = static_cast<float>((1 << bits) - 1);
  const bool minSide = std::fabs(wmin) > std::fabs(wmax);
  float scale = std::max((wmax - wmin) / nBins, 1e-7f);
  scale = minSide ? scale : -scale;
  const float edge = minSide ? wmin : wmax;
  const float q0 = std::nearbyint(edge / scale);
  if (q0 != 0.0f) scale = edge / q0;
  const float bias = q0 == 0.0f ? 0.0f : edge;
  const __m512 vs = _mm512_set1_ps(scale), vb = _mm512_set1_ps(bias), hi = _mm512_set1_ps(nBins);
  const __m512 lo = _mm512_setzero_ps();
  uint8_t* bytes = reinterpret_cast<uint8_t*>(row);
  for (int i = 0; i < g; i += 16) {
    const __m512 t = _mm512_div_ps(_mm512_sub_ps(_mm512_loadu_ps(w + i), vb), vs);
    __m512 q = _mm512_mask_roundscale_ps(t, all, t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    q = _mm512_mask_max_ps(q, all, q, lo);
    q = _mm512_mask_min_ps(q, all, q, hi);
    const __m512i ints = _mm512_mask_cvttps_epi32(_mm512_setzero_si512(), all, q);
    const __m128i codes = _mm512_mask_cvtepi32_epi8(_mm_setzero_si128(), all, ints);
    if (bits == 8) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + first + i), codes);
    } else {
      // Even codes in the low nibble, odd codes in the high one.
      const __m128i pairs = _mm_maddubs_epi16(codes, _mm_set1_epi16(0x1001));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes + (first + i) / 2), _mm_packus_epi16(pairs, pairs));
    }
  }
  scaleOut = scale;
  biasOut = bias;
  return true;
}
#else
bool quantizeAffineGroupVec(int, const float*, int, uint32_t*, int64_t, float&, float&) { return false; }
#endif

void quantizeFpGroup(QuantizationMode mode, Dtype dtype, const float* w, int g, uint32_t* row, int64_t first,
                     uint8_t& scaleCode) {
  const int bits = mode == QuantizationMode::Mxfp8 ? 8 : 4;
  const float maxValue = mode == QuantizationMode::Mxfp8 ? 448.0f : 6.0f;
  float amax = 0.0f;
  for (int i = 0; i < g; ++i) amax = std::max(amax, std::fabs(w[i]));
  const float ratio = roundTo(dtype, amax / maxValue);
  float divisor;
  if (mode == QuantizationMode::Nvfp4) {
    scaleCode = static_cast<uint8_t>(detail::e4m3Encode(ratio));
    divisor = detail::e4m3Decode(scaleCode);
  } else {
    int e = 0;
    if (ratio != 0.0f) e = static_cast<int>(std::nearbyint(roundTo(dtype, std::log2(ratio))));
    e = std::clamp(e, -127, 127);
    scaleCode = static_cast<uint8_t>(e + 127);
    divisor = std::ldexp(1.0f, e);
  }
  for (int i = 0; i < g; ++i) {
    const float v = divisor == 0.0f ? 0.0f : roundTo(dtype, w[i] / divisor);
    const uint32_t code = bits == 8 ? detail::e4m3Encode(v) : detail::e2m1Encode(v);
    detail::writeCode(row, first + i, bits, code);
  }
}

}  // namespace

void quantizeRows(const QuantSpec& q, Dtype dtype, int64_t rows, int64_t K, const void* w, uint32_t* packed,
                  void* scales, void* biases) {
  detail::checkSpec(q, K);
  const int bits = detail::codeBits(q);
  const int64_t words = K * bits / 32;
  const int64_t groups = K / q.groupSize;
  parallelFor(rows, 16, [&](int64_t r0, int64_t r1) {
    std::vector<float> buf(static_cast<size_t>(K));
    for (int64_t r = r0; r < r1; ++r) {
      detail::toFloats(dtype, static_cast<const char*>(w) + static_cast<size_t>(r * K) * detail::elementSize(dtype), K,
                       buf.data());
      uint32_t* row = packed + r * words;
      std::memset(row, 0, static_cast<size_t>(words) * 4);
      for (int64_t g = 0; g < groups; ++g) {
        const float* gw = buf.data() + g * q.groupSize;
        if (q.mode == QuantizationMode::Affine) {
          float s, b;
          if (!quantizeAffineGroupVec(bits, gw, q.groupSize, row, g * q.groupSize, s, b))
            quantizeAffineGroup(bits, gw, q.groupSize, row, g * q.groupSize, s, b);
          detail::fromFloat(dtype, scales, r * groups + g, s);
          if (biases) detail::fromFloat(dtype, biases, r * groups + g, b);
        } else {
          quantizeFpGroup(q.mode, dtype, gw, q.groupSize, row, g * q.groupSize,
                          static_cast<uint8_t*>(scales)[r * groups + g]);
        }
      }
    }
  });
}

namespace detail {

namespace {
#if !defined(TENSOR_BACKEND_CODE_DECODER) && defined(TENSOR_BACKEND_CODE_DECODER_256)
// 8 codes at a time: value·scale + bias (affine) or value·scale (fp codes), stored as T.
template <int BITS, CodeKind V, typename T>
void dequantizeRowAs(const QuantSpec& q, Dtype scaleDtype, int64_t cols, const uint32_t* row, const void* scales,
                     const void* biases, int64_t scaleBase, T* out) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(row);
  const float* fpScales = V == CodeKind::Integer ? nullptr : fpScaleTable(q.mode);
  for (int64_t g = 0; g < cols / q.groupSize; ++g) {
    float s, b = 0.0f;
    if constexpr (V == CodeKind::Integer) {
      s = toFloat(scaleDtype, scales, scaleBase + g);
      b = biases ? toFloat(scaleDtype, biases, scaleBase + g) : 0.0f;
    } else {
      s = fpScales[static_cast<const uint8_t*>(scales)[scaleBase + g]];
    }
    const __m256 vs = _mm256_set1_ps(s), vb = _mm256_set1_ps(b);
    for (int64_t c = 0; c < q.groupSize; c += 8) {
      const int64_t i = g * q.groupSize + c;
      const __m256 v = codeFloats8<V>(codes8<BITS>(bytes, i));
      Lanes256::store(out + i, V == CodeKind::Integer ? _mm256_fmadd_ps(v, vs, vb) : _mm256_mul_ps(v, vs));
    }
  }
}

template <typename T>
void dequantizeRow(const QuantSpec& q, Dtype scaleDtype, int, int64_t cols, const uint32_t* row, const void* scales,
                   const void* biases, int64_t scaleBase, T* out) {
  withCodeFormat(q, [&]<int BITS, CodeKind V>() {
    dequantizeRowAs<BITS, V, T>(q, scaleDtype, cols, row, scales, biases, scaleBase, out);
  });
}
#else
template <typename T>
void dequantizeRow(const QuantSpec& q, Dtype scaleDtype, int bits, int64_t cols, const uint32_t* row,
                   const void* scales, const void* biases, int64_t scaleBase, T* out) {
  const int64_t groups = cols / q.groupSize;
  const bool affine = q.mode == QuantizationMode::Affine;
#if defined(TENSOR_BACKEND_CODE_DECODER)
  const CodeDecoder& dec = decoderFor(bits);
  const CodeValues values(q.mode);
  const auto* bytes = reinterpret_cast<const uint8_t*>(row);
  for (int64_t g = 0; g < groups; ++g) {
    float s, b = 0.0f;
    if (affine) {
      s = toFloat(scaleDtype, scales, scaleBase + g);
      b = biases ? toFloat(scaleDtype, biases, scaleBase + g) : 0.0f;
    } else {
      s = fpScaleValue(q.mode, static_cast<const uint8_t*>(scales)[scaleBase + g]);
    }
    const __m512 vs = _mm512_set1_ps(s), vb = _mm512_set1_ps(b);
    for (int64_t c = 0; c < q.groupSize; c += 16) {
      const int64_t i = g * q.groupSize + c;
      const __m512 v = values(dec.decode(bytes + i / 16 * 2 * bits));
      store16<T>(out + i, affine ? _mm512_fmadd_ps(v, vs, vb) : _mm512_mul_ps(v, vs));
    }
  }
#else
  for (int64_t g = 0; g < groups; ++g) {
    float s, b = 0.0f;
    if (affine) {
      s = toFloat(scaleDtype, scales, scaleBase + g);
      b = biases ? toFloat(scaleDtype, biases, scaleBase + g) : 0.0f;
    } else {
      s = fpScaleValue(q.mode, static_cast<const uint8_t*>(scales)[scaleBase + g]);
    }
    for (int64_t c = 0; c < q.groupSize; ++c) {
      const int64_t i = g * q.groupSize + c;
      const uint32_t code = readCode(row, i, bits);
      out[i] = T(affine ? std::fma(static_cast<float>(code), s, b) : fpCodeValue(q.mode, code) * s);
    }
  }
#endif
}
#endif
}  // namespace

void dequantizeStrided(const QuantSpec& q, Dtype scaleDtype, Dtype outDtype, int64_t rows, int64_t cols,
                       const uint32_t* packed, int64_t packedStride, const void* scales, const void* biases,
                       int64_t scaleStride, void* out, int64_t outStride) {
  checkSpec(q, cols);
  const int bits = codeBits(q);
  const int64_t grain = std::max<int64_t>(1, 16384 / std::max<int64_t>(1, cols));
  parallelFor(rows, grain, [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      const uint32_t* row = packed + r * packedStride;
      switch (outDtype) {
        case Dtype::BFloat16:
          dequantizeRow(q, scaleDtype, bits, cols, row, scales, biases, r * scaleStride,
                        static_cast<bfloat16_t*>(out) + r * outStride);
          break;
        case Dtype::Float16:
          dequantizeRow(q, scaleDtype, bits, cols, row, scales, biases, r * scaleStride,
                        static_cast<float16_t*>(out) + r * outStride);
          break;
        default:
          dequantizeRow(q, scaleDtype, bits, cols, row, scales, biases, r * scaleStride,
                        static_cast<float*>(out) + r * outStride);
          break;
      }
    }
  });
}

}  // namespace detail

void dequantizeRows(const QuantSpec& q, Dtype dtype, int64_t rows, int64_t K, const uint32_t* packed,
                    const void* scales, const void* biases, void* out) {
  const int bits = detail::codeBits(q);
  detail::dequantizeStrided(q, dtype, dtype, rows, K, packed, K * bits / 32, scales, biases, K / q.groupSize, out, K);
}

}  // namespace tensor::backend::SV_LEVEL
