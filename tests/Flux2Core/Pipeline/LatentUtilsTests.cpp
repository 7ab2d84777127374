/*
 * Checks the arithmetic that links image sizes, latents, token sequences and position ids, with
 * small tensors and no model. A latent pixel covers 8 image pixels and a 2 × 2 patch of them makes
 * one token, so the expected numbers below rest on 16 pixels per token side. Conversions are
 * tested by layout and by round trip, and random inputs use fixed keys where values must repeat.
 */
#include <gtest/gtest.h>
#include <cmath>

#include "Flux2Core/Pipeline/LatentUtils.h"
#include "Flux2Core/Utils/Flux2Error.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "tests/Support/ThrownError.h"

namespace flux2 {
namespace {

using tensor::Array;

// Flattens the ids row by row; with four columns, row r and column c are at 4r + c.
std::vector<int32_t> rows(const Array& ids) { return ids.toVector<int32_t>(); }

// A shape mismatch is recorded as a failure but does not stop the function, which goes on to
// subtract.
float maxDiff(const Array& a, const Array& b) {
  EXPECT_EQ(a.shape(), b.shape());
  return tensor::max(tensor::abs(a - b)).item<float>();
}

TEST(LatentUtils, SizesRoundUpToWholePatches) {
  // 1000 lies between 62 · 16 = 992 and 63 · 16 = 1008 and goes up, while 1024 is already a
  // multiple and stays.
  EXPECT_EQ(LatentUtils::validateDimensions(1000, 1024, 2), (LatentUtils::Size{1008, 1024}));
  EXPECT_EQ(LatentUtils::validateDimensions(16, 1, 2), (LatentUtils::Size{16, 16}));
  // The sides are divided by 8, and the last number counts tokens: 128 · 96 / 4 = 3072.
  EXPECT_EQ(LatentUtils::getLatentDimensions(1024, 768), (LatentUtils::LatentDimensions{128, 96, 3072}));
}

TEST(LatentUtils, NoiseShapeAndSeeding) {
  const Array a = LatentUtils::generatePatchifiedLatents(1, 512, 768, 32, 2, 42);
  // 32 latent channels times the 4 pixels of a patch give 128, on a grid of 512 / 16 by 768 / 16.
  EXPECT_EQ(a.shape(), (tensor::Shape{1, 128, 32, 48}));
  EXPECT_EQ(a.dtype(), tensor::float32);
  tensor::random::normal({7});  // the running state moves; the seed resets it
  const Array b = LatentUtils::generatePatchifiedLatents(1, 512, 768, 32, 2, 42);
  EXPECT_EQ(maxDiff(a, b), 0.0f);
  // Without a seed, two calls in a row must draw different noise.
  const Array c = LatentUtils::generatePatchifiedLatents(1, 512, 768, 32, 2, std::nullopt);
  const Array d = LatentUtils::generatePatchifiedLatents(1, 512, 768, 32, 2, std::nullopt);
  EXPECT_GT(maxDiff(c, d), 0.0f);
  EXPECT_EQ(LatentUtils::generateInitialLatents(1, 64, 32, 32, 1).shape(), (tensor::Shape{1, 32, 8, 4}));
}

TEST(LatentUtils, PatchChannelsHoldTheRightLatentPixels) {
  // Latent [1, 2, 4, 4] with value c·100 + y·10 + x.
  std::vector<float> v;
  // Each value spells out its own position, so a misplaced element can be traced: 112 is channel
  // 1, row 1, column 2.
  for (int c = 0; c < 2; ++c)
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) v.push_back(float(c * 100 + y * 10 + x));
  const Array latent = Array::fromVector(v, {1, 2, 4, 4});
  const Array p = LatentUtils::packLatentsToPatchified(latent, 2);
  ASSERT_EQ(p.shape(), (tensor::Shape{1, 8, 2, 2}));
  // Channel c·4 + i·2 + j at patch (py, px) holds latent (c, 2py + i, 2px + j).
  const auto pv = p.toVector<float>();
  // For c = 1, i = 0, j = 1 at patch (1, 0), the channel is 5 and the flat index (5 · 2 + 1) · 2 +
  // 0 = 22, which must hold 121: channel 1, row 2, column 1.
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j)
        for (int py = 0; py < 2; ++py)
          for (int px = 0; px < 2; ++px)
            EXPECT_EQ(pv[(((c * 4 + i * 2 + j) * 2) + py) * 2 + px], float(c * 100 + (2 * py + i) * 10 + 2 * px + j));
  // Token order is row-major over the patch grid.
  const Array seq = LatentUtils::packPatchifiedToSequence(p);
  ASSERT_EQ(seq.shape(), (tensor::Shape{1, 4, 8}));
  // Packing in one call must equal patchifying first and flattening afterwards.
  EXPECT_EQ(maxDiff(seq, LatentUtils::packLatents(latent, 2)), 0.0f);
  EXPECT_EQ(seq.toVector<float>()[1 * 8 + 0], 2.0f);  // token (0, 1), channel 0: latent (0, 0, 2)
}

TEST(LatentUtils, ConversionsRoundTrip) {
  // Height, width, channels and batch all differ, so swapped axes cannot go unnoticed.
  const Array x = tensor::random::normal({2, 3, 6, 4}, tensor::float32, 0, 1, tensor::random::key(3));
  EXPECT_EQ(maxDiff(LatentUtils::unpatchifyLatents(LatentUtils::packLatentsToPatchified(x, 2), 3, 2), x), 0.0f);
  const Array g = tensor::random::normal({1, 128, 3, 5}, tensor::float32, 0, 1, tensor::random::key(4));
  const Array seq = LatentUtils::packPatchifiedToSequence(g);
  // The target size is given in image pixels: 48 × 80 is the 3 × 5 token grid times 16.
  EXPECT_EQ(maxDiff(LatentUtils::unpackSequenceToPatchified(seq, 48, 80), g), 0.0f);
  const Array lat = tensor::random::normal({1, 32, 6, 10}, tensor::float32, 0, 1, tensor::random::key(5));
  EXPECT_EQ(maxDiff(LatentUtils::unpackLatents(LatentUtils::packLatents(lat, 2), 48, 80, 32, 2), lat), 0.0f);
}

TEST(LatentUtils, BatchNormRoundTripAndScalarForms) {
  const Array x = tensor::random::normal({1, 4, 2, 2}, tensor::float32, 0, 1, tensor::random::key(6));
  const Array mean = Array::fromVector(std::vector<float>{0.5f, -1.0f, 2.0f, 0.0f}, {4});
  // These are variances, not deviations; the square root is taken after the small constant is
  // added.
  const Array var = Array::fromVector(std::vector<float>{1.0f, 4.0f, 0.25f, 9.0f}, {4});
  const Array n = LatentUtils::normalizeLatentsWithBatchNorm(x, mean, var, 1e-4f);
  EXPECT_LT(maxDiff(LatentUtils::denormalizeLatentsWithBatchNorm(n, mean, var, 1e-4f), x), 1e-5f);
  // Channel 1: (x − (−1)) / sqrt(4 + 1e-4).
  EXPECT_NEAR(n.toVector<float>()[4], (x.toVector<float>()[4] + 1.0f) / std::sqrt(4.0001f), 1e-5f);
  const Array one = tensor::full({1}, 1.0);
  // The shift is subtracted before the scale is applied; the other order would give a different
  // number.
  EXPECT_NEAR(LatentUtils::normalizeFlux2Latents(one).item<float>(), (1 - 0.1159f) * 0.3611f, 1e-6f);
  EXPECT_NEAR(LatentUtils::denormalizeFlux2Latents(LatentUtils::normalizeFlux2Latents(one)).item<float>(), 1, 1e-6f);
  EXPECT_FLOAT_EQ(LatentUtils::unscaleLatents(LatentUtils::scaleLatents(one, 4), 4).item<float>(), 1);
}

TEST(LatentUtils, PositionIds) {
  // Each id has four columns, and text tokens count up in the last one.
  EXPECT_EQ(rows(LatentUtils::generateTextPositionIDs(3)), (std::vector<int32_t>{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2}));
  const Array image = LatentUtils::generateImagePositionIDs(32, 48, 2);
  EXPECT_EQ(image.dtype(), tensor::int32);
  // 32 × 48 pixels make 2 rows of 3 tokens, with the row in the second column and the column in
  // the third.
  EXPECT_EQ(rows(image),
            (std::vector<int32_t>{0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 1, 2, 0}));
  const auto combined = LatentUtils::combinePositionIDs(2, 32, 48, 2);
  EXPECT_EQ(combined.combinedIds.shape(), (tensor::Shape{8, 4}));
  EXPECT_EQ(rows(combined.combinedIds)[4 * 1 + 3], 1);  // the second text row comes first
  // Heights come first, then widths: a 1 × 2 and a 2 × 1 image. The first column separates the
  // images in multiples of the scale, 10 and then 20.
  EXPECT_EQ(rows(LatentUtils::generateReferenceImagePositionIDs({1, 2}, {2, 1}, 10)),
            (std::vector<int32_t>{10, 0, 0, 0, 10, 0, 1, 0, 20, 0, 0, 0, 20, 1, 0, 0}));
  // An image of height 0 yields no rows but still uses up its number, so the next one starts at 20
  // and not at 10.
  EXPECT_EQ(rows(LatentUtils::generateReferenceImagePositionIDs({0, 1}, {3, 1}, 10)),
            (std::vector<int32_t>{20, 0, 0, 0}));
  EXPECT_EQ(LatentUtils::generateReferenceImagePositionIDs({}, {}, 10).shape(), (tensor::Shape{0, 4}));
  // The image index counts from 0, so index 2 gives 10 · (2 + 1) = 30.
  EXPECT_EQ(rows(LatentUtils::generateSingleReferenceImagePositionIDs(1, 2, 2, 10)),
            (std::vector<int32_t>{30, 0, 0, 0, 30, 0, 1, 0}));
  EXPECT_EQ(testsupport::thrownKind<Flux2Error>([&] {
              LatentUtils::generateReferenceImagePositionIDs({1, 1}, {1}, 10);
            }),
            Flux2Error::Kind::invalidConfiguration);
  // A scale of 2 to the power 40 does not fit in a 32-bit id and must be refused instead of
  // wrapping.
  EXPECT_EQ(testsupport::thrownKind<Flux2Error>(
                [&] { LatentUtils::generateSingleReferenceImagePositionIDs(1, 1, 0, int64_t(1) << 40); }),
            Flux2Error::Kind::invalidConfiguration);
}

}  // namespace
}  // namespace flux2
