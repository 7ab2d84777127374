/*
 * Checks the Qwen3.5 vision-language model from image sizes to finished answers, and the provider
 * layer through which callers reach it. An image is resized and encoded, the prompt receives one
 * pad token per image feature, the features replace the pads' embeddings, and the language model
 * decodes from there. Tiny checkpoints with known weights allow each stage to be compared with a
 * direct computation. The model slot of the front object and the registered provider are shared by
 * the whole process, so the tests that change them put them back before they end.
 */
#include <gtest/gtest.h>

#include <set>

#include "FluxTextEncoders/FluxEncoderError.h"
#include "FluxTextEncoders/FluxTextEncoders.h"
#include "FluxTextEncoders/Model/Qwen35/Qwen35VLM.h"
#include "FluxTextEncoders/VLM/FluxVLMProvider.h"
#include "FluxTextEncoders/VLM/ImageProcessorError.h"
#include "FluxTextEncoders/Vision/Qwen35ImageProcessor.h"
#include "tests/FluxTextEncoders/TestFiles.h"
#include "tests/Support/QwenRelease.h"
#include "tests/Support/ThrownError.h"
#include "tests/Support/TinyQwen35VLM.h"

namespace fluxtext {
namespace {

using tensor::Array;

// A linear congruential generator in wrapping 32-bit arithmetic, so the same seed gives the same
// picture on every platform. The top byte is used because the low bits of such a generator repeat
// after short periods.
platform::RgbImage noise(int width, int height, uint32_t seed = 1) {
  platform::RgbImage image(width, height);
  for (auto& b : image.pixels) {
    seed = seed * 1664525u + 1013904223u;
    b = uint8_t(seed >> 24);
  }
  return image;
}

// Sides are rounded to the nearest multiple of 32. With the flag left on, a limit on the total
// number of pixels applies as well: 1024 × 1024 shrinks to 992 × 992, while with false it stays.
// The smallest side is 256 and wins over the other limits, which is why 4000 × 200 grows to 5120 ×
// 256.
TEST(Qwen35ImageProcessorTest, SizesAndTokenCounts) {
  const Qwen35ImageProcessor processor;
  struct Case {
    int64_t w, h, W, H, sideW, sideH;  // sides of preprocess, then of preprocessedSize
  };
  for (const auto& c : {Case{3000, 2000, 1216, 832, 1280, 864}, Case{1024, 1024, 992, 992, 1024, 1024},
                        Case{100, 100, 256, 256, 256, 256}, Case{4000, 200, 5120, 256, 5120, 256},
                        Case{1024, 768, 1024, 768, 1024, 768}}) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    // Height comes first in the arguments and in the returned pair, the reverse of the Pixtral
    // processor's targetSize.
    EXPECT_EQ(processor.targetSize(c.h, c.w), std::make_pair(c.H, c.W));
    EXPECT_EQ(processor.targetSize(c.h, c.w, false), std::make_pair(c.sideH, c.sideW));
  }
  // One token covers 32 × 32 pixels, that is 2 × 2 patches of 16, so the 992-pixel square gives 31
  // × 31 tokens.
  EXPECT_EQ((992 / 32) * (992 / 32), 961);
  // A ratio of 5000 to 1 is refused, while the 20 to 1 image in the table still passes.
  EXPECT_EQ(testsupport::thrownKind<FluxEncoderError>([&] { processor.targetSize(1, 5000); }),
            FluxEncoderError::Kind::invalidImage);
  // Colours scale to [−1, 1]; a blank image gives zeros of the smallest size.
  platform::RgbImage white(32, 32);
  std::fill(white.pixels.begin(), white.pixels.end(), uint8_t(255));
  // These arguments let a 32 × 32 image keep its size, where the default processor enlarges small
  // images to 256.
  const Array out = Qwen35ImageProcessor(16, 2, 32, 1280, 1003520).preprocess(white);
  EXPECT_EQ(out.shape(), (tensor::Shape{1, 32, 32, 3}));
  // White is the top of the range, so a minimum of 1 means that every value is 1.
  EXPECT_FLOAT_EQ(tensor::min(out).item<float>(), 1.0f);
  // An empty image raises no error here, unlike in the Pixtral processor, which refuses it as
  // invalid.
  EXPECT_EQ(processor.preprocess(platform::RgbImage()).shape(), (tensor::Shape{1, 32, 32, 3}));
}

// Checkpoint and model are built once and shared by the tests of this fixture, which reach the
// model through a const reference. Loading in the suite's set-up and not in a static initialiser
// means that a failure there is reported by the test framework.
class Qwen35VLMFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder = new std::filesystem::path(testfiles::freshTempDir("qwen35-vlm"));
    checkpoint = new tiny35vlm::Checkpoint(tiny35vlm::writeCheckpoint(*folder));
    model = new std::shared_ptr<Qwen35VLM>(Qwen35VLM::load(folder->string()));
  }
  static void TearDownTestSuite() {
    delete model;
    delete checkpoint;
    delete folder;
  }
  const Qwen35VLM& vlm() const { return **model; }

  static std::filesystem::path* folder;
  static tiny35vlm::Checkpoint* checkpoint;
  static std::shared_ptr<Qwen35VLM>* model;
};
std::filesystem::path* Qwen35VLMFixture::folder = nullptr;
tiny35vlm::Checkpoint* Qwen35VLMFixture::checkpoint = nullptr;
std::shared_ptr<Qwen35VLM>* Qwen35VLMFixture::model = nullptr;

TEST_F(Qwen35VLMFixture, VisionEncoderMatchesADirectComputation) {
  // A 3 × 2 block grid: the merge order differs from the row order.
  tensor::random::KeyScope scope(4);
  // 96 × 64 pixels are 6 × 4 patches, merged 2 × 2 into the 6 tokens expected below. Sides of
  // different length reveal swapped axes.
  const Array image = tensor::random::uniform({1, 96, 64, 3}, tensor::float32, -1.0, 1.0);
  const Array got = (*vlm().visionEncoder)(image);
  ASSERT_EQ(got.shape(), (tensor::Shape{1, 6, checkpoint->language.hidden}));
  EXPECT_EQ(vlm().visionEncoder->numOutputTokens(96, 64), 6);
  const Array want = tiny35vlm::referenceEncoder(tiny35vlm::VisionSpec{}, checkpoint->vision, image);
  EXPECT_LT(tiny35::maxAbsDiff(got, want), 1e-4f * std::max(1.0f, tiny35::maxAbs(want)));
  // A grid of one patch row samples table row 0 only; a wide grid still has one row per patch.
  Qwen35VisionConfig one = vlm().visionEncoder->config;
  // Without merging, a grid may be a single patch row high, which blocks of 2 × 2 would not allow.
  one.spatialMergeSize = 1;
  Qwen35VisionEncoder single(one);
  // The position table is not among the encoder's parameters, so a newly built encoder has to be
  // given it separately.
  single.posEmbedStorage = vlm().visionEncoder->posEmbedStorage;
  // Four columns fall exactly on the first four table entries, so nothing is blended and the
  // result must equal them bit for bit.
  const Array row = single.interpolatePositionEmbeddings(1, 4);
  EXPECT_EQ(tiny35::maxAbsDiff(row, tensor::sliceAxis(single.posEmbedStorage, 0, 0, 4)), 0.0f);
  EXPECT_EQ(single.interpolatePositionEmbeddings(180, 180).shape(), (tensor::Shape{180 * 180, 16}));
}

TEST_F(Qwen35VLMFixture, PromptLayoutAndAnswerCleaning) {
  // Each image has its own start and end marker with as many pads between them as it has tokens,
  // here two and one, and all images stand before the text. Without a system prompt the default
  // sentence is used. With thinking off, the prompt ends in an already closed, empty think block.
  EXPECT_EQ(Qwen35VLM::promptText({2, 1}, "Hi", std::nullopt, false),
            "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n"
            "<|vision_start|><|image_pad|><|image_pad|><|vision_end|><|vision_start|><|image_pad|><|vision_end|>"
            "Hi<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n");
  // An empty system prompt is not the same as none: it replaces the default sentence and leaves an
  // empty system turn.
  const std::string thinking = Qwen35VLM::promptText({}, "Q", std::string(), true);
  EXPECT_EQ(thinking.rfind("<|im_start|>system\n<|im_end|>", 0), 0u);
  // With thinking on, the block is left open for the model to fill; "<think>" and the line feed
  // are the 8 characters compared.
  EXPECT_EQ(thinking.substr(thinking.size() - 8), "<think>\n");

  struct Case {
    std::string answer, cleaned;
  };
  // Text up to the closing think tag is dropped, as are the end marker and the white space around
  // the answer. An object with a scene score is cut out of the words around it, but the object
  // {"a": 1} leaves its sentence untouched.
  for (const auto& c : {Case{"reasoning</think>\n\nA cat.", "A cat."},
                        Case{"Sure: {\"scene_score\": 3} done<|im_end|>", "{\"scene_score\": 3}"},
                        Case{"Here {\"a\": 1} ok", "Here {\"a\": 1} ok"}, Case{"  plain <|im_end|>", "plain"}}) {
    EXPECT_EQ(Qwen35VLM::cleanAnswer(c.answer), c.cleaned) << c.answer;
  }
}

TEST_F(Qwen35VLMFixture, ImageFeaturesReplaceImagePadsInOrder) {
  const int pad = tiny35vlm::imagePad;
  // Pads stand at positions 1, 2 and 4, not all side by side, so the features must follow the
  // count of pads seen and not the position.
  const Array ids = Array::fromVector(std::vector<int32_t>{1, pad, pad, 2, pad, 3}, {1, 6}, tensor::int32);
  const Array text = (*vlm().languageModel->model->embed_tokens)(ids);
  const Array a = tensor::full({1, 1, 32}, 7.0), b = tensor::full({1, 1, 32}, 9.0);
  // Two images of one token each, filled with 7 and 9 so that swapped images would be noticed.
  const Array merged = vlm().buildInputEmbeddings(ids, {{a, 1}, {b, 1}});
  auto row = [](const Array& x, int64_t i) { return tensor::sliceAxis(x, 1, i, i + 1); };
  EXPECT_EQ(tiny35::maxAbsDiff(row(merged, 1), a), 0.0f);
  EXPECT_EQ(tiny35::maxAbsDiff(row(merged, 2), b), 0.0f);
  // The third pad has no feature left and keeps its own embedding.
  EXPECT_EQ(tiny35::maxAbsDiff(row(merged, 4), row(text, 4)), 0.0f);
  for (int64_t i : {0, 3, 5}) EXPECT_EQ(tiny35::maxAbsDiff(row(merged, i), row(text, i)), 0.0f) << i;
  // Without images the result is the plain text embedding, even at the pads.
  EXPECT_EQ(tiny35::maxAbsDiff(vlm().buildInputEmbeddings(ids, {}), text), 0.0f);
}

TEST_F(Qwen35VLMFixture, GreedyAnswerFollowsTheFullPass) {
  const auto image = noise(40, 40);
  // The callback collects the streamed text. The number of pieces is the token count over 10,
  // rounded up: 12 tokens would come in 2 pieces, 10 in one.
  std::vector<std::string> pieces;
  const auto result = vlm().generateMultiImage({image}, "What is it?", std::nullopt, false, 12, 0.0f, 0.9f,
                                               [&](const std::string& piece) {
                                                 pieces.push_back(piece);
                                                 return true;
                                               });
  ASSERT_GT(result.generatedTokens, 0);
  EXPECT_EQ(result.tokens.size(), size_t(result.generatedTokens));
  // Every greedy token is the arg-max of one uncached pass over the prompt and the tokens before it.
  const auto encoded = vlm().encodeImages({image});
  // The prompt is rebuilt with the token count of the encoded image, so its pads match the
  // features that are merged in below.
  const std::string text = Qwen35VLM::promptText({encoded[0].numTokens}, "What is it?", std::nullopt, false);
  std::vector<int32_t> ids = vlm().tokenizer->encode(text, false);
  EXPECT_EQ(result.promptTokens, int64_t(ids.size()));
  // Each pad marker in the text must become exactly one id, or features and places would no longer
  // agree.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), tiny35vlm::imagePad), encoded[0].numTokens);
  std::vector<int32_t> generated;
  for (int32_t token : result.tokens) {
    const Array input = Array::fromVector(ids, {1, int64_t(ids.size())}, tensor::int32);
    // No cache is passed, so each step recomputes the whole sequence. That makes it an independent
    // check of the cached decoding inside generateMultiImage.
    const Array logits = vlm().languageModel->forward(input, nullptr, vlm().buildInputEmbeddings(input, encoded));
    std::vector<float> last = tensor::sliceAxis(logits, 1, logits.shape(1) - 1, logits.shape(1)).toVector<float>();
    // The sampler's repetition penalty over the last 20 generated tokens, each once.
    std::set<int32_t> recent(generated.end() - std::min<ptrdiff_t>(20, ptrdiff_t(generated.size())), generated.end());
    // Both branches lower the score of a repeated token: 2.2 becomes 2.0 and -1.0 becomes -1.1,
    // whereas dividing a negative score would raise it. While fewer than 20 tokens exist, the
    // window starts at the first one.
    for (int32_t id : recent)
      last[size_t(id)] = last[size_t(id)] > 0 ? last[size_t(id)] / 1.1f : last[size_t(id)] * 1.1f;
    EXPECT_EQ(token, int32_t(std::max_element(last.begin(), last.end()) - last.begin()));
    // The token joins the input of the next pass and the penalty window. Prompt ids are never put
    // in that window, so they are not penalised.
    ids.push_back(token);
    generated.push_back(token);
  }
  // Pieces of 10 tokens, then the rest.
  EXPECT_EQ(pieces.size(), size_t((result.generatedTokens + 9) / 10));
  // A second run without a callback must give the same tokens: streaming does not influence
  // decoding, and the first run leaves nothing behind that does.
  const auto again = vlm().generateMultiImage({image}, "What is it?", std::nullopt, false, 12, 0.0f, 0.9f);
  EXPECT_EQ(again.tokens, result.tokens);
}

TEST_F(Qwen35VLMFixture, ProviderAndFrontObjectRoutes) {
  auto& encoders = FluxTextEncoders::shared();
  // The front object outlives single tests, so the slot is emptied first; the checks for a missing
  // model below depend on that.
  encoders.unloadQwen35VLM();
  const auto provider = Qwen35VLMProvider::shared();
  EXPECT_EQ(FluxVLM::active()->displayName(), "Qwen3.5 4B (3.5-4B-4bit)");
  EXPECT_FALSE(provider->isLoaded());
  try {
    provider->generateText({}, "hi", std::nullopt, false, 4, 0.0f);
    FAIL() << "generated without a model";
  } catch (const FluxEncoderError& e) {
    EXPECT_EQ(e.kind(), FluxEncoderError::Kind::invalidInput);
    EXPECT_STREQ(e.what(), "Invalid input: Qwen3.5 VLM not loaded");
  }
  // An unreadable file is reported before the empty slot.
  try {
    encoders.describeImageForFlux(std::string("/nonexistent.png"), std::nullopt, 4);
    FAIL() << "described a missing file";
  } catch (const FluxEncoderError& e) {
    EXPECT_EQ(e.kind(), FluxEncoderError::Kind::invalidInput);
    EXPECT_STREQ(e.what(), "Invalid input: Failed to load image: /nonexistent.png");
  }
  EXPECT_EQ(testsupport::thrownKind<FluxEncoderError>(
                [&] { encoders.generateWithQwen35("hi", std::nullopt, false, 4, 0.0f); }),
            FluxEncoderError::Kind::invalidInput);

  // The model is loaded through the front object, yet the provider reports it as loaded: both look
  // at the same slot.
  encoders.loadQwen35VLM(folder->string());
  EXPECT_TRUE(provider->isLoaded());
  EXPECT_TRUE(Qwen35VLMProvider(Qwen35Variant::qwen35_4B_8bit).isLoaded());  // any variant in the slot
  provider->ensureLoaded();                                                  // loaded: nothing is fetched
  const std::string text = provider->generate("Say something.", std::nullopt, 5);
  // The provider's short form must equal a call with thinking off and temperature 0, which also
  // makes the two texts comparable.
  EXPECT_EQ(text, encoders.generateWithQwen35("Say something.", std::nullopt, false, 5, 0.0f).text);
  // Unloading through the provider empties the front object's slot and leaves it as the test found
  // it.
  provider->unload();
  EXPECT_FALSE(encoders.isQwen35VLMLoaded());
}

// The makers' release (a two-shard series: "model.language_model.", "model.visual.", "mtp.",
// PyTorch orders, RMS norms centred on zero) and the array framework's copy of the same weights
// are one model: the same image features and the same logits.
TEST(Qwen35VLMLoadingTest, TheMakersLayoutLoadsAsTheConvertedCopy) {
  const tiny35vlm::VisionSpec v;
  // The language spec is derived from the vision spec and the tower is built for its hidden size,
  // so image features have the width of the text embeddings.
  const tiny35::Spec s = tiny35vlm::languageSpec(v);
  tiny35::Weights language = tiny35::makeWeights(s), vision = tiny35vlm::visionWeights(v, s.hidden);
  const auto release = testfiles::freshTempDir("qwen35-release");
  testsupport::qwenrelease::writeQwen35(release, tiny35::configJson(s), language, vision);
  tiny35vlm::writeTokenizer(release);
  const auto converted = testfiles::freshTempDir("qwen35-converted");
  tiny35::Weights tower;
  // In the converted copy the tower's tensors carry this prefix and the language tensors
  // "language_model.", set below.
  for (const auto& [k, a] : vision) tower["vision_tower." + k] = a;
  testsupport::CheckpointStorage storage;
  storage.keyPrefix = "language_model.";
  testsupport::writeCheckpoint(converted, tiny35::configJson(s), language, storage,
                               [](const std::string&) { return false; }, tower);
  tiny35vlm::writeTokenizer(converted);

  const auto a = Qwen35VLM::load(release.string()), b = Qwen35VLM::load(converted.string());
  tensor::random::KeyScope scope(6);
  const Array image = tensor::random::uniform({1, 64, 96, 3}, tensor::float32, -1.0, 1.0);
  const Array features = (*b->visionEncoder)(image);
  // The bound is relative to the largest feature, so it holds whatever the scale of the random
  // weights.
  EXPECT_LT(tiny35::maxAbsDiff((*a->visionEncoder)(image), features), 1e-5f * tiny35::maxAbs(features));
  const Array input = Array::fromVector(std::vector<int32_t>{3, 17, 5, 9, 60, 1, 2, 250}, {1, 8}, tensor::int32);
  const Array logits = b->languageModel->forward(input);
  EXPECT_LT(tiny35::maxAbsDiff(a->languageModel->forward(input), logits), 1e-5f * tiny35::maxAbs(logits));
  // Both are the weights' own model, not merely alike.
  EXPECT_LT(tiny35::maxAbsDiff(features, tiny35vlm::referenceEncoder(v, vision, image)),
            2e-2f * tiny35::maxAbs(features));  // bfloat16 arithmetic
}

// Vision towers are held to every tensor as the language models are; the position table the
// encoder keeps beside its parameters too.
TEST(Qwen35VLMLoadingTest, AVisionTowerThatLacksATensorIsRefusedByName) {
  struct Case {
    std::string removed, message;
  };
  // The second message has a tail because the position table is checked apart from the encoder's
  // ordinary parameters.
  for (const auto& c :
       {Case{"vision_tower.blocks.1.attn.proj.bias",
             "Failed to load Qwen3.5 model: no tensor filled \"vision_tower.blocks.1.attn.proj.bias\""},
        Case{"vision_tower.pos_embed", "Failed to load Qwen3.5 model: no tensor filled \"vision_tower.pos_embed\", "
                                       "the vision tower's position table"}}) {
    SCOPED_TRACE(c.removed);
    // Each case starts from a complete checkpoint of its own, so exactly one tensor is missing.
    const auto folder = testfiles::freshTempDir("qwen35-vlm-partial");
    tiny35vlm::writeCheckpoint(folder);
    testsupport::removeTensor(folder, c.removed);
    try {
      Qwen35VLM::load(folder.string());
      // Records the failure without leaving the function, so the remaining case still runs.
      ADD_FAILURE() << "loaded";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// A provider that records what the ready-made operations send.
class RecordingProvider : public FluxVLMProvider {
 public:
  std::string displayName() const override { return "recording"; }
  bool isLoaded() const override { return true; }
  void ensureLoaded() override {}
  void unload() override {}
  // The ready-made operations of the base class end in this call, so overriding it is enough to
  // see what they send. Only the widths of the images are kept, which suffices to tell their
  // number and order.
  std::string generateText(const std::vector<platform::RgbImage>& images, const std::string& prompt,
                           const std::optional<std::string>& systemPrompt, bool enableThinking, int64_t maxTokens,
                           float temperature) override {
    imageWidths.clear();
    for (const auto& i : images) imageWidths.push_back(i.width);
    lastPrompt = prompt;
    lastSystem = systemPrompt;
    thinking = enableThinking;
    tokens = maxTokens;
    lastTemperature = temperature;
    return answer;
  }
  std::vector<int> imageWidths;
  std::string lastPrompt, answer = "Scene: 90/100. Same.\nStyle: 4/10. Flat.";
  std::optional<std::string> lastSystem;
  // These starting values differ from what the comparison is expected to send, so its checks
  // cannot pass on fields that were never written.
  bool thinking = true;
  int64_t tokens = 0;
  float lastTemperature = 1.0f;
};

TEST(FluxVLMProviderTest, RegisteredProviderAndReadyMadeRequests) {
  auto recording = std::make_shared<RecordingProvider>();
  // The registration holds for the whole process and has to be undone at the end of the test.
  FluxVLM::registerProvider(recording);
  EXPECT_TRUE(FluxVLM::hasCustomProvider());
  EXPECT_EQ(FluxVLM::active(), recording);

  // Different widths, 8 and 16, show that the reference is sent before the generated image.
  const platform::RgbImage reference(8, 8), generated(16, 16);
  const auto comparison = FluxVLM::active()->compareImagesForFlux(reference, generated, std::nullopt, "Compare.", 300);
  EXPECT_EQ(recording->imageWidths, (std::vector<int>{8, 16}));
  // No system prompt was given, so the built-in one for comparisons must arrive.
  EXPECT_EQ(recording->lastSystem, FluxTextEncoders::fluxImageComparisonSystemPrompt);
  EXPECT_EQ(recording->tokens, 300);
  EXPECT_FALSE(recording->thinking);
  EXPECT_EQ(recording->lastTemperature, 0.0f);
  EXPECT_EQ(comparison.sceneScore, 90);
  // The canned answer says 4/10, which the parser brings to a scale of 100.
  EXPECT_EQ(comparison.styleScore, 40);

  recording->describeImageForFlux(reference, std::string("A poster"), 64);
  EXPECT_EQ(recording->lastPrompt, "A poster");
  EXPECT_EQ(recording->lastSystem, FluxTextEncoders::fluxImageDescriptionSystemPrompt);
  recording->describeImageForFlux(reference, std::nullopt, 64);
  EXPECT_EQ(recording->lastPrompt, "Describe this image.");
  // A plain request sends neither images nor a system prompt, and the fields left by the
  // description before it must be overwritten.
  recording->generate("Plain", std::nullopt, 8);
  EXPECT_TRUE(recording->imageWidths.empty());
  EXPECT_EQ(recording->lastSystem, std::nullopt);

  // Null removes the registration and brings back the Qwen provider, which the route test above
  // expects as the active one.
  FluxVLM::registerProvider(nullptr);
  EXPECT_FALSE(FluxVLM::hasCustomProvider());
  EXPECT_EQ(FluxVLM::active(), Qwen35VLMProvider::shared());
  // The lengths pin the two prompt texts: an edit that adds or drops a character fails here, and
  // an intended one needs the new number.
  EXPECT_EQ(FluxTextEncoders::fluxImageDescriptionSystemPrompt.size(), 1094u);
  EXPECT_EQ(FluxTextEncoders::fluxImageComparisonSystemPrompt.size(), 1360u);
}

}  // namespace
}  // namespace fluxtext
