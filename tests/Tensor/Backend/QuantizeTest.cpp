/*
 * Checks quantizeRows and dequantizeRows, which turn rows of floats into packed integer codes with
 * one scale per group, plus one bias per group in affine mode, and back again. packBits is first
 * held against literal words, then serves as the independent reference for the bit layout. The
 * Dequantize tests feed hand-built codes and scales, so they judge decoding without the quantizer.
 * The Quantize tests then chain both calls, so a failure there can come from either half unless
 * the words, scales or biases are also compared directly. The last test covers formats that must
 * be refused.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Buffers.h"
#include "Tensor/Backend/Kernels.h"

namespace tensor::backend::test {

namespace {

// Bit-by-bit packing of a row of codes into little-endian uint32 words.
std::vector<uint32_t> packBits(const std::vector<uint32_t>& codes, int bits) {
  // Rounds up to whole words: ten 3-bit codes take 30 bits and one word, eleven take 33 bits and
  // two. The words start at zero because the loop only sets bits.
  std::vector<uint32_t> words((codes.size() * static_cast<size_t>(bits) + 31) / 32, 0u);
  for (size_t i = 0; i < codes.size(); ++i)
    for (int b = 0; b < bits; ++b)
      if ((codes[i] >> b) & 1u) {
        // Going bit by bit lets a code straddle two words with no special case. With 3-bit codes,
        // code 21 covers bits 63 to 65; its value 5 sets bit 31 of word 1 and bit 1 of word 2.
        const size_t bit = i * static_cast<size_t>(bits) + static_cast<size_t>(b);
        words[bit / 32] |= 1u << (bit % 32);
      }
  return words;
}

// Indexed by the 4-bit code: the top bit is the sign, so code 8 + c is the negative of code c.
// Code 8 is negative zero, which compares equal to zero, so the tests below do not tell the two
// apart.
const float kE2M1[16] = {0, 0.5f, 1, 1.5f, 2, 3, 4, 6, -0.0f, -0.5f, -1, -1.5f, -2, -3, -4, -6};

}  // namespace

// Every other test that uses packBits rests on these literals. The three widths cover a code size
// that divides 32 and two that do not; the 6-bit codes first cross a word at code 5, whose low two
// bits end word 0.
TEST(QuantizedWords, PackedLittleEndianAcrossWordBoundaries) {
  // Literal words: 4-bit codes 1..8 fill one word; 3-bit codes 0..7 repeated cross words at codes 10 and 21.
  std::vector<uint32_t> four{1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<uint32_t> three;
  for (int i = 0; i < 32; ++i) three.push_back(static_cast<uint32_t>(i % 8));
  std::vector<uint32_t> six;
  for (int i = 0; i < 16; ++i) six.push_back(static_cast<uint32_t>((i * 5 + 1) % 64));
  EXPECT_EQ(packBits(four, 4), (std::vector<uint32_t>{0x87654321u}));
  EXPECT_EQ(packBits(three, 3), (std::vector<uint32_t>{0x88fac688u, 0xc688fac6u, 0xfac688fau}));
  EXPECT_EQ(packBits(six, 6), (std::vector<uint32_t>{0x9540b181u, 0x3ba991f6u, 0x3070bde3u}));
}

TEST(Dequantize, AffineReadsHandBuiltWordsForEveryWidthAndGroup) {
  struct Case {
    int bits, group;
    Dtype dtype;
  };
  // Every supported width appears at least once, and each dtype is paired with several widths and
  // group sizes.
  const Case cases[] = {{2, 32, Dtype::Float32},  {3, 32, Dtype::Float32},  {4, 64, Dtype::Float32},
                        {5, 32, Dtype::Float32},  {6, 128, Dtype::Float32}, {8, 64, Dtype::Float32},
                        {3, 64, Dtype::BFloat16}, {5, 128, Dtype::Float16}, {6, 32, Dtype::BFloat16},
                        {4, 32, Dtype::Float16},  {2, 128, Dtype::BFloat16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, group " << c.group << ", " << typeName(c.dtype));
    // 256 columns hold every code of even the widest format once per row, and make each row a
    // whole number of words at any width, so rows can be joined without padding.
    const int64_t rows = 3, K = 256, groups = K / c.group;
    std::vector<uint32_t> packed;
    std::vector<std::vector<uint32_t>> codes(rows);
    for (int64_t r = 0; r < rows; ++r) {
      // The factor 7 is odd, so it steps through all 2^bits codes before repeating; the row term
      // shifts the pattern so that swapped rows would show.
      for (int64_t i = 0; i < K; ++i) codes[r].push_back(static_cast<uint32_t>((i * 7 + r * 3 + 1) % (1 << c.bits)));
      auto w = packBits(codes[r], c.bits);
      ASSERT_EQ(static_cast<int64_t>(w.size()), K * c.bits / 32);
      packed.insert(packed.end(), w.begin(), w.end());
    }
    Typed scales(c.dtype, static_cast<size_t>(rows * groups)), biases(c.dtype, static_cast<size_t>(rows * groups));
    for (int64_t g = 0; g < rows * groups; ++g) {
      // Every group gets its own scale and bias, with negative scales on odd groups, so reading a
      // neighbour's entry gives a wrong value. The numbers are small multiples of 1/8 and 1/4,
      // which all three dtypes hold exactly.
      scales.set(static_cast<size_t>(g), 0.125f * static_cast<float>(g + 1) * (g % 2 ? -1.0f : 1.0f));
      biases.set(static_cast<size_t>(g), -0.5f + 0.25f * static_cast<float>(g));
    }
    Typed out(c.dtype, static_cast<size_t>(rows * K));
    dequantizeRows({QuantizationMode::Affine, c.bits, c.group}, c.dtype, rows, K, packed.data(), scales.data(),
                   biases.data(), out.data());
    for (int64_t r = 0; r < rows; ++r)
      for (int64_t i = 0; i < K; ++i) {
        // Groups are numbered through all rows. With groups of 32, row 2 element 40 is in group 2
        // * 8 + 1 = 17: scale -2.25, bias 3.75, and for 3 bits code 7, giving -12.
        const size_t g = static_cast<size_t>(r * groups + i / c.group);
        const float want = scales.exact[g] * static_cast<float>(codes[r][static_cast<size_t>(i)]) + biases.exact[g];
        // The expected value is rounded to the output dtype once, at the end, so the comparison
        // can be exact even where the dtype cannot hold the result.
        const Typed rounded(c.dtype, std::vector<float>{want});
        ASSERT_EQ(out.get(static_cast<size_t>(r * K + i)), rounded.exact[0]) << "row " << r << " element " << i;
      }
  }
}

TEST(Dequantize, FloatModesReadTheirCodeAndScaleFormats) {
  // mxfp4: every E2M1 code, E8M0 scales 2 and 1/4.
  {
    std::vector<uint32_t> codes;
    // The factor 3 shares no divisor with 16, so each group of 32 holds every code twice, under
    // both scales.
    for (int i = 0; i < 64; ++i) codes.push_back(static_cast<uint32_t>((i * 3) % 16));
    auto packed = packBits(codes, 4);
    // E8M0 is a bare exponent with a bias of 127: 128 means 2^1 and 125 means 2^-2. The float
    // modes have no biases, hence the null pointer.
    const uint8_t scales[2] = {128, 125};
    std::vector<float> out(64);
    dequantizeRows({QuantizationMode::Mxfp4, 4, 32}, Dtype::Float32, 1, 64, packed.data(), scales, nullptr, out.data());
    for (int i = 0; i < 64; ++i)
      EXPECT_EQ(out[static_cast<size_t>(i)], kE2M1[codes[static_cast<size_t>(i)]] * (i < 32 ? 2.0f : 0.25f)) << i;
  }
  // mxfp8: E4M3 normals, subnormals, the largest finite value and negatives.
  {
    // With one sign bit, four exponent bits (bias 7) and three fraction bits, 0x7E is 1.75 * 2^8 =
    // 448, and 0x01, a subnormal, is 2^-6 / 8.
    const std::pair<uint32_t, float> known[] = {{0x38, 1.0f},  {0x7E, 448.0f},    {0x01, 0.001953125f},
                                                {0xC0, -2.0f}, {0x08, 0.015625f}, {0x37, 0.9375f},
                                                {0x00, 0.0f},  {0xFE, -448.0f},   {0x0F, 0.029296875f}};
    std::vector<uint32_t> codes;
    for (int i = 0; i < 32; ++i) codes.push_back(known[i % 9].first);
    auto packed = packBits(codes, 8);
    const uint8_t scale = 126;  // 1/2
    std::vector<float> out(32);
    dequantizeRows({QuantizationMode::Mxfp8, 8, 32}, Dtype::Float32, 1, 32, packed.data(), &scale, nullptr, out.data());
    for (int i = 0; i < 32; ++i) EXPECT_EQ(out[static_cast<size_t>(i)], known[i % 9].second * 0.5f) << i;
  }
  // nvfp4: groups of 16 with E4M3 scales 1.5 and 0.75, into bfloat16.
  {
    std::vector<uint32_t> codes;
    for (int i = 0; i < 32; ++i) codes.push_back(static_cast<uint32_t>(15 - i % 16));
    auto packed = packBits(codes, 4);
    // Here the scale byte is E4M3, so it can carry a fraction: 0x3C is 1.5 * 2^0 and 0x34 is 1.5 *
    // 2^-1. Every product with an E2M1 value fits bfloat16 exactly, so no rounding is needed
    // below.
    const uint8_t scales[2] = {0x3C, 0x34};
    Typed out(Dtype::BFloat16, 32);
    dequantizeRows({QuantizationMode::Nvfp4, 4, 16}, Dtype::BFloat16, 1, 32, packed.data(), scales, nullptr,
                   out.data());
    for (int i = 0; i < 32; ++i)
      EXPECT_EQ(out.get(static_cast<size_t>(i)), kE2M1[codes[static_cast<size_t>(i)]] * (i < 16 ? 1.5f : 0.75f)) << i;
  }
}

TEST(Quantize, AffineGridValuesRoundTripExactlyAndRandomOnesWithinHalfAStep) {
  for (int bits : {2, 3, 4, 5, 6, 8})
    for (int group : {32, 64, 128}) {
      SCOPED_TRACE(testing::Message() << bits << " bits, group " << group);
      const int64_t K = 256, groups = K / group;
      const int nBins = (1 << bits) - 1;
      // Row 0: every group spans the whole grid q·0.25 + bias with |bias| a whole number of steps.
      std::vector<uint32_t> codes;
      std::vector<float> w;
      for (int64_t i = 0; i < K; ++i) {
        // The first two elements of each group are pinned to the lowest and highest code, so the
        // group's minimum and maximum fix the grid whatever the others are.
        const uint32_t q = (i % group == 0)   ? 0u
                           : (i % group == 1) ? static_cast<uint32_t>(nBins)
                                              : static_cast<uint32_t>((i * 5) % (nBins + 1));
        codes.push_back(q);
        // For 2 bits, group 0 has bias -1.25 and values from -1.25 to -0.5. All values are
        // negative and the minimum is the largest in magnitude; the checks below expect it as the
        // bias, with a positive scale.
        const float bias = -0.25f * static_cast<float>(nBins + 2 + i / group);
        w.push_back(0.25f * static_cast<float>(q) + bias);
      }
      auto random = randomFloats(static_cast<size_t>(K), static_cast<uint32_t>(bits * 100 + group), -3.0f, 2.0f);
      w.insert(w.end(), random.begin(), random.end());
      std::vector<uint32_t> packed(static_cast<size_t>(2 * K * bits / 32));
      std::vector<float> scales(static_cast<size_t>(2 * groups)), biases(scales.size()), back(w.size());
      const QuantSpec spec{QuantizationMode::Affine, bits, group};
      quantizeRows(spec, Dtype::Float32, 2, K, w.data(), packed.data(), scales.data(), biases.data());
      const auto expectedWords = packBits(codes, bits);
      // Only row 0 has known codes, so just its K * bits / 32 words are compared.
      ASSERT_EQ(std::vector<uint32_t>(packed.begin(), packed.begin() + K * bits / 32), expectedWords);
      for (int64_t g = 0; g < groups; ++g) {
        EXPECT_EQ(scales[static_cast<size_t>(g)], 0.25f);
        EXPECT_EQ(biases[static_cast<size_t>(g)], -0.25f * static_cast<float>(nBins + 2 + g));
      }
      dequantizeRows(spec, Dtype::Float32, 2, K, packed.data(), scales.data(), biases.data(), back.data());
      for (int64_t i = 0; i < K; ++i) ASSERT_EQ(back[static_cast<size_t>(i)], w[static_cast<size_t>(i)]) << i;
      // Random values come back as the nearest point of their group's grid.
      for (int64_t i = K; i < 2 * K; ++i) {
        // Row 1's scales follow all of row 0's, hence the offset by groups.
        const size_t g = static_cast<size_t>(groups + (i - K) / group);
        float nearest = INFINITY;
        // Tries every code, so the reference does not depend on how the quantizer rounds. The
        // small slack below lets a near tie fall either way.
        for (int q = 0; q <= nBins; ++q)
          nearest =
              std::min(nearest, std::fabs(scales[g] * static_cast<float>(q) + biases[g] - w[static_cast<size_t>(i)]));
        ASSERT_LE(std::fabs(back[static_cast<size_t>(i)] - w[static_cast<size_t>(i)]), nearest + 1e-5f) << i;
        // Guards against a grid that misses the data, which the check above would accept. A value
        // beyond the grid's end may be up to 1.5 steps away; the absolute value keeps the bound
        // valid for a negative scale.
        ASSERT_LE(nearest, std::fabs(scales[g]) * 1.5f) << "grid does not span the group " << i;
      }
    }
}

// Both groups have equal minimum and maximum, so a step taken from the span alone would be zero. A
// NaN from dividing by it would also fail the comparison.
TEST(Quantize, AffineKeepsZeroAndConstantGroups) {
  // A constant group and an all-zero group must come back exactly.
  std::vector<float> w(64, 0.0f);
  for (int i = 0; i < 32; ++i) w[static_cast<size_t>(i)] = 1.5f;
  std::vector<uint32_t> packed(8);
  std::vector<float> scales(2), biases(2), back(64);
  const QuantSpec spec{QuantizationMode::Affine, 4, 32};
  quantizeRows(spec, Dtype::Float32, 1, 64, w.data(), packed.data(), scales.data(), biases.data());
  dequantizeRows(spec, Dtype::Float32, 1, 64, packed.data(), scales.data(), biases.data(), back.data());
  for (int i = 0; i < 64; ++i) EXPECT_NEAR(back[static_cast<size_t>(i)], w[static_cast<size_t>(i)], 1e-6f) << i;
}

TEST(Quantize, FloatModesRoundTripRepresentableValuesAndRoundOthers) {
  struct Case {
    QuantizationMode mode;
    int bits, group;
    float groupScale;
  };
  const Case cases[] = {{QuantizationMode::Mxfp4, 4, 32, 4.0f},
                        {QuantizationMode::Mxfp4, 4, 32, 0.125f},
                        {QuantizationMode::Nvfp4, 4, 16, 1.5f},
                        {QuantizationMode::Nvfp4, 4, 16, 0.0625f},
                        {QuantizationMode::Mxfp8, 8, 32, 0.5f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(c.mode) << " scale " << c.groupScale);
    const int64_t K = 64;
    std::vector<float> w;
    for (int64_t i = 0; i < K; ++i) {
      float v;
      if (c.bits == 4)
        v = kE2M1[(i * 5 + 3) % 16];
      else
        v = std::ldexp(1.0f + static_cast<float>(i % 8) / 8.0f, static_cast<int>(i % 13) - 6) * (i % 3 ? 1.0f : -1.0f);
      // With groupScale 4 the largest value is 24, and 24 / 6 gives back the scale of 4. Without
      // this pin a group could get another scale and lose exactness.
      if (i % c.group == 0) v = c.bits == 4 ? 6.0f : 448.0f;  // the group's largest magnitude sets the scale
      w.push_back(v * c.groupScale);
    }
    std::vector<uint32_t> packed(static_cast<size_t>(K * c.bits / 32));
    std::vector<uint8_t> scales(static_cast<size_t>(K / c.group));
    std::vector<float> back(static_cast<size_t>(K));
    const QuantSpec spec{c.mode, c.bits, c.group};
    quantizeRows(spec, Dtype::Float32, 1, K, w.data(), packed.data(), scales.data(), nullptr);
    dequantizeRows(spec, Dtype::Float32, 1, K, packed.data(), scales.data(), nullptr, back.data());
    for (int64_t i = 0; i < K; ++i) ASSERT_EQ(back[static_cast<size_t>(i)], w[static_cast<size_t>(i)]) << i;
  }
  // Off-grid E2M1 values: 5 lies between 4 and 6 (goes to the lower code), 7 saturates to 6, 0.7 → 0.5.
  std::vector<float> w(32, 0.0f);
  // The 6 pins the scale to 1, stored as byte 127, so the other values are rounded on the plain
  // E2M1 grid. For example, -2.6 is 0.4 from -3 and 0.6 from -2.
  w[0] = 6.0f;
  w[1] = 5.0f;
  w[2] = 0.7f;
  w[3] = -2.6f;
  std::vector<uint32_t> packed(4);
  uint8_t scale;
  std::vector<float> back(32);
  quantizeRows({QuantizationMode::Mxfp4, 4, 32}, Dtype::Float32, 1, 32, w.data(), packed.data(), &scale, nullptr);
  EXPECT_EQ(scale, 127);
  dequantizeRows({QuantizationMode::Mxfp4, 4, 32}, Dtype::Float32, 1, 32, packed.data(), &scale, nullptr, back.data());
  EXPECT_EQ(back[0], 6.0f);
  EXPECT_EQ(back[1], 4.0f);
  EXPECT_EQ(back[2], 0.5f);
  EXPECT_EQ(back[3], -3.0f);
}

TEST(Quantize, RejectsFormatsThatDoNotExist) {
  // The buffers are large enough for every case, so a format that is wrongly accepted shows up as
  // a missing exception and not as an overrun.
  std::vector<float> w(96, 1.0f);
  std::vector<uint32_t> packed(96);
  std::vector<float> s(8), b(8);
  struct Case {
    QuantSpec spec;
    int64_t K;
  };
  // In order: a width of 7 bits, an affine group of 16, a row of 96 that is not a multiple of its
  // group of 64, and the two 4-bit float modes with each other's group size.
  for (const auto& c : {Case{{QuantizationMode::Affine, 7, 32}, 64}, Case{{QuantizationMode::Affine, 4, 16}, 64},
                        Case{{QuantizationMode::Affine, 4, 64}, 96}, Case{{QuantizationMode::Mxfp4, 4, 16}, 64},
                        Case{{QuantizationMode::Nvfp4, 4, 32}, 64}})
    EXPECT_THROW(quantizeRows(c.spec, Dtype::Float32, 1, c.K, w.data(), packed.data(), s.data(), b.data()),
                 std::invalid_argument);
}

}  // namespace tensor::backend::test
