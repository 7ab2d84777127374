/*
 * Pins the registry's fixed rows and the texts of the variant types: lookup by id, defaults for
 * each Klein size, raw values, JSON form and the printed Qwen3 listing. Everything is read from
 * the one shared registry, and nothing here changes it. The expected strings serve as ids or
 * stored values, so a change to one of them is a change for callers and saved JSON as well.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "FluxTextEncoders/Configuration/TextEncoderModelRegistry.h"
#include "FluxTextEncoders/Utils/JsonDecoding.h"
#include "tests/FluxTextEncoders/DecodingFailure.h"

using fluxtext::KleinVariant;
using fluxtext::ModelInfo;
using fluxtext::ModelVariant;
using fluxtext::Qwen35Variant;
using fluxtext::Qwen3Variant;
using fluxtext::Qwen3VLVariant;
using fluxtext::TextEncoderModelRegistry;

namespace {
const TextEncoderModelRegistry& registry() { return TextEncoderModelRegistry::shared(); }
}  // namespace

// Ids match exactly: another letter case finds nothing, and neither does "8bit", which is the raw
// value of a variant and not an id.
TEST(TextEncoderRegistryTest, LookupsById) {
  EXPECT_EQ(registry().model(std::string("mistral-small-3.2-6bit"))->variant, ModelVariant::mlx6bit);
  EXPECT_FALSE(registry().model(std::string("Mistral-Small-3.2-6bit")));
  EXPECT_FALSE(registry().model(std::string("8bit")));
  EXPECT_EQ(registry().defaultModel().id, "mistral-small-3.2-8bit");
  EXPECT_EQ(registry().defaultQwen3Model().id, "qwen3-4b-8bit");
  EXPECT_EQ(registry().qwen3Model(std::string("qwen3-8b-4bit"))->repoId, "lmstudio-community/Qwen3-8B-MLX-4bit");
  EXPECT_EQ(registry().allModels().size(), 4u);
  EXPECT_TRUE(registry().allModels()[0].isGated);
  EXPECT_FALSE(registry().allModels()[1].isGated);
}

TEST(TextEncoderRegistryTest, KleinDefaults) {
  EXPECT_EQ(registry().qwen3Model(KleinVariant(KleinVariant::klein4B)).id, "qwen3-4b-8bit");
  EXPECT_EQ(registry().qwen3Model(KleinVariant(KleinVariant::klein9B)).id, "qwen3-8b-8bit");
  EXPECT_EQ(registry().qwen3VLModel(KleinVariant(KleinVariant::klein4B)).id, "qwen3vl-4b-8bit");
  EXPECT_EQ(registry().qwen3VLModel(KleinVariant(KleinVariant::klein9B)).id, "qwen3vl-8b-8bit");
  for (const auto& m : registry().allQwen3Models()) {
    EXPECT_EQ(m.id, m.variant.rawValue());
    EXPECT_EQ(m.name, m.variant.displayName());
    // Compares two truth values, so a row fails both when a 4B model is assigned to Klein 9B and
    // when a larger one is assigned to Klein 4B.
    EXPECT_EQ(m.variant.kleinVariant() == KleinVariant::klein4B, m.parameters == "4B") << m.id;
  }
  EXPECT_EQ(Qwen3VLVariant(Qwen3VLVariant::qwen3VL_8B_4bit).kleinVariant(), KleinVariant::klein9B);
  EXPECT_EQ(registry().qwen35Model(Qwen35Variant::qwen35_4B_4bit)->description,
            "4-bit quantized Qwen3.5 4B VLM for image analysis (memory efficient)");
}

// fromRawValue takes the stored text and not the enumerator's name: "8bit" works, "mlx8bit" does
// not. The id "qwen35-4b-8bit" has no dot, unlike the display name "Qwen3.5".
TEST(TextEncoderRegistryTest, VariantTexts) {
  EXPECT_EQ(ModelVariant::fromRawValue("8bit"), ModelVariant::mlx8bit);
  EXPECT_FALSE(ModelVariant::fromRawValue("mlx8bit"));
  EXPECT_EQ(Qwen35Variant::fromRawValue("qwen35-4b-8bit"), Qwen35Variant::qwen35_4B_8bit);
  EXPECT_FALSE(Qwen35Variant::fromRawValue("qwen3.5-4b-8bit"));
  EXPECT_EQ(fluxtext::ModelType(fluxtext::ModelType::qwen3VL).rawValue(), "qwen3_vl");
  EXPECT_EQ(fluxtext::ModelType(fluxtext::ModelType::qwen35).displayName(), "Qwen3.5");
  EXPECT_EQ(ModelVariant(ModelVariant::mlx4bit).estimatedSize(), "~14GB");
  EXPECT_EQ(Qwen3Variant(Qwen3Variant::qwen3_4B_4bit).shortName(), "4B-4bit");
}

TEST(TextEncoderRegistryTest, RowJsonRoundTrip) {
  auto row = registry().allModels()[2];
  auto j = row.toJson();
  EXPECT_EQ(j.begin().key(), "id");
  // Goes through text and a plain nlohmann::json, which sorts its keys, so decoding must not
  // depend on the order in which toJson wrote them.
  EXPECT_EQ(ModelInfo::fromJson(nlohmann::json::parse(j.dump())), row);
  auto missing = nlohmann::json::parse(j.dump());
  // A missing field is an error and is not filled with a default.
  missing.erase("isGated");
  EXPECT_TRUE(fluxtext::testfiles::failsToDecode([&] { ModelInfo::fromJson(missing); }));
  auto badVariant = nlohmann::json::parse(j.dump());
  // This is an enumerator's name; the stored text would be "6bit". An unknown variant has to fail
  // the whole row.
  badVariant["variant"] = "mlx6bit";
  EXPECT_TRUE(fluxtext::testfiles::failsToDecode([&] { ModelInfo::fromJson(badVariant); }));
  auto qwen = registry().allQwen3Models()[1];
  EXPECT_EQ(fluxtext::qwen3ModelInfoFromJson(nlohmann::json::parse(fluxtext::toJson(qwen).dump())), qwen);
}

TEST(TextEncoderRegistryTest, Qwen3Listing) {
  testing::internal::CaptureStdout();
  registry().printAvailableQwen3Models();
  std::string out = testing::internal::GetCapturedStdout();
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Four opening lines, four models of six lines each and the closing rule make 4 + 24 + 1 = 29.
  // The "For" line is the fifth of each block, hence index 8 for the first model and 26 for the
  // last. The assertion also guards the indexing below.
  ASSERT_EQ(lines.size(), 29u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "Available Qwen3 Models (for FLUX.2 Klein):");
  EXPECT_EQ(lines[2], std::string(70, '='));
  EXPECT_EQ(lines[4], "  Qwen3 4B (8-bit)");
  EXPECT_EQ(lines[8], "  For: Klein 4B");
  EXPECT_EQ(lines[26], "  For: Klein 9B");
  EXPECT_EQ(lines[28], std::string(70, '='));
}
