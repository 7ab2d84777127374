/*
 * Exercises the flux2 autoencoder on a tiny configuration, from its parameter paths to encoding,
 * decoding, tiling, latent packing and the conversion between pixels and arrays. The fixture seeds
 * the shared random generator and builds a new model before each test, so results repeat and a
 * test that changes the model does not affect the next. Correctness is mostly shown by comparing
 * two routes to the same array, such as tiled against plain decoding, or packing followed by
 * unpacking. Images and latents are laid out as batch, channels, height, width.
 */
#include <gtest/gtest.h>

#include <set>

#include "Flux2Core/Utils/Flux2Error.h"
#include "Flux2Core/VAE/AutoencoderKLFlux2.h"
#include "Flux2Core/VAE/VAEImageConversion.h"
#include "Tensor/Tensor.h"
#include "tests/Flux2Core/Transformer/NetworkTestSupport.h"
#include "tests/Support/ThrownError.h"
#include "tests/Support/TinyFlux2.h"

namespace flux2 {
namespace {

using tensor::Array;
using testing::maxAbsDiff;
using testing::randomArray;
using testing::tinyVAEConfig;

class AutoencoderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The seed comes before the constructor, so whatever the model draws while it is built repeats
    // from run to run.
    tensor::random::seed(41);
    vae = std::make_shared<AutoencoderKLFlux2>(tinyVAEConfig());
  }
  std::shared_ptr<AutoencoderKLFlux2> vae;
};

// Lists the weight and bias paths of one residual block: eight for the two norms and two
// convolutions, plus two more when the block changes width and so needs a shortcut convolution.
std::set<std::string> resnetKeys(const std::string& p, bool shortcut) {
  std::set<std::string> keys;
  for (const char* m : {"norm1", "conv1", "norm2", "conv2"}) {
    keys.insert(p + "." + m + ".weight");
    keys.insert(p + "." + m + ".bias");
  }
  if (shortcut) keys.insert({p + ".convShortcut.weight", p + ".convShortcut.bias"});
  return keys;
}

// An empty member name means that the prefix is itself the layer: ("quantConv", {""}) gives
// "quantConv.weight" and "quantConv.bias", without a doubled dot.
std::set<std::string> layerKeys(const std::string& p, std::vector<std::string> members) {
  std::set<std::string> keys;
  for (const auto& m : members)
    keys.insert({p + (m.empty() ? "" : "." + m) + ".weight", p + (m.empty() ? "" : "." + m) + ".bias"});
  return keys;
}

// Whole sets are compared, so an extra parameter path fails the test just as a missing one does.
TEST_F(AutoencoderFixture, ParameterPathsFollowTheCheckpointLayout) {
  std::set<std::string> expected;
  auto add = [&](const std::set<std::string>& k) { expected.insert(k.begin(), k.end()); };
  for (const std::string side : {"encoder", "decoder"}) {
    add(layerKeys(side, {"convIn", "convNormOut", "convOut"}));
    add(resnetKeys(side + ".midBlock.0", false));
    add(layerKeys(side + ".midBlock.1", {"groupNorm", "toQ", "toK", "toV", "toOut"}));
    add(resnetKeys(side + ".midBlock.2", false));
  }
  // Encoder levels hold one residual block each and decoder levels two. On both sides just level 0
  // has a resampling convolution, so two levels give a single factor of 2 between latent and
  // image.
  add(resnetKeys("encoder.downBlocks.0.0.0", false));
  add(layerKeys("encoder.downBlocks.0.1.conv", {""}));
  add(resnetKeys("encoder.downBlocks.1.0.0", false));
  for (int i : {0, 1}) {
    for (int j : {0, 1}) add(resnetKeys("decoder.upBlocks." + std::to_string(i) + ".0." + std::to_string(j), false));
  }
  add(layerKeys("decoder.upBlocks.0.1.conv", {""}));
  add(layerKeys("quantConv", {""}));
  add(layerKeys("postQuantConv", {""}));
  add(layerKeys("latentBatchNorm", {""}));

  auto params = vae->parameters();
  std::set<std::string> actual;
  for (const auto& [k, v] : params) actual.insert(k);
  EXPECT_EQ(actual, expected);
  // Convolution weights are stored as output channels, height, width, input channels. The encoder
  // ends in 8 channels because it yields two values for each of the 4 latent channels, the first
  // half being the mean.
  EXPECT_EQ(params.at("encoder.convIn.weight").shape(), (tensor::Shape{8, 3, 3, 3}));
  EXPECT_EQ(params.at("encoder.convOut.weight").shape(), (tensor::Shape{8, 3, 3, 8}));
  EXPECT_EQ(params.at("decoder.convIn.weight").shape(), (tensor::Shape{8, 3, 3, 4}));
  EXPECT_EQ(params.at("quantConv.weight").shape(), (tensor::Shape{8, 1, 1, 8}));
  EXPECT_EQ(params.at("postQuantConv.weight").shape(), (tensor::Shape{4, 1, 1, 4}));
  // Statistics of the patchified latents: 4 channels × a 2 × 2 patch.
  EXPECT_EQ(vae->batchNormRunningMean().shape(), (tensor::Shape{16}));
  EXPECT_EQ(params.at("latentBatchNorm.weight").shape(), (tensor::Shape{16}));
}

TEST_F(AutoencoderFixture, SmallDecoderUsesItsOwnWidthsInReverse) {
  VAEConfig c = tinyVAEConfig();
  // The decoder walks its widths backwards: {4, 6} starts at 6 in convIn and ends at 4. Its second
  // level goes from 6 to 4, which is why a shortcut convolution appears there, while the encoder
  // keeps its own width of 8.
  c.decoderBlockOutChannels = std::vector<int64_t>{4, 6};
  AutoencoderKLFlux2 small(c);
  auto params = small.parameters();
  EXPECT_EQ(params.at("decoder.convIn.weight").shape(), (tensor::Shape{6, 3, 3, 4}));
  EXPECT_EQ(params.at("decoder.upBlocks.1.0.0.convShortcut.weight").shape(), (tensor::Shape{4, 1, 1, 6}));
  EXPECT_EQ(params.at("decoder.convNormOut.weight").shape(), (tensor::Shape{4}));
  EXPECT_EQ(params.at("encoder.convNormOut.weight").shape(), (tensor::Shape{8}));
  EXPECT_EQ(small.decode(randomArray({1, 4, 3, 2}, 1)).shape(), (tensor::Shape{1, 3, 6, 4}));

  // With the decoder widths reset and the encoder list empty, no level is left to build, and the
  // constructor must throw.
  c.blockOutChannels.clear();
  c.decoderBlockOutChannels.reset();
  EXPECT_EQ(testsupport::thrownKind<Flux2Error>([&] { AutoencoderKLFlux2{c}; }),
            Flux2Error::Kind::invalidConfiguration);
}

TEST_F(AutoencoderFixture, EncodeDecodeShapesAndSampling) {
  Array image = tensor::clip(randomArray({1, 3, 8, 6}, 2), Array(-1.0f), Array(1.0f));
  Array mean = vae->encode(image, false);
  EXPECT_EQ(mean.shape(), (tensor::Shape{1, 4, 4, 3}));
  // Without sampling the result is the mean alone, so a repeated call must match to the last bit.
  EXPECT_EQ(maxAbsDiff(vae->encode(image, false), mean), 0.0f);
  // Each sampled call advances the shared generator, so two in a row differ. Setting the same seed
  // before each call brings the same noise back.
  Array a = vae->encode(image, true), b = vae->encode(image, true);
  EXPECT_GT(maxAbsDiff(a, b), 1e-4f);
  tensor::random::seed(7);
  Array c = vae->encode(image, true);
  tensor::random::seed(7);
  EXPECT_EQ(maxAbsDiff(vae->encode(image, true), c), 0.0f);

  // The mean is the first half of the moments after quantConv.
  Array moments =
      tensor::transpose((*vae->quantConv)(tensor::transpose((*vae->encoder)(image), {0, 2, 3, 1})), {0, 3, 1, 2});
  // The encoder returns channels second, but quantConv takes them last, hence the transpose before
  // it and the one back. Of the 8 resulting channels, 0 to 3 must equal the mean.
  EXPECT_LE(maxAbsDiff(mean, tensor::sliceAxis(moments, 1, 0, 4)), 1e-6f);
  EXPECT_EQ(vae->decode(mean).shape(), (tensor::Shape{1, 3, 8, 6}));
  EXPECT_EQ((*vae)(image).shape(), (tensor::Shape{1, 3, 8, 6}));
}

TEST_F(AutoencoderFixture, TiledDecodeOfOneTileEqualsPlainDecode) {
  Array z = randomArray({1, 4, 6, 5}, 3);
  Array plain = vae->decode(z);
  // Below the threshold, and above it with a single tile.
  EXPECT_EQ(maxAbsDiff(vae->decodeWithTiling(z), plain), 0.0f);
  // The disabled preset has a threshold of 9999, far above this 6 × 5 latent, so the plain path is
  // taken and equality is exact.
  EXPECT_EQ(maxAbsDiff(vae->decodeWithTiling(z, VAETilingConfig::disabled), plain), 0.0f);
  // A threshold of 1 forces the tiled path, yet the latent fits in one tile of 8. The small
  // tolerance allows for the extra arithmetic of that path.
  EXPECT_LE(maxAbsDiff(vae->decodeWithTiling(z, VAETilingConfig{8, 2, 1}), plain), 1e-6f);
}

TEST_F(AutoencoderFixture, TiledDecodeCoversTheWholeImage) {
  // 2 × 2 tiles: rows [0, 4) and [2, 6), columns [0, 4) and the pulled-back [1, 5).
  Array z = randomArray({1, 4, 6, 5}, 4);
  // The fields are tile size, overlap and threshold, in latent units. Both sides of the latent
  // exceed the threshold of 3.
  Array tiled = vae->decodeWithTiling(z, VAETilingConfig{4, 2, 3});
  EXPECT_EQ(tiled.shape(), (tensor::Shape{1, 3, 12, 10}));
  // The first tile's kept corner is decoded from that tile alone.
  Array corner = vae->decode(tensor::slice(z, {0, 0, 0, 0}, {1, 4, 4, 4}));
  // Seams lie in the middle of an overlap. Rows 2 to 4 are shared, so the cut is at 3, or 6
  // decoded rows at this model's scale of 2. Columns 1 to 4 are shared, so the cut is at 2.5, or 5
  // decoded columns.
  EXPECT_LE(
      maxAbsDiff(tensor::slice(tiled, {0, 0, 0, 0}, {1, 3, 6, 5}), tensor::slice(corner, {0, 0, 0, 0}, {1, 3, 6, 5})),
      1e-6f);
  // A tile as large as its overlap would never advance, so it is refused.
  EXPECT_EQ(testsupport::thrownKind<Flux2Error>([&] {
              vae->decodeWithTiling(z, VAETilingConfig{4, 4, 3});
            }),
            Flux2Error::Kind::invalidConfiguration);
  // The latent must have a batch axis. Three dimensions are refused even though the tiling values
  // are valid.
  EXPECT_EQ(testsupport::thrownKind<Flux2Error>([&] {
              vae->decodeWithTiling(randomArray({4, 10, 7}, 5), VAETilingConfig{4, 2, 3});
            }),
            Flux2Error::Kind::invalidConfiguration);
}

TEST_F(AutoencoderFixture, PackingOrderAndRoundTrip) {
  // Each element equals its own flat index, 16 × channel + 4 × row + column, so a packed value
  // tells where it came from.
  Array z = tensor::reshape(tensor::arange(0.0, 512.0, 1.0), {1, 32, 4, 4});
  Array packed = AutoencoderKLFlux2::packLatents(z, {2, 2});
  ASSERT_EQ(packed.shape(), (tensor::Shape{1, 4, 128}));
  auto v = packed.toVector<float>();
  // Token 1 is patch row 0, patch column 1; inside it: channel, row, column.
  EXPECT_EQ(v[128 + 0], 2.0f);
  EXPECT_EQ(v[128 + 1], 3.0f);
  EXPECT_EQ(v[128 + 2], 6.0f);
  EXPECT_EQ(v[128 + 4], 16.0f + 2.0f);
  // Unpacking is a member call, so it needs a model whose latent channel count matches the 32
  // channels that were packed.
  VAEConfig c = tinyVAEConfig();
  c.latentChannels = 32;
  AutoencoderKLFlux2 wide(c);
  // Height and width are passed in image pixels: 32 comes back as 4 latent rows, a factor of 8
  // that does not follow the tiny model's own scale of 2.
  Array back = wide.unpackLatents(packed, 32, 32, {2, 2});
  EXPECT_EQ(back.shape(), (tensor::Shape{1, 32, 4, 4}));
  EXPECT_EQ(maxAbsDiff(back, z), 0.0f);
}

TEST_F(AutoencoderFixture, BatchNormStatisticsOfAnyLength) {
  // The loaded statistics replace the arrays of length 16 whatever their own length, and both the
  // accessors and the layer's own field must show them.
  vae->loadBatchNormStats(tensor::full({128}, 0.5), tensor::full({128}, 2.0));
  EXPECT_EQ(vae->batchNormRunningMean().shape(), (tensor::Shape{128}));
  EXPECT_EQ(vae->batchNormRunningVar().toVector<float>()[127], 2.0f);
  EXPECT_EQ(vae->latentBatchNorm->runningMean.toVector<float>()[0], 0.5f);
}

TEST(Flux2VAEImages, PixelsToArrayAndBack) {
  platform::RgbImage img(2, 1);
  img.pixels = {255, 255, 255, 0, 0, 0};
  // Bytes 0 to 255 map to -1 to 1 and pixels become channel planes. One white and one black pixel
  // therefore give 1, -1 in each of the three planes.
  Array a = VAEImageConversion::preprocessImageForVAE(img);
  ASSERT_EQ(a.shape(), (tensor::Shape{1, 3, 1, 2}));
  EXPECT_EQ(a.toVector<float>(), (std::vector<float>{1, -1, 1, -1, 1, -1}));
  EXPECT_EQ(
      testsupport::thrownKind<Flux2Error>([&] { VAEImageConversion::preprocessImageForVAE(platform::RgbImage{}); }),
      Flux2Error::Kind::imageProcessingFailed);

  Array out = Array::fromVector<float>({-2, -1, 0, 1, 3, 0.5f}, {1, 3, 1, 2});
  // Values are clamped to [-1, 1], mapped to 0 to 255 and truncated: 0 gives 127.5 and so 127, and
  // 0.5 gives 191.25 and so 191.
  auto rgb = VAEImageConversion::postprocessVAEOutput(out);
  ASSERT_TRUE(rgb.has_value());
  EXPECT_EQ(rgb->width, 2);
  EXPECT_EQ(rgb->height, 1);
  // Channel planes become interleaved pixels: (R, G, B) = (-2, 0, 3) then (-1, 1, 0.5).
  EXPECT_EQ(rgb->pixels, (std::vector<uint8_t>{0, 127, 255, 0, 255, 191}));
  // A wrong channel count or a missing batch axis gives an empty result here, whereas
  // preprocessing reports bad input by throwing.
  EXPECT_FALSE(VAEImageConversion::postprocessVAEOutput(tensor::zeros({1, 4, 2, 2})).has_value());
  EXPECT_FALSE(VAEImageConversion::postprocessVAEOutput(tensor::zeros({3, 2, 2})).has_value());
}

}  // namespace
}  // namespace flux2
