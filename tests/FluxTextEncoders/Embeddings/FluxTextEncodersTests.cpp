/*
 * Drives the process-wide front object through loading, querying and unloading the Klein and
 * Klein-VL sets, using tiny checkpoints written once for the suite. Since shared() hands every
 * test the same object, the fixture unloads both before and after each test. The tests cover
 * refusals with nothing loaded, replacing one variant by another, holding both sets at once, a
 * load that fails partway, and finding models by repository id in a custom directory.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "FluxTextEncoders/FluxTextEncoders.h"
#include "Platform/Tokenizers/TokenizerError.h"
#include "Tensor/Memory.h"
#include "tests/FluxTextEncoders/TestFiles.h"
#include "tests/Support/ByteLevelTokenizer.h"
#include "tests/Support/ThrownError.h"
#include "tests/Support/TinyDecoder.h"

namespace fluxtext {
namespace {

// The 28 layers bring hidden states 9, 18 and 27 into range, and three states of size 16 make the
// 48-wide embeddings seen below. The vocabulary is far larger than the rest of the model because
// the template's special ids reach 151668. The prefix goes in front of the checkpoint keys.
tiny::Spec kleinSized(std::string prefix = "") {
  tiny::Spec s;
  s.layers = 28;
  s.hidden = 16;
  s.heads = 2;
  s.kvHeads = 1;
  s.intermediate = 32;
  s.vocab = 151669;
  s.keyPrefix = std::move(prefix);
  return s;
}

class FrontObjectTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    kleinFolder_ = testfiles::freshTempDir("front-klein");
    tiny::writeCheckpoint(kleinFolder_, kleinSized());
    testsupport::writeByteLevelTokenizer(kleinFolder_);
    vlFolder_ = testfiles::freshTempDir("front-klein-vl");
    const auto s = kleinSized("language_model.");
    tiny::writeCheckpoint(vlFolder_, s);
    auto text = tiny::configJson(s);
    // The vision-language loader is given its text settings nested under text_config, with the
    // rope sections added. Opening the stream truncates an existing config.json, so this has to
    // come after writeCheckpoint for the nested form to be the one left.
    text["rope_scaling"] = {{"mrope_section", {2, 1, 1}}};
    std::ofstream(vlFolder_ / "config.json") << nlohmann::json{{"text_config", text}}.dump();
    testsupport::writeByteLevelTokenizer(vlFolder_);
  }
  // Also runs when nothing is loaded, so unloading has to be harmless on an empty object. It
  // clears the Klein-VL set as well.
  void SetUp() override { FluxTextEncoders::shared().unloadKleinModel(); }
  void TearDown() override { FluxTextEncoders::shared().unloadKleinModel(); }

  static inline std::filesystem::path kleinFolder_, vlFolder_;
};

TEST_F(FrontObjectTest, RoutesRefuseWhileNothingIsLoaded) {
  auto& encoders = FluxTextEncoders::shared();
  EXPECT_FALSE(encoders.isKleinLoaded());
  EXPECT_FALSE(encoders.isKleinVLLoaded());
  EXPECT_FALSE(encoders.kleinVariant().has_value());
  EXPECT_FALSE(encoders.kleinEmbeddingDimension().has_value());
  try {
    encoders.extractKleinEmbeddings("a cat", 512);
    FAIL();
  } catch (const FluxEncoderError& e) {
    EXPECT_EQ(e.kind(), FluxEncoderError::Kind::kleinNotLoaded);
    EXPECT_STREQ(e.what(), "Klein model not loaded. Call loadKleinModel() first for Klein embeddings.");
  }
  EXPECT_EQ(testsupport::thrownKind<FluxEncoderError>([&] { encoders.getKleinTokenIds("a cat", 512); }),
            FluxEncoderError::Kind::kleinNotLoaded);
  // The VL route reports the general invalidInput kind, while the Klein routes above have a kind
  // of their own; callers that tell errors apart must handle both.
  try {
    encoders.extractKleinVLEmbeddings("a cat", 512);
    FAIL();
  } catch (const FluxEncoderError& e) {
    EXPECT_EQ(e.kind(), FluxEncoderError::Kind::invalidInput);
    EXPECT_STREQ(e.what(), "Invalid input: Klein VL model not loaded");
  }
  // A path that does not exist must be refused by both loaders with the same message, and must
  // leave the object unloaded.
  const std::string missing = (kleinFolder_ / "nowhere").string();
  for (bool vl : {false, true}) {
    try {
      vl ? encoders.loadKleinVLModel(KleinVariant::klein4B, missing)
         : encoders.loadKleinModel(KleinVariant::klein4B, missing);
      FAIL();
    } catch (const FluxEncoderError& e) {
      EXPECT_EQ(e.kind(), FluxEncoderError::Kind::invalidInput);
      EXPECT_EQ(std::string(e.what()), "Invalid input: Model path does not exist: " + missing);
    }
  }
  EXPECT_FALSE(encoders.isKleinLoaded());
}

TEST_F(FrontObjectTest, AKleinPromptBecomesItsEmbedding) {
  auto& encoders = FluxTextEncoders::shared();
  encoders.loadKleinModel(KleinVariant::klein4B, kleinFolder_.string());
  EXPECT_TRUE(encoders.isKleinLoaded());
  EXPECT_EQ(encoders.kleinVariant(), KleinVariant(KleinVariant::klein4B));
  // This number belongs to the variant, not to the loaded weights: the tiny model produces
  // embeddings only 48 wide. Loading the same folder as the 9B variant below therefore changes it
  // to 12288.
  EXPECT_EQ(encoders.kleinEmbeddingDimension(), 7680);
  // 512 * 1024 * 1024, the cache limit expected to be in force once a Klein model has been loaded.
  EXPECT_EQ(tensor::memory::cacheLimit(), 536870912u);
  EXPECT_EQ(encoders.kleinModel()->model->memoryConfig, TextEncoderMemoryConfig::aggressive);
  const auto embedding = encoders.extractKleinEmbeddings("A red fox in the snow", 512);
  EXPECT_EQ(embedding.shape(), (tensor::Shape{1, 512, 48}));
  EXPECT_EQ(encoders.getKleinTokenIds("A red fox in the snow", 512).size(), 512u);

  // A second variant replaces the first without an unload.
  encoders.loadKleinModel(KleinVariant::klein9B, kleinFolder_.string());
  EXPECT_EQ(encoders.kleinEmbeddingDimension(), 12288);
  encoders.unloadKleinModel();
  EXPECT_FALSE(encoders.isKleinLoaded());
  EXPECT_FALSE(encoders.kleinVariant().has_value());
}

TEST_F(FrontObjectTest, TheVisionLanguageSetLoadsAndUnloadsWithTheKleinSet) {
  auto& encoders = FluxTextEncoders::shared();
  encoders.loadKleinVLModel(KleinVariant::klein4B, vlFolder_.string());
  EXPECT_TRUE(encoders.isKleinVLLoaded());
  EXPECT_TRUE(encoders.kleinVLMode());
  // The two sets are tracked separately, so loading the VL one does not make the Klein one count
  // as loaded.
  EXPECT_FALSE(encoders.isKleinLoaded());
  EXPECT_EQ(encoders.kleinVLModel()->model->memoryConfig, TextEncoderMemoryConfig::aggressive);
  EXPECT_EQ(encoders.extractKleinVLEmbeddings("A red fox", 64).shape(), (tensor::Shape{1, 64, 48}));
  // The plain unload empties the Klein set and leaves the Klein-VL set.
  encoders.loadKleinModel(KleinVariant::klein4B, kleinFolder_.string());
  encoders.unloadModel();
  EXPECT_FALSE(encoders.isKleinLoaded());
  EXPECT_TRUE(encoders.isKleinVLLoaded());
  // Unlike unloadModel(), this call empties both sets.
  encoders.unloadKleinModel();
  EXPECT_FALSE(encoders.isKleinVLLoaded());
  EXPECT_FALSE(encoders.kleinVLMode());
}

TEST_F(FrontObjectTest, ATokenizerFailureLeavesTheSetIncomplete) {
  const auto folder = testfiles::freshTempDir("front-no-tokenizer");
  // Everything but tokenizer.json is copied, so the model part can load and the failure comes from
  // the tokenizer.
  for (const auto& entry : std::filesystem::directory_iterator(kleinFolder_)) {
    if (entry.path().filename() != "tokenizer.json")
      std::filesystem::copy(entry.path(), folder / entry.path().filename());
  }
  auto& encoders = FluxTextEncoders::shared();
  // The tokenizer's own error type reaches the caller without being wrapped in FluxEncoderError.
  // The model is already stored by then, so a non-null kleinModel() does not mean that the set is
  // usable; isKleinLoaded() is the check to rely on.
  EXPECT_THROW(encoders.loadKleinModel(KleinVariant::klein4B, folder.string()), platform::tokenizers::TokenizerError);
  EXPECT_FALSE(encoders.isKleinLoaded());
  EXPECT_NE(encoders.kleinModel(), nullptr);  // kept until the next unload
}

TEST_F(FrontObjectTest, CatalogueVariantsUseTheCopiesOnDisk) {
  const auto models = testfiles::freshTempDir("front-models");
  TextEncoderModelDownloader::setCustomModelsDirectory(models);
  // A repository id such as "owner/name" holds a slash, so the target is two levels deep and
  // create_directories makes both.
  const auto place = [&](const std::filesystem::path& from, const std::string& repoId) {
    const auto to = models / repoId;
    std::filesystem::create_directories(to);
    std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
  };
  place(kleinFolder_, Qwen3Variant(Qwen3Variant::qwen3_4B_8bit).repoId());
  place(vlFolder_, Qwen3VLVariant(Qwen3VLVariant::qwen3VL_4B_4bit).repoId());  // only the 4-bit copy

  auto& encoders = FluxTextEncoders::shared();
  // With no path given, the loader has to find the copy placed above under the custom directory.
  // The token argument is expected to end up in the HF_TOKEN environment variable, which the whole
  // process shares.
  encoders.loadKleinModel(KleinVariant::klein4B, std::nullopt, std::string("token-for-the-test"));
  EXPECT_TRUE(encoders.isKleinLoaded());
  EXPECT_STREQ(std::getenv("HF_TOKEN"), "token-for-the-test");
  encoders.loadKleinVLModel(KleinVariant::klein4B, std::nullopt, std::nullopt);
  EXPECT_TRUE(encoders.isKleinVLLoaded());
  // The custom directory is a static setting, so it is put back to keep later tests from searching
  // this temporary folder.
  TextEncoderModelDownloader::setCustomModelsDirectory(std::nullopt);
}

}  // namespace
}  // namespace fluxtext
