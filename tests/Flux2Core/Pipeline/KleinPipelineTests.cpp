// The pipeline on a small klein model: loading, phases, the text-to-image loop and its decode.
#include <gtest/gtest.h>

#include <cmath>

#include "Flux2Core/Pipeline/LatentUtils.h"
#include "Tensor/NN/Layers.h"
#include "tests/Flux2Core/Pipeline/KleinModelFixture.h"
#include "tests/Flux2Core/Pipeline/LogCapture.h"
#include "tests/Support/Int8Rounding.h"

namespace flux2 {
namespace {

using platform::RgbImage;
using tensor::Array;
using testing::capturedLog;
using testing::contains;
using testing::expectFlux2Error;
using testing::KleinModelTest;
using Kind = Flux2Error::Kind;

using KleinPipeline = KleinModelTest;

// Peak signal-to-noise ratio of b against a, in dB (8-bit pixels).
double psnr(const RgbImage& a, const RgbImage& b) {
  // Squared differences are summed over a's pixels and b is indexed by the same positions, so both
  // images must hold the same number of bytes; the caller asserts that first.
  double squares = 0.0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    const double d = double(a.pixels[i]) - double(b.pixels[i]);
    squares += d * d;
  }
  const double mse = squares / static_cast<double>(a.pixels.size());
  // Identical images have a mean square of zero, and infinity lets them pass a lower bound instead
  // of dividing by zero. For scale, 40 dB is a mean square of 65025 / 10000, about 6.5, or a
  // typical error of some 2.5 levels out of 255.
  return mse == 0.0 ? INFINITY : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(KleinPipeline, NewPipelineHasNothingResidentAndDefaultSettings) {
  Flux2Pipeline p(Flux2Model::klein4B, Flux2QuantizationConfig::balanced);
  EXPECT_FALSE(p.isLoaded());
  EXPECT_EQ(p.memoryProfile, MemoryConfig::CacheProfile::automatic);
  EXPECT_EQ(p.clearCacheEveryNSteps, 5);
  EXPECT_FALSE(p.finalDecodeTiling.has_value());
  EXPECT_FALSE(p.keepTextEncoderLoaded || p.freeTransformerBeforeDecode || p.vaeHalfPrecision ||
               p.compileDenoisingStep || p.cancelRequested.isCancelled());
  // Shifting by 30 turns bytes into whole GiB, rounded down. A pipeline given no memory setting
  // must choose the one recommended for this machine, so the expected value is computed rather
  // than fixed.
  EXPECT_EQ(p.memoryOptimization,
            MemoryOptimizationConfig::recommended(int64_t(platform::physicalMemoryBytes() >> 30)));
  // An explicit setting has to win over the recommendation for the machine.
  Flux2Pipeline fixed(Flux2Model::klein4B, Flux2QuantizationConfig::balanced, MemoryOptimizationConfig::light);
  EXPECT_EQ(fixed.memoryOptimization, MemoryOptimizationConfig::light);

  // Each row pairs a text encoder and transformer quantization with the total in GB expected for
  // the two together.
  const std::pair<Flux2QuantizationConfig, int64_t> estimates[] = {
      {{MistralQuantization::mlx8bit, TransformerQuantization::qint8}, 40},
      {{MistralQuantization::bf16, TransformerQuantization::bf16}, 72},
      {{MistralQuantization::mlx4bit, TransformerQuantization::int4}, 24},
  };
  for (const auto& [q, gb] : estimates) EXPECT_EQ(Flux2Pipeline(Flux2Model::klein4B, q).estimatedMemoryGB(), gb);
}

TEST_F(KleinPipeline, MissingModelsListTheVariantsOfTheConfiguration) {
  using Component = ModelRegistry::ModelComponent;
  using TV = ModelRegistry::TransformerVariant;
  // Only the ModelRegistry catalogue is moved to the empty folder; the text encoder's still points
  // at the written models. SetUp points both back before each test, so the change does not reach
  // the next one.
  const auto empty = root / "empty";
  std::filesystem::create_directories(empty);
  ModelRegistry::setCustomModelsDirectory(empty);
  const Flux2QuantizationConfig q8{MistralQuantization::mlx8bit, TransformerQuantization::qint8};
  // The whole list is compared, so an extra entry or a different order fails as well as a missing
  // one.
  EXPECT_EQ(Flux2Pipeline(Flux2Model::klein4B, q8, std::nullopt, ModelRegistry::VAEVariant::standard).missingModels(),
            (std::vector<Component>{Component::transformer(TV::klein4B_8bit),
                                    Component::vae(ModelRegistry::VAEVariant::standard)}));
  // The base model is asked for in qint8 but the expected entry is its bf16 variant, so the
  // variant to fetch does not simply follow the requested quantization. The transformer is the
  // first entry of the list.
  EXPECT_EQ(Flux2Pipeline(Flux2Model::klein4BBase, q8).missingModels().front(),
            Component::transformer(TV::klein4B_base_bf16));
  ModelRegistry::setCustomModelsDirectory(root / "models");
  EXPECT_TRUE(pipeline(TransformerQuantization::qint8)->missingModels().empty());
  EXPECT_TRUE(pipeline()->hasRequiredModels());

  auto p = pipeline();
  // The models are on disk already, so the progress callback must not be called at all; a single
  // call fails the test.
  const std::string log = capturedLog([&] { p->loadModels([](double, const std::string&) { FAIL(); }); });
  EXPECT_TRUE(p->isLoaded());
  EXPECT_TRUE(contains(log, "Pipeline ready for generation")) << log;
  p->clearAll();
  EXPECT_FALSE(p->isLoaded());
}

TEST_F(KleinPipeline, LoadsExactlyTheWrittenWeights) {
  auto p = pipeline();
  p->loadTransformer();
  ASSERT_TRUE(p->transformer_);
  const auto loaded = p->transformer_->parameters();
  // Equal counts here, together with finding each written path below, mean that the two sets of
  // names are the same: nothing missing and nothing extra.
  EXPECT_EQ(loaded.size(), written.transformerWeights.size());
  for (const auto& [path, expected] : written.transformerWeights) {
    const auto it = loaded.find(path);
    // The assertion stops the test before the iterator is dereferenced when a path is absent.
    ASSERT_NE(it, loaded.end()) << path;
    EXPECT_EQ(it->second.dtype(), tensor::bfloat16) << path;
    // Both tolerances are zero, so the values must match exactly.
    EXPECT_TRUE(tensor::allClose(it->second, expected, 0, 0).item<bool>()) << path;
  }

  // The 8-bit checkpoint's weights end up in packed layers holding nearly the same matrices.
  auto q = pipeline(TransformerQuantization::qint8);
  q->loadTransformer();
  // The cast succeeds only if loading put a packed layer in this place; a plain layer gives null
  // and ends the test before its fields are read.
  auto packed = std::dynamic_pointer_cast<tensor::nn::QuantizedLinear>(q->transformer_->xEmbedder);
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->bits, 8);
  EXPECT_EQ(packed->groupSize, 64);
  const Array w = tensor::dequantize(packed->weight, packed->scales, packed->biases, 64, 8,
                                     tensor::QuantizationMode::Affine, tensor::float32);
  const Array reference = tensor::astype(written.transformerWeights.at("xEmbedder.weight"), tensor::float32);
  // The largest error may be 2% of the largest absolute weight. A group spanning −max to max has
  // an 8-bit step of 2·max/255, about 0.8% of max, so correct unpacking fits and mixed-up scales
  // or biases would be likely to show.
  EXPECT_LT(tensor::max(tensor::abs(w - reference)).item<float>(),
            0.02f * tensor::max(tensor::abs(reference)).item<float>());
}

TEST_F(KleinPipeline, ShardedCheckpointsLoadTheSameWeights) {
  demo::KleinDemoModelSpec spec;
  // The limit of 65536 bytes is small enough to split even this little model; the check on the
  // shard count below confirms that it did.
  spec.shardBytes = 64 << 10;
  // The 8-bit transformer and the standard VAE are left out because the fixture's default pipeline
  // uses bf16 and the small decoder.
  spec.write8bit = false;
  spec.writeStandardVAE = false;
  const auto sharded = demo::writeKleinDemoModel(root / "sharded", spec);
  EXPECT_TRUE(std::filesystem::exists(sharded.transformerBf16 / "diffusion_pytorch_model.safetensors.index.json"));
  int shards = 0;
  // Each name that starts with the prefix adds one. The index file has no "-0000" in its name, so
  // it is not counted as a shard.
  for (const auto& entry : std::filesystem::directory_iterator(sharded.transformerBf16))
    shards += entry.path().filename().string().starts_with("diffusion_pytorch_model-0000");
  EXPECT_GT(shards, 1);
  EXPECT_TRUE(std::filesystem::exists(sharded.textEncoder / "model.safetensors.index.json"));
  // Both catalogues have to move, or the text encoder would still come from the unsharded folder.
  ModelRegistry::setCustomModelsDirectory(root / "sharded");
  fluxtext::TextEncoderModelDownloader::setCustomModelsDirectory(root / "sharded");
  auto p = pipeline();
  p->loadTransformer();
  for (const auto& [path, expected] : sharded.transformerWeights) {
    EXPECT_TRUE(tensor::allClose(p->transformer_->parameters().at(path), expected, 0, 0).item<bool>()) << path;
  }
  // The parameters from small() carry no precomputed embeddings, so this request also runs the
  // text encoder from its sharded files.
  EXPECT_EQ(p->generateTextToImage("x", small(32, 32, 1)).width, 32);
}

TEST_F(KleinPipeline, EveryQuantizationPacksEveryLinearLayer) {
  for (auto q : TransformerQuantization::allCases()) {
    // bf16 is the one case skipped, because its layers are meant to stay plain.
    if (q == TransformerQuantization::bf16) continue;
    auto p = pipeline(q);
    p->loadTransformer();
    int plain = 0, packed = 0;
    for (const auto& [path, module] : p->transformer_->namedModules()) {
      // The packed type is tried first, so a layer counts as plain only when it is not packed,
      // even if the packed type derives from Linear.
      if (auto ql = std::dynamic_pointer_cast<tensor::nn::QuantizedLinear>(module)) {
        ++packed;
        EXPECT_EQ(ql->bits, q.bits()) << path;
        EXPECT_EQ(ql->groupSize, q.groupSize()) << path;
      } else if (std::dynamic_pointer_cast<tensor::nn::Linear>(module)) {
        ++plain;
      }
    }
    EXPECT_EQ(plain, 0) << q.rawValue();
    // Without this check the test would also pass if the walk found no linear layers whatsoever.
    EXPECT_GT(packed, 0) << q.rawValue();
  }
}

// The 8-bit products round their rows of x to int8 per group (many rows of them too, on the AVX2
// level): the images they give stay within 40 dB of the images of the same packed weights
// multiplied with x as it is, for the transformer and for the text encoder.
TEST_F(KleinPipeline, ImagesOfRoundedActivationsStayWithinFortyDecibelsOfFloatOnes) {
  auto p = pipeline(TransformerQuantization::qint8);
  // The text encoder must survive the first request, because its layers are changed in place
  // below. If it were unloaded, the second request would load packed layers again and the
  // comparison would miss the encoder.
  p->keepTextEncoderLoaded = true;
  const auto params = small(64, 64, 2);
  const RgbImage rounded = p->generateTextToImage("a red cube", params);
  const auto encoder = fluxtext::FluxTextEncoders::shared().kleinModel();
  ASSERT_TRUE(encoder && p->transformer_);
  // The rounded image is made before this point, since the change is made to the very models the
  // pipeline holds. The second request uses the same prompt, seed and steps, so only the
  // arithmetic of the layers differs.
  testsupport::dequantizeLayers(*p->transformer_);
  testsupport::dequantizeLayers(*encoder);
  const RgbImage exact = p->generateTextToImage("a red cube", params);
  // The same object before and after shows that the second image came from the changed encoder and
  // not from a fresh copy.
  EXPECT_EQ(fluxtext::FluxTextEncoders::shared().kleinModel(), encoder) << "the text encoder was loaded again";
  ASSERT_EQ(exact.pixels.size(), rounded.pixels.size());
  EXPECT_GE(psnr(exact, rounded), 40.0);
}

TEST_F(KleinPipeline, StepsPreviewsAndHookContexts) {
  auto p = pipeline();
  std::vector<std::pair<int64_t, int64_t>> progress;
  std::vector<std::tuple<int64_t, int, int>> previews;
  std::vector<Flux2StepContext> contexts;
  auto params = fast(128, 128, 4);
  params.checkpointInterval = 1;
  params.onProgress = [&](int64_t s, int64_t n) { progress.emplace_back(s, n); };
  params.onCheckpoint = [&](int64_t s, const RgbImage& img) { previews.emplace_back(s, img.width, img.height); };
  // The copy is taken after both callbacks are set, so the hooked run reports progress and
  // previews as well; params itself stays without a hook for the comparison further down.
  Flux2GenerationParameters hooked = params;
  hooked.onStep = [&](const Array& x, const Flux2StepContext& c) {
    contexts.push_back(c);
    return x;
  };
  const auto result = p->generateWithResult(Flux2GenerationMode::textToImage(), "a red cube", hooked);
  EXPECT_EQ(result.image.width, 128);
  EXPECT_EQ(result.image.height, 128);
  EXPECT_EQ(result.usedPrompt, "a red cube");
  EXPECT_EQ(result.originalPrompt, "a red cube");
  EXPECT_FALSE(result.wasUpsampled);
  // Progress counts finished steps from 1 to 4, whereas stepIdx in the hook contexts counts from 0
  // to 3.
  EXPECT_EQ(progress, (std::vector<std::pair<int64_t, int64_t>>{{1, 4}, {2, 4}, {3, 4}, {4, 4}}));
  // Half-size previews after every step but the last.
  EXPECT_EQ(previews, (std::vector<std::tuple<int64_t, int, int>>{{1, 64, 64}, {2, 64, 64}, {3, 64, 64}}));
  ASSERT_EQ(contexts.size(), 4u);
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(contexts[k].stepIdx, int64_t(k));
    EXPECT_EQ(contexts[k].totalSteps, 4);
    EXPECT_FALSE(contexts[k].isI2I);
    EXPECT_EQ(contexts[k].height, 128);
    // Each step must end at the noise level where the next begins. With the two checks after the
    // loop this makes one unbroken schedule from 1 down to 0; the last step has no successor to
    // compare with.
    if (k + 1 < 4) {
      EXPECT_EQ(contexts[k].sigmaNext, contexts[k + 1].sigma);
    }
  }
  EXPECT_EQ(contexts[0].sigma, 1.0f);
  EXPECT_EQ(contexts[3].sigmaNext, 0.0f);
  // A hook that hands its input back changes nothing.
  EXPECT_EQ(p->generateTextToImage("a red cube", params).pixels, result.image.pixels);

  // Below 128 pixels, or with an odd token count on a side, previews are decoded at full size.
  for (auto [h, w] : {std::pair<int64_t, int64_t>{96, 128}, {144, 128}}) {
    previews.clear();
    auto q = fast(h, w, 2);
    q.checkpointInterval = 1;
    q.onCheckpoint = params.onCheckpoint;
    p->generateTextToImage("a red cube", q);
    // Two steps give just one preview, because the last step gets none.
    EXPECT_EQ(previews, (std::vector<std::tuple<int64_t, int, int>>{{1, int(w), int(h)}})) << h;
  }
  // An interval without a preview callback decodes nothing.
  auto silent = fast();
  silent.checkpointInterval = 1;
  const std::string log = capturedLog([&] { p->generateTextToImage("x", silent); }, Flux2Debug::Level::verbose);
  EXPECT_FALSE(contains(log, "Generating checkpoint")) << log;
}

TEST_F(KleinPipeline, RequestPhasesAndSizeRounding) {
  auto p = pipeline();
  // Sides round up to multiples of 16: height 40 becomes 48 and width 56 becomes 64. The log line
  // puts width first, hence 64x48.
  const std::string log = capturedLog([&] { p->generateTextToImage("a red cube", small(40, 56, 1)); });
  EXPECT_TRUE(contains(log, "Starting generation: 64x48, 1 steps, guidance=1.0")) << log;
  size_t at = 0;
  for (const char* phase :
       {"=== PHASE 1: Text Encoding ===", "Loading text encoder for Flux.2 Klein 4B...", "Unloading text encoder...",
        "=== PHASE 2: Image Generation ===", "Loading transformer for Flux.2 Klein 4B...",
        "Transformer loaded successfully", "Loading VAE (Small Decoder VAE)...", "Starting denoising loop (1 steps)...",
        "=== PHASE 3: VAE Decoding ===", "Generation complete!"}) {
    // Each search starts where the previous phrase was found, so the phrases must appear in this
    // order and not merely somewhere in the log. A missing phrase leaves the position alone, so
    // the later ones are still checked.
    const size_t next = log.find(phase, at);
    EXPECT_NE(next, std::string::npos) << phase << "\n" << log;
    if (next != std::string::npos) at = next;
  }
  // With the default settings the text encoder is released before the transformer is loaded and is
  // still gone when the request ends.
  EXPECT_FALSE(fluxtext::FluxTextEncoders::shared().isKleinLoaded());

  // Precomputed embeddings skip the text encoder entirely.
  const Array embeddings = tensor::zeros({1, 8, 3 * demo::KleinDemoModelSpec{}.textHidden});
  auto params = small();
  params.precomputedEmbeddings = embeddings;
  // The size is checked inside the capture, so the request has to produce an image as well as skip
  // the phase.
  const std::string skipped = capturedLog([&] { EXPECT_EQ(p->generateTextToImage("x", params).width, 64); });
  EXPECT_TRUE(contains(skipped, "=== PHASE 1: SKIPPED (using pre-computed embeddings) ===")) << skipped;
  EXPECT_FALSE(contains(skipped, "Loading text encoder")) << skipped;
}

TEST_F(KleinPipeline, KeepingTheTextEncoderAndFreeingParts) {
  auto p = pipeline();
  p->keepTextEncoderLoaded = true;
  p->generateTextToImage("a", small(32, 32, 1));
  EXPECT_TRUE(fluxtext::FluxTextEncoders::shared().isKleinLoaded());
  // The prompt differs, yet neither model may be loaded again: the encoder stays because of the
  // flag, the transformer because it stays resident by default.
  const std::string second = capturedLog([&] { p->generateTextToImage("b", small(32, 32, 1)); });
  EXPECT_FALSE(contains(second, "Loading text encoder for")) << second;
  EXPECT_FALSE(contains(second, "Loading transformer for")) << second;
  EXPECT_TRUE(p->transformer_);

  // The transformer has to be gone after the request while the VAE, which the decode needs,
  // remains.
  p->freeTransformerBeforeDecode = true;
  p->generateTextToImage("c", small(32, 32, 1));
  EXPECT_FALSE(p->transformer_);
  EXPECT_TRUE(p->vae_);
  // clearAll also releases the text encoder that keepTextEncoderLoaded held between requests.
  p->clearAll();
  EXPECT_FALSE(fluxtext::FluxTextEncoders::shared().isKleinLoaded());
  EXPECT_FALSE(p->vae_);
}

TEST_F(KleinPipeline, CancelBeforeTheLoopEndsAtTheFirstStep) {
  auto p = pipeline();
  int steps = 0;
  auto params = fast(32, 32, 3);
  params.onProgress = [&](int64_t, int64_t) { ++steps; };
  // The flag is set before the request begins, so a request must not clear it on entry, or this
  // cancel would be lost.
  p->cancelRequested.cancel();
  expectFlux2Error([&] { p->generateTextToImage("x", params); }, Kind::generationCancelled, "");
  EXPECT_EQ(steps, 0);
  // The request clears the flag as it ends, otherwise every later request on this pipeline would
  // stop as well.
  EXPECT_FALSE(p->cancelRequested.isCancelled());
  EXPECT_TRUE(p->transformer_);  // a cancelled request keeps what it loaded
  // A cancel during the loop stops it at the next step boundary.
  params.onProgress = [&](int64_t s, int64_t) {
    ++steps;
    // The cancel comes from within the report of step 1, and the loop must notice it before step 2
    // reports, which leaves the count at 1.
    if (s == 1) p->cancelRequested.cancel();
  };
  expectFlux2Error([&] { p->generateTextToImage("x", params); }, Kind::generationCancelled, "");
  EXPECT_EQ(steps, 1);
  // A normal request after two cancelled ones shows that the pipeline is still usable.
  EXPECT_EQ(p->generateTextToImage("x", fast(32, 32, 1)).width, 32);
}

TEST_F(KleinPipeline, StrengthAndInitLatents) {
  auto p = pipeline();
  auto half = fast(64, 64, 4);
  half.strength = 0.5f;
  expectFlux2Error([&] { p->generateWithResult(Flux2GenerationMode::textToImage(), "x", half); },
                   Kind::invalidConfiguration,
                   "strength < 1.0 requires initLatents (packed-sequence latents of the init image, see "
                   "encodeImageToPackedSequence)");
  EXPECT_FALSE(p->transformer_);  // refused before anything was loaded

  RgbImage picture(64, 64);
  // The multiplication wraps at 256 (pixel byte 37 gives 259, stored as 3), which makes a varied
  // picture without a file.
  for (size_t i = 0; i < picture.pixels.size(); ++i) picture.pixels[i] = uint8_t(i * 7);
  const Array init = p->encodeImageToPackedSequence(picture, 64, 64);
  // A 64 × 64 image has 4 × 4 tokens of 16 pixels a side, hence 16 tokens of 128 channels.
  EXPECT_EQ(init.shape(), (tensor::Shape{1, 16, 128}));
  half.initLatents = init;
  std::vector<int64_t> totals;
  half.onProgress = [&](int64_t, int64_t n) { totals.push_back(n); };
  EXPECT_EQ(p->generateWithResult(Flux2GenerationMode::textToImage(), "x", half).image.width, 64);
  EXPECT_EQ(totals, (std::vector<int64_t>{2, 2}));  // the tail of the schedule: 2 of 4 steps

  auto tiny = half;
  // 0.1 of 4 steps is 0.4, which yields no whole step. The message names the smallest strength
  // that gives one: 1 / 4 = 0.25.
  tiny.strength = 0.1f;
  expectFlux2Error([&] { p->generateWithResult(Flux2GenerationMode::textToImage(), "x", tiny); },
                   Kind::invalidConfiguration,
                   "strength 0.1 with 4 steps yields zero denoising steps \u2014 use strength \u2265 1/steps (here "
                   "\u2265 0.25).");
  auto wrong = half;
  // Four tokens are too few for the 16 of a 64 × 64 image, and the message must show both shapes.
  wrong.initLatents = tensor::zeros({1, 4, 128});
  expectFlux2Error([&] { p->generateWithResult(Flux2GenerationMode::textToImage(), "x", wrong); },
                   Kind::invalidConfiguration,
                   "initLatents shape [1, 4, 128] does not match latents shape [1, 16, 128]");
}

TEST_F(KleinPipeline, DecodeOptionsGiveImagesOfTheRequestedSize) {
  auto p = pipeline(TransformerQuantization::bf16, ModelRegistry::VAEVariant::standard);
  const RgbImage plain = p->generateTextToImage("x", fast(128, 96, 1));
  p->finalDecodeTiling = VAETilingConfig{8, 4, 8};  // 16 × 12 latent: tiles
  const RgbImage tiled = p->generateTextToImage("x", fast(128, 96, 1));
  // Tiling is switched off again so that the next image differs from the plain one only in the
  // precision of the VAE.
  p->finalDecodeTiling.reset();
  p->vaeHalfPrecision = true;
  // The VAE from the earlier requests is dropped here, so the next request has to load one with
  // the half-precision flag set.
  p->clearAll();
  const RgbImage half = p->generateTextToImage("x", fast(128, 96, 1));
  for (const RgbImage* image : {&plain, &tiled, &half}) {
    EXPECT_EQ(image->width, 96);
    EXPECT_EQ(image->height, 128);
  }
  // The sum of absolute differences divided by the byte count is the mean error, which must stay
  // below 8 of 255 levels. The tiled image is checked for its size alone.
  double diff = 0;
  for (size_t i = 0; i < plain.pixels.size(); ++i) diff += std::abs(int(plain.pixels[i]) - int(half.pixels[i]));
  EXPECT_LT(diff / double(plain.pixels.size()), 8.0);  // bf16 VAE: close, not equal
}

TEST_F(KleinPipeline, CompiledForwardIsBuiltOncePerTransformer) {
  auto p = pipeline();
  p->compileDenoisingStep = true;
  // The reference comes from a separate pipeline with compilation off and the same seed, and the
  // compiled run must match it to the byte.
  const RgbImage direct = pipeline()->generateTextToImage("x", fast(32, 32, 2));
  std::string log = capturedLog([&] {
    EXPECT_EQ(p->generateTextToImage("x", fast(32, 32, 2)).pixels, direct.pixels);
    p->generateTextToImage("x", fast(32, 32, 2));
  });
  // Two requests of two steps each may build the compiled forward just once.
  EXPECT_EQ(count(log, "Compiling denoising forward (guidance: false)..."), 1u) << log;
  // The fixture creates its pipelines with memory optimization disabled, so compilation has
  // nothing to override and must not say so.
  EXPECT_FALSE(contains(log, "overriding memoryOptimization")) << log;
  // Unloading the transformer must also drop the forward compiled for it; the new log therefore
  // holds one more compilation.
  p->unloadTransformer();
  log = capturedLog([&] { p->generateTextToImage("x", fast(32, 32, 1)); });
  EXPECT_EQ(count(log, "Compiling denoising forward"), 1u) << log;
}

TEST_F(KleinPipeline, PostProcessingNeedsThreeChannels) {
  auto p = pipeline();
  // The values lie channel by channel: red −1, 0, green 1, −1 and blue 0, 1, for an image one
  // pixel high and two wide.
  const Array values = Array::fromVector(std::vector<float>{-1, 0, 1, -1, 0, 1}, {1, 3, 1, 2});
  const auto image = p->postprocessVAEOutput(values);
  ASSERT_TRUE(image);
  // The output is interleaved, so the first pixel (−1, 1, 0) becomes 0, 255, 127. Zero maps to
  // 127.5 and is cut to 127, not rounded up.
  EXPECT_EQ(image->pixels, (std::vector<uint8_t>{0, 255, 127, 127, 0, 255}));
  std::optional<RgbImage> none;
  // Four channels give an empty result and a log line rather than an exception.
  const std::string log = capturedLog([&] { none = p->postprocessVAEOutput(tensor::zeros({1, 4, 2, 2})); });
  EXPECT_FALSE(none);
  EXPECT_TRUE(contains(log, "Unexpected tensor shape: [1, 4, 2, 2]")) << log;
}

}  // namespace
}  // namespace flux2
