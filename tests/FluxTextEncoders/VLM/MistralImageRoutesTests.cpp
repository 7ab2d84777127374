// The front object's image routes over the Mistral vision-language model of a tiny folder.
#include <gtest/gtest.h>

#include "FluxTextEncoders/Embeddings/KleinConfig.h"
#include "FluxTextEncoders/FluxEncoderError.h"
#include "FluxTextEncoders/FluxTextEncoders.h"
#include "FluxTextEncoders/VLM/ImageProcessorError.h"
#include "Platform/Image/PngCodec.h"
#include "tests/FluxTextEncoders/TestFiles.h"
#include "tests/Support/ThrownError.h"
#include "tests/Support/TinyMistralVLM.h"

namespace fluxtext {
namespace {

using tensor::Array;

constexpr int32_t imageToken = 9, instructionStart = 3, instructionEnd = 4;

platform::RgbImage picture() {
  platform::RgbImage image(14, 14);
  for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = uint8_t(i * 37 % 251);
  return image;
}

class MistralImageRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = testfiles::freshTempDir("mistral-image-routes");
    tinyvlm::Spec s;
    s.imageToken = imageToken;
    s.textLayers = 31;  // the image-edit embedding reads layers 10, 20 and 30
    tinyvlm::writeFolder(folder_, s);
    png_ = (folder_ / "picture.png").string();
    FILE* file = std::fopen(png_.c_str(), "wb");
    ASSERT_TRUE(platform::PngCodec::write(picture(), file));
    std::fclose(file);
  }
  void TearDown() override { FluxTextEncoders::shared().unloadModel(); }

  // The prompt as the routes lay it out: start, optional system text, one id per image token,
  // the user's text between a line feed and a space, end.
  static std::vector<int32_t> layout(const TekkenTokenizer& t, const std::string& system, int64_t images,
                                     const std::string& prompt) {
    std::vector<int32_t> ids{t.bosToken(), instructionStart};
    for (int32_t id : t.encode(system, false)) ids.push_back(id);
    ids.insert(ids.end(), size_t(images), imageToken);
    for (int32_t id : t.encode("\n" + prompt + " ", false)) ids.push_back(id);
    ids.push_back(instructionEnd);
    return ids;
  }

  static inline std::filesystem::path folder_;
  static inline std::string png_;
};

TEST_F(MistralImageRoutesTest, RoutesNeedTheVisionLanguageModel) {
  auto& encoders = FluxTextEncoders::shared();
  const std::function<void()> calls[] = {
      [&] { encoders.analyzeImage(picture(), "x", std::nullopt, GenerateParameters::greedy()); },
      [&] { encoders.analyzeImage(png_, "x", std::nullopt, GenerateParameters::greedy()); },
      [&] { encoders.extractFluxEmbeddingsWithImage(picture(), "x"); },
      [&] { encoders.extractFluxEmbeddingsWithImage(png_, "x"); },
  };
  for (const auto& call : calls)
    EXPECT_EQ(testsupport::thrownKind<FluxEncoderError>(call), FluxEncoderError::Kind::vlmNotLoaded);
}

// A greedy answer is the one a step-by-step arg-max over whole-sequence passes of the model gives.
TEST_F(MistralImageRoutesTest, AnalyzeImageAnswersAsGreedyDecodingOfTheLaidOutPrompt) {
  auto& encoders = FluxTextEncoders::shared();
  encoders.loadVLMModel(folder_.string());
  ASSERT_TRUE(encoders.isVLMLoaded());
  EXPECT_TRUE(encoders.isModelLoaded());  // the language half serves the text routes

  auto params = GenerateParameters::greedy();
  params.maxTokens = 6;
  const auto result = encoders.analyzeImage(picture(), "what is it", "be brief", params);

  const auto tokenizer = TekkenTokenizer::fromPretrained(folder_.string());
  const auto model = MistralVLM::load(folder_.string());
  const Array pixels = ImageProcessor().preprocess(picture(), ImageProcessorConfig::pixtral().imageSize);
  auto ids = layout(*tokenizer, "be brief\n\n", model->getNumImageTokens(pixels.shape(1), pixels.shape(2)),
                    "what is it");
  EXPECT_EQ(result.promptTokens, int64_t(ids.size()));
  std::vector<int32_t> expected;
  for (int step = 0; step < 6; ++step) {
    const Array logits = (*model)(Array::fromVector(ids, {1, int64_t(ids.size())}, tensor::int32), pixels);
    const Array last = tensor::sliceAxis(logits, 1, logits.shape(1) - 1, logits.shape(1));
    const int32_t next = tensor::argmax(tensor::reshape(last, {-1}), 0).item<int32_t>();
    if (next == tokenizer->eosToken()) break;
    expected.push_back(next);
    ids.push_back(next);
  }
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(result.tokens, expected);
  EXPECT_EQ(result.text, tokenizer->decode(expected, true));

  // The path form reads the file; a missing file names it.
  EXPECT_EQ(encoders.analyzeImage(png_, "what is it", "be brief", params).tokens, expected);
  const std::string absent = (folder_ / "absent.png").string();
  try {
    encoders.analyzeImage(absent, "what is it", std::nullopt, params);
    ADD_FAILURE();
  } catch (const FluxEncoderError& e) {
    EXPECT_EQ(e.kind(), FluxEncoderError::Kind::imageFileNotFound);
    EXPECT_EQ(std::string(e.what()), "Image file not found: " + absent);
  }
}

// The image at 768 pixels at most, in the edit prompt's layout.
TEST_F(MistralImageRoutesTest, ImageEditEmbeddingsOfTheLaidOutEditPrompt) {
  auto& encoders = FluxTextEncoders::shared();
  encoders.loadVLMModel(folder_.string());
  const Array out = encoders.extractFluxEmbeddingsWithImage(picture(), "make it [IMG]blue");

  const auto tokenizer = TekkenTokenizer::fromPretrained(folder_.string());
  const auto model = MistralVLM::load(folder_.string());
  const Array pixels = ImageProcessor().preprocess(picture(), 768);
  // The system text in its markers; "[IMG]" typed into the prompt is taken out.
  const auto ids = layout(*tokenizer, "<<SYS>>\n" + KleinConfig::systemMessageUpsamplingI2I + "\n<</SYS>>\n\n",
                          model->getNumImageTokens(pixels.shape(1), pixels.shape(2)), "make it blue");
  const Array expected = model->extractFluxEmbeddingsWithImage(
      pixels, Array::fromVector(ids, {1, int64_t(ids.size())}, tensor::int32));
  ASSERT_EQ(out.shape(), (tensor::Shape{1, int64_t(ids.size()), 3 * 32}));
  EXPECT_LT(tinyvlm::maxAbsDiff(out, expected), 1e-5f);
  EXPECT_EQ(tinyvlm::maxAbsDiff(encoders.extractFluxEmbeddingsWithImage(png_, "make it [IMG]blue"), out), 0.0f);
}

}  // namespace
}  // namespace fluxtext
