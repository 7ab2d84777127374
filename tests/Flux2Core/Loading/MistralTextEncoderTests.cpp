/*
 * Checks the two adapters that put Mistral behind the FLUX.2 text-encoding interface, and the
 * choice of vision model for reference images. The tests load tiny checkpoints written to disk,
 * call the adapters, and compare tensors and printed lines with what the shared encoder object
 * gives directly. That object, the registered vision provider, the models directory and the hub
 * endpoint are process-wide, so the fixtures set them up and put them back around each test. A
 * loopback server stands in for the hub where a checkpoint has to be fetched.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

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
#include "tests/Platform/Hub/LoopbackServer.h"
#include "tests/Support/ByteLevelTokenizer.h"
#include "tests/Support/ThrownError.h"
#include "tests/Support/TinyMistral.h"
#include "tests/Support/TinyMistralVLM.h"

namespace flux2 {
namespace {

using fluxtext::FluxTextEncoders;
using testing::countWith;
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
    // The images are recorded by number only. The reply keeps its surrounding blanks and newline,
    // so a caller that trims would give a different text from one that does not.
    calls.push_back({images.size(), prompt, system, maxTokens, temperature});
    return "  a red ball\n";
  }
  bool loaded = false;
  std::vector<Call> calls;
};

class MistralAdapterTest : public ::testing::Test {
 protected:
  // Written once for the suite, since the tests only read the folder; each test loads it anew.
  static void SetUpTestSuite() {
    folder_ = testing::freshDir("mistral-adapter");
    // Its rewrites end at once (they would otherwise run to the adapter's budgets of 2048 tokens).
    fluxtext::tiny::writeSilentMistral(folder_, fluxtext::tiny::mistralDevSized());
  }
  // Loaded models live in the shared object and not in the adapter, so they would outlast the
  // test. Registering nullptr brings back the default provider.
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
  // Paired by index with the expected messages below. The dev adapter names itself in its message,
  // while the Mistral one says only "Text encoder".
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
      // Reached only when the call did not throw; the index tells which one.
      ADD_FAILURE() << i;
    } catch (const Flux2Error& e) {
      EXPECT_EQ(e.description(), std::string("Model component not loaded: ") + expected[i]) << i;
    }
  }
  // No model is loaded here either, yet the complaint is about the empty list: that check comes
  // before the one for a loaded model.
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
  // Both adapters must give the same figure for a quantization, and give it without a model
  // loaded.
  for (auto m : {Memory{MistralQuantization::bf16, 48}, Memory{MistralQuantization::mlx8bit, 25},
                 Memory{MistralQuantization::mlx6bit, 19}, Memory{MistralQuantization::mlx4bit, 14}}) {
    EXPECT_EQ(DevTextEncoder(m.q).estimatedMemoryGB(), m.gb);
    EXPECT_EQ(Flux2TextEncoder(m.q).estimatedMemoryGB(), m.gb);
  }
  EXPECT_EQ(dev.maxSequenceLength(), 512);
}

TEST_F(MistralAdapterTest, DevEmbeddingsAreFittedToFiveHundredTwelve) {
  DevTextEncoder dev(MistralQuantization::bf16);
  // The captured lines cover the whole load, so the first and last of them frame whatever is
  // printed in between.
  const auto lines = logLines([&] { dev.load(folder_); });
  EXPECT_EQ(lines.front(), "[Flux2] Loading Dev text encoder (Mistral, Full Precision (bf16))...");
  EXPECT_EQ(lines.back(), "[Flux2] Dev text encoder loaded successfully");
  ASSERT_TRUE(dev.isLoaded());
  // The text is fixed by the quantization and not measured: it says 15360 while the tiny network
  // loaded here gives embeddings 48 wide.
  EXPECT_EQ(dev.modelInfo(),
            "Dev Text Encoder:\n  Model: Mistral Small 3.2 (24B)\n  Quantization: Full Precision (bf16)\n  Memory: "
            "~48GB\n  Output dimension: 15360\n  Layers extracted: [10, 20, 30]");

  // The unpadded embeddings serve as the reference, and their second axis gives the number of real
  // tokens.
  const tensor::Array plain = FluxTextEncoders::shared().extractPlainEmbeddings("a cat");
  const int64_t real = plain.shape(1);
  const tensor::Array fitted = dev.encodeForTraining("a cat");
  EXPECT_EQ(fitted.shape(), (tensor::Shape{1, 512, 48}));
  // The real tokens come first and unchanged, and the positions from there up to 512 are exactly
  // zero. Padding on the left, or running the model over padding tokens, would fail one of these
  // two checks.
  EXPECT_EQ(fluxtext::tiny::maxAbsDiff(tensor::sliceAxis(fitted, 1, 0, real), plain), 0.0f);
  EXPECT_EQ(tensor::max(tensor::abs(tensor::sliceAxis(fitted, 1, real, 512))).item<float>(), 0.0f);
  // A prompt of 702 characters must still come out at 512 positions.
  EXPECT_EQ(dev.encode(std::string(700, 'a') + " b").shape(), (tensor::Shape{1, 512, 48}));
  // Despite its name the function also shortens: 700 positions become 512, with the batch of 2 and
  // the width of 3 left alone.
  const auto cut = DevTextEncoder::padToMaxLength(tensor::ones({2, 700, 3}), 512);
  EXPECT_EQ(cut.shape(), (tensor::Shape{2, 512, 3}));

  // Unloading the dev encoder empties the klein set of the shared object too.
  const auto klein = testing::freshDir("mistral-adapter-klein");
  fluxtext::tiny::writeCheckpoint(klein, fluxtext::tiny::qwenWithMarkers(28));
  testsupport::writeByteLevelTokenizer(klein);
  auto kleinEncoder = std::make_shared<KleinTextEncoder>(fluxtext::KleinVariant::klein4B, MistralQuantization::mlx8bit);
  // The wrapper holds the same encoder object, so loading kleinEncoder afterwards also makes the
  // wrapper usable.
  auto training = TrainingTextEncoder::klein(kleinEncoder);
  kleinEncoder->load(klein);
  EXPECT_EQ(training->maxSequenceLength(), 512);
  EXPECT_EQ(training->estimatedMemoryGB(), 5);
  // Training must see the embeddings that generation sees for the same prompt, bit for bit.
  EXPECT_EQ(fluxtext::tiny::maxAbsDiff(training->encodeForTraining("a cat"),
                                       kleinEncoder->encodeWithPrompt("a cat", false).embeddings),
            0.0f);
  // Only dev is told to unload, yet the klein side reports itself unloaded as well, because both
  // adapters look at one shared object.
  dev.unload();
  EXPECT_FALSE(training->isLoaded());
  EXPECT_FALSE(dev.isLoaded());
}

TEST_F(MistralAdapterTest, MistralEncodingAndRewriting) {
  Flux2TextEncoder mistral(MistralQuantization::mlx4bit);
  mistral.load(folder_);
  EXPECT_EQ(mistral.modelInfo(), "Mistral Text Encoder:\n  Quantization: 4-bit\n  Memory: ~14GB");
  // Declared outside so that the embeddings and the printed lines come from the same call.
  Flux2TextEncoder::Encoded out;
  const auto lines = logLines([&] { out = mistral.encodeWithPrompt("a cat"); });
  EXPECT_EQ(out.embeddings.shape(), (tensor::Shape{1, 512, 48}));
  EXPECT_EQ(out.usedPrompt, "a cat");
  // The dots are printed even when the prompt is short enough to be shown whole.
  EXPECT_TRUE(hasLine(lines, "[Flux2] Encoding prompt: \"a cat...\""));
  EXPECT_TRUE(hasLine(lines, "[Flux2] Embeddings shape: [1, 512, 48]"));
  // The adapter may add logging and the used prompt, but no arithmetic of its own.
  EXPECT_EQ(fluxtext::tiny::maxAbsDiff(out.embeddings, FluxTextEncoders::shared().extractFluxEmbeddings("a cat", 512)),
            0.0f);
  // Each prompt is fitted to 512 on its own, which is what lets three of different token counts
  // share one batch axis.
  EXPECT_EQ(mistral.encodeBatch({"a", "b", "c"}).shape(), (tensor::Shape{3, 512, 48}));
  // Rewriting runs the chat of the loaded model, which here answers nothing; an empty answer is
  // returned as it is.
  EXPECT_EQ(mistral.upsamplePrompt("a cat"), "");
}

// The tiny vision-language folder of the same Mistral family, and a hub on this machine that
// serves it under any repository name, recording which was asked for.
class MistralAdapterImageTest : public MistralAdapterTest {
 protected:
  // This hides the base class's static method, and gtest calls only the one it finds here, so the
  // text checkpoint is written by an explicit call.
  static void SetUpTestSuite() {
    MistralAdapterTest::SetUpTestSuite();
    vlmFolder_ = testing::freshDir("mistral-adapter-vlm");
    fluxtext::tinyvlm::Spec s;
    s.imageToken = 9;
    fluxtext::tinyvlm::writeFolder(vlmFolder_, s);
    // The picture sits inside the checkpoint folder, which is why the hub's file listing leaves
    // out .png files.
    png_ = (vlmFolder_ / "ref.png").string();
    FILE* file = std::fopen(png_.c_str(), "wb");
    ASSERT_TRUE(platform::PngCodec::write(image(), file));
    std::fclose(file);
  }
  void SetUp() override {
    // Registered so that a fall back on the active provider would leave a trace; TearDown checks
    // that there is none.
    provider_ = std::make_shared<RecordingProvider>();
    fluxtext::FluxVLM::registerProvider(provider_);
    savedModels_ = fluxtext::TextEncoderModelDownloader::customModelsDirectory();
    // An empty models directory makes sure no checkpoint is found locally, so a needed one has to
    // come from the hub.
    fluxtext::TextEncoderModelDownloader::setCustomModelsDirectory(testing::freshDir("mistral-adapter-hub") / "models");
  }
  void TearDown() override {
    // No road may fall back on the active provider.
    EXPECT_TRUE(provider_->calls.empty());
    EXPECT_FALSE(provider_->loaded);
    ::unsetenv("HF_ENDPOINT");
    // The hub client is reconfigured only after the endpoint variable and the directory are back,
    // so that it does not keep pointing at a server that has gone.
    fluxtext::TextEncoderModelDownloader::setCustomModelsDirectory(savedModels_);
    fluxtext::TextEncoderModelDownloader::reconfigureHubApi();
    MistralAdapterTest::TearDown();
  }
  static platform::RgbImage image() {
    platform::RgbImage picture(14, 14);
    // A repeatable pattern with values from 0 to 240; pixel byte 5, for instance, is 265 % 241 =
    // 24.
    for (size_t i = 0; i < picture.pixels.size(); ++i) picture.pixels[i] = uint8_t(i * 53 % 241);
    return picture;
  }
  // The environment variable alone is not enough: the client has to be reconfigured to pick it up.
  // Call this before anything is fetched.
  void serveHub(testhub::LoopbackServer& server) {
    ::setenv("HF_ENDPOINT", server.base().c_str(), 1);
    fluxtext::TextEncoderModelDownloader::reconfigureHubApi();
  }
  // Answers two kinds of request: a repository's file listing, as JSON built from the folder, and
  // a single file. The repository name is not looked at, so both quantizations get the same tiny
  // checkpoint and only the recorded requests tell them apart.
  static testhub::Response hub(const testhub::Request& r) {
    if (r.target.find("/tree/main") != std::string::npos) {
      nlohmann::json files = nlohmann::json::array();
      for (const auto& e : std::filesystem::directory_iterator(vlmFolder_))
        if (e.path().extension() != ".png")
          files.push_back({{"type", "file"}, {"path", e.path().filename().string()}, {"size", e.file_size()}});
      return {200, files.dump()};
    }
    // Only the last path segment counts: a target ending in "/config.json" serves config.json from
    // the folder. A name the folder lacks gets a 404.
    const auto at = r.target.rfind('/');
    const auto file = vlmFolder_ / r.target.substr(at + 1);
    if (!std::filesystem::exists(file)) return {404, ""};
    std::ifstream in(file, std::ios::binary);
    return {200, std::string(std::istreambuf_iterator<char>(in), {})};
  }
  // Tells whether a request named this variant's repository. The added slash keeps an id from
  // matching a longer one that merely begins with it.
  static bool asked(const testhub::LoopbackServer& server, fluxtext::ModelVariant variant) {
    const std::string repo = fluxtext::TextEncoderModelRegistry::shared().model(variant)->repoId;
    for (const auto& r : server.requests())
      if (r.target.find(repo + "/") != std::string::npos) return true;
    return false;
  }

  std::shared_ptr<RecordingProvider> provider_;
  std::optional<std::filesystem::path> savedModels_;
  static inline std::filesystem::path vlmFolder_;
  static inline std::string png_;
};

TEST_F(MistralAdapterImageTest, ImagesAreDescribedByTheLoadedMistralVisionModel) {
  Flux2TextEncoder mistral(MistralQuantization::mlx8bit);
  // Loaded directly into the shared object; the adapter, which never had load called, must notice
  // it there.
  FluxTextEncoders::shared().loadVLMModel(vlmFolder_.string());
  // No images give an empty list and no error, and two images give one description each.
  EXPECT_EQ(mistral.describeImagesForPrompt({}, std::nullopt), std::vector<std::string>{});
  EXPECT_EQ(mistral.describeImagesForPrompt({image(), image()}, "edit").size(), 2u);

  auto printed = logLines([&] { mistral.upsamplePromptWithImages("a cat", {image()}); });
  // The description is printed once per image, and the descriptions then reach the rewriting
  // request under a single context heading.
  EXPECT_EQ(countWith(printed, "[VLM-Upsample] Image 1 description: "), 1u);
  EXPECT_EQ(countWith(printed, "Reference images context:"), 1u);
  EXPECT_FALSE(hasLine(printed, "[Flux2] Loading VLM model for image analysis..."));

  // With the vision model there, file interpretation keeps it and loads nothing.
  printed = logLines([&] { EXPECT_EQ(mistral.describeImagePathsForPrompt({png_}, "edit").size(), 1u); });
  EXPECT_TRUE(hasLine(printed, "[VLM-DEBUG] isModelLoaded=true, isVLMLoaded=true"));
  // Dropping the text model makes room for a vision model; with one already there, that would only
  // cost a reload.
  EXPECT_EQ(countWith(printed, "[VLM-DEBUG] Unloading text model"), 0u);
  EXPECT_EQ(countWith(printed, "[Step 1 - I2I] Image 1 interpretation: "), 1u);
  EXPECT_EQ(countWith(printed, "[Step 2 - T2I] Final generation prompt: "), 1u);
  // The path is checked by the adapter's own road, and the message carries it whole so that the
  // user can see which of several files is absent.
  const std::string absent = (vlmFolder_ / "absent.png").string();
  try {
    mistral.describeImagePathsForPrompt({absent}, std::nullopt);
    FAIL();
  } catch (const fluxtext::FluxEncoderError& e) {
    EXPECT_EQ(e.kind(), fluxtext::FluxEncoderError::Kind::imageFileNotFound);
    EXPECT_EQ(std::string(e.what()), "Image file not found: " + absent);
  }
}

// Interpreting files replaces the text model by the 8-bit vision-language checkpoint, fetched
// with its progress printed; images in memory fetch the adapter's own checkpoint.
TEST_F(MistralAdapterImageTest, AMissingVisionModelIsFetchedForTheRoad) {
  // Declared before any load, and kept to the end because both halves of the test fetch from it.
  testhub::LoopbackServer server(hub);
  serveHub(server);
  Flux2TextEncoder mistral(MistralQuantization::mlx4bit);
  mistral.load(folder_);
  const auto printed = logLines([&] { mistral.describeImagePathsForPrompt({png_}, std::nullopt); });
  // Gives a line's position in the output. A line that was not printed gets printed.size(), which
  // is past each real position, so the comparisons below can check order.
  const auto at = [&](const std::string& line) {
    return std::find(printed.begin(), printed.end(), line) - printed.begin();
  };
  // The order matters for memory: the text model goes first, then the GPU cache is emptied, and
  // only then does the vision model load, so that the two are not held together.
  const auto unload = at("[VLM-DEBUG] Unloading text model before VLM load...");
  EXPECT_LT(at("[VLM-DEBUG] isModelLoaded=true, isVLMLoaded=false"), unload);
  EXPECT_LT(unload, at("[VLM-DEBUG] GPU cache cleared and synchronized"));
  EXPECT_LT(at("[VLM-DEBUG] GPU cache cleared and synchronized"), at("[VLM-DEBUG] Loading VLM model (8bit)..."));
  EXPECT_LT(at("[VLM-DEBUG] VLM loaded!"), ptrdiff_t(printed.size()));
  EXPECT_GE(countWith(printed, "[VLM-DEBUG] VLM Download: "), 1u);
  EXPECT_TRUE(FluxTextEncoders::shared().isVLMLoaded());
  // The adapter is set to 4-bit, yet the file road asks for the 8-bit repository. The check that
  // 4-bit was not asked for has to stand before the second half, because the server's record keeps
  // growing.
  EXPECT_TRUE(asked(server, fluxtext::ModelVariant::mlx8bit));
  EXPECT_FALSE(asked(server, fluxtext::ModelVariant::mlx4bit));

  // Clears the vision model left by the first half; otherwise the second call would find it and
  // fetch nothing.
  FluxTextEncoders::shared().unloadModel();
  mistral.load(folder_);
  const auto lines = logLines([&] { mistral.describeImagesForPrompt({image()}, std::nullopt); });
  EXPECT_TRUE(hasLine(lines, "[Flux2] Loading VLM model for image interpretation..."));
  EXPECT_GE(countWith(lines, "[Flux2] VLM Download: "), 1u);
  EXPECT_TRUE(hasLine(lines, "[Flux2] VLM model loaded successfully"));
  EXPECT_TRUE(asked(server, fluxtext::ModelVariant::mlx4bit));
}

// A single description is put inline, while several are listed one to a line and numbered from 1.
// Without a user request, "Generate an image" takes its place.
TEST(MistralAdapterTextTest, InterpretationRequest) {
  EXPECT_EQ(Flux2TextEncoder::interpretationRequest({"A"}, std::nullopt),
            "Based on the image analysis: A\n\nUser request: Generate an image");
  EXPECT_EQ(Flux2TextEncoder::interpretationRequest({"A", "B"}, "make it blue"),
            "Based on the image analyses:\nImage 1: A\nImage 2: B\n\nUser request: make it blue");
}

TEST(VLMProviderTest, ActiveProviderAndDefault) {
  // Holds only if earlier tests in the process took their providers out again, which the fixture's
  // TearDown does.
  EXPECT_FALSE(fluxtext::FluxVLM::hasCustomProvider());
  EXPECT_EQ(fluxtext::FluxVLM::active()->displayName(), "Qwen3.5 4B (3.5-4B-4bit)");
  EXPECT_EQ(fluxtext::Qwen35VLMProvider(fluxtext::Qwen35Variant::qwen35_4B_8bit).displayName(),
            "Qwen3.5 4B (3.5-4B-8bit)");
  auto custom = std::make_shared<RecordingProvider>();
  fluxtext::FluxVLM::registerProvider(custom);
  EXPECT_TRUE(fluxtext::FluxVLM::hasCustomProvider());
  EXPECT_EQ(fluxtext::FluxVLM::active(), custom);
  fluxtext::FluxVLM::registerProvider(nullptr);
  // Compared as pointers: the default is one shared instance and not a new one for each call.
  EXPECT_EQ(fluxtext::FluxVLM::active(), fluxtext::Qwen35VLMProvider::shared());
  // The provider is for describing images, so an empty image list is refused as invalid input;
  // this test loads no model for it.
  EXPECT_EQ(testsupport::thrownKind<fluxtext::FluxEncoderError>(
                [] { fluxtext::Qwen35VLMProvider::shared()->generateText({}, "hi", std::nullopt, false, 10, 0.0f); }),
            fluxtext::FluxEncoderError::Kind::invalidInput);
}

}  // namespace
}  // namespace flux2
