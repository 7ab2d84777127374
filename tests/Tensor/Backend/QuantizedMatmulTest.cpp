#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "Buffers.h"
#include "Tensor/Backend/Dispatch.h"
#include "Tensor/Backend/Kernels.h"
#include "tests/Support/Int8Rounding.h"

namespace tensor::backend::test {

namespace {
struct QmmCase {
  QuantizationMode mode;
  int bits, group;
  Dtype dtype;
  bool transpose;
  int64_t M, N, K;
};

// Quantizes a random weight for the case, runs the product with x as it is and compares it with x
// times the dequantized weight computed in double.
void expectMatchesDequantizedProduct(const QmmCase& c, uint32_t seed) {
  const bool affine = c.mode == QuantizationMode::Affine;
  const int64_t rows = c.transpose ? c.N : c.K, cols = c.transpose ? c.K : c.N;
  Typed w(c.dtype, randomFloats(static_cast<size_t>(rows * cols), seed));
  std::vector<uint32_t> packed(static_cast<size_t>(rows * cols * c.bits / 32));
  const size_t groups = static_cast<size_t>(rows * cols / c.group);
  Typed scales(c.dtype, groups), biases(c.dtype, groups);
  std::vector<uint8_t> fpScales(groups);
  const QuantSpec spec{c.mode, c.bits, c.group};
  void* sc = affine ? scales.data() : static_cast<void*>(fpScales.data());
  quantizeRows(spec, c.dtype, rows, cols, w.data(), packed.data(), sc, affine ? biases.data() : nullptr);
  Typed wq(c.dtype, static_cast<size_t>(rows * cols));
  dequantizeRows(spec, c.dtype, rows, cols, packed.data(), sc, affine ? biases.data() : nullptr, wq.data());
  Typed x(c.dtype, randomFloats(static_cast<size_t>(c.M * c.K), seed + 1));
  Typed out(c.dtype, static_cast<size_t>(c.M * c.N));
  quantizedMatmul(spec, c.dtype, c.transpose, c.M, c.N, c.K, x.data(), packed.data(), sc,
                  affine ? biases.data() : nullptr, out.data(), QuantizedInput::Exact);
  for (int64_t m = 0; m < c.M; ++m)
    for (int64_t n = 0; n < c.N; ++n) {
      double ref = 0.0, mag = 0.0;
      for (int64_t k = 0; k < c.K; ++k) {
        const double wv = wq.get(static_cast<size_t>(c.transpose ? n * c.K + k : k * c.N + n));
        ref += x.exact[static_cast<size_t>(m * c.K + k)] * wv;
        mag += std::fabs(x.exact[static_cast<size_t>(m * c.K + k)] * wv);
      }
      ASSERT_NEAR(out.get(static_cast<size_t>(m * c.N + n)), ref, tolerance(c.dtype) * (mag + 1.0))
          << "at " << m << "," << n;
    }
}

std::string describe(const QmmCase& c) {
  return std::string(quantizationModeName(c.mode)) + " " + std::to_string(c.bits) + "-bit group " +
         std::to_string(c.group) + " " + typeName(c.dtype) + (c.transpose ? " x.W^T" : " x.W") + " M" +
         std::to_string(c.M) + " N" + std::to_string(c.N) + " K" + std::to_string(c.K);
}
}  // namespace

// The product from packed codes must equal x times the dequantized weight, for the decoding path
// (few rows) and the tiled path (many rows, several tiles), both orientations.
TEST(QuantizedMatmul, MatchesProductWithDequantizedWeight) {
  const QmmCase cases[] = {
      {QuantizationMode::Affine, 4, 64, Dtype::Float32, true, 1, 48, 256},
      {QuantizationMode::Affine, 4, 32, Dtype::BFloat16, true, 3, 40, 128},
      // bfloat16 rows against 4-bit codes in groups of 64 and 128 (codes paired as bfloat16 values)
      {QuantizationMode::Affine, 4, 128, Dtype::BFloat16, true, 1, 40, 384},
      {QuantizationMode::Affine, 4, 64, Dtype::BFloat16, true, 7, 24, 320},
      {QuantizationMode::Affine, 8, 64, Dtype::BFloat16, true, 5, 33, 192},
      {QuantizationMode::Affine, 3, 32, Dtype::Float32, true, 2, 17, 96},
      {QuantizationMode::Affine, 5, 128, Dtype::Float16, true, 1, 20, 256},
      {QuantizationMode::Affine, 6, 64, Dtype::Float32, true, 4, 9, 128},
      {QuantizationMode::Affine, 2, 32, Dtype::BFloat16, true, 8, 31, 64},
      {QuantizationMode::Mxfp4, 4, 32, Dtype::BFloat16, true, 1, 64, 128},
      {QuantizationMode::Mxfp8, 8, 32, Dtype::Float32, true, 2, 24, 96},
      {QuantizationMode::Nvfp4, 4, 16, Dtype::Float32, true, 3, 12, 80},
      {QuantizationMode::Affine, 4, 64, Dtype::Float32, false, 1, 128, 40},
      {QuantizationMode::Affine, 3, 32, Dtype::BFloat16, false, 3, 96, 17},
      {QuantizationMode::Nvfp4, 4, 16, Dtype::Float32, false, 2, 48, 10},
      {QuantizationMode::Mxfp8, 8, 32, Dtype::BFloat16, false, 4, 64, 21},
      {QuantizationMode::Affine, 4, 64, Dtype::BFloat16, true, 40, 300, 256},
      {QuantizationMode::Affine, 8, 128, Dtype::Float32, true, 17, 2100, 128},
      {QuantizationMode::Affine, 6, 32, Dtype::Float16, true, 12, 70, 96},
      {QuantizationMode::Mxfp4, 4, 32, Dtype::Float32, true, 20, 33, 64},
      {QuantizationMode::Affine, 5, 64, Dtype::BFloat16, false, 30, 2176, 24},
      {QuantizationMode::Nvfp4, 4, 16, Dtype::Float32, false, 9, 64, 33},
  };
  uint32_t seed = 7;
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c));
    expectMatchesDequantizedProduct(c, seed);
    seed += 2;
  }
}

// Every code format with every activation dtype, both orientations, through both kernels: many
// rows go through column tiles expanded into the product's packed layout (shapes with partial tiles:
// N not a multiple of 16 or 64, K an odd multiple of 16; several tiles; rows split between tasks),
// a few rows through the decoding kernel.
TEST(QuantizedMatmul, EveryFormatAndDtypeMatchesTheDequantizedProduct) {
  struct Format {
    QuantizationMode mode;
    int bits, group;
  };
  const Format formats[] = {
      {QuantizationMode::Affine, 2, 32}, {QuantizationMode::Affine, 3, 64},  {QuantizationMode::Affine, 4, 64},
      {QuantizationMode::Affine, 5, 32}, {QuantizationMode::Affine, 6, 128}, {QuantizationMode::Affine, 8, 64},
      {QuantizationMode::Mxfp4, 4, 32},  {QuantizationMode::Mxfp8, 8, 32},   {QuantizationMode::Nvfp4, 4, 16}};
  uint32_t seed = 100;
  for (const auto& f : formats)
    for (Dtype dtype : {Dtype::BFloat16, Dtype::Float16, Dtype::Float32}) {
      // x.W^T with N = 83 (a partial block of 16) and x.W with N = 256 (two 128-column groups).
      const int64_t K = f.group == 16 ? 144 : 2 * f.group * 2;
      // The decoding kernel for one to eight rows, every row count once across the formats.
      const int64_t few = 1 + static_cast<int64_t>(seed / 2 % 8);
      for (const QmmCase& c : {QmmCase{f.mode, f.bits, f.group, dtype, true, 21, 83, K},
                               QmmCase{f.mode, f.bits, f.group, dtype, false, 13, 256, K - f.group},
                               QmmCase{f.mode, f.bits, f.group, dtype, true, few, 37, K},
                               QmmCase{f.mode, f.bits, f.group, dtype, false, 9 - few, 128, K}}) {
        SCOPED_TRACE(describe(c));
        expectMatchesDequantizedProduct(c, seed);
        seed += 2;
      }
    }
  // Long rows make narrow tiles: several tiles, the last one partial, and rows split between tasks.
  // Where oneDNN reads plain rows, K beyond 8192 is also cut into parts whose products add up
  // (the last part a short one).
  for (const QmmCase& c : {QmmCase{QuantizationMode::Affine, 4, 64, Dtype::BFloat16, true, 70, 201, 4096},
                           QmmCase{QuantizationMode::Mxfp8, 8, 32, Dtype::Float32, true, 9, 150, 2080},
                           QmmCase{QuantizationMode::Affine, 8, 128, Dtype::Float16, false, 40, 384, 1500},
                           QmmCase{QuantizationMode::Affine, 6, 64, Dtype::Float32, true, 20, 64, 8320},
                           QmmCase{QuantizationMode::Mxfp4, 4, 32, Dtype::BFloat16, false, 24, 64, 8200},
                           // A few rows over long rows: K taken in slices that keep x in cache, the
                           // last slice short (and, for groups of 16, ending in 16 codes).
                           QmmCase{QuantizationMode::Affine, 4, 64, Dtype::BFloat16, true, 8, 40, 2112},
                           QmmCase{QuantizationMode::Nvfp4, 4, 16, Dtype::Float32, true, 5, 24, 1552}}) {
    SCOPED_TRACE(describe(c));
    expectMatchesDequantizedProduct(c, seed);
    seed += 2;
  }
}

namespace {

// x rounded per group of g as the backend states it: s = max|x|/127, q = round(x·127/max|x|)
// (ties to even), a group below 2^-100 throughout as zeros; returns s·q.
std::vector<float> roundedToInt8(const std::vector<float>& x, int64_t g) {
  std::vector<float> r(x.size(), 0.0f);
  for (size_t k0 = 0; k0 < x.size(); k0 += static_cast<size_t>(g)) {
    float top = 0.0f;
    for (size_t k = k0; k < k0 + static_cast<size_t>(g); ++k) top = std::max(top, std::fabs(x[k]));
    if (top < 0x1p-100f) continue;
    const float inv = 127.0f / top, s = top / 127.0f;
    for (size_t k = k0; k < k0 + static_cast<size_t>(g); ++k) r[k] = s * std::nearbyint(x[k] * inv);
  }
  return r;
}

struct LevelRestored {
  ~LevelRestored() { useLevel(chosenLevel()); }
};

}  // namespace

// Affine 8- and 4-bit weights take x rounded to int8 per group: up to 8 rows on every level, more
// on the AVX2 level and on the VNNI level where oneDNN has no AMX products (the others multiply x
// itself there, within the same bound), the product is the dequantized weight
// times the rounded x (to float32 rounding), so it stays within the stated bound of the product
// with x itself. Groups of 32, 64 and 128 with K
// ending inside a level's step of codes, weights with and without offsets; in the first row a
// group of zeros, one below 2^-100 (counted as zeros) and one a thousand times the rest. Long rows
// are rounded eight groups at a time: 33 to 37 groups (the last ones fewer than eight), five to
// eight rows (more than a level keeps in registers at once); a very long K is multiplied a slice at
// a time (the last slice short). Many rows: rows and columns ending inside a tile's blocks, several tiles
// of columns, rows split between tasks.
TEST(QuantizedMatmul, Int8RowsAreTheProductOfTheRoundedRowsOnEveryLevel) {
  struct Case {
    int bits, group;
    Dtype dtype;
    int64_t M, N, K;
    bool offsets = true;  // false: no biases, which count as zeros
  };
  const Case cases[] = {{8, 64, Dtype::Float32, 1, 37, 256},         {8, 32, Dtype::BFloat16, 3, 40, 96},
                        {8, 128, Dtype::Float16, 8, 24, 384},        {8, 64, Dtype::Float32, 6, 17, 192},
                        {8, 64, Dtype::BFloat16, 2, 40, 128, false}, {4, 32, Dtype::Float32, 5, 33, 96},
                        {4, 64, Dtype::BFloat16, 1, 50, 320},        {4, 128, Dtype::Float32, 7, 19, 512},
                        {4, 32, Dtype::Float16, 2, 16, 64},          {4, 64, Dtype::Float32, 1, 33, 128, false},
                        {8, 64, Dtype::BFloat16, 8, 24, 2112},       {8, 32, Dtype::Float16, 5, 16, 1184},
                        {4, 128, Dtype::Float32, 6, 20, 4224},       {4, 32, Dtype::BFloat16, 3, 20, 1056},
                        {8, 64, Dtype::BFloat16, 40, 70, 640},       {4, 32, Dtype::Float32, 17, 40, 1024},
                        {8, 128, Dtype::Float16, 50, 33, 384, false}, {4, 64, Dtype::BFloat16, 100, 90, 4160},
                        {8, 64, Dtype::Float32, 99, 70, 8192},       {8, 64, Dtype::BFloat16, 8, 8, 16448}};
  LevelRestored restored;
  const bool amx = std::string(isaName()) == "avx512_core_amx";
  uint32_t seed = 300;
  for (const Case& c : cases) {
    const QuantSpec spec{QuantizationMode::Affine, c.bits, c.group};
    Typed w(c.dtype, randomFloats(static_cast<size_t>(c.N * c.K), seed));
    std::vector<uint32_t> packed(static_cast<size_t>(c.N * c.K * c.bits / 32));
    const size_t groups = static_cast<size_t>(c.N * c.K / c.group);
    Typed scales(c.dtype, groups), biases(c.dtype, groups), wq(c.dtype, static_cast<size_t>(c.N * c.K));
    quantizeRows(spec, c.dtype, c.N, c.K, w.data(), packed.data(), scales.data(), biases.data());
    if (!c.offsets) biases = Typed(c.dtype, std::vector<float>(groups, 0.0f));
    dequantizeRows(spec, c.dtype, c.N, c.K, packed.data(), scales.data(), biases.data(), wq.data());
    const void* offsets = c.offsets ? biases.data() : nullptr;
    std::vector<float> dequantized(wq.size());
    for (size_t i = 0; i < dequantized.size(); ++i) dequantized[i] = wq.get(i);
    auto values = randomFloats(static_cast<size_t>(c.M * c.K), seed + 1);
    std::fill(values.begin(), values.begin() + c.group, 0.0f);
    if (c.K >= 3 * c.group)
      for (int64_t k = 0; k < c.group; ++k) {
        values[static_cast<size_t>(c.group + k)] *= 1e-35f;
        values[static_cast<size_t>(2 * c.group + k)] *= 1000.0f;
      }
    const Typed x(c.dtype, values);
    const std::vector<float> rounded = roundedToInt8(x.exact, c.group);
    const std::vector<float> bound =
        testsupport::int8RoundingBound(tensor::Array::fromVector(x.exact, {c.M, c.K}),
                                       tensor::Array::fromVector(dequantized, {c.N, c.K}), c.group)
            .toVector<float>();
    for (int i = 0; i < kKernelLevels; ++i) {
      const auto level = static_cast<KernelLevel>(i);
      if (!levelTable(level)) continue;
      useLevel(level);
      SCOPED_TRACE(std::string(levelName(level)) + " " + std::to_string(c.bits) + "-bit group " +
                   std::to_string(c.group) + " " + typeName(c.dtype) + " M" + std::to_string(c.M) + " K" +
                   std::to_string(c.K) + (c.offsets ? "" : " without offsets"));
      Typed out(c.dtype, static_cast<size_t>(c.M * c.N));
      quantizedMatmul(spec, c.dtype, true, c.M, c.N, c.K, x.data(), packed.data(), scales.data(), offsets, out.data());
      for (int64_t m = 0; m < c.M; ++m)
        for (int64_t n = 0; n < c.N; ++n) {
          const float* wr = dequantized.data() + n * c.K;
          double ofRounded = 0.0, ofX = 0.0, mag = 0.0;
          for (int64_t k = 0; k < c.K; ++k) {
            const size_t at = static_cast<size_t>(m * c.K + k);
            ofRounded += double(rounded[at]) * wr[k];
            ofX += double(x.exact[at]) * wr[k];
            mag += std::fabs(double(x.exact[at]) * wr[k]);
          }
          const double got = out.get(static_cast<size_t>(m * c.N + n)), rounding = tolerance(c.dtype) * (mag + 1.0);
          if (c.M <= 8 || level == KernelLevel::Avx2 || (level == KernelLevel::Avx512Bf16 && !amx)) {
            ASSERT_NEAR(got, ofRounded, rounding) << "at " << m << "," << n;
          }
          ASSERT_NEAR(got, ofX, bound[static_cast<size_t>(m * c.N + n)] + rounding)
              << "at " << m << "," << n;
        }
    }
    seed += 2;
  }
}

// Weight rows whose dequantized values are all zero (padded vocabulary rows, pruned units: zeros,
// or values too small for one step) give exactly 0 with x rounded to int8, on every level and for
// a few rows or many, whatever the other rows hold.
TEST(QuantizedMatmul, Int8RowsGiveZeroForAWeightRowOfZeros) {
  struct Case {
    int bits, group;
    Dtype dtype;
    int64_t M;
  };
  const Case cases[] = {{8, 64, Dtype::Float32, 1},   {8, 32, Dtype::BFloat16, 3}, {8, 128, Dtype::Float16, 8},
                        {8, 64, Dtype::BFloat16, 9},  {8, 32, Dtype::Float32, 40}, {4, 64, Dtype::Float32, 1},
                        {4, 32, Dtype::BFloat16, 8},  {4, 128, Dtype::Float32, 12}};
  const int64_t N = 24, K = 384;
  LevelRestored restored;
  uint32_t seed = 900;
  for (const Case& c : cases) {
    const QuantSpec spec{QuantizationMode::Affine, c.bits, c.group};
    auto weights = randomFloats(static_cast<size_t>(N * K), seed);
    // Row 0 zeros, row 5 values far below one step of a group's smallest scale, row 17 zeros.
    for (int64_t k = 0; k < K; ++k) {
      weights[static_cast<size_t>(k)] = 0.0f;
      weights[static_cast<size_t>(5 * K + k)] = (k % 2 ? 1.0f : -1.0f) * 1e-9f;
      weights[static_cast<size_t>(17 * K + k)] = 0.0f;
    }
    Typed w(c.dtype, weights);
    std::vector<uint32_t> packed(static_cast<size_t>(N * K * c.bits / 32));
    Typed scales(c.dtype, static_cast<size_t>(N * K / c.group)), biases(c.dtype, scales.size());
    quantizeRows(spec, c.dtype, N, K, w.data(), packed.data(), scales.data(), biases.data());
    Typed wq(c.dtype, static_cast<size_t>(N * K));
    dequantizeRows(spec, c.dtype, N, K, packed.data(), scales.data(), biases.data(), wq.data());
    for (int64_t n : {0, 5, 17})
      for (int64_t k = 0; k < K; ++k) ASSERT_EQ(wq.get(static_cast<size_t>(n * K + k)), 0.0f) << "row " << n;
    const Typed x(c.dtype, randomFloats(static_cast<size_t>(c.M * K), seed + 1, -30.0f, 30.0f));
    for (int i = 0; i < kKernelLevels; ++i) {
      const auto level = static_cast<KernelLevel>(i);
      if (!levelTable(level)) continue;
      useLevel(level);
      SCOPED_TRACE(std::string(levelName(level)) + " " + std::to_string(c.bits) + "-bit group " +
                   std::to_string(c.group) + " " + typeName(c.dtype) + " M" + std::to_string(c.M));
      Typed out(c.dtype, static_cast<size_t>(c.M * N));
      quantizedMatmul(spec, c.dtype, true, c.M, N, K, x.data(), packed.data(), scales.data(), biases.data(),
                      out.data());
      for (int64_t m = 0; m < c.M; ++m)
        for (int64_t n : {0, 5, 17}) ASSERT_EQ(out.get(static_cast<size_t>(m * N + n)), 0.0f) << "at " << m << "," << n;
    }
    seed += 2;
  }
}

// Rows holding an infinity or a NaN are not rounded: they give the float product's bits (a few
// rows or many).
TEST(QuantizedMatmul, Int8RowsWithValuesThatAreNotFiniteTakeTheFloatProduct) {
  const int64_t N = 20, K = 128;
  for (int64_t M : {2, 12})
  for (int bits : {8, 4})
    for (float bad : {INFINITY, -INFINITY, NAN}) {
      const QuantSpec spec{QuantizationMode::Affine, bits, 64};
      Typed w(Dtype::BFloat16, randomFloats(static_cast<size_t>(N * K), 41));
      std::vector<uint32_t> packed(static_cast<size_t>(N * K * bits / 32));
      Typed scales(Dtype::BFloat16, static_cast<size_t>(N * K / 64)), biases(Dtype::BFloat16, scales.size());
      quantizeRows(spec, Dtype::BFloat16, N, K, w.data(), packed.data(), scales.data(), biases.data());
      auto values = randomFloats(static_cast<size_t>(M * K), 42);
      values[static_cast<size_t>(K + 70)] = bad;
      const Typed x(Dtype::BFloat16, values);
      Typed rounded(Dtype::BFloat16, static_cast<size_t>(M * N)), exact(Dtype::BFloat16, rounded.size());
      quantizedMatmul(spec, Dtype::BFloat16, true, M, N, K, x.data(), packed.data(), scales.data(), biases.data(),
                      rounded.data());
      quantizedMatmul(spec, Dtype::BFloat16, true, M, N, K, x.data(), packed.data(), scales.data(), biases.data(),
                      exact.data(), QuantizedInput::Exact);
      EXPECT_EQ(rounded.bytes, exact.bytes) << M << " rows, " << bits << "-bit, " << bad;
      EXPECT_FALSE(std::isfinite(rounded.get(N))) << M << " rows, " << bits << "-bit, " << bad;
    }
}

}  // namespace tensor::backend::test
