// Reference images on a small klein model: sizing and encoding, the plain and the key/value-cached
// loops, the entry operations' checks, and the chain helpers.
#include <gtest/gtest.h>

#include "Flux2Core/Pipeline/LatentUtils.h"
#include "Platform/Image/PngCodec.h"
#include "tests/Flux2Core/Pipeline/KleinModelFixture.h"
#include "tests/Flux2Core/Pipeline/LogCapture.h"

namespace flux2 {
namespace {

using platform::RgbImage;
using tensor::Array;
using testing::capturedLog;
using testing::contains;
using testing::expectFlux2Error;
using testing::KleinModelTest;
using Kind = Flux2Error::Kind;

using KleinImageToImage = KleinModelTest;

RgbImage pattern(int w, int h, int seed = 1) {
  RgbImage image(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = image.pixel(x, y);
      p[0] = uint8_t(x * 3 + seed * 40), p[1] = uint8_t(y * 5), p[2] = uint8_t((x ^ y) * seed);
    }
  return image;
}

std::vector<uint8_t> pngBytes(const RgbImage& image) {
  char* data = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&data, &size);
  platform::PngCodec::write(image, f);
  std::fclose(f);
  std::vector<uint8_t> bytes(data, data + size);
  std::free(data);
  return bytes;
}

TEST_F(KleinImageToImage, ReferencesAreSizedToTheBudgetAndGetTheirOwnTimeCoordinate) {
  auto p = pipeline();
  expectFlux2Error([&] { p->encodeReferenceImages({}, 1048576); }, Kind::modelNotLoaded, "VAE");
  p->loadVAE();
  expectFlux2Error([&] { p->encodeReferenceImages({}, 1048576); }, Kind::invalidConfiguration,
                   "No reference images provided");
  struct Case {
    int w, h;
    int64_t budget;
    int tw, th;
  };
  const Case cases[] = {
      {3000, 2000, 1048576, 1248, 832},  // s ≈ 0.418: 1254 × 836, snapped down
      {50, 40, 1048576, 32, 32},         // not scaled, stretched up to the floor
      {100, 100, 0, 32, 32},             // a budget below 1024 counts as 1024
  };
  for (const Case& c : cases) {
    std::pair<Array, Array> encoded;
    const std::string log = capturedLog([&] { encoded = p->encodeReferenceImages({pattern(c.w, c.h)}, c.budget); });
    const std::string size = std::to_string(c.tw) + "x" + std::to_string(c.th);
    EXPECT_TRUE(contains(log, "  -> Resized to " + size)) << log;
    const int64_t tokens = int64_t(c.tw / 16) * (c.th / 16);
    EXPECT_EQ(encoded.first.shape(), (tensor::Shape{1, tokens, 128})) << size;
    EXPECT_EQ(encoded.second.shape(), (tensor::Shape{tokens, 4})) << size;
  }
  // Three references follow one another with time 10, 20 and 30.
  const auto [latents, ids] =
      p->encodeReferenceImages({pattern(32, 32), pattern(64, 32, 2), pattern(32, 48, 3)}, 1048576);
  EXPECT_EQ(latents.shape(), (tensor::Shape{1, 4 + 8 + 4, 128}));
  const auto rows = ids.toVector<int32_t>();
  std::vector<int32_t> times;
  for (size_t i = 0; i < rows.size(); i += 4) times.push_back(rows[i]);
  EXPECT_EQ(times, (std::vector<int32_t>{10, 10, 10, 10, 20, 20, 20, 20, 20, 20, 20, 20, 30, 30, 30, 30}));
  // Each reference is encoded on its own: the first block does not depend on the others.
  const auto [alone, aloneIds] = p->encodeReferenceImages({pattern(32, 32)}, 1048576);
  EXPECT_TRUE(tensor::allClose(tensor::sliceAxis(latents, 1, 0, 4), alone, 1e-5, 1e-5).item<bool>());
}

TEST_F(KleinImageToImage, OneAndTwoReferencesSteerTheGeneration) {
  auto p = pipeline();
  std::vector<std::pair<int64_t, int64_t>> progress;
  std::vector<int64_t> previews;
  std::vector<Flux2StepContext> contexts;
  auto params = fast();
  params.height.reset();
  params.width.reset();
  params.checkpointInterval = 1;
  params.onProgress = [&](int64_t s, int64_t n) { progress.emplace_back(s, n); };
  params.onCheckpoint = [&](int64_t s, const RgbImage&) { previews.push_back(s); };
  // Without a size the first reference's is taken, rounded up to whole tokens.
  const RgbImage one = p->generateImageToImage("the same, in blue", {pattern(60, 40)}, params);
  EXPECT_EQ(one.width, 64);
  EXPECT_EQ(one.height, 48);
  EXPECT_EQ(progress, (std::vector<std::pair<int64_t, int64_t>>{{1, 2}, {2, 2}}));
  EXPECT_EQ(previews, (std::vector<int64_t>{1}));  // none after the last step: the image follows

  Flux2GenerationParameters hooked = fast(32, 32, 2);
  hooked.onStep = [&](const Array& x, const Flux2StepContext& c) {
    contexts.push_back(c);
    return x;
  };
  const auto two =
      p->generateWithResult(Flux2GenerationMode::imageToImage({pattern(32, 32), pattern(48, 32, 2)}), "both", hooked);
  EXPECT_EQ(two.image.width, 32);
  ASSERT_EQ(contexts.size(), 2u);
  EXPECT_TRUE(contexts[0].isI2I);
  EXPECT_EQ(contexts[1].sigmaNext, 0.0f);
  // The references take part: another second reference gives another image.
  const auto other = p->generateWithResult(Flux2GenerationMode::imageToImage({pattern(32, 32), pattern(48, 32, 5)}),
                                           "both", fast(32, 32, 2));
  EXPECT_NE(other.image.pixels, two.image.pixels);
}

TEST_F(KleinImageToImage, EntryChecks) {
  auto p = pipeline();
  const RgbImage r = pattern(32, 32);
  for (size_t n : {0u, 4u}) {
    expectFlux2Error([&] { p->generateImageToImage("x", std::vector<RgbImage>(n, r), fast()); },
                     Kind::invalidConfiguration, "Provide 1-3 reference images");
  }
  // Encoded images are decoded first: a bad third item is reported even among five.
  std::vector<std::vector<uint8_t>> data(5, pngBytes(r));
  data[2] = {1, 2, 3};
  expectFlux2Error([&] { p->generateImageToImage("x", data, fast()); }, Kind::invalidConfiguration,
                   "Failed to decode image data at index 2");
  EXPECT_FALSE(p->transformer_);
  data.resize(1);
  EXPECT_EQ(p->generateImageToImage("x", data, fast(32, 32, 1)).width, 32);
  EXPECT_FALSE(Flux2Pipeline::cgImage({9, 9, 9}).has_value());
}

TEST_F(KleinImageToImage, KeyValueCachedLoopOfTheKVModel) {
  // The KV model's transformer is the small one, through a path override; its text encoder the
  // small Qwen3 folder.
  const auto kv = ModelRegistry::OverridableComponent::transformer(ModelRegistry::TransformerVariant::klein9B_kv_bf16);
  ModelRegistry::setPathOverride(written.transformerBf16.string(), kv);
  auto p = pipeline(TransformerQuantization::bf16, ModelRegistry::VAEVariant::smallDecoder, Flux2Model::klein9BKV,
                    written.textEncoder);
  std::vector<int64_t> progress, previews;
  auto params = fast(32, 32, 3);
  params.checkpointInterval = 1;
  params.onProgress = [&](int64_t s, int64_t) { progress.push_back(s); };
  params.onCheckpoint = [&](int64_t s, const RgbImage&) { previews.push_back(s); };
  const std::string log = capturedLog([&] { p->generateImageToImage("x", {pattern(32, 32)}, params); });
  EXPECT_TRUE(contains(log, "Using KV-cached denoising (3 steps, ~2.66x speedup)")) << log;
  EXPECT_TRUE(contains(log, "KV-cached denoising complete")) << log;
  EXPECT_EQ(progress, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(previews, (std::vector<int64_t>{2}));  // none at the extraction step nor after the last

  // A cancel raised before the loop is honoured at step 1: the extraction step cannot be stopped.
  progress.clear();
  p->cancelRequested.cancel();
  expectFlux2Error([&] { p->generateImageToImage("x", {pattern(32, 32)}, params); }, Kind::generationCancelled, "");
  EXPECT_EQ(progress, (std::vector<int64_t>{1}));
  ModelRegistry::setPathOverride(std::nullopt, kv);
}

TEST_F(KleinImageToImage, ChainHelpers) {
  using D = Flux2Pipeline::ChainDimensions;
  EXPECT_EQ(Flux2Pipeline::resolveChainDimensions(1024, 1024, 1048576), (D{1024, 1024}));
  EXPECT_EQ(Flux2Pipeline::resolveChainDimensions(1024, 1024, 262144), (D{512, 512}));
  EXPECT_EQ(Flux2Pipeline::resolveChainDimensions(1000, 700, 1 << 30), (D{672, 992}));
  EXPECT_EQ(Flux2Pipeline::resolveChainDimensions(20, 100, 1 << 30), (D{96, 32}));

  PixelImage white(40, 40, 1);
  std::fill(white.pixels.begin(), white.pixels.end(), 255);
  Array mask = Flux2Pipeline::packMaskForLatentBlending(white, 512, 512, Flux2MaskConvention::grayscaleWhiteInpaint);
  EXPECT_EQ(mask.shape(), (tensor::Shape{1, 1024, 1}));
  EXPECT_EQ(tensor::min(mask).item<float>(), 1.0f);
  PixelImage opaque(8, 8, 4);
  std::fill(opaque.pixels.begin(), opaque.pixels.end(), 255);
  mask = Flux2Pipeline::packMaskForLatentBlending(opaque, 64, 64, Flux2MaskConvention::alphaTransparentInpaint);
  EXPECT_EQ(tensor::max(mask).item<float>(), 0.0f);
  // Sizes off the token grid use the truncated grid; the left half transparent repaints the left.
  PixelImage half(4, 2, 4);
  for (int i = 0; i < 8; ++i) half.pixels[i * 4 + 3] = (i % 4) < 2 ? 0 : 255;
  mask = Flux2Pipeline::packMaskForLatentBlending(half, 40, 70, Flux2MaskConvention::alphaTransparentInpaint);
  EXPECT_EQ(mask.toVector<float>(), (std::vector<float>{1, 1, 0, 0, 1, 1, 0, 0}));

  ModelRegistry::setCustomModelsDirectory(root / "nothing-here");
  auto p = pipeline();
  expectFlux2Error([&] { p->encodeImageToPackedSequence(pattern(32, 32), 32, 32); }, Kind::modelNotLoaded,
                   "VAE weights not found for variant: small-decoder.");
}

}  // namespace
}  // namespace flux2
