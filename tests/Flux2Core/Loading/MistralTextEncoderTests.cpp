#include <gtest/gtest.h>

#include <cstdlib>

#include "Flux2Core/Loading/DevTextEncoder.h"
#include "Flux2Core/Loading/Flux2TextEncoder.h"
#include "Flux2Core/Loading/KleinTextEncoder.h"
#include "Flux2Core/Utils/Flux2Error.h"
#include "FluxTextEncoders/Embeddings/KleinConfig.h"
#include "FluxTextEncoders/FluxEncoderError.h"
#include "FluxTextEncoders/FluxTextEncoders.h"
#include "FluxTextEncoders/VLM/FluxVLMProvider.h"
#include "FluxTextEncoders/VLM/ImageProcessorError.h"
#include "Platform/Image/PngCodec.h"
#include "Tensor/Ops.h"
#include "tests/Flux2Core/Loading/CheckpointWriters.h"
#include "tests/Flux2Core/Loading/LogLines.h"
#include "tests/FluxTextEncoders/Embeddings/TinyTokenizer.h"
#include "tests/FluxTextEncoders/Generation/TinyMistral.h"

namespace flux2 {
namespace {

using fluxtext::FluxTextEncoders;
using testing::hasLine;
using testing::logLines;

// Answers every image with a fixed text and remembers what it was asked.
struct RecordingProvider : fluxtext::FluxVLMProvider {
  struct Call {
    size_t images;
    std::string prompt;
    std::optional<std::string> system;
    int64_t maxTokens;
    float temperature;
  };
  std::string displayName() const override { return "recording"; }
  bool isLoaded() const override { return loaded; }
  void ensureLoaded() override { loaded = true; }
  void unload() override { loaded = false; }
  std::string generateText(const std::vector<platform::RgbImage>& images, const std::string& prompt,
                           const std::optional<std::string>& system, bool, int64_t maxTokens,
                           float temperature) override {
    calls.push_back({images.size(), prompt, system, maxTokens, temperature});
    return "  a red ball\n";
  }
  bool loaded = false;
  std::vector<Call> calls;
};

class MistralAdapterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = testing::freshDir("mistral-adapter");
    // Its rewrites end at once (they would otherwise run to the adapter's budgets of 2048 tokens).
    fluxtext::tiny::writeSilentMistral(folder_, fluxtext::tiny::mistralDevSized());
  }
  void TearDown() override {
    FluxTextEncoders::shared().unloadModel();
    fluxtext::FluxVLM::registerProvider(nullptr);
  }
  static inline std::filesystem::path folder_;
};

TEST_F(MistralAdapterTest, NothingEncodesBeforeLoading) {
  DevTextEncoder dev(MistralQuantization::mlx8bit);
  Flux2TextEncoder mistral(MistralQuantization::mlx8bit);
  EXPECT_FALSE(dev.isLoaded());
  EXPECT_EQ(dev.modelInfo(), "Model not loaded");
  EXPECT_EQ(mistral.modelInfo(), "Model not loaded");
  const std::function<void()> calls[] = {
      [&] { dev.encode("a cat"); },
      [&] { dev.encodeForTraining("a cat"); },
      [&] { mistral.encode("a cat"); },
      [&] { mistral.upsamplePrompt("a cat"); },
      [&] { mistral.upsamplePromptWithImages("a cat", {}); },
  };
  const char* expected[] = {"Dev text encoder not loaded", "Dev text encoder not loaded", "Text encoder not loaded",
                            "Text encoder not loaded", "Text encoder not loaded"};
  for (size_t i = 0; i < std::size(calls); ++i) {
    try {
      calls[i]();
      ADD_FAILURE() << i;
    } catch (const Flux2Error& e) {
      EXPECT_EQ(e.description(), std::string("Model component not loaded: ") + expected[i]) << i;
    }
  }
  try {
    mistral.encodeBatch({});
    FAIL();
  } catch (const Flux2Error& e) {
    EXPECT_EQ(e.description(), "Invalid configuration: Empty prompt list");
  }
  struct Memory {
    MistralQuantization q;
    int64_t gb;
  };
  for (auto m : {Memory{MistralQuantization::bf16, 48}, Memory{MistralQuantization::mlx8bit, 25},
                 Memory{MistralQuantization::mlx6bit, 19}, Memory{MistralQuantization::mlx4bit, 14}}) {
    EXPECT_EQ(DevTextEncoder(m.q).estimatedMemoryGB(), m.gb);
    EXPECT_EQ(Flux2TextEncoder(m.q).estimatedMemoryGB(), m.gb);
  }
  EXPECT_EQ(dev.maxSequenceLength(), 512);
}

TEST_F(MistralAdapterTest, DevEmbeddingsAreFittedToFiveHundredTwelve) {
  DevTextEncoder dev(MistralQuantization::bf16);
  const auto lines = logLines([&] { dev.load(folder_); });
  EXPECT_EQ(lines.front(), "[Flux2] Loading Dev text encoder (Mistral, Full Precision (bf16))...");
  EXPECT_EQ(lines.back(), "[Flux2] Dev text encoder loaded successfully");
  ASSERT_TRUE(dev.isLoaded());
  EXPECT_EQ(dev.modelInfo(),
            "Dev Text Encoder:\n  Model: Mistral Small 3.2 (24B)\n  Quantization: Full Precision (bf16)\n  Memory: "
            "~48GB\n  Output dimension: 15360\n  Layers extracted: [10, 20, 30]");

  const tensor::Array plain = FluxTextEncoders::shared().extractPlainEmbeddings("a cat");
  const int64_t real = plain.shape(1);
  const tensor::Array fitted = dev.encodeForTraining("a cat");
  EXPECT_EQ(fitted.shape(), (tensor::Shape{1, 512, 48}));
  EXPECT_EQ(fluxtext::tiny::maxAbsDiff(tensor::sliceAxis(fitted, 1, 0, real), plain), 0.0f);
  EXPECT_EQ(tensor::max(tensor::abs(tensor::sliceAxis(fitted, 1, real, 512))).item<float>(), 0.0f);
  EXPECT_EQ(dev.encode(std::string(700, 'a') + " b").shape(), (tensor::Shape{1, 512, 48}));
  const auto cut = DevTextEncoder::padToMaxLength(tensor::ones({2, 700, 3}), 512);
  EXPECT_EQ(cut.shape(), (tensor::Shape{2, 512, 3}));

  // Unloading the dev encoder empties the klein set of the shared object too.
  const auto klein = testing::freshDir("mistral-adapter-klein");
  fluxtext::tiny::writeCheckpoint(klein, fluxtext::tiny::qwenWithMarkers(28));
  fluxtext::tiny::writeTinyTokenizer(klein);
  auto kleinEncoder = std::make_shared<KleinTextEncoder>(fluxtext::KleinVariant::klein4B, MistralQuantization::mlx8bit);
  auto training = TrainingTextEncoder::klein(kleinEncoder);
  kleinEncoder->load(klein);
  EXPECT_EQ(training->maxSequenceLength(), 512);
  EXPECT_EQ(training->estimatedMemoryGB(), 5);
  EXPECT_EQ(fluxtext::tiny::maxAbsDiff(training->encodeForTraining("a cat"),
                                       kleinEncoder->encodeWithPrompt("a cat", false).embeddings),
            0.0f);
  dev.unload();
  EXPECT_FALSE(training->isLoaded());
  EXPECT_FALSE(dev.isLoaded());
}

TEST_F(MistralAdapterTest, MistralEncodingAndRewriting) {
  Flux2TextEncoder mistral(MistralQuantization::mlx4bit);
  mistral.load(folder_);
  EXPECT_EQ(mistral.modelInfo(), "Mistral Text Encoder:\n  Quantization: 4-bit\n  Memory: ~14GB");
  Flux2TextEncoder::Encoded out;
  const auto lines = logLines([&] { out = mistral.encodeWithPrompt("a cat"); });
  EXPECT_EQ(out.embeddings.shape(), (tensor::Shape{1, 512, 48}));
  EXPECT_EQ(out.usedPrompt, "a cat");
  EXPECT_TRUE(hasLine(lines, "[Flux2] Encoding prompt: \"a cat...\""));
  EXPECT_TRUE(hasLine(lines, "[Flux2] Embeddings shape: [1, 512, 48]"));
  EXPECT_EQ(fluxtext::tiny::maxAbsDiff(out.embeddings, FluxTextEncoders::shared().extractFluxEmbeddings("a cat", 512)),
            0.0f);
  EXPECT_EQ(mistral.encodeBatch({"a", "b", "c"}).shape(), (tensor::Shape{3, 512, 48}));
  // Rewriting runs the chat of the loaded model, which here answers nothing; an empty answer is
  // returned as it is.
  EXPECT_EQ(mistral.upsamplePrompt("a cat"), "");
}

TEST_F(MistralAdapterTest, ImagesAreDescribedByTheActiveProvider) {
  Flux2TextEncoder mistral(MistralQuantization::mlx8bit);
  mistral.load(folder_);
  // The default provider fetches its model first; a hub that cannot be reached fails the request
  // before anything is described (a closed port on this machine stands for it).
  const auto models = fluxtext::TextEncoderModelDownloader::customModelsDirectory();
  fluxtext::TextEncoderModelDownloader::setCustomModelsDirectory(testing::freshDir("mistral-adapter-hub"));
  ::setenv("HF_ENDPOINT", "http://127.0.0.1:9", 1);
  fluxtext::TextEncoderModelDownloader::reconfigureHubApi();
  EXPECT_ANY_THROW(mistral.describeImagesForPrompt({platform::RgbImage(2, 2)}, std::nullopt));
  ::unsetenv("HF_ENDPOINT");
  fluxtext::TextEncoderModelDownloader::setCustomModelsDirectory(models);
  fluxtext::TextEncoderModelDownloader::reconfigureHubApi();
  EXPECT_EQ(mistral.describeImagesForPrompt({}, std::nullopt), std::vector<std::string>{});

  auto provider = std::make_shared<RecordingProvider>();
  fluxtext::FluxVLM::registerProvider(provider);
  const auto answers = mistral.describeImagesForPrompt({platform::RgbImage(2, 2), platform::RgbImage(3, 1)}, "edit");
  EXPECT_EQ(answers, (std::vector<std::string>{"a red ball", "a red ball"}));
  EXPECT_TRUE(provider->loaded);
  ASSERT_EQ(provider->calls.size(), 2u);
  EXPECT_EQ(provider->calls[0].prompt, "edit");
  EXPECT_EQ(provider->calls[0].system, fluxtext::KleinConfig::systemMessageUpsamplingI2I);
  EXPECT_EQ(provider->calls[0].maxTokens, 2048);

  provider->calls.clear();
  ::testing::internal::CaptureStdout();
  mistral.upsamplePromptWithImages("a cat", {platform::RgbImage(2, 2)});
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("[VLM-Upsample] Image 1 description: a red ball\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Reference images context:\nImage 1: a red ball\n\nUser request: a cat\n\nGenerate an image"),
            std::string::npos)
      << printed;
  ASSERT_EQ(provider->calls.size(), 1u);
  EXPECT_EQ(provider->calls[0].maxTokens, 200);
  EXPECT_FLOAT_EQ(provider->calls[0].temperature, 0.3f);

  const auto dir = testing::freshDir("mistral-adapter-images");
  const std::string png = (dir / "ref.png").string();
  FILE* file = std::fopen(png.c_str(), "wb");
  ASSERT_TRUE(platform::PngCodec::write(platform::RgbImage(4, 4), file));
  std::fclose(file);
  provider->calls.clear();
  ::testing::internal::CaptureStdout();
  const auto final = mistral.describeImagePathsForPrompt({png}, std::nullopt);
  const std::string steps = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(final.size(), 1u);
  EXPECT_NE(steps.find("[Step 1 - I2I] Image 1 interpretation: a red ball\n"), std::string::npos) << steps;
  EXPECT_EQ(provider->calls.at(0).prompt, "");
  EXPECT_FLOAT_EQ(provider->calls.at(0).temperature, 0.7f);
  try {
    mistral.describeImagePathsForPrompt({(dir / "absent.png").string()}, std::nullopt);
    FAIL();
  } catch (const fluxtext::ImageProcessorError& e) {
    EXPECT_EQ(std::string(e.what()), "Image file not found: " + (dir / "absent.png").string());
  }
}

TEST(MistralAdapterTextTest, InterpretationRequest) {
  EXPECT_EQ(Flux2TextEncoder::interpretationRequest({"A"}, std::nullopt),
            "Based on the image analysis: A\n\nUser request: Generate an image");
  EXPECT_EQ(Flux2TextEncoder::interpretationRequest({"A", "B"}, "make it blue"),
            "Based on the image analyses:\nImage 1: A\nImage 2: B\n\nUser request: make it blue");
}

TEST(VLMProviderTest, ActiveProviderAndDefault) {
  EXPECT_FALSE(fluxtext::FluxVLM::hasCustomProvider());
  EXPECT_EQ(fluxtext::FluxVLM::active()->displayName(), "Qwen3.5 4B (3.5-4B-4bit)");
  EXPECT_EQ(fluxtext::Qwen35VLMProvider(fluxtext::Qwen35Variant::qwen35_4B_8bit).displayName(),
            "Qwen3.5 4B (3.5-4B-8bit)");
  auto custom = std::make_shared<RecordingProvider>();
  fluxtext::FluxVLM::registerProvider(custom);
  EXPECT_TRUE(fluxtext::FluxVLM::hasCustomProvider());
  EXPECT_EQ(fluxtext::FluxVLM::active(), custom);
  fluxtext::FluxVLM::registerProvider(nullptr);
  EXPECT_EQ(fluxtext::FluxVLM::active(), fluxtext::Qwen35VLMProvider::shared());
  EXPECT_THROW(fluxtext::Qwen35VLMProvider::shared()->generateText({}, "hi", std::nullopt, false, 10, 0.0f),
               fluxtext::FluxEncoderError);
}

}  // namespace
}  // namespace flux2
