/*
 * Checks the Mistral vision-language model on tiny checkpoints, mostly by computing the same
 * values a second way and comparing. An image passes through the vision tower and the projector,
 * its features take the places of the image tokens among the text embeddings, and the language
 * model runs over the result, with or without a key-value cache. Further tests cover the one-image
 * vision cache, the reading of configurations, checkpoints that must be refused, and the resizing
 * and normalising that come before the tower.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "FluxTextEncoders/Model/MistralModelError.h"
#include "FluxTextEncoders/VLM/ImageProcessorError.h"
#include "FluxTextEncoders/VLM/MistralVLM.h"
#include "FluxTextEncoders/Vision/ImageProcessor.h"
#include "Tensor/NN/Layers.h"
#include "tests/FluxTextEncoders/TestFiles.h"
#include "tests/Support/ThrownError.h"
#include "tests/Support/TinyMistralVLM.h"

namespace fluxtext {
namespace {

using tensor::Array;

// Shapes the ids as a batch of one, [1, n], the form the model's passes take.
Array ids(const std::vector<int32_t>& v) { return Array::fromVector(v, {1, int64_t(v.size())}, tensor::int32); }

// The seed fixes the values, so calls with the same seed and size give the same image and other
// seeds give another one. The cache test depends on both.
Array pixels(int64_t H, int64_t W, uint64_t seed = 9) {
  tensor::random::KeyScope scope(seed);
  return tensor::random::normal({1, H, W, 3}, tensor::float32, 0.0, 1.0);
}

// The checkpoint is written once for the suite and only read afterwards. The model is loaded anew
// for each test, because the vision cache and the visionRuns counter live in it and would
// otherwise carry over from one test to the next.
class MistralVLMFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder = new std::filesystem::path(testfiles::freshTempDir("mistral-vlm"));
    weights = new tinyvlm::Weights(tinyvlm::writeCheckpoint(*folder, tinyvlm::Spec{}));
  }
  static void TearDownTestSuite() {
    delete weights;
    delete folder;
  }
  void SetUp() override { model = MistralVLM::load(folder->string()); }

  static std::filesystem::path* folder;
  static tinyvlm::Weights* weights;
  // Default-built like the spec that wrote the checkpoint, so its sizes describe the loaded model.
  // A change to one must reach the other.
  tinyvlm::Spec spec;
  std::shared_ptr<MistralVLM> model;
};
std::filesystem::path* MistralVLMFixture::folder = nullptr;
tinyvlm::Weights* MistralVLMFixture::weights = nullptr;

// Patches are 2 pixels a side here: 6 × 10 pixels give 15 patches, and merging them 2 × 2 leaves 1
// × 2 tokens. The tolerances grow with the largest reference value but never fall below 1e-4. The
// refused image at the end is 18 pixels high, which makes 9 patches, one more than the rotary
// table holds.
TEST_F(MistralVLMFixture, TowerAndProjectorMatchDirectComputations) {
  // A grid of 3 × 5 patches: the merge drops the last patch row and column.
  const Array x = pixels(6, 10);
  const Array features = (*model->vision_tower)(x);
  ASSERT_EQ(features.shape(), (tensor::Shape{1, 15, spec.visionHidden}));
  const Array expected = tinyvlm::referenceTower(spec, *weights, x);
  EXPECT_LT(tinyvlm::maxAbsDiff(features, expected), 1e-4f * std::max(1.0f, tinyvlm::maxAbs(expected)));

  // The projector gets the tower's own output, and so does its reference, so a deviation of the
  // tower cannot show up as one of the projector. The grid sides are passed along because 15
  // patches alone do not tell 3 × 5 from 5 × 3.
  const Array projected = (*model->multi_modal_projector)(features, 3, 5);
  ASSERT_EQ(projected.shape(), (tensor::Shape{1, 2, spec.textHidden}));
  const Array want = tinyvlm::referenceProjector(spec, *weights, features, 3, 5);
  EXPECT_LT(tinyvlm::maxAbsDiff(projected, want), 1e-4f * std::max(1.0f, tinyvlm::maxAbs(want)));
  // The checkpoint's [out, in, kh, kw] kernel arrived as [out, kh, kw, in].
  EXPECT_EQ(tinyvlm::maxAbsDiff(model->vision_tower->vision_model->patch_conv->weight,
                                weights->at("vision_tower.vision_model.patch_conv.weight")),
            0.0f);
  // A grid beyond the rotary table (8 patches a side here) is refused instead of misread.
  EXPECT_THROW((*model->vision_tower)(pixels(18, 4)), std::invalid_argument);
}

TEST_F(MistralVLMFixture, ImageFeaturesTakeTheImageTokenPlaces) {
  const Array tokens = tensor::random::normal({1, 6, 4});
  // Each feature row holds its own number, 1, 2 or 3, so a row that lands in the wrong place is
  // noticed.
  const Array rows = Array::fromVector(std::vector<float>{1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3}, {1, 3, 4});
  const Array merged = MistralVLM::mergeEmbeddings(tokens, rows, ids({1, 3, 10, 10, 10, 4}), 10);
  for (int64_t i = 0; i < 6; ++i) {
    const Array got = tensor::sliceAxis(merged, 1, i, i + 1);
    // Id 10 stands at positions 2 to 4, which take the feature rows in order: position 2 gets the
    // row of ones, position 4 the row of threes, hence i - 1.
    if (i >= 2 && i <= 4) {
      EXPECT_EQ(tinyvlm::maxAbsDiff(got, tensor::full({1, 1, 4}, double(i - 1))), 0.0f) << i;
    } else {
      EXPECT_EQ(tinyvlm::maxAbsDiff(got, tensor::sliceAxis(tokens, 1, i, i + 1)), 0.0f) << i;
    }
  }
  // More image positions than features: the surplus keeps its token embedding.
  const Array fewer =
      MistralVLM::mergeEmbeddings(tokens, tensor::sliceAxis(rows, 1, 0, 2), ids({1, 3, 10, 10, 10, 4}), 10);
  // Two feature rows fill positions 2 and 3, which leaves position 4 as the surplus one.
  EXPECT_EQ(tinyvlm::maxAbsDiff(tensor::sliceAxis(fewer, 1, 4, 5), tensor::sliceAxis(tokens, 1, 4, 5)), 0.0f);
  // Without an image token among the ids, the features are ignored and the token embeddings come
  // back unchanged.
  EXPECT_EQ(tinyvlm::maxAbsDiff(MistralVLM::mergeEmbeddings(tokens, rows, ids({1, 2, 3, 4, 5, 6}), 10), tokens), 0.0f);
}

// visionRuns counts the passes through the vision tower, so a call that leaves it unchanged was
// answered from the cache.
TEST_F(MistralVLMFixture, ImageCacheKeepsOneImage) {
  const Array a = pixels(4, 4, 1), b = pixels(4, 4, 2);
  model->encodeImage(a, true);
  model->encodeImage(a, true);
  EXPECT_EQ(model->visionRuns, 1);
  // With the flag off the tower runs even though this very image is held.
  model->encodeImage(a, false);
  EXPECT_EQ(model->visionRuns, 2);
  // Same shape and first value, other pixels: a different image.
  const Array c = tensor::where(tensor::equal(tensor::arange(0.0, 48.0, 1.0, tensor::float32), Array(0.0f)),
                                tensor::reshape(a, {48}), tensor::reshape(b, {48}));
  // The first value comes from one image and the other 47 from the second, so a cache that
  // compared only shape and first value would hand back the wrong features.
  const auto encodedC = model->encodeImage(tensor::reshape(c, {1, 4, 4, 3}), true);
  EXPECT_EQ(model->visionRuns, 3);
  // The previous call took the only slot, so the first image has to be encoded again and the count
  // goes from 3 to 4.
  model->encodeImage(a, true);
  EXPECT_EQ(model->visionRuns, 4);
  EXPECT_TRUE(model->hasVisionCache());
  model->clearVisionCache();
  EXPECT_FALSE(model->hasVisionCache());
  const auto again = model->encodeImage(a, true);
  EXPECT_EQ(model->visionRuns, 5);
  // 4 pixels a side make 2 × 2 patches, which merge into the single token of the embeddings below.
  EXPECT_EQ(again.patchesH, 2);
  EXPECT_EQ(again.patchesW, 2);
  EXPECT_EQ(again.embeddings.shape(), (tensor::Shape{1, 1, spec.textHidden}));
}

TEST_F(MistralVLMFixture, ImagePromptPrefillThenDecodingEqualsOnePass) {
  const Array image = pixels(4, 8);  // 2 × 4 patches → 2 image tokens
  ASSERT_EQ(model->getNumImageTokens(4, 8), 2);
  // The two ids 10 match the two image tokens counted above; the ids in the second list follow as
  // if they had been generated.
  const std::vector<int32_t> prompt{1, 3, 10, 10, 7, 4}, more{21, 33};
  std::vector<int32_t> all = prompt;
  all.insert(all.end(), more.begin(), more.end());
  const Array whole = (*model)(ids(all), image);
  // The same as the language model over embeddings merged by hand.
  const Array tokens = (*model->language_model->model->embed_tokens)(ids(all));
  // Repeats by hand what the model's call does: embed the ids, encode the image, merge, then run
  // the language model on embeddings instead of ids.
  const auto encoded = model->encodeImage(image, true);
  const Array byHand = model->language_model->forwardEmbeddings(
      MistralVLM::mergeEmbeddings(tokens, encoded.embeddings, ids(all), spec.imageToken));
  EXPECT_LT(tinyvlm::maxAbsDiff(whole, byHand), 1e-5f);

  auto cache = model->createCache();
  ASSERT_EQ(cache.size(), size_t(spec.textLayers));
  // The image goes in with the prompt only. Later tokens pass through the language model alone,
  // one at a time, since the image positions are already in the cache.
  std::vector<Array> parts{(*model)(ids(prompt), image, &cache)};
  for (int32_t t : more) parts.push_back(model->language_model->forward(ids({t}), &cache));
  // The 6 prompt rows and the two single rows join into 8, one for each row of the uncached pass.
  // A wrong position offset or mask in a cached step would show up here.
  EXPECT_LT(tinyvlm::maxAbsDiff(tensor::concatenate(parts, 1), whole), 1e-4f * std::max(1.0f, tinyvlm::maxAbs(whole)));
  EXPECT_EQ(cache.front().offset(), int64_t(all.size()));
}

TEST_F(MistralVLMFixture, HiddenStatesAndTheirLimits) {
  const Array h = (*model->language_model->model->embed_tokens)(ids({1, 3, 5}));
  // Five indices are asked for and three states come back without an exception. A caller that
  // needs a certain layer therefore has to check that it is there.
  const auto states = model->forwardWithHiddenStates(h, {0, -1, 2, 3, -3});
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(tinyvlm::maxAbsDiff(states.at(0), h), 0.0f);
  // The top index is the last layer's output without the final norm.
  const auto normed = model->language_model->model->forwardWithHiddenStates(ids({1, 3, 5}), {2});
  // A difference is demanded here: for the same top index the text model's own method returns the
  // normed state, and mixing up the two would change the embeddings without any error.
  EXPECT_GT(tinyvlm::maxAbsDiff(states.at(2), normed.at(2)), 1e-3f);
  try {
    // The embedding reads layer 10, which this small model does not have. The gap must end in an
    // error that names the layer, not in a narrower embedding.
    model->extractFluxEmbeddingsWithImage(pixels(4, 4), ids({1, 10, 4}));
    FAIL() << "two layers gave layer 10";
  } catch (const FluxEncoderError& e) {
    EXPECT_EQ(e.kind(), FluxEncoderError::Kind::mistralLoadError);
    EXPECT_STREQ(e.what(), "Failed to load model: Missing hidden state for layer 10");
  }
}

TEST(MistralVLMConfigTest, CheckpointKeysAndDefaults) {
  // A JSON value that is not an object has no keys to read, so every field tested below falls back
  // to its default instead of raising an error.
  const auto defaults = MistralVLMConfig::fromCheckpointJson(nlohmann::json::array());
  EXPECT_EQ(defaults.visionConfig, PixtralVisionConfig::mistralSmall());
  EXPECT_EQ(defaults.textConfig.vocabSize, 131072);
  EXPECT_EQ(defaults.textConfig.numHiddenLayers, 40);
  EXPECT_EQ(defaults.textConfig.numKeyValueHeads, 8);
  EXPECT_EQ(defaults.projectorConfig.spatialMergeSize, 2);
  EXPECT_EQ(defaults.imageTokenIndex, 10);
  EXPECT_EQ(defaults.visionFeatureLayer, -1);

  const auto c = MistralVLMConfig::fromCheckpointJson(
      {{"vision_config", {{"patch_size", 14.5}, {"hidden_size", 64}}},
       {"text_config", {{"rope_theta", 1000000000}, {"tie_word_embeddings", false}, {"hidden_size", 128}}},
       {"image_token_index", 7}});
  // A fractional number is cut to an integer, 14.5 to 14.
  EXPECT_EQ(c.visionConfig.patchSize, 14);
  EXPECT_FLOAT_EQ(c.textConfig.ropeTheta, 1e9f);
  EXPECT_TRUE(c.textConfig.tieWordEmbeddings);  // only the top-level key counts
  // The projector has no section of its own in this JSON: its two widths follow the vision and
  // text hidden sizes and have to agree with them.
  EXPECT_EQ(c.projectorConfig.visionHiddenSize, 64);
  EXPECT_EQ(c.projectorConfig.textHiddenSize, 128);
  EXPECT_EQ(c.imageTokenIndex, 7);
  // toJson and fromJson form a pair of their own beside the checkpoint reader, and nothing may be
  // lost between them.
  EXPECT_EQ(MistralVLMConfig::fromJson(c.toJson()), c);

  const auto folder = testfiles::freshTempDir("vlm-config");
  std::ofstream(folder / "config.json") << R"({"image_token_index": 12})";
  // Either the folder or the file itself may be given. A path that does not exist raises an error
  // and does not quietly yield the defaults.
  EXPECT_EQ(MistralVLMConfig::load(folder.string()).imageTokenIndex, 12);
  EXPECT_EQ(MistralVLMConfig::load((folder / "config.json").string()).imageTokenIndex, 12);
  EXPECT_ANY_THROW(MistralVLMConfig::load((folder / "none").string()));
}

TEST(MistralVLMLoadingTest, QuantizedLanguageModelAndFailures) {
  tinyvlm::Spec s;
  // Only the language model is stored in 8 bits. The casts below check that its output layer
  // became a quantized one while the projector stayed in full precision.
  s.languageBits = 8;
  // The kernel is stored in the model's own axis order this time, so the loader must tell the two
  // layouts apart and leave this one as it is.
  s.nchwKernel = false;
  const auto folder = testfiles::freshTempDir("vlm-q8");
  const auto w = tinyvlm::writeCheckpoint(folder, s);
  const auto model = MistralVLM::load(folder.string());
  EXPECT_NE(dynamic_cast<tensor::nn::QuantizedLinear*>(model->language_model->lm_head.get()), nullptr);
  EXPECT_EQ(dynamic_cast<tensor::nn::QuantizedLinear*>(model->multi_modal_projector->linear_1.get()), nullptr);
  EXPECT_EQ(tinyvlm::maxAbsDiff(model->vision_tower->vision_model->patch_conv->weight,
                                w.at("vision_tower.vision_model.patch_conv.weight")),
            0.0f);

  // Packed tensors without a "quantization" object would land in full-precision layers.
  auto json = tinyvlm::configJson(s);
  // Only the configuration is rewritten; the packed weights in the folder stay as they were.
  json.erase("quantization");
  std::ofstream(folder / "config.json", std::ios::trunc) << json.dump();
  EXPECT_EQ(testsupport::thrownKind<FluxEncoderError>([&] { MistralVLM::load(folder.string()); }),
            FluxEncoderError::Kind::mistralLoadError);

  // A tower that lacks a tensor would describe every image wrongly: refused, naming it.
  const auto partial = testfiles::freshTempDir("vlm-partial");
  tinyvlm::writeCheckpoint(partial, tinyvlm::Spec{});
  // The tensor is removed under its checkpoint name, but the error gives the model's own path,
  // which has "vision_model" in between. Both strings have to follow a change in the name mapping.
  testsupport::removeTensor(partial, "vision_tower.transformer.layers.0.feed_forward.up_proj.weight");
  try {
    MistralVLM::load(partial.string());
    FAIL() << "loaded without a tower tensor";
  } catch (const FluxEncoderError& e) {
    EXPECT_EQ(e.kind(), FluxEncoderError::Kind::mistralLoadError);
    EXPECT_STREQ(e.what(),
                 "Failed to load model: no tensor filled "
                 "\"vision_tower.vision_model.transformer.layers.0.feed_forward.up_proj.weight\"");
  }

  const auto empty = testfiles::freshTempDir("vlm-empty");
  std::ofstream(empty / "config.json") << "{}";
  try {
    MistralVLM::load(empty.string());
    FAIL() << "loaded without weights";
  } catch (const FluxEncoderError& e) {
    // A folder with a readable configuration but no weights has its own error kind, apart from the
    // one for weights that do not fit.
    EXPECT_EQ(e.kind(), FluxEncoderError::Kind::mistralNoWeightsFound);
  }
}

// The longer side is first brought down to the limit, never up, and then both sides are rounded up
// to multiples of 14. 1920 × 1080 at limit 768 becomes 768 × 432 and then 770 × 434, so the result
// may exceed the limit by a few pixels.
TEST(PixtralImageProcessorTest, SizesPatchGridsAndTokenCounts) {
  const ImageProcessor processor;
  struct Case {
    int64_t w, h, limit, W, H, tokens;
  };
  // Image tokens with the 14-pixel patches merged 2 × 2.
  for (const auto& c : {Case{3000, 2000, 1540, 1540, 1036, 55 * 37}, Case{4032, 3024, 1540, 1540, 1162, 55 * 41},
                        Case{1920, 1080, 1540, 1540, 868, 55 * 31}, Case{1920, 1080, 768, 770, 434, 27 * 15},
                        Case{1024, 1024, 768, 770, 770, 27 * 27}, Case{1024, 1024, 1540, 1036, 1036, 37 * 37},
                        Case{100, 50, 1540, 112, 56, 4 * 2}, Case{27, 27, 1540, 28, 28, 1},
                        Case{1540, 1540, 1540, 1540, 1540, 55 * 55}, Case{1, 10000, 1540, 0, 1540, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " limit " << c.limit);
    // The pair is width first, then height.
    EXPECT_EQ(processor.targetSize(c.w, c.h, c.limit), std::make_pair(c.W, c.H));
    const auto [pw, ph, total] = processor.getNumPatches(c.W, c.H);
    EXPECT_EQ(total, pw * ph);
    // Integer division drops an odd last patch row or column: 770 × 434 has 55 × 31 patches and
    // gives 27 × 15 tokens.
    EXPECT_EQ(((c.H / 14) / 2) * ((c.W / 14) / 2), c.tokens);
  }
  // A side that scales to nothing cannot be drawn.
  try {
    // 1540 / 3000 scales the width of 1 to about 0.51, which is cut to 0, and rounding 0 up to a
    // multiple of 14 still gives 0.
    processor.preprocess(platform::RgbImage(1, 3000), 1540);
    FAIL() << "drew a zero-width image";
  } catch (const FluxEncoderError& e) {
    EXPECT_EQ(e.kind(), FluxEncoderError::Kind::contextCreationFailed);
  }
  EXPECT_EQ(testsupport::thrownKind<FluxEncoderError>([&] { processor.preprocess(platform::RgbImage()); }),
            FluxEncoderError::Kind::invalidImage);
}

TEST(PixtralImageProcessorTest, NormalisedPixelsRowsFromTheTop) {
  // A white top half and a black bottom half, 30 wide: rounded up to 42 × 28.
  platform::RgbImage image(30, 20);
  // Only the upper ten rows are painted; the lower half relies on a new image being black.
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 30; ++x) std::fill(image.pixel(x, y), image.pixel(x, y) + 3, uint8_t(255));
  const Array out = ImageProcessor().preprocess(image);
  ASSERT_EQ(out.shape(), (tensor::Shape{1, 28, 42, 3}));
  const auto v = out.toVector<float>();
  // Each channel is scaled to 0..1, then its mean is subtracted and the result divided by its
  // deviation. White red gives about 1.93 and black red about -1.79, so rows stored from the
  // bottom up would turn the sign of the first value. Index 2 is the blue of the same pixel, and
  // size - 3 is the red of the last one.
  EXPECT_NEAR(v[0], (1.0f - 0.48145466f) / 0.26862954f, 1e-5f);
  EXPECT_NEAR(v[2], (1.0f - 0.40821073f) / 0.27577711f, 1e-5f);
  EXPECT_NEAR(v[v.size() - 3], -0.48145466f / 0.26862954f, 1e-5f);
  EXPECT_EQ(testsupport::thrownKind<FluxEncoderError>([] { ImageProcessor::loadImage("/nonexistent/image.png"); }),
            FluxEncoderError::Kind::imageFileNotFound);
}

}  // namespace
}  // namespace fluxtext
