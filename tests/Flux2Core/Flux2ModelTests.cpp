/*
 * Pins down the facts of each model variant and the reading and writing of the transformer
 * configuration. The model tests compare the accessors with a table and, where the configuration
 * holds the same fact, with that as well. The configuration tests go from presets and defaults
 * through type and range errors to a round trip and a file; a wrong value must be reported under
 * its key.
 */
#include <gtest/gtest.h>

#include "Flux2Core/Configuration/Flux2Model.h"
#include "Flux2Core/Configuration/Flux2TransformerConfig.h"
#include "FluxTextEncoders/Utils/JsonDecoding.h"
#include "tests/FluxTextEncoders/DecodingFailure.h"

using flux2::Flux2Model;
using flux2::Flux2TransformerConfig;
using fluxtext::FluxEncoderError;

TEST(Flux2ModelTest, RawValuesParseExactly) {
  for (auto m : Flux2Model::allCases()) EXPECT_EQ(Flux2Model::fromRawValue(m.rawValue()), m);
  EXPECT_EQ(Flux2Model::fromRawValue("klein-4b"), Flux2Model::klein4B);
  for (const char* bad : {"Klein-4B", "klein4b", "klein-4B", " klein-4b", ""})
    EXPECT_FALSE(Flux2Model::fromRawValue(bad).has_value()) << bad;
}

TEST(Flux2ModelTest, FactsTable) {
  // Rows are filled by position, so a new field has to go into each row at the same place, or
  // values of a like type would shift unnoticed.
  struct Row {
    Flux2Model model;
    const char* display;
    const char* license;
    int64_t steps;
    float guidance;
    int64_t vram, seconds, joint;
    bool base, kv;
    Flux2Model training, inference;
  };
  const Row rows[] = {
      {Flux2Model::dev, "Flux.2 Dev (32B)", "FLUX.2 Non-Commercial", 28, 4.0f, 60, 2100, 15360, false, false,
       Flux2Model::dev, Flux2Model::dev},
      {Flux2Model::klein4B, "Flux.2 Klein 4B", "Apache 2.0", 4, 1.0f, 13, 26, 7680, false, false,
       Flux2Model::klein4BBase, Flux2Model::klein4B},
      {Flux2Model::klein4BBase, "Flux.2 Klein 4B Base", "Apache 2.0", 28, 3.5f, 13, 180, 7680, true, false,
       Flux2Model::klein4BBase, Flux2Model::klein4B},
      {Flux2Model::klein9B, "Flux.2 Klein 9B", "Non-Commercial", 4, 1.0f, 29, 62, 12288, false, false,
       Flux2Model::klein9BBase, Flux2Model::klein9B},
      {Flux2Model::klein9BBase, "Flux.2 Klein 9B Base", "Non-Commercial", 28, 3.5f, 29, 420, 12288, true, false,
       Flux2Model::klein9BBase, Flux2Model::klein9B},
      {Flux2Model::klein9BKV, "Flux.2 Klein 9B KV", "Non-Commercial", 4, 1.0f, 29, 23, 12288, false, true,
       Flux2Model::klein9BBase, Flux2Model::klein9B},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.model.rawValue());
    EXPECT_EQ(r.model.displayName(), r.display);
    EXPECT_EQ(r.model.license(), r.license);
    EXPECT_EQ(r.model.defaultSteps(), r.steps);
    // Exact float comparison works because 1.0, 3.5 and 4.0 have exact binary forms.
    EXPECT_EQ(r.model.defaultGuidance(), r.guidance);
    EXPECT_EQ(r.model.estimatedVRAM(), r.vram);
    EXPECT_EQ(r.model.estimatedTimeSeconds(), r.seconds);
    EXPECT_EQ(r.model.jointAttentionDim(), r.joint);
    EXPECT_EQ(r.model.jointAttentionDim(), r.model.transformerConfig().jointAttentionDim);
    EXPECT_EQ(r.model.isBaseModel(), r.base);
    EXPECT_EQ(r.model.usesClassicalCFG(), r.base);
    EXPECT_EQ(r.model.supportsKVCache(), r.kv);
    EXPECT_EQ(r.model.usesGuidanceEmbeds(), r.model == Flux2Model::dev);
    EXPECT_EQ(r.model.usesGuidanceEmbeds(), r.model.transformerConfig().guidanceEmbeds);
    EXPECT_EQ(r.model.isForInference(), !r.base);
    // The std::string matters: == between two char pointers would compare addresses, not text.
    EXPECT_EQ(r.model.isCommercialUseAllowed(), std::string(r.license) == "Apache 2.0");
    EXPECT_EQ(r.model.trainingVariant(), r.training);
    EXPECT_EQ(r.model.inferenceVariant(), r.inference);
  }
  EXPECT_TRUE(Flux2Model(Flux2Model::dev).isForTraining());
  EXPECT_FALSE(Flux2Model(Flux2Model::klein9BKV).isForTraining());
  EXPECT_EQ(Flux2Model(Flux2Model::klein4BBase).transformerConfig(),
            Flux2Model(Flux2Model::klein4B).transformerConfig());
  EXPECT_EQ(Flux2Model(Flux2Model::klein9BKV).transformerConfig(), Flux2TransformerConfig::klein9B());
}

TEST(Flux2TransformerConfigTest, PresetsInnerDims) {
  EXPECT_EQ(Flux2TransformerConfig::flux2Dev().innerDim(), 6144);
  // Heads times head size: 24 * 128 = 3072.
  EXPECT_EQ(Flux2TransformerConfig::klein4B().innerDim(), 3072);
  EXPECT_EQ(Flux2TransformerConfig::klein9B().innerDim(), 4096);
}

TEST(Flux2TransformerConfigTest, DecodingDefaultsAndNulls) {
  EXPECT_EQ(Flux2TransformerConfig::fromJson(nlohmann::json::object()), Flux2TransformerConfig::flux2Dev());
  // Gives five keys and leaves the rest to the dev defaults, which klein4B shares; the unknown key
  // extra is ignored.
  auto klein = nlohmann::json::parse(
      R"({"num_layers":5,"num_single_layers":20,"num_attention_heads":24,"joint_attention_dim":7680,"guidance_embeds":false,"extra":1})");
  EXPECT_EQ(Flux2TransformerConfig::fromJson(klein), Flux2TransformerConfig::klein4B());
  // An explicit null counts as a missing key, so both values fall back to the dev defaults, true
  // and 8.
  auto nullGuidance = nlohmann::json::parse(R"({"guidance_embeds":null,"num_layers":null})");
  EXPECT_TRUE(Flux2TransformerConfig::fromJson(nullGuidance).guidanceEmbeds);
  EXPECT_EQ(Flux2TransformerConfig::fromJson(nullGuidance).numLayers, 8);
}

TEST(Flux2TransformerConfigTest, WrongTypesFailNamingFirstKey) {
  struct Case {
    const char* json;
    const char* key;
  };
  // Values aren't converted: 5.5 isn't cut to 5, and 1 isn't taken for true. In the fifth case two
  // keys are wrong, and patch_size is reported although rope_theta stands first in the text.
  const Case cases[] = {
      {R"({"num_layers":"5"})", "num_layers"},
      {R"({"num_layers":5.5})", "num_layers"},
      {R"({"guidance_embeds":1})", "guidance_embeds"},
      {R"({"axes_dims_rope":32})", "axes_dims_rope"},
      {R"({"rope_theta":"x","patch_size":[1]})", "patch_size"},
      {R"({"activation_function":3})", "activation_function"},
  };
  for (const auto& c : cases) {
    try {
      Flux2TransformerConfig::fromJson(nlohmann::json::parse(c.json));
      ADD_FAILURE() << c.json;
    } catch (const FluxEncoderError& e) {
      EXPECT_EQ(e.kind(), FluxEncoderError::Kind::typeMismatch) << c.json;
      EXPECT_EQ(e.key(), c.key) << c.json;
    }
  }
  // A document that isn't an object has no key to name, so only the failure itself is checked.
  EXPECT_TRUE(fluxtext::testfiles::failsToDecode([&] { Flux2TransformerConfig::fromJson(nlohmann::json::array()); }));
}

// Sizes the blocks and rotary tables are built from are refused before anything is allocated.
TEST(Flux2TransformerConfigTest, SizesOutOfBoundsFailNamingTheKey) {
  struct Case {
    const char* json;
    const char* key;
  };
  // A single bad entry is named with its index, as in axes_dims_rope[2], while the last two rows
  // blame the list as a whole. In the last, 32 + 32 + 32 + 16 = 112 falls short of the default
  // head size of 128.
  const Case cases[] = {
      {R"({"num_layers":1000000000})", "num_layers"},
      {R"({"num_single_layers":-1})", "num_single_layers"},
      {R"({"num_attention_heads":0})", "num_attention_heads"},
      {R"({"joint_attention_dim":1000000000})", "joint_attention_dim"},
      {R"({"axes_dims_rope":[32,32,1000000000,32]})", "axes_dims_rope[2]"},
      {R"({"axes_dims_rope":[]})", "axes_dims_rope"},
      {R"({"axes_dims_rope":[32,32,32,16]})", "axes_dims_rope"},
  };
  for (const auto& c : cases) {
    try {
      Flux2TransformerConfig::fromJson(nlohmann::json::parse(c.json));
      ADD_FAILURE() << c.json;
    } catch (const fluxtext::FluxEncoderError& e) {
      EXPECT_EQ(e.kind(), fluxtext::FluxEncoderError::Kind::invalidValue);
      EXPECT_EQ(e.key(), c.key) << c.json;
      EXPECT_NE(std::string(e.what()).find(std::string("\"") + c.key + "\""), std::string::npos) << e.what();
    }
  }
  // Zero layers is allowed, as -1 is the value refused above, whereas zero attention heads is an
  // error.
  nlohmann::json empty = {{"num_layers", 0}, {"num_single_layers", 0}};
  EXPECT_EQ(Flux2TransformerConfig::fromJson(empty).numLayers, 0);
}

TEST(Flux2TransformerConfigTest, EncodesAllKeysAndRoundTrips) {
  auto c = Flux2TransformerConfig::klein9B();
  // Differs from the preset and has a fraction, so a value lost or rounded in writing would show
  // up in the comparison.
  c.ropeTheta = 10000.5f;
  auto j = c.toJson();
  // Guards the number of keys written: a key dropped by toJson could otherwise be hidden by the
  // default that fromJson fills in. A new field changes this count.
  EXPECT_EQ(j.size(), 14u);
  EXPECT_EQ(Flux2TransformerConfig::fromJson(nlohmann::json::parse(j.dump())), c);
}

TEST(Flux2TransformerConfigTest, LoadFromFile) {
  std::string path = testing::TempDir() + "/flux2-transformer-config.json";
  FILE* f = fopen(path.c_str(), "w");
  fputs(R"({"num_layers": 3, "rope_theta": 1000})", f);
  fclose(f);
  auto c = Flux2TransformerConfig::load(path);
  EXPECT_EQ(c.numLayers, 3);
  EXPECT_EQ(c.ropeTheta, 1000.0f);
  // Removed so that the second load finds nothing at the path and has to report unreadableFile.
  std::remove(path.c_str());
  try {
    Flux2TransformerConfig::load(path);
    ADD_FAILURE();
  } catch (const FluxEncoderError& e) {
    EXPECT_EQ(e.kind(), FluxEncoderError::Kind::unreadableFile);
  }
}

TEST(Flux2TransformerConfigTest, Description) {
  // The text is compared whole, line breaks and indentation included; the heads line spells out
  // the inner dimension as a product.
  EXPECT_EQ(Flux2TransformerConfig::klein4B().description(),
            "Flux2TransformerConfig(\n    layers: 5 double + 20 single,\n    heads: 24 \u00d7 128 = 3072,\n"
            "    jointDim: 7680,\n    rope: [32, 32, 32, 32] \u03b8=2000.0\n)");
}
