/*
 * Checks how a Klein prompt turns into ids, an attention mask and an embedding, starting from
 * presets and system texts and ending with extraction on a tiny 28-layer model. KleinPromptTokens
 * puts the prompt into the chat template and cuts or pads the ids to a length; the extractor runs
 * the model on them and joins hidden states 9, 18 and 27. Padding goes on the right here, so real
 * tokens keep their positions. Expected ids are either written out or obtained by encoding the
 * whole text with the same tokenizer.
 */
#include <gtest/gtest.h>

#include "FluxTextEncoders/Embeddings/HiddenStatesConfig.h"
#include "FluxTextEncoders/Embeddings/KleinConfig.h"
#include "FluxTextEncoders/Embeddings/KleinEmbeddingError.h"
#include "FluxTextEncoders/Embeddings/KleinEmbeddingExtractor.h"
#include "FluxTextEncoders/Embeddings/KleinPromptTokens.h"
#include "FluxTextEncoders/Embeddings/KleinVariantProperties.h"
#include "Tensor/Ops.h"
#include "tests/FluxTextEncoders/TestFiles.h"
#include "tests/Support/ByteLevelTokenizer.h"
#include "tests/Support/TinyDecoder.h"

namespace fluxtext {
namespace {

using platform::tokenizers::Tokenizer;
using tensor::Array;

// Counts the bytes that do not have the form 10xxxxxx, which in UTF-8 marks a continuation byte. A
// three-byte character thus counts once, and for valid UTF-8 the result is the number of code
// points.
size_t codePoints(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(HiddenStatesConfigTest, PresetsAndPoolingNames) {
  EXPECT_EQ(HiddenStatesConfig::plainDefault().layerIndices, (std::vector<int>{10, 20, 30}));
  EXPECT_EQ(HiddenStatesConfig::lastLayerOnly().layerIndices, (std::vector<int>{-1}));
  EXPECT_EQ(HiddenStatesConfig::lastLayerOnly().pooling, PoolingStrategy::lastToken);
  EXPECT_EQ(HiddenStatesConfig::middleLayer().layerIndices, (std::vector<int>{20}));
  const auto all = HiddenStatesConfig::allLayers();
  // The preset lists 0 to 39 whatever the depth of the model, so extraction with it fails on a
  // model with fewer hidden states.
  ASSERT_EQ(all.layerIndices.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(all.layerIndices[i], i);
  for (auto v : KleinVariantProperties::allCases()) {
    const auto k = HiddenStatesConfig::klein(v);
    EXPECT_EQ(k.layerIndices, (std::vector<int>{9, 18, 27}));
    EXPECT_TRUE(k.concatenate);
    EXPECT_FALSE(k.normalize);
    EXPECT_EQ(k.pooling, PoolingStrategy::none);
  }
  // Raw names are matched by exact case, and an unknown name gives an empty optional instead of an
  // error.
  EXPECT_EQ(PoolingStrategy::fromRawValue("mean"), PoolingStrategy(PoolingStrategy::mean));
  EXPECT_EQ(PoolingStrategy::fromRawValue("Mean"), std::nullopt);
  EXPECT_EQ(PoolingStrategy(PoolingStrategy::lastToken).rawValue(), "lastToken");
}

TEST(KleinVocabularyTest, VariantsAndSystemTexts) {
  EXPECT_EQ(KleinVariant::fromRawValue("9b"), KleinVariant(KleinVariant::klein9B));
  EXPECT_EQ(KleinVariant::fromRawValue("9B"), std::nullopt);
  EXPECT_EQ(KleinVariant::fromRawValue("klein-9b"), std::nullopt);
  EXPECT_EQ(KleinVariantProperties::displayName(KleinVariant::klein4B), "Klein 4B");
  EXPECT_EQ(KleinVariantProperties::outputDimension(KleinVariant::klein4B), 7680);
  EXPECT_EQ(KleinVariantProperties::outputDimension(KleinVariant::klein9B), 12288);
  EXPECT_EQ(KleinVariantProperties::qwen3Config(KleinVariant::klein9B), Qwen3TextConfig::qwen3_8B());
  EXPECT_EQ(KleinVariantProperties::qwen3ModelId4bit(KleinVariant::klein4B), "lmstudio-community/Qwen3-4B-MLX-4bit");

  // Characters and bytes are checked separately to catch encoding damage. Equal counts mean pure
  // ASCII; the third text has 606 bytes for 602 characters, so multi-byte characters account for
  // the four extra bytes.
  struct Text {
    KleinConfig::Mode mode;
    size_t characters;
    size_t bytes;
  };
  for (const auto& t : {Text{KleinConfig::Mode::embeddings, 168, 168}, Text{KleinConfig::Mode::upsamplingT2I, 770, 770},
                        Text{KleinConfig::Mode::upsamplingI2I, 602, 606}}) {
    const std::string& text = KleinConfig::systemMessageFor(t.mode);
    EXPECT_EQ(codePoints(text), t.characters);
    EXPECT_EQ(text.size(), t.bytes);
    EXPECT_NE(text.back(), '\n');
  }
  const auto messages = KleinConfig::buildMessages("a cat", KleinConfig::Mode::upsamplingT2I);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].at("role"), "system");
  EXPECT_EQ(messages[0].at("content"), KleinConfig::systemMessageUpsamplingT2I);
  EXPECT_EQ(messages[1].at("role"), "user");
  EXPECT_EQ(messages[1].at("content"), "a cat");
  EXPECT_EQ(KleinConfig::maxSequenceLength, 512);
}

TEST(KleinPromptTest, TemplateEncodesAsTheReferenceTokenizerDoes) {
  const auto folder = std::filesystem::path(SV_BINARY_DIR) / "tokenizer-fixtures" / "qwen3";
  // The real tokenizer files are optional in the build folder, so their absence skips the test
  // instead of failing it.
  if (!std::filesystem::exists(folder / "tokenizer.json")) {
    GTEST_SKIP() << "the Qwen3 tokenizer files are not in " << folder;
  }
  const auto tokenizer = Tokenizer::fromFolder(folder, true);
  // Ids the reference tokenizer gives for the templated prompts.
  EXPECT_EQ(tokenizer->encode(KleinPromptTokens::templateText("A red fox[IMG] in the snow")),
            (std::vector<int32_t>{151644, 872, 198, 32, 2518, 38835, 304, 279, 11794, 151645, 198, 151644, 77091, 198,
                                  151667, 271, 151668, 271}));
  // An empty prompt still leaves the 12 ids of the template. The prompt above adds six more
  // between the newline after the user role and the closing 151645, and its [IMG] marker adds
  // none.
  EXPECT_EQ(tokenizer->encode(KleinPromptTokens::templateText("")),
            (std::vector<int32_t>{151644, 872, 198, 151645, 198, 151644, 77091, 198, 151667, 271, 151668, 271}));
}

// The model and tokenizer are loaded once and shared by the tests. Two sizes in the spec matter:
// 28 layers put hidden state 27 in range, and the vocabulary must exceed the highest template id,
// 151668.
class KleinExtractorTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto folder = testfiles::freshTempDir("klein-28");
    tiny::Spec s;
    s.layers = 28;
    s.hidden = 16;
    s.heads = 2;
    s.kvHeads = 1;
    s.intermediate = 32;
    s.vocab = 151669;
    tiny::writeCheckpoint(folder, s);
    testsupport::writeByteLevelTokenizer(folder);
    model_ = Qwen3ForCausalLM::load(folder.string());
    tokenizer_ = Tokenizer::fromFolder(folder, true);
  }
  // Releases the shared model at the end of the suite instead of at process exit.
  static void TearDownTestSuite() {
    model_.reset();
    tokenizer_.reset();
  }
  static inline std::shared_ptr<Qwen3ForCausalLM> model_;
  static inline std::shared_ptr<const Tokenizer> tokenizer_;
};

TEST_F(KleinExtractorTest, PadsOnTheRightAndMasksThePadding) {
  KleinEmbeddingExtractor extractor(model_, tokenizer_, KleinVariant::klein4B);
  EXPECT_EQ(extractor.embeddingDimension(), 7680);
  EXPECT_EQ(KleinEmbeddingExtractor(model_, tokenizer_, KleinVariant::klein9B).embeddingDimension(), 12288);

  const auto ids = extractor.getKleinTokenIds("a[IMG]b", 512);
  ASSERT_EQ(ids.size(), 512u);
  // The test tokenizer gives these plain characters their byte values as ids, so the expected ids
  // can be written as characters between the two special markers. The [IMG] marker is gone,
  // leaving 'a' directly before 'b'.
  const std::vector<int32_t> head{151644, 'u', 's', 'e', 'r', '\n', 'a', 'b', 151645};
  EXPECT_EQ(std::vector<int32_t>(ids.begin(), ids.begin() + 9), head);
  const auto tokens = KleinPromptTokens::make(*tokenizer_, "a[IMG]b", 512, "", false);
  EXPECT_EQ(tokens.ids, ids);
  // Compares in both directions: each position from realCount on holds the pad id 151643, and no
  // earlier position does.
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i] == 151643, int64_t(i) >= tokens.realCount) << i;
  const auto mask = tokens.attentionMask().toVector<int32_t>();
  for (size_t i = 0; i < mask.size(); ++i) EXPECT_EQ(mask[i], int64_t(i) < tokens.realCount ? 1 : 0);

  const Array embedding = extractor.extractKleinEmbeddings("a[IMG]b", 512);
  EXPECT_EQ(embedding.shape(), (tensor::Shape{1, 512, 48}));
  EXPECT_TRUE(embedding.isEvaluated());
  // The real positions see only real keys: they equal an unpadded run.
  const Array unpadded = Array::fromVector(std::vector<int32_t>(ids.begin(), ids.begin() + tokens.realCount),
                                           {1, tokens.realCount}, tensor::int32);
  // Right padding leaves the real tokens at positions 0 to realCount - 1, the same as in this
  // shorter run, so the states can be compared directly. Only these rows are compared; the padded
  // ones are sliced away.
  const auto states = model_->model->forwardWithHiddenStates(unpadded, {9, 18, 27});
  const Array expected = tensor::concatenate({states.at(9), states.at(18), states.at(27)}, -1);
  EXPECT_LT(tiny::maxAbsDiff(tensor::sliceAxis(embedding, 1, 0, tokens.realCount), expected), 1e-3f);
}

TEST_F(KleinExtractorTest, CutsALongPromptToTheLength) {
  KleinEmbeddingExtractor extractor(model_, tokenizer_, KleinVariant::klein4B);
  const auto ids = extractor.getKleinTokenIds("abcdefghij", 8);
  // The start marker, "user" and the newline take six of the eight places, leaving two for the
  // prompt. The cut also removes the closing marker and the assistant part of the template.
  EXPECT_EQ(ids, (std::vector<int32_t>{151644, 'u', 's', 'e', 'r', '\n', 'a', 'b'}));
  const auto full = tokenizer_->encode(KleinPromptTokens::templateText(""));
  // A template of exactly the length: nothing cut, nothing padded, a mask of ones.
  const auto fits = KleinPromptTokens::make(*tokenizer_, "", int64_t(full.size()), "", false);
  EXPECT_EQ(fits.ids, full);
  EXPECT_EQ(tensor::sum(fits.attentionMask()).item<int>(), int(full.size()));
  EXPECT_EQ(extractor.extractKleinEmbeddings("abcdefghij", 8).shape(), (tensor::Shape{1, 8, 48}));
}

TEST_F(KleinExtractorTest, AHugePromptKeepsTheLeadingIdsOfTheWholeText) {
  // Words with blanks, as prose: the cut falls before a blank.
  std::string sentence;
  // Yields "fox0 jumps fox1 jumps " and so on, so neighbouring words differ and a shift in the ids
  // would be noticed.
  for (int i = 0; i < 200; ++i) sentence += "fox" + std::to_string(i) + " jumps ";
  std::string longPrompt = sentence;
  while (longPrompt.size() < 40000) longPrompt += sentence;
  std::vector<int32_t> expected = tokenizer_->encode(KleinPromptTokens::templateText(longPrompt));
  // Guards the resize below, which would fill up with zeros if the full encoding had fewer than
  // 512 ids.
  ASSERT_GT(expected.size(), 600u);
  expected.resize(512);
  EXPECT_EQ(KleinPromptTokens::make(*tokenizer_, longPrompt, 512, "", false).ids, expected);

  // 16 MB: only its start is tokenized, with the same ids.
  std::string huge = longPrompt;
  while (huge.size() < (size_t(16) << 20)) huge += huge;
  // The text grew by doubling from longPrompt, so it begins with the same bytes and the ids
  // computed for the shorter text still apply.
  const auto tokens = KleinPromptTokens::make(*tokenizer_, huge, 512, "", false);
  EXPECT_EQ(tokens.ids, expected);
  // All 512 places hold real ids, so nothing is padded or masked.
  EXPECT_EQ(tokens.realCount, 512);
}

// The layer count keeps the spec's default, which the message reports as 2. Of the wanted states
// 9, 18 and 27, the first is already missing, so the error names 9.
TEST(KleinExtractorErrorsTest, AShallowModelNamesTheMissingLayer) {
  const auto folder = testfiles::freshTempDir("klein-shallow");
  tiny::Spec s;
  s.hidden = 16;
  s.heads = 2;
  s.kvHeads = 1;
  s.vocab = 151669;
  tiny::writeCheckpoint(folder, s);
  testsupport::writeByteLevelTokenizer(folder);
  KleinEmbeddingExtractor extractor(Qwen3ForCausalLM::load(folder.string()), Tokenizer::fromFolder(folder, true),
                                    KleinVariant::klein4B);
  try {
    extractor.extractKleinEmbeddings("x", 16);
    FAIL() << "no error";
  } catch (const FluxEncoderError& e) {
    EXPECT_EQ(e.kind(), FluxEncoderError::Kind::kleinInvalidLayerIndex);
    EXPECT_STREQ(e.what(), "Invalid layer index 9, Qwen3 model has 2 layers");
  }
}

}  // namespace
}  // namespace fluxtext
