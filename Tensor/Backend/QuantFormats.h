#pragma once
// Internal to the backend: the code formats of quantized weights (E2M1, E4M3, E8M0), the
// little-endian bit stream the codes are packed in, and a vector decoder of 16 codes at a time.
#include "Tensor/Backend/Level.h"  // compiled once per level
#include "Tensor/Backend/Simd.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "Tensor/Backend/Kernels.h"

namespace tensor::backend::SV_LEVEL::detail {

inline int codeBits(const QuantSpec& q) { return tensor::codeBits(q.mode, q.bits); }

// Throws for combinations that have no packed format.
inline void checkSpec(const QuantSpec& q, int64_t K) {
  const int bits = codeBits(q);
  bool ok = false;
  switch (q.mode) {
    case QuantizationMode::Affine:
      ok = (bits == 2 || bits == 3 || bits == 4 || bits == 5 || bits == 6 || bits == 8) &&
           (q.groupSize == 32 || q.groupSize == 64 || q.groupSize == 128);
      break;
    case QuantizationMode::Mxfp4:
    case QuantizationMode::Mxfp8:
      ok = q.groupSize == 32;
      break;
    case QuantizationMode::Nvfp4:
      ok = q.groupSize == 16;
      break;
  }
  if (!ok) throw std::invalid_argument("quantization: unsupported bits, group size or mode");
  if (K % q.groupSize != 0 || (K * bits) % 32 != 0)
    throw std::invalid_argument("quantization: the last axis must be a multiple of the group size");
}

// Code i of a row starts at bit i·bits of the row's words (little-endian), possibly in the next word.
inline uint32_t readCode(const uint32_t* row, int64_t i, int bits) {
  const int64_t bit = i * bits;
  const int64_t w = bit >> 5;
  const int off = static_cast<int>(bit & 31);
  uint64_t v = row[w];
  if (off + bits > 32) v |= static_cast<uint64_t>(row[w + 1]) << 32;
  return static_cast<uint32_t>(v >> off) & ((1u << bits) - 1u);
}
inline void writeCode(uint32_t* row, int64_t i, int bits, uint32_t code) {
  const int64_t bit = i * bits;
  const int64_t w = bit >> 5;
  const int off = static_cast<int>(bit & 31);
  row[w] |= code << off;
  if (off + bits > 32) row[w + 1] |= code >> (32 - off);
}

// E2M1: sign, 2 exponent bits, 1 mantissa bit.
inline constexpr float kE2M1[16] = {0.0f,  0.5f,  1.0f,  1.5f,  2.0f,  3.0f,  4.0f,  6.0f,
                                    -0.0f, -0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f};
// Nearest E2M1 code; ties and ±0 resolve to the lowest code, as an argmin over the table does.
inline uint32_t e2m1Encode(float v) {
  uint32_t best = 0;
  float bestDist = std::fabs(v - kE2M1[0]);
  for (uint32_t c = 1; c < 16; ++c) {
    const float dist = std::fabs(v - kE2M1[c]);
    if (dist < bestDist) {
      bestDist = dist;
      best = c;
    }
  }
  return best;
}

// E4M3 (no infinities, 0x7f/0xff are NaN, largest finite 448).
inline float e4m3Decode(uint32_t c) {
  const uint32_t e = (c >> 3) & 15u, m = c & 7u;
  float mag;
  if (e == 15 && m == 7)
    mag = NAN;
  else if (e == 0)
    mag = std::ldexp(static_cast<float>(m), -9);
  else
    mag = std::ldexp(1.0f + static_cast<float>(m) / 8.0f, static_cast<int>(e) - 7);
  return (c & 0x80u) ? -mag : mag;
}
// Round to nearest even, saturating at ±448.
inline uint32_t e4m3Encode(float f) {
  const uint32_t sign = std::signbit(f) ? 0x80u : 0u;
  const float a = std::fabs(f);
  if (std::isnan(a)) return sign | 0x7Fu;
  if (a >= 448.0f) return sign | 0x7Eu;
  if (a < 0.015625f) {  // below the smallest normal: steps of 2^-9
    const uint32_t m = static_cast<uint32_t>(std::nearbyint(std::ldexp(a, 9)));
    return sign | m;  // m == 8 is exactly the smallest normal's code
  }
  int ex;
  const float fr = std::frexp(a, &ex);  // a = fr·2^ex, fr in [0.5, 1)
  int e = ex - 1;
  uint32_t mq = static_cast<uint32_t>(std::nearbyint((fr * 2.0f - 1.0f) * 8.0f));
  if (mq == 8) {
    mq = 0;
    ++e;
  }
  const int E = e + 7;
  if (E > 15 || (E == 15 && mq == 7)) return sign | 0x7Eu;
  return sign | (static_cast<uint32_t>(E) << 3) | mq;
}

// E8M0: 2^(e-127); 0xff is NaN.
inline float e8m0Decode(uint32_t e) { return e == 255 ? NAN : std::ldexp(1.0f, static_cast<int>(e) - 127); }

// The float value of an fp-mode code.
inline float fpCodeValue(QuantizationMode mode, uint32_t c) {
  return mode == QuantizationMode::Mxfp8 ? e4m3Decode(c) : kE2M1[c & 15u];
}
inline float fpScaleValue(QuantizationMode mode, uint8_t s) {
  return mode == QuantizationMode::Nvfp4 ? e4m3Decode(s) : e8m0Decode(s);
}
// The 256 values of an fp mode's scale codes (E4M3 for nvfp4, E8M0 otherwise).
inline const float* fpScaleTable(QuantizationMode mode) {
  struct Table {
    float v[256];
  };
  static const Table e8m0 = [] {
    Table t;
    for (uint32_t c = 0; c < 256; ++c) t.v[c] = e8m0Decode(c);
    return t;
  }();
  static const Table e4m3 = [] {
    Table t;
    for (uint32_t c = 0; c < 256; ++c) t.v[c] = e4m3Decode(c);
    return t;
  }();
  return mode == QuantizationMode::Nvfp4 ? e4m3.v : e8m0.v;
}

// How a code becomes a float: affine codes are integers, fp codes E2M1 or E4M3 values.
enum class CodeKind { Integer, E2M1, E4M3 };

// Calls f.template operator()<BITS, V>() for q's code width and kind (checkSpec has vetted q).
template <typename F>
decltype(auto) withCodeFormat(const QuantSpec& q, F&& f) {
  switch (q.mode) {
    case QuantizationMode::Mxfp4:
    case QuantizationMode::Nvfp4:
      return f.template operator()<4, CodeKind::E2M1>();
    case QuantizationMode::Mxfp8:
      return f.template operator()<8, CodeKind::E4M3>();
    case QuantizationMode::Affine:
      break;
  }
  switch (q.bits) {
    case 2:
      return f.template operator()<2, CodeKind::Integer>();
    case 3:
      return f.template operator()<3, CodeKind::Integer>();
    case 4:
      return f.template operator()<4, CodeKind::Integer>();
    case 5:
      return f.template operator()<5, CodeKind::Integer>();
    case 6:
      return f.template operator()<6, CodeKind::Integer>();
    default:
      return f.template operator()<8, CodeKind::Integer>();
  }
}

#if defined(__AVX512F__) && defined(__AVX512VBMI__) && defined(__AVX512BW__)
#define TENSOR_BACKEND_CODE_DECODER 1
// Decodes 16 consecutive codes of `bits` bits; 16 codes always start on a byte (2·bits bytes each).
struct CodeDecoder {
  __m512i index, shift, mask;
  __mmask16 loadMask;
  int bits;
  explicit CodeDecoder(int b) : bits(b) {
    alignas(64) uint8_t idx[64];
    alignas(64) uint32_t sh[16];
    for (int j = 0; j < 16; ++j) {
      const int bit = j * b;
      for (int t = 0; t < 4; ++t) idx[j * 4 + t] = static_cast<uint8_t>(bit / 8 + t);
      sh[j] = static_cast<uint32_t>(bit % 8);
    }
    index = _mm512_load_si512(idx);
    shift = _mm512_load_si512(sh);
    mask = _mm512_set1_epi32((1 << b) - 1);
    loadMask = static_cast<__mmask16>((1u << (2 * b)) - 1u);
  }
  // p points at the first byte of the 16 codes.
  __m512i decode(const uint8_t* p) const {
    if (bits == 8) return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    const __m512i raw = _mm512_broadcast_i32x4(_mm_maskz_loadu_epi8(loadMask, p));
    return _mm512_and_si512(_mm512_srlv_epi32(_mm512_permutexvar_epi8(index, raw), shift), mask);
  }
};

// Codes k..k+15 of a row of BITS-bit codes (k a multiple of 16) as 32-bit lanes.
template <int BITS>
inline __m512i codes16(const uint8_t* row, int64_t k) {
  if constexpr (BITS == 8) {
    return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k)));
  } else if constexpr (BITS == 4) {
    // Nibbles of 8 bytes, low nibble first, spread to one byte each.
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + k / 2));
    const __m128i low = _mm_set1_epi8(15);
    const __m128i lo = _mm_and_si128(b, low), hi = _mm_and_si128(_mm_srli_epi16(b, 4), low);
    return _mm512_cvtepu8_epi32(_mm_unpacklo_epi8(lo, hi));
  } else {
    static const CodeDecoder dec(BITS);
    return dec.decode(row + k / 16 * 2 * BITS);
  }
}

// Codes k..k+31 (k a multiple of 32) in two halves.
template <int BITS>
inline void codes32(const uint8_t* row, int64_t k, __m512i& first, __m512i& second) {
  if constexpr (BITS == 4) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k / 2));
    const __m128i low = _mm_set1_epi8(15);
    const __m128i lo = _mm_and_si128(b, low), hi = _mm_and_si128(_mm_srli_epi16(b, 4), low);
    first = _mm512_cvtepu8_epi32(_mm_unpacklo_epi8(lo, hi));
    second = _mm512_cvtepu8_epi32(_mm_unpackhi_epi8(lo, hi));
  } else {
    first = codes16<BITS>(row, k);
    second = codes16<BITS>(row, k + 16);
  }
}

// The float values of 16 codes. E4M3 is rebuilt from its bits (exact, and independent of the
// denormals-are-zero mode): the 7 magnitude bits shifted to a float's exponent and mantissa give
// 2^-120 times the value; the subnormal codes are counted in steps of 2^-9; 0x7f is NaN.
template <CodeKind V>
inline __m512 codeFloats(__m512i codes) {
  if constexpr (V == CodeKind::Integer) {
    return _mm512_cvtepi32_ps(codes);
  } else if constexpr (V == CodeKind::E2M1) {
    return _mm512_permutexvar_ps(codes, _mm512_loadu_ps(kE2M1));
  } else {
    const __m512i mag = _mm512_and_si512(codes, _mm512_set1_epi32(0x7f));
    __m512 v = _mm512_mul_ps(_mm512_castsi512_ps(_mm512_slli_epi32(mag, 20)), _mm512_set1_ps(0x1p120f));
    v = _mm512_mask_mov_ps(v, _mm512_cmplt_epu32_mask(mag, _mm512_set1_epi32(8)),
                           _mm512_mul_ps(_mm512_cvtepi32_ps(mag), _mm512_set1_ps(0x1p-9f)));
    v = _mm512_mask_mov_ps(v, _mm512_cmpeq_epi32_mask(mag, _mm512_set1_epi32(0x7f)), _mm512_set1_ps(NAN));
    const __m512i sign = _mm512_slli_epi32(_mm512_and_si512(codes, _mm512_set1_epi32(0x80)), 24);
    return _mm512_castsi512_ps(_mm512_or_si512(_mm512_castps_si512(v), sign));
  }
}

inline const CodeDecoder& decoderFor(int bits) {
  static const CodeDecoder table[9] = {CodeDecoder(1), CodeDecoder(1), CodeDecoder(2), CodeDecoder(3), CodeDecoder(4),
                                       CodeDecoder(5), CodeDecoder(6), CodeDecoder(7), CodeDecoder(8)};
  return table[bits];
}

// Float values of 16 codes: affine codes are their integers; fp codes go through their tables.
struct CodeValues {
  QuantizationMode mode;
  __m512 e2m1;
  explicit CodeValues(QuantizationMode m) : mode(m), e2m1(_mm512_loadu_ps(kE2M1)) {}
  __m512 operator()(__m512i codes) const {
    switch (mode) {
      case QuantizationMode::Affine:
        return _mm512_cvtepi32_ps(codes);
      case QuantizationMode::Mxfp8:
        return _mm512_i32gather_ps(codes, e4m3Table(), 4);
      default:
        return _mm512_permutexvar_ps(codes, e2m1);
    }
  }
  static const float* e4m3Table() {
    static const auto table = [] {
      struct T {
        float v[256];
      } t;
      for (uint32_t c = 0; c < 256; ++c) t.v[c] = e4m3Decode(c);
      return t;
    }();
    return table.v;
  }
};
#endif

#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
#define TENSOR_BACKEND_CODE_DECODER_256 1
// The decoder of every processor the build runs on: 8 codes at a time as 32-bit lanes. 8 codes of
// `bits` bits always start on a byte and fill `bits` bytes, which are read exactly (never past the
// end of the codes).
template <int BITS>
struct CodeLanes8 {
  // Lane j: the byte holding bit j·BITS and the one after it, and the shift that brings the code
  // to bit 0 (codes of 3, 5 and 6 bits straddle bytes).
  struct Table {
    alignas(32) uint8_t index[32];
    alignas(32) uint32_t shift[8];
  };
  static constexpr Table table() {
    Table t{};
    for (int j = 0; j < 8; ++j) {
      const int bit = j * BITS;
      for (int b = 0; b < 4; ++b)
        t.index[(j % 4) * 4 + b + (j / 4) * 16] = b < 2 ? static_cast<uint8_t>(bit / 8 + b) : uint8_t{0x80};
      t.shift[j] = static_cast<uint32_t>(bit % 8);
    }
    return t;
  }
};

// Codes k..k+7 of a row of BITS-bit codes (k a multiple of 8).
template <int BITS>
inline __m256i codes8(const uint8_t* row, int64_t k) {
  const uint8_t* p = row + k / 8 * BITS;
  if constexpr (BITS == 8) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  } else if constexpr (BITS == 4 || BITS == 2) {
    uint32_t v = 0;
    std::memcpy(&v, p, BITS);
    const __m256i shifts = BITS == 4 ? _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28)
                                     : _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14);
    return _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(v)), shifts),
                            _mm256_set1_epi32((1 << BITS) - 1));
  } else {
    static constexpr typename CodeLanes8<BITS>::Table t = CodeLanes8<BITS>::table();
    // The BITS bytes as two loads that end at the last one (their common bytes are equal).
    uint64_t v;
    if constexpr (BITS == 3) {
      uint16_t lo, hi;
      std::memcpy(&lo, p, 2);
      std::memcpy(&hi, p + 1, 2);
      v = lo | uint64_t{hi} << 8;
    } else {
      uint32_t lo, hi;
      std::memcpy(&lo, p, 4);
      std::memcpy(&hi, p + BITS - 4, 4);
      v = lo | uint64_t{hi} << (8 * (BITS - 4));
    }
    const __m256i bytes = _mm256_shuffle_epi8(_mm256_set1_epi64x(static_cast<long long>(v)),
                                              _mm256_load_si256(reinterpret_cast<const __m256i*>(t.index)));
    return _mm256_and_si256(_mm256_srlv_epi32(bytes, _mm256_load_si256(reinterpret_cast<const __m256i*>(t.shift))),
                            _mm256_set1_epi32((1 << BITS) - 1));
  }
}

// The float values of 8 codes, as codeFloats does for 16.
template <CodeKind V>
inline __m256 codeFloats8(__m256i codes) {
  if constexpr (V == CodeKind::Integer) {
    return _mm256_cvtepi32_ps(codes);
  } else if constexpr (V == CodeKind::E2M1) {
    // The magnitude from the low 3 bits (the permute reads only those), the sign from bit 3.
    const __m256 mag = _mm256_permutevar8x32_ps(_mm256_loadu_ps(kE2M1), codes);
    const __m256i sign = _mm256_slli_epi32(_mm256_and_si256(codes, _mm256_set1_epi32(8)), 28);
    return _mm256_or_ps(mag, _mm256_castsi256_ps(sign));
  } else {
    const __m256i mag = _mm256_and_si256(codes, _mm256_set1_epi32(0x7f));
    __m256 v = _mm256_mul_ps(_mm256_castsi256_ps(_mm256_slli_epi32(mag, 20)), _mm256_set1_ps(0x1p120f));
    const __m256 sub = _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(8), mag));
    v = _mm256_blendv_ps(v, _mm256_mul_ps(_mm256_cvtepi32_ps(mag), _mm256_set1_ps(0x1p-9f)), sub);
    const __m256 nan = _mm256_castsi256_ps(_mm256_cmpeq_epi32(mag, _mm256_set1_epi32(0x7f)));
    v = _mm256_blendv_ps(v, _mm256_set1_ps(NAN), nan);
    const __m256i sign = _mm256_slli_epi32(_mm256_and_si256(codes, _mm256_set1_epi32(0x80)), 24);
    return _mm256_or_ps(v, _mm256_castsi256_ps(sign));
  }
}
#endif

}  // namespace tensor::backend::SV_LEVEL::detail

namespace tensor::backend::SV_LEVEL::detail {
// Dequantizes `rows` rows of `cols` codes into `out` (outDtype), with row strides in words, scale
// entries and output elements, so a tile of a larger matrix can be expanded in place.
void dequantizeStrided(const QuantSpec& q, Dtype scaleDtype, Dtype outDtype, int64_t rows, int64_t cols,
                       const uint32_t* packed, int64_t packedStride, const void* scales, const void* biases,
                       int64_t scaleStride, void* out, int64_t outStride);
}  // namespace tensor::backend::SV_LEVEL::detail
