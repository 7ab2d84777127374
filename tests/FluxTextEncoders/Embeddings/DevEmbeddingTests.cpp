/*
 * Checks the Mistral-based embedding route end to end: a prompt becomes templated ids, the ids go
 * through a masked forward pass, chosen hidden states are pooled or joined, and arrays are written
 * to disk. A tiny checkpoint is written and loaded once per suite, and the fixture's tests build
 * their own extractors around that shared model and tokenizer. Most expected values come from
 * calling the same model or tokenizer directly, so few reference numbers are stored. The closing
 * test needs no model and only compares configuration constants.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "FluxTextEncoders/Embeddings/EmbeddingError.h"
#include "FluxTextEncoders/Embeddings/EmbeddingExtractor.h"
#include "FluxTextEncoders/Embeddings/FluxConfig.h"
#include "FluxTextEncoders/FluxTextEncoders.h"
#include "Tensor/IO.h"
#include "Tensor/Ops.h"
#include "tests/FluxTextEncoders/TestFiles.h"
#include "tests/Support/TinyMistral.h"

namespace fluxtext {
namespace {

using tensor::Array;

// The model and tokenizer are static because loading happens once for the suite. Tests share the
// same objects through extractor(), so a test that changed their state would affect the ones after
// it.
class DevEmbeddingTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = testfiles::freshTempDir("dev-embeddings");
    tiny::writeTinyMistral(folder_, tiny::mistralDevSized());
    model_ = MistralForCausalLM::load(folder_.string());
    tokenizer_ = TekkenTokenizer::fromPretrained(folder_.string());
  }
  // Static members live until the process ends, so the references are dropped here to let the
  // model go before other suites run.
  static void TearDownTestSuite() {
    model_.reset();
    tokenizer_.reset();
  }
  EmbeddingExtractor extractor() const { return EmbeddingExtractor(model_, tokenizer_); }

  static inline std::filesystem::path folder_;
  static inline std::shared_ptr<MistralForCausalLM> model_;
  static inline std::shared_ptr<TekkenTokenizer> tokenizer_;
};

TEST_F(DevEmbeddingTest, PromptIdsAreTemplatedCutAndLeftPadded) {
  const auto e = extractor();
  const auto ids = e.getFluxTokenIds("a red fox", 256);
  ASSERT_EQ(ids.size(), 256u);
  // This is the conversation the extractor is expected to build itself: system first, then user,
  // with no assistant turn. That is why the last templated id is the closing instruction id
  // checked below.
  std::vector<ChatMessage> messages{{{"role", "system"}, {"content", FluxConfig::systemMessage()}},
                                    {{"role", "user"}, {"content", "a red fox"}}};
  const auto templated = tokenizer_->encodeChatMessages(messages);
  ASSERT_LT(templated.size(), 256u);
  // The assertion above keeps this unsigned subtraction from wrapping. With 100 templated ids, for
  // example, 156 copies of the pad id 5 would come first and the 100 real ids would end the
  // sequence.
  const size_t pads = 256 - templated.size();
  EXPECT_EQ(std::vector<int32_t>(ids.begin(), ids.begin() + long(pads)), std::vector<int32_t>(pads, 5));
  EXPECT_EQ(std::vector<int32_t>(ids.begin() + long(pads), ids.end()), templated);
  EXPECT_EQ(templated.back(), tokenizer_->endInstToken());
  // The [IMG] markers must vanish from the prompt before it is tokenized, so the ids match those
  // of the bare text.
  EXPECT_EQ(e.getFluxTokenIds("a [IMG]red fox[IMG]", 256), ids);

  // Exactly the length: no padding. Longer: the first maxLength ids, the closing id lost.
  EXPECT_EQ(e.getFluxTokenIds("a red fox", int64_t(templated.size())), templated);
  // Cutting drops ids from the end, whereas padding is added at the front. The template has to be
  // longer than 20 ids for the comparison range to be valid.
  const auto cut = e.getFluxTokenIds("a red fox", 20);
  EXPECT_EQ(cut, std::vector<int32_t>(templated.begin(), templated.begin() + 20));
}

TEST_F(DevEmbeddingTest, LongPromptsKeepTheLeadingIdsOfTheWholeConversation) {
  // Long enough that only a prefix is tokenized; the ids kept are still those of the whole text.
  std::string prompt;
  // Gives "a\nred  0fox 1fox 2" and so on: every seventh piece brings a newline and a double
  // blank, so a prefix cut is tried against uneven whitespace. The running numbers make the pieces
  // differ, so shifted ids would show up.
  for (int i = 0; prompt.size() < 40000; ++i) prompt += (i % 7 ? "fox " : "a\nred  ") + std::to_string(i);
  std::vector<ChatMessage> messages{{{"role", "system"}, {"content", FluxConfig::systemMessage()}},
                                    {{"role", "user"}, {"content", prompt}}};
  const auto whole = tokenizer_->encodeChatMessages(messages);
  for (int64_t length : {64, 512}) {
    // The margin makes sure both lengths really cut the conversation; for 512 it must hold more
    // than 576 ids.
    ASSERT_GT(int64_t(whole.size()), length + 64);
    EXPECT_EQ(extractor().getFluxTokenIds(prompt, length), std::vector<int32_t>(whole.begin(), whole.begin() + length))
        << length;
  }
}

TEST_F(DevEmbeddingTest, DevEmbeddingsAreLayersTenTwentyThirtyOfTheMaskedPass) {
  auto e = extractor();
  const int64_t hidden = tiny::mistralDevSized().hidden;
  const Array embeddings = e.extractFluxEmbeddings("a red fox", 512);
  EXPECT_EQ(embeddings.shape(), (tensor::Shape{1, 512, 3 * hidden}));
  // The extractor has to return an array that is already computed, not one still waiting for
  // evaluation.
  EXPECT_TRUE(embeddings.isEvaluated());

  // The same as the full pass with the hidden-state list over the padded ids and mask.
  const auto ids = e.getFluxTokenIds("a red fox", 512);
  // Counting the fives gives the number of leading pads only while the templated prompt contains
  // no id 5 of its own. The mask is then zero over exactly those leading positions.
  const size_t pads = size_t(std::count(ids.begin(), ids.end(), 5));
  std::vector<int32_t> mask(512, 1);
  std::fill(mask.begin(), mask.begin() + long(pads), 0);
  const auto full = (*model_)(Array::fromVector(ids, {1, 512}), nullptr, true, Array::fromVector(mask, {1, 512}));
  const Array expected =
      tensor::concatenate({(*full.hiddenStates)[10], (*full.hiddenStates)[20], (*full.hiddenStates)[30]}, -1);
  EXPECT_LT(tiny::maxAbsDiff(embeddings, expected), 1e-5f);

  const Array cut = e.extractFluxEmbeddings(std::string(700, 'a') + " fox", 512);
  EXPECT_EQ(cut.shape(), (tensor::Shape{1, 512, 3 * hidden}));
}

TEST_F(DevEmbeddingTest, HiddenStateSelections) {
  auto e = extractor();
  const std::string prompt = "a red fox";
  // Plain extraction encodes the prompt alone, with no chat template and no padding, so the
  // sequence axis is n rather than a fixed length.
  const int64_t n = int64_t(tokenizer_->encode(prompt, true).size());
  const int64_t hidden = tiny::mistralDevSized().hidden;
  const auto full = (*model_)(Array::fromVector(tokenizer_->encode(prompt, true), {1, n}), nullptr, true);
  const auto& states = *full.hiddenStates;  // 32 entries

  const Array plain = e.extractPlainEmbeddings(prompt);
  EXPECT_EQ(plain.shape(), (tensor::Shape{1, n, 3 * hidden}));
  EXPECT_LT(tiny::maxAbsDiff(plain, tensor::concatenate({states[10], states[20], states[30]}, -1)), 1e-5f);

  // Layer -1 counts from the end of the 32 states and resolves to entry 31. Last-token pooling
  // keeps only position n - 1, but the sequence axis stays, with size 1.
  const Array last = e.extractEmbeddings(prompt, HiddenStatesConfig::lastLayerOnly());
  EXPECT_EQ(last.shape(), (tensor::Shape{1, 1, hidden}));
  EXPECT_LT(tiny::maxAbsDiff(last, tensor::sliceAxis(states[31], 1, n - 1, n)), 1e-5f);

  // Without concatenation the layers get an axis of their own after the batch: two layers, one
  // pooled position each.
  const Array stacked =
      e.extractEmbeddings(prompt, HiddenStatesConfig::custom({0, 5}, false, false, PoolingStrategy::cls));
  EXPECT_EQ(stacked.shape(), (tensor::Shape{1, 2, 1, hidden}));

  // Layer -2 resolves to 32 - 2 = 30. Normalization applies to the joined vector, not to each
  // layer; two separately normalized halves would give a norm near 1.41 instead of 1.
  const Array meanUnit =
      e.extractEmbeddings(prompt, HiddenStatesConfig::custom({-2, 3}, true, true, PoolingStrategy::mean));
  EXPECT_EQ(meanUnit.shape(), (tensor::Shape{1, 1, 2 * hidden}));
  const float norm = std::sqrt(tensor::sum(meanUnit * meanUnit).item<float>());
  EXPECT_NEAR(norm, 1.0f, 1e-4f);
  const Array maxPooled =
      e.extractEmbeddings(prompt, HiddenStatesConfig::custom({7}, true, false, PoolingStrategy::max));
  EXPECT_LT(tiny::maxAbsDiff(maxPooled, tensor::max(states[7], 1, true)), 1e-5f);

  // The index is the one the error must name, after negative values are resolved: -42 + 32 = -10.
  // In {3, 32} the first entry is valid and the second is one past the end; the all-layers preset
  // runs from 0 to 39 and first fails at 32.
  struct Bad {
    std::vector<int> layers;
    int index;
  };
  for (const auto& bad : {Bad{{-42}, -10}, Bad{{3, 32}, 32}, Bad{HiddenStatesConfig::allLayers().layerIndices, 32}}) {
    try {
      e.extractEmbeddings(prompt, HiddenStatesConfig::custom(bad.layers, true, false, PoolingStrategy::none));
      ADD_FAILURE() << bad.index;
    } catch (const FluxEncoderError& error) {
      EXPECT_EQ(error.kind(), FluxEncoderError::Kind::invalidLayerIndex);
      EXPECT_EQ(std::string(error.what()),
                "Invalid layer index " + std::to_string(bad.index) + ", model has 32 layers");
    }
  }
  // An empty prompt has no ids at all (not even the framing ones): no positions.
  EXPECT_EQ(e.extractPlainEmbeddings("").shape(), (tensor::Shape{1, 0, 3 * hidden}));
  // The dimension is the number of selected layers times the hidden size, known without running a
  // prompt.
  EXPECT_EQ(e.embeddingDimension(HiddenStatesConfig::plainDefault()), 3 * hidden);
  EXPECT_EQ(e.embeddingDimension(HiddenStatesConfig::middleLayer()), hidden);
}

// Layers 10, 20 and 30 are wanted, and 10 still exists here, so the error names 20. The reported
// count is 13 for a spec built with 12, which shows that it counts hidden-state entries.
TEST_F(DevEmbeddingTest, TooShallowAModelIsRefused) {
  const auto shallow = testfiles::freshTempDir("dev-shallow");
  tiny::writeTinyMistral(shallow, tiny::mistralSpec(12));
  EmbeddingExtractor e(MistralForCausalLM::load(shallow.string()), tokenizer_);
  try {
    e.extractFluxEmbeddings("a fox", 16);
    FAIL();
  } catch (const FluxEncoderError& error) {
    EXPECT_EQ(error.kind(), FluxEncoderError::Kind::invalidLayerIndex);
    EXPECT_STREQ(error.what(), "Invalid layer index 20, model has 13 layers");
  }
}

// Binary mode keeps the bytes unchanged on platforms that translate line ends. A file that cannot
// be opened reads as an empty string, which the callers' checks then reject.
std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(DevEmbeddingTest, ExportForms) {
  const auto dir = testfiles::freshTempDir("dev-export");
  const Array values = Array::fromVector<float>({1.5f, -2, 0, 3, 4.25f, 5}, {1, 2, 3});
  const auto e = extractor();
  e.exportEmbeddings(values, (dir / "e.bin").string(), ExportFormat::binary);
  const std::string raw = readAll(dir / "e.bin");
  // Six float32 values of 4 bytes each and nothing else: the binary form has no header and loses
  // the shape.
  ASSERT_EQ(raw.size(), 24u);
  float first;
  // Copying the bytes avoids reading a float through a char pointer, which alignment and aliasing
  // rules do not allow.
  std::memcpy(&first, raw.data(), 4);
  EXPECT_EQ(first, 1.5f);

  // The npy format has no bfloat16 type, so the export must widen to float32. All six values fit
  // bfloat16 exactly, which is why the comparison below needs no tolerance.
  e.exportEmbeddings(tensor::astype(values, tensor::bfloat16), (dir / "e.npy").string(), ExportFormat::numpy);
  const Array loaded = tensor::io::loadNpy((dir / "e.npy").string());
  EXPECT_EQ(loaded.dtype(), tensor::float32);
  EXPECT_EQ(loaded.shape(), values.shape());
  EXPECT_EQ(loaded.toVector<float>(), values.toVector<float>());
  EXPECT_EQ(readAll(dir / "e.npy").substr(0, 6), "\x93NUMPY");

  e.exportEmbeddings(values, (dir / "e.json").string(), ExportFormat::json);
  EXPECT_EQ(nlohmann::json::parse(readAll(dir / "e.json")), nlohmann::json::parse("[1.5,-2,0,3,4.25,5]"));

  // The front object's JSON form carries the shape.
  FluxTextEncoders::shared().exportEmbeddings(values, (dir / "f.json").string(), ExportFormat::json);
  const auto j = nlohmann::json::parse(readAll(dir / "f.json"));
  EXPECT_EQ(j["shape"], nlohmann::json::parse("[1,2,3]"));
  EXPECT_EQ(j["values"].size(), 6u);
  // 512 * 7680 values of 4 bytes give the 15728640 bytes expected below.
  FluxTextEncoders::shared().exportEmbeddings(tensor::zeros({1, 512, 7680}), (dir / "f.bin").string(),
                                              ExportFormat::binary);
  EXPECT_EQ(std::filesystem::file_size(dir / "f.bin"), 15728640u);
}

TEST(FluxConfigTest, MessagesAndConstants) {
  const auto messages = FluxConfig::buildMessages("a cat", FluxConfig::Mode::upsamplingT2I);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].at("role"), "system");
  EXPECT_EQ(messages[0].at("content"), FluxConfig::systemMessageUpsamplingT2I());
  EXPECT_EQ(messages[1], (ChatMessage{{"role", "user"}, {"content", "a cat"}}));
  // Both configurations must give the same text for embeddings, so an edit to one has to be
  // matched in the other.
  EXPECT_EQ(FluxConfig::systemMessageFor(FluxConfig::Mode::embeddings), KleinConfig::systemMessage);
  EXPECT_EQ(FluxConfig::hiddenStateLayers, (std::vector<int>{10, 20, 30}));
  EXPECT_EQ(FluxConfig::maxSequenceLength, 512);
}

}  // namespace
}  // namespace fluxtext
