/*
 * Tests the configuration records of the text encoders, from JSON file to typed fields and back,
 * together with the memory tiers and debug output. Much of it settles which of two layouts is
 * read, the flat top level or a nested "text_config", and what happens when the chosen one is
 * incomplete. Records differ in this, so a rule proved for one family does not carry over to
 * another. Tests that read files write them to a temporary directory first. The debug switch is
 * global state, so tests that turn it on turn it off again.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "FluxTextEncoders/Configuration/MistralConfig.h"
#include "FluxTextEncoders/Configuration/Qwen35Config.h"
#include "FluxTextEncoders/Configuration/Qwen3Config.h"
#include "FluxTextEncoders/Configuration/TextEncoderMemoryConfig.h"
#include "FluxTextEncoders/Utils/FluxDebug.h"
#include "FluxTextEncoders/Utils/JsonDecoding.h"
#include "TestFiles.h"
#include "tests/FluxTextEncoders/DecodingFailure.h"

using fluxtext::FluxDebug;
using fluxtext::FluxEncoderError;
using fluxtext::GenerationConfig;
using fluxtext::MistralConfig;
using fluxtext::MistralTextConfig;
using fluxtext::MistralVisionConfig;
using fluxtext::Qwen35Config;
using fluxtext::Qwen3GenerationConfig;
using fluxtext::Qwen3TextConfig;
using fluxtext::Qwen3VLTextConfig;
using fluxtext::TextEncoderMemoryConfig;
using nlohmann::json;

namespace {

// Holds the keys without braces, so the same text can be placed at the top level or inside
// "text_config". It sets neither head_dim nor sliding_window, which lets the tests see their
// defaults.
const char* kMistralFlat =
    R"("vocab_size":10,"hidden_size":64,"intermediate_size":128,"num_hidden_layers":2,"num_attention_heads":4,)"
    R"("num_key_value_heads":2,"max_position_embeddings":512,"rms_norm_eps":1e-5,"rope_theta":10000)";

class MistralLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fluxtext::testfiles::freshTempDir("mistral");
    // The tests capture standard output to look for the fallback warning, so debug output has to
    // be on. The switch is shared by the whole program, hence the reset in TearDown.
    FluxDebug::isEnabled = true;
  }
  void TearDown() override { FluxDebug::isEnabled = false; }

  // The file name is fixed, so a second call within a test replaces the earlier content. The
  // returned path suits the loaders that take a file, while MistralConfig::load is given the
  // directory.
  std::string write(const std::string& text) {
    auto path = dir / "config.json";
    fluxtext::testfiles::writeFile(path, text);
    return path.string();
  }

  std::filesystem::path dir;
};

}  // namespace

// A complete flat layout wins, so the nested hidden_size of 1 is ignored. The head dimension of
// 128 is a fixed default, since 64 / 4 would give 16.
TEST_F(MistralLoadTest, FlatKeysWinOverTextConfig) {
  auto path = write(std::string("{") + kMistralFlat + R"(,"text_config":{"hidden_size":1}})");
  auto c = MistralTextConfig::load(path);
  EXPECT_EQ(c.hiddenSize, 64);
  EXPECT_EQ(c.headDim, 128);
  EXPECT_FALSE(c.slidingWindow.has_value());
}

TEST_F(MistralLoadTest, NestedUsedWhenFlatIncomplete) {
  // The top level lacks the required keys, so the nested record is read. The string in the outer
  // tie_word_embeddings has the wrong type but does not stop the load, and a null head_dim takes
  // the default of 128.
  auto path = write(std::string(R"({"tie_word_embeddings":"true","text_config":{)") + kMistralFlat +
                    R"(,"sliding_window":4096,"head_dim":null}})");
  auto c = MistralTextConfig::load(path);
  EXPECT_EQ(c.vocabSize, 10);
  EXPECT_EQ(c.slidingWindow, 4096);
  EXPECT_EQ(c.headDim, 128);
}

// Once "text_config" is an object, its missing keys are reported. The preset must not quietly
// stand in for it, and no warning is printed.
TEST_F(MistralLoadTest, IncompleteNestedIsAnError) {
  auto path = write(R"({"text_config":{"vocab_size":10}})");
  testing::internal::CaptureStdout();
  EXPECT_TRUE(fluxtext::testfiles::failsToDecode([&] { MistralTextConfig::load(path); }));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(MistralLoadTest, UnusableContentFallsBackToPresetWithWarning) {
  // None of these inputs offers a record to read: an array, text that is not JSON, an object
  // without the needed keys, and a "text_config" that is not an object. Each yields the preset and
  // a warning.
  for (const char* text : {"[]", "not json", R"({"model_type":"x"})", R"({"text_config":5})"}) {
    auto path = write(text);
    testing::internal::CaptureStdout();
    auto c = MistralTextConfig::load(path);
    auto out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(c, MistralTextConfig::mistralSmall32()) << text;
    EXPECT_NE(out.find("] Warning: Could not parse config.json, using default configuration\n"), std::string::npos)
        << out;
    // Searching backwards from position 0 can match at the very start alone, so this tests the
    // prefix.
    EXPECT_EQ(out.rfind("[MistralConfig.cpp:", 0), 0u) << out;
  }
}

// The fallback covers content that cannot be used, not a file that cannot be found, so a wrong
// path does not end up as a default model.
TEST_F(MistralLoadTest, MissingFileIsAnErrorWithoutWarning) {
  testing::internal::CaptureStdout();
  EXPECT_TRUE(fluxtext::testfiles::failsToDecode([&] { MistralTextConfig::load((dir / "absent.json").string()); }));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(MistralLoadTest, MistralConfigFlatAndNested) {
  write(std::string("{") + kMistralFlat + R"(,"model_type":"pixtral"})");
  auto flat = MistralConfig::load(dir.string());
  // In the flat layout the stated model_type is not taken over: the file says "pixtral", yet the
  // record says "mistral" and has no vision part.
  EXPECT_EQ(flat.modelType, "mistral");
  EXPECT_FALSE(flat.visionConfig.has_value());

  auto vision = MistralVisionConfig::defaultVision().toJson().dump();
  write(std::string(R"({"model_type":"pixtral","text_config":{)") + kMistralFlat + R"(},"vision_config":)" + vision +
        "}");
  auto nested = MistralConfig::load(dir.string());
  EXPECT_EQ(nested.modelType, "pixtral");
  EXPECT_EQ(nested.visionConfig, MistralVisionConfig::defaultVision());
  // The round trip is made with the nested record, so the vision part is covered too.
  EXPECT_EQ(MistralConfig::fromJson(json::parse(nested.toJson().dump())), nested);

  // With neither flat keys nor "text_config" this loader fails, whereas MistralTextConfig::load
  // answers the same content with its preset.
  write(R"({"model_type":"pixtral"})");
  EXPECT_TRUE(fluxtext::testfiles::failsToDecode([&] { MistralConfig::load(dir.string()); }));
}

TEST(GenerationConfigTest, PadOptionalEosRequired) {
  auto dir = fluxtext::testfiles::freshTempDir("generation");
  fluxtext::testfiles::writeFile(dir / "generation_config.json", R"({"bos_token_id":1,"eos_token_id":2})");
  EXPECT_EQ(GenerationConfig::load(dir.string()), GenerationConfig::mistralDefault());
  // The end token is required, unlike the padding token, which the file above also left out.
  fluxtext::testfiles::writeFile(dir / "generation_config.json", R"({"bos_token_id":1})");
  EXPECT_TRUE(fluxtext::testfiles::failsToDecode([&] { GenerationConfig::load(dir.string()); }));
  fluxtext::testfiles::writeFile(dir / "generation_config.json",
                                 R"({"bos_token_id":151643,"eos_token_id":151645,"pad_token_id":null})");
  // A null padding token is read as absent, and absent values are left out on writing, so the null
  // does not come back.
  auto q = Qwen3GenerationConfig::load(dir.string());
  EXPECT_FALSE(q.padTokenId.has_value());
  EXPECT_FALSE(q.toJson().contains("pad_token_id"));
  EXPECT_EQ(Qwen3GenerationConfig::fromJson(Qwen3GenerationConfig::qwen3Default().toJson()),
            Qwen3GenerationConfig::qwen3Default());
}

// The preset has no sliding window. The key is left out on writing, and reading the text back must
// give an equal record.
TEST(MistralTextConfigTest, RoundTripOmitsAbsentSlidingWindow) {
  auto j = MistralTextConfig::mistralSmall32().toJson();
  EXPECT_FALSE(j.contains("sliding_window"));
  EXPECT_EQ(MistralTextConfig::fromJson(json::parse(j.dump())), MistralTextConfig::mistralSmall32());
}

namespace {
// Leaves out hidden_size and num_attention_heads, which each case adds in its own way. There are
// no braces, so callers must supply them and the joining comma.
const char* kQwenRequired = R"("vocab_size":151936,"num_hidden_layers":36,"intermediate_size":9216,)"
                            R"("num_key_value_heads":8,"max_position_embeddings":40960)";
}

TEST(Qwen3TextConfigTest, DerivedHeadDimAndDefaults) {
  struct Case {
    const char* extra;
    int64_t headDim;
  };
  // Without head_dim the value is hidden size over heads, as an integer: 2560 / 32 = 80, and 4100
  // / 32 = 128 with the rest dropped. An explicit 64 wins over the quotient, and null counts as
  // absent.
  for (auto c : {Case{R"("hidden_size":2560,"num_attention_heads":32)", 80},
                 Case{R"("hidden_size":4100,"num_attention_heads":32)", 128},
                 Case{R"("hidden_size":2560,"num_attention_heads":32,"head_dim":64)", 64},
                 Case{R"("hidden_size":2560,"num_attention_heads":32,"head_dim":null)", 80}}) {
    auto cfg = Qwen3TextConfig::fromJson(json::parse(std::string("{") + kQwenRequired + "," + c.extra + "}"));
    EXPECT_EQ(cfg.headDim, c.headDim) << c.extra;
    EXPECT_EQ(cfg.rmsNormEps, 1e-6f);
    EXPECT_EQ(cfg.ropeTheta, 1000000.0f);
    EXPECT_FALSE(cfg.tieWordEmbeddings);
  }
  // The 4B preset ties its embeddings, although a file that does not mention the flag is read as
  // untied.
  EXPECT_EQ(Qwen3TextConfig::qwen3_4B().headDim, 80);
  EXPECT_TRUE(Qwen3TextConfig::qwen3_4B().tieWordEmbeddings);
  EXPECT_EQ(Qwen3TextConfig::fromJson(json::parse(Qwen3TextConfig::qwen3_8B().toJson().dump())),
            Qwen3TextConfig::qwen3_8B());
}

TEST(Qwen3TextConfigTest, RejectsBadInput) {
  struct Case {
    std::string json;
    FluxEncoderError::Kind kind;
  };
  // Zero heads are refused even when head_dim is given and no division is needed. A missing key, a
  // null in a required key and a wrong type each have their own error kind, so callers can tell
  // them apart.
  const Case cases[] = {
      {std::string("{") + kQwenRequired + R"(,"hidden_size":2560,"num_attention_heads":0})",
       FluxEncoderError::Kind::invalidValue},
      {std::string("{") + kQwenRequired + R"(,"hidden_size":2560,"num_attention_heads":0,"head_dim":80})",
       FluxEncoderError::Kind::invalidValue},
      {std::string("{") + kQwenRequired + R"(,"num_attention_heads":32})", FluxEncoderError::Kind::keyNotFound},
      {std::string("{") + kQwenRequired + R"(,"hidden_size":null,"num_attention_heads":32})",
       FluxEncoderError::Kind::valueNotFound},
      {std::string("{") + kQwenRequired + R"(,"hidden_size":2560,"num_attention_heads":32,"rope_theta":"1e6"})",
       FluxEncoderError::Kind::typeMismatch},
  };
  for (const auto& c : cases) {
    try {
      Qwen3TextConfig::fromJson(json::parse(c.json));
      ADD_FAILURE() << c.json;
    } catch (const FluxEncoderError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.json;
    }
  }
  // Direct construction is checked as well, so a record built without JSON cannot carry a zero in
  // this place either.
  EXPECT_TRUE(fluxtext::testfiles::failsToDecode(
      [&] { Qwen3TextConfig(1, 64, 1, 1, 0, 1, 1, 1e-6f, 1.0f, false, "silu", false, 0.0f); }));
  // The decoder's layers and tables are built from these sizes: a lying one is refused naming its key.
  for (const char* key : {"num_hidden_layers", "vocab_size", "intermediate_size", "num_key_value_heads",
                          "max_position_embeddings"}) {
    // The base is valid and is parsed afresh for each key, so the one enlarged value is the sole
    // cause of the error.
    json sized = json::parse(std::string("{") + kQwenRequired + R"(,"hidden_size":2560,"num_attention_heads":32})");
    sized[key] = 1000000000;
    try {
      Qwen3TextConfig::fromJson(sized);
      ADD_FAILURE() << key;
    } catch (const FluxEncoderError& e) {
      EXPECT_EQ(e.kind(), FluxEncoderError::Kind::invalidValue) << key;
      EXPECT_EQ(e.key(), key);
    }
  }
}

// Here the nested record comes first, the reverse of MistralTextConfig. The two hidden sizes, 2
// inside and 99 outside, show which one was read.
TEST(Qwen3VLTextConfigTest, NestedFirstThenFlat) {
  auto dir = fluxtext::testfiles::freshTempDir("qwen3vl");
  auto path = dir / "config.json";
  std::string text = std::string(R"("vocab_size":1,"intermediate_size":3,"num_hidden_layers":4,)") +
                     R"("num_attention_heads":5,"num_key_value_heads":6,"max_position_embeddings":7)";
  fluxtext::testfiles::writeFile(path,
                                 "{" + text + R"(,"hidden_size":99,"text_config":{)" + text +
                                     R"(,"hidden_size":2,"rope_scaling":{"mrope_section":[16,24,24],"type":"x"}}})");
  auto nested = Qwen3VLTextConfig::load(path.string());
  EXPECT_EQ(nested.hiddenSize, 2);
  EXPECT_EQ(nested.mropeSectionSizes, (std::vector<int64_t>{16, 24, 24}));

  // The nested record lacks most required keys, so reading falls back to the flat one and succeeds
  // instead of failing. Head dimension, rope theta and section sizes then come from the defaults.
  fluxtext::testfiles::writeFile(path, "{" + text + R"(,"hidden_size":99,"text_config":{"hidden_size":2}})");
  auto flat = Qwen3VLTextConfig::load(path.string());
  EXPECT_EQ(flat.hiddenSize, 99);
  EXPECT_EQ(flat.headDim, 128);
  EXPECT_EQ(flat.ropeTheta, 1000000.0f);
  EXPECT_EQ(flat.mropeSectionSizes, (std::vector<int64_t>{24, 20, 20}));

  // A rope_scaling object without sections, or with null in their place, gives the default
  // sections and is no error.
  for (const char* scaling : {R"({})", R"({"mrope_section":null})"}) {
    auto c =
        Qwen3VLTextConfig::fromJson(json::parse("{" + text + R"(,"hidden_size":1,"rope_scaling":)" + scaling + "}"));
    EXPECT_EQ(c.mropeSectionSizes, (std::vector<int64_t>{24, 20, 20})) << scaling;
  }
  // With both layouts incomplete there is nothing left to try, and this loader has no preset to
  // fall back on.
  fluxtext::testfiles::writeFile(path, R"({"text_config":{}})");
  EXPECT_TRUE(fluxtext::testfiles::failsToDecode([&] { Qwen3VLTextConfig::load(path.string()); }));
  // The preset's theta is five times the default used above for a file that does not state one.
  EXPECT_EQ(Qwen3VLTextConfig::qwen3VL_4B().ropeTheta, 5000000.0f);
}

// A release may state the tying beside "text_config" only: with the flag absent (or null) inside,
// the top level's counts; a wrong type there fails the nested attempt like any other key.
TEST(Qwen3VLTextConfigTest, TyingStatedBesideTheTextConfig) {
  auto path = fluxtext::testfiles::freshTempDir("qwen3vl-tie") / "config.json";
  const std::string text = R"("vocab_size":1,"hidden_size":2,"intermediate_size":3,"num_hidden_layers":4,)"
                           R"("num_attention_heads":5,"num_key_value_heads":6,"max_position_embeddings":7)";
  const struct {
    const char* inner;  // text_config's entry, or ""
    const char* outer;  // the top level's, or ""
    std::optional<bool> tied;  // none: the load fails
  } cases[] = {
      {"", R"("tie_word_embeddings":true)", true},
      {R"("tie_word_embeddings":null)", R"("tie_word_embeddings":true)", true},
      {R"("tie_word_embeddings":false)", R"("tie_word_embeddings":true)", false},
      {R"("tie_word_embeddings":true)", R"("tie_word_embeddings":false)", true},
      {"", R"("tie_word_embeddings":null)", false},
      {"", "", false},
      {"", R"("tie_word_embeddings":"true")", std::nullopt},
  };
  // The cases cover each source of the flag: inside, outside, null in either place, or nowhere. An
  // inner true or false wins over the outer value, and without either the result is false.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.inner) + " | " + c.outer);
    // The comma is added just when an entry follows, since JSON allows no trailing comma.
    std::string inner = "{" + text + (*c.inner ? std::string(",") + c.inner : "") + "}";
    fluxtext::testfiles::writeFile(path, "{" + std::string(c.outer) + (*c.outer ? "," : "") +
                                             R"("vision_config":{},"text_config":)" + inner + "}");
    // A wrong type outside fails the nested attempt, and the top level holds no flat keys to fall
    // back on, so the whole load fails.
    if (!c.tied) {
      EXPECT_TRUE(fluxtext::testfiles::failsToDecode([&] { Qwen3VLTextConfig::load(path.string()); }));
      continue;
    }
    const auto config = Qwen3VLTextConfig::load(path.string());
    EXPECT_EQ(config.tieWordEmbeddings, *c.tied);
    EXPECT_EQ(config.hiddenSize, 2);  // the nested record, not the flat one
  }
}

namespace {

// Builds a minimal valid nested configuration with 8 layers. The first argument is added inside
// "text_config" and the second at the top level, and each must begin with its own comma.
json qwen35(const std::string& textExtra, const std::string& outerExtra = "") {
  return json::parse(std::string(R"({"text_config":{"vocab_size":1,"hidden_size":2,"intermediate_size":3,)") +
                     R"("num_hidden_layers":8,"num_attention_heads":4,"num_key_value_heads":2)" + textExtra +
                     R"(},"vision_config":{"depth":2,"hidden_size":8,"num_heads":2})" + outerExtra + "}");
}

}  // namespace

TEST(Qwen35ConfigTest, DefaultsAndTokenIds) {
  // The flag is given as null to show that the default applies. For this family that is true,
  // where the Qwen3 records default to false.
  auto c = Qwen35Config::fromJson(qwen35(R"(,"tie_word_embeddings":null)"));
  EXPECT_TRUE(c.textConfig.tieWordEmbeddings);
  EXPECT_EQ(c.textConfig.ropeTheta, 1e7f);
  EXPECT_EQ(c.textConfig.rotaryDim(), 64);
  EXPECT_EQ(c.textConfig.eosTokenId, 248044);
  EXPECT_EQ(c.imageTokenId, 248056);
  EXPECT_EQ(c.videoTokenId, 248057);
  EXPECT_EQ(c.visionStartTokenId, 248053);
  EXPECT_EQ(c.visionEndTokenId, 248054);
  // The vision block gives a hidden size of 8 but neither of these sizes, so they are fixed
  // defaults and are not scaled from it.
  EXPECT_EQ(c.visionConfig.intermediateSize, 4096);
  EXPECT_EQ(c.visionConfig.outHiddenSize, 2560);
}

TEST(Qwen35ConfigTest, LinearLayerRule) {
  // With no list, an interval decides, 4 by default: every fourth layer uses full attention.
  // Counting from zero, these are layers 3 and 7, and the others are linear.
  auto byInterval = Qwen35Config::fromJson(qwen35("")).textConfig;
  std::vector<bool> got;
  for (int i = 0; i < 8; ++i) got.push_back(byInterval.isLinearLayer(i));
  EXPECT_EQ(got, (std::vector<bool>{true, true, true, false, true, true, true, false}));

  // The list has three entries for eight layers. It decides layers 0 to 2, and later ones go by
  // the interval, so layer 3 is full and layer 4 linear. Names must match exactly, letter case
  // included.
  auto listed =
      Qwen35Config::fromJson(qwen35(R"(,"layer_types":["linear_attention","full_attention","Linear_Attention"])"))
          .textConfig;
  EXPECT_TRUE(listed.isLinearLayer(0));
  EXPECT_FALSE(listed.isLinearLayer(1));
  EXPECT_FALSE(listed.isLinearLayer(2));  // case differs
  EXPECT_FALSE(listed.isLinearLayer(3));  // interval rule
  EXPECT_TRUE(listed.isLinearLayer(4));
}

TEST(Qwen35ConfigTest, RopeParameters) {
  // The rotary part is head dimension times factor, 128 × 0.5 = 64. Giving rope_parameters without
  // a theta or sections keeps the defaults for both. The sections add up to 32, half the rotary
  // part.
  auto half =
      Qwen35Config::fromJson(qwen35(R"(,"head_dim":128,"rope_parameters":{"partial_rotary_factor":0.5})")).textConfig;
  EXPECT_EQ(half.ropeTheta, 1e7f);
  EXPECT_EQ(half.rotaryDim(), 64);
  EXPECT_EQ(half.mropeSectionSizes, (std::vector<int64_t>{11, 11, 10}));
  auto nullSection = Qwen35Config::fromJson(qwen35(R"(,"rope_parameters":{"mrope_section":null})")).textConfig;
  EXPECT_EQ(nullSection.mropeSectionSizes, (std::vector<int64_t>{11, 11, 10}));
}

TEST(Qwen35ConfigTest, Rejections) {
  // The first input is a flat layout, which this family does not accept. The others hold an
  // interval of 0, which cannot place any layer, a factor far too large for a usable rotary size,
  // and a token id given as a string.
  const json cases[] = {
      json::parse(
          R"({"vocab_size":1,"hidden_size":2,"intermediate_size":3,"num_hidden_layers":8,)"
          R"("num_attention_heads":4,"num_key_value_heads":2,"vision_config":{"depth":2,"hidden_size":8,"num_heads":2}})"),
      qwen35(R"(,"full_attention_interval":0)"),
      qwen35(R"(,"rope_parameters":{"partial_rotary_factor":1e38})"),
      qwen35("", R"(,"image_token_id":"x")"),
  };
  for (const auto& c : cases)
    EXPECT_TRUE(fluxtext::testfiles::failsToDecode([&] { Qwen35Config::fromJson(c); })) << c.dump();
  // An interval of 0 is fine when the list covers every layer.
  EXPECT_NO_THROW(Qwen35Config::fromJson(
      qwen35(R"(,"full_attention_interval":0,"layer_types":["a","a","a","a","a","a","a","a"])")));
}

// Rows sit on both sides of each limit to show that the lower bound belongs to the higher tier: 15
// is ultraLowMemory and 16 is aggressive. From 128 up the result is disabled, and a negative
// amount gives disabled too, not the lowest tier.
TEST(TextEncoderMemoryConfigTest, RecommendedByMemory) {
  using T = TextEncoderMemoryConfig;
  struct Row {
    int64_t gb;
    T expected;
  };
  for (auto r : {Row{0, T::ultraLowMemory}, Row{15, T::ultraLowMemory}, Row{16, T::aggressive}, Row{31, T::aggressive},
                 Row{32, T::moderate}, Row{63, T::moderate}, Row{64, T::light}, Row{127, T::light},
                 Row{128, T::disabled}, Row{-1, T::disabled}})
    EXPECT_EQ(T::recommended(r.gb), r.expected) << r.gb;
  EXPECT_EQ(T::aggressive, (T{4, true}));
  EXPECT_NE(T::light, T::moderate);
}

TEST(FluxDebugTest, SwitchAndLineForms) {
  // With the switch off, log and info print nothing while error still does. Its line shows the
  // file name without directories, so "/a/b/File.cpp" becomes "File.cpp".
  FluxDebug::isEnabled = false;
  testing::internal::CaptureStdout();
  FluxDebug::log("hidden", "/a/b/File.cpp", 3);
  FluxDebug::info("hidden");
  FluxDebug::error("shown", "/a/b/File.cpp", 7);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[ERROR][File.cpp:7] shown\n");
  FluxDebug::isEnabled = true;
  testing::internal::CaptureStdout();
  // A path without a slash is used whole. log puts file and line in front of the message, while
  // info prints the message alone.
  FluxDebug::log("m", "NoSlash.cpp", 12);
  FluxDebug::info("plain");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[NoSlash.cpp:12] m\nplain\n");
  // Restores the global switch, so later tests in the same program start with debug output off.
  FluxDebug::isEnabled = false;
}
