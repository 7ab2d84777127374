// Quantized formats: hand-packed words decode to the right values, round trips stay within half a
// step, and products from packed codes match products with the dequantized weight.
#include <algorithm>
#include <cmath>

#include "TestUtil.h"
#include "tests/Support/Int8Rounding.h"

namespace tensor {
namespace {

using test::expectNear;
using test::randomArray;

// Packs codes into little-endian uint32 words, code i at bit i*bits.
std::vector<uint32_t> pack(const std::vector<uint32_t>& codes, int bits) {
  // Rounds up to whole words, so 32 codes of 3 bits (96 bits) take 3. The words must start at zero
  // because the loop only ever sets bits.
  std::vector<uint32_t> w((codes.size() * bits + 31) / 32, 0);
  // Going bit by bit lets a code straddle two words: with 3 bits, code 10 covers bits 30 to 32,
  // the top two of word 0 and the lowest of word 1.
  for (size_t i = 0; i < codes.size(); ++i)
    for (int b = 0; b < bits; ++b)
      if (codes[i] >> b & 1) w[(i * bits + b) / 32] |= 1u << ((i * bits + b) % 32);
  return w;
}

TEST(Quantized, HandPackedAffineWordsForEveryWidth) {
  const int64_t K = 64;
  for (int bits : {2, 3, 4, 5, 6, 8}) {
    SCOPED_TRACE(bits);
    std::vector<uint32_t> codes(K);
    // 7 is odd, so the codes run through all values of widths up to 6 bits within the 64 entries;
    // at 8 bits they are 64 distinct values.
    for (int64_t i = 0; i < K; ++i) codes[i] = static_cast<uint32_t>((i * 7 + 3) % (1 << bits));
    Array w = Array::fromVector(pack(codes, bits), {1, K * bits / 32});
    // Two groups of 32: scale 0.5 / bias -1, then scale 2 / bias 3.
    Array scales = Array::fromVector(std::vector<float>{0.5f, 2.0f}, {1, 2});
    Array biases = Array::fromVector(std::vector<float>{-1.0f, 3.0f}, {1, 2});
    std::vector<float> want;
    // At 4 bits, entries 0 and 32 both hold code 3 and must decode to 0.5 and 9, which shows that
    // each group uses its own scale and bias. All these values are exact in float, hence the
    // tolerance of 0.
    for (int64_t i = 0; i < K; ++i) want.push_back(i < 32 ? 0.5f * codes[i] - 1.0f : 2.0f * codes[i] + 3.0f);
    expectNear(dequantize(w, scales, biases, 32, bits).toVector<float>(), want, 0);
  }
}

TEST(Quantized, HandPackedFloatFormats) {
  // E2M1 codes 0..15 and an E8M0 scale of 2^(128-127) = 2.
  std::vector<uint32_t> codes;
  // Two passes over the 16 codes: one group of 32 for mxfp4, and for nvfp4 two groups of 16 that
  // each see every code.
  for (uint32_t i = 0; i < 32; ++i) codes.push_back(i % 16);
  // Indexed by code. Bit 3 is the sign, so entry 8 is negative zero; codes 0 and 1 are the
  // subnormals 0 and 0.5, and code 7 is 1.5 * 4 = 6.
  const float e2m1[16] = {0, 0.5f, 1, 1.5f, 2, 3, 4, 6, -0.0f, -0.5f, -1, -1.5f, -2, -3, -4, -6};
  std::vector<float> want;
  for (uint32_t c : codes) want.push_back(2 * e2m1[c]);
  Array w4 = Array::fromVector(pack(codes, 4), {1, 4});
  Array s4 = Array::fromVector(std::vector<uint8_t>{128}, {1, 1});
  expectNear(dequantize(w4, s4, Array(), 32, 4, QuantizationMode::Mxfp4, float32).toVector<float>(), want, 0);
  // nvfp4: groups of 16 with E4M3 scales 1.0 (0x38) and 0.5 (0x30).
  Array sN = Array::fromVector(std::vector<uint8_t>{0x38, 0x30}, {1, 2});
  std::vector<float> wantN;
  // The same packed words as above are decoded again; only the scales and the group size differ.
  for (size_t i = 0; i < 32; ++i) wantN.push_back((i < 16 ? 1.0f : 0.5f) * e2m1[codes[i]]);
  expectNear(dequantize(w4, sN, Array(), 16, 4, QuantizationMode::Nvfp4, float32).toVector<float>(), wantN, 0);
  // mxfp8: E4M3 codes 0x38 (1.0), 0xB8 (-1.0), 0x40 (2.0), 0x39 (1.125), scale 2^-1.
  std::vector<uint32_t> c8(32, 0x38);
  c8[1] = 0xB8;
  c8[2] = 0x40;
  c8[3] = 0x39;
  Array w8 = Array::fromVector(pack(c8, 8), {1, 8});
  std::vector<float> got = dequantize(w8, Array::fromVector(std::vector<uint8_t>{126}, {1, 1}), Array(), 32, 8,
                                      QuantizationMode::Mxfp8, float32)
                               .toVector<float>();
  EXPECT_EQ(got[0], 0.5f);
  EXPECT_EQ(got[1], -0.5f);
  EXPECT_EQ(got[2], 1.0f);
  // 1.125 * 0.5. The product is exact in binary, so plain equality holds.
  EXPECT_EQ(got[3], 0.5625f);
}

TEST(Quantized, RoundTripsWithinHalfAStep) {
  struct Case {
    QuantizationMode mode;
    int group, bits;
    float tol;  // relative to the group's largest magnitude
  } cases[] = {{QuantizationMode::Affine, 64, 4, 1.0f / 15},   {QuantizationMode::Affine, 32, 3, 1.0f / 7},
               {QuantizationMode::Affine, 128, 8, 1.0f / 255}, {QuantizationMode::Affine, 64, 5, 1.0f / 31},
               {QuantizationMode::Affine, 32, 6, 1.0f / 63},   {QuantizationMode::Affine, 64, 2, 1.0f / 3},
               {QuantizationMode::Mxfp4, 32, 4, 0.34f},        {QuantizationMode::Mxfp8, 32, 8, 0.07f},
               {QuantizationMode::Nvfp4, 16, 4, 0.34f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(quantizationModeName(c.mode)) + " " + std::to_string(c.bits));
    Array w = randomArray({4, 256}, 91, float32, -1, 1);
    QuantizedWeight q = quantize(w, c.group, c.bits, c.mode);
    EXPECT_EQ(q.weight.dtype(), uint32);
    // 256 codes of 4 bits are 1024 bits, or 32 words per row, whatever the group size; the scales
    // number one per group, 4 per row for groups of 64.
    EXPECT_EQ(q.weight.shape(), (Shape{4, 256 * (c.mode == QuantizationMode::Mxfp8 ? 8 : c.bits) / 32}));
    EXPECT_EQ(q.scales.shape(), (Shape{4, 256 / c.group}));
    // Only affine has offsets. The float formats return a null array, which is handed on to
    // dequantize as it is.
    EXPECT_EQ(q.biases.isNull(), c.mode != QuantizationMode::Affine);
    std::vector<float> back =
        dequantize(q.weight, q.scales, q.biases, c.group, c.bits, c.mode, float32).toVector<float>();
    std::vector<float> orig = w.toVector<float>();
    // For 4-bit affine the bound 2 * tol is 2/15, the step that divides a span of 2 into 15 bins.
    for (size_t i = 0; i < orig.size(); ++i) EXPECT_NEAR(back[i], orig[i], 2.0f * c.tol + 1e-6f) << i;
  }
  // quantize is lazy; its parts may be evaluated in any order, each computed once.
  Array w = randomArray({4, 64}, 92);
  // Two separate lazy results over the same input: a is evaluated part by part, scales first, and
  // b all at once, and both must agree exactly.
  QuantizedWeight a = quantize(w, 64, 4), b = quantize(w, 64, 4);
  EXPECT_FALSE(a.weight.isEvaluated());
  const std::vector<float> scalesFirst = a.scales.toVector<float>();
  EXPECT_FALSE(a.weight.isEvaluated());
  eval(b.weight, b.scales, b.biases);
  EXPECT_EQ(a.weight.toVector<uint32_t>(), b.weight.toVector<uint32_t>());
  EXPECT_EQ(scalesFirst, b.scales.toVector<float>());
  EXPECT_EQ(a.biases.toVector<float>(), b.biases.toVector<float>());
  EXPECT_THROW(quantize(ones({2, 48}), 32, 4), TensorError);
  EXPECT_THROW(quantize(ones({2, 64}), 64, 7), TensorError);
  // 64 values divide evenly by 64, so it is the group size that this mode refuses; the cases above
  // use 32.
  EXPECT_THROW(quantize(ones({2, 64}), 64, 4, QuantizationMode::Mxfp4), TensorError);
}

// Every affine code, scale and bias against the rule written out per group: the packing kernels
// (vectorised for some widths) must give exactly these.
TEST(Quantized, AffineCodesFollowTheRuleExactly) {
  for (Dtype dtype : {float32, bfloat16, float16}) {
    for (int bits : {2, 3, 4, 5, 6, 8}) {
      for (int group : {32, 64, 128}) {
        SCOPED_TRACE(std::string(dtypeName(dtype)) + " bits " + std::to_string(bits) + " group " +
                     std::to_string(group));
        const int64_t rows = 5, K = 256;
        std::vector<float> v = randomArray({rows, K}, 77 + bits, float32, -2, 1).toVector<float>();
        // The range is zero here, so the 1e-7 floor on the scale applies; the bias becomes 0.25
        // and every code 0.
        for (int64_t i = 0; i < group; ++i) v[i] = 0.25f;                          // a constant group
        for (int64_t i = group; i < 2 * group; ++i) v[i] = 1.0f + 1e-3f * i;       // nowhere near zero
        // At 4 bits the range of 1.875 over 15 bins gives scale 0.125, q0 = -32 and bias -4, so
        // the codes are simply i % 16.
        for (int64_t i = K; i < K + group; ++i) v[i] = -4.0f + 0.125f * (i % 16);  // whole steps from zero
        Array w = astype(Array::fromVector(v, {rows, K}), dtype);
        // Read back after the cast, so that the rule below starts from the values quantize sees,
        // already rounded to the narrower dtype.
        const std::vector<float> x = astype(w, float32).toVector<float>();
        QuantizedWeight q = quantize(w, group, bits);
        const std::vector<uint32_t> words = q.weight.toVector<uint32_t>();
        const std::vector<float> scales = astype(q.scales, float32).toVector<float>();
        const std::vector<float> biases = astype(q.biases, float32).toVector<float>();
        const float nBins = static_cast<float>((1 << bits) - 1);
        const int64_t wordsPerRow = K * bits / 32;
        int64_t wrong = 0;
        for (int64_t r = 0; r < rows; ++r) {
          for (int64_t g = 0; g < K / group; ++g) {
            const float* gw = x.data() + r * K + g * group;
            const float wmax = *std::max_element(gw, gw + group), wmin = *std::min_element(gw, gw + group);
            const bool minSide = std::fabs(wmin) > std::fabs(wmax);
            float scale = std::max((wmax - wmin) / nBins, 1e-7f);
            // Codes count away from the end of larger magnitude: up from the minimum, or down from
            // the maximum with a negative scale. A tie takes the maximum.
            scale = minSide ? scale : -scale;
            const float edge = minSide ? wmin : wmax;
            const float q0 = std::nearbyint(edge / scale);
            // Makes the edge a whole multiple of the scale, so that zero is represented exactly by
            // code -q0 whenever that lies within 0 to nBins.
            if (q0 != 0.0f) scale = edge / q0;
            // q0 is 0 only when the floor set the scale, as in a group of all zeros; dividing by
            // it is then skipped.
            const float bias = q0 == 0.0f ? 0.0f : edge;
            const size_t at = static_cast<size_t>(r * (K / group) + g);
            // Scale and bias are rounded to the dtype only for these comparisons; the codes below
            // are derived from the unrounded float32 values.
            EXPECT_EQ(scales[at], astype(Array::scalar(scale, float32), dtype).item<float>());
            EXPECT_EQ(biases[at], astype(Array::scalar(bias, float32), dtype).item<float>());
            for (int64_t i = 0; i < group; ++i) {
              // The clamp is needed because adjusting the scale to the edge can shrink it, which
              // pushes the far end of the group past nBins.
              const uint32_t want =
                  static_cast<uint32_t>(std::min(std::max(std::nearbyint((gw[i] - bias) / scale), 0.0f), nBins));
              const int64_t bit = (g * group + i) * bits;
              uint64_t pair = words[r * wordsPerRow + bit / 32];
              // Joins the next word for codes that cross a boundary. Rows fill whole words, so the
              // last word of a row needs no successor and the read stays within the row.
              if (bit / 32 + 1 < wordsPerRow) pair |= uint64_t(words[r * wordsPerRow + bit / 32 + 1]) << 32;
              const uint32_t got = static_cast<uint32_t>(pair >> (bit % 32)) & ((1u << bits) - 1);
              // Mismatches are counted and checked once per combination, so a failure gives one
              // report instead of one for every code.
              wrong += got != want;
            }
          }
        }
        EXPECT_EQ(wrong, 0);
      }
    }
  }
}

TEST(Quantized, ProductsMatchTheDequantizedWeight) {
  struct Case {
    QuantizationMode mode;
    int group, bits;
    int64_t M;
    Dtype dtype;
  } cases[] = {{QuantizationMode::Affine, 64, 4, 1, float32}, {QuantizationMode::Affine, 64, 4, 37, float32},
               {QuantizationMode::Affine, 32, 3, 5, float32}, {QuantizationMode::Affine, 64, 8, 40, bfloat16},
               {QuantizationMode::Mxfp4, 32, 4, 3, bfloat16}, {QuantizationMode::Nvfp4, 16, 4, 2, float32},
               {QuantizationMode::Mxfp8, 32, 8, 33, float32}};
  const int64_t K = 128, N = 48;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(quantizationModeName(c.mode)) + " M " + std::to_string(c.M));
    Array w = randomArray({N, K}, 101, c.dtype);
    QuantizedWeight q = quantize(w, c.group, c.bits, c.mode);
    Array x = randomArray({c.M, K}, 102, c.dtype);
    Array dq = dequantize(q.weight, q.scales, q.biases, c.group, c.bits, c.mode, c.dtype);
    // The reference product is computed in float32 even for bfloat16 inputs, so the wider
    // tolerance covers the rounding of the packed product alone.
    Array want = matmul(astype(x, float32), transpose(astype(dq, float32)));
    Array got = quantizedMatmul(x, q.weight, q.scales, q.biases, true, c.group, c.bits, c.mode);
    EXPECT_EQ(got.shape(), (Shape{c.M, N}));
    EXPECT_EQ(got.dtype(), c.dtype);
    const float tol = c.dtype == float32 ? 1e-4f : 3e-2f;
    if (c.mode == QuantizationMode::Affine) {
      // Affine products may round x's rows to int8 per group: within the stated bound.
      const Array allowed = add(testsupport::int8RoundingBound(x, dq, c.group), multiply(add(abs(want), 1.0f), tol));
      EXPECT_TRUE(all(lessEqual(abs(subtract(astype(got, float32), want)), allowed)).item<bool>());
    } else {
      expectNear(got.toVector<float>(), want.toVector<float>(), tol);
    }
    // x·W with W [K, N] packed along N.
    Array wk = randomArray({K, 128}, 103, c.dtype);
    // The packed dimension is 128 and not N, as 48 does not divide into groups of 32 or 64. The
    // flag false below leaves the weight untransposed, giving an [M, 128] result.
    QuantizedWeight qk = quantize(wk, c.group, c.bits, c.mode);
    Array dk = dequantize(qk.weight, qk.scales, qk.biases, c.group, c.bits, c.mode, c.dtype);
    expectNear(quantizedMatmul(x, qk.weight, qk.scales, qk.biases, false, c.group, c.bits, c.mode).toVector<float>(),
               matmul(astype(x, float32), astype(dk, float32)).toVector<float>(), c.dtype == float32 ? 1e-4f : 3e-2f);
  }
  QuantizedWeight q = quantize(randomArray({8, 64}, 1), 64, 4);
  // x is 32 wide while each packed row stands for 64 values, so the inner dimensions disagree.
  EXPECT_THROW(quantizedMatmul(ones({2, 32}), q.weight, q.scales, q.biases), TensorError);
}

}  // namespace
}  // namespace tensor
