/*
 * Fixes the tables behind the quantization settings: raw names, bit widths, group sizes, memory
 * estimates, presets and the choice of a preset by installed memory. A Flux2QuantizationConfig
 * pairs one text encoder setting with one transformer setting, and its estimates follow from that
 * pair. The raw names are also what its JSON form holds, so changing one breaks stored
 * configurations as well as the lookups here.
 */
#include <gtest/gtest.h>

#include "Flux2Core/Configuration/ModelRegistry.h"
#include "Flux2Core/Configuration/Quantization.h"
#include "FluxTextEncoders/Utils/JsonDecoding.h"
#include "tests/FluxTextEncoders/DecodingFailure.h"

using flux2::Flux2QuantizationConfig;
using flux2::MistralQuantization;
using flux2::ModelRegistry;
using flux2::TransformerQuantization;

TEST(QuantizationTest, TransformerTable) {
  struct Row {
    TransformerQuantization q;
    const char* raw;
    int64_t bits, group, memory;
    TransformerQuantization::Mode mode;
  };
  using M = TransformerQuantization::Mode;
  const Row rows[] = {
      {TransformerQuantization::bf16, "bf16", 16, 64, 64, M::affine},
      {TransformerQuantization::qint8, "qint8", 8, 64, 32, M::affine},
      {TransformerQuantization::int4, "int4", 4, 64, 16, M::affine},
      {TransformerQuantization::mxfp8, "mxfp8", 8, 32, 32, M::mxfp8},
      {TransformerQuantization::mxfp4, "mxfp4", 4, 32, 16, M::mxfp4},
      {TransformerQuantization::nvfp4, "nvfp4", 4, 16, 16, M::nvfp4},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.q.rawValue(), r.raw);
    // A failed lookup yields an empty result, which is unequal to r.q, so this also proves that
    // the name is known.
    EXPECT_EQ(TransformerQuantization::fromRawValue(r.raw), r.q);
    EXPECT_EQ(r.q.bits(), r.bits);
    EXPECT_EQ(r.q.groupSize(), r.group);
    EXPECT_EQ(r.q.mode(), r.mode);
    EXPECT_EQ(r.q.estimatedMemoryGB(), r.memory);
    // The image phase costs 8 GB on top of the transformer, for example 32 + 8 = 40 for qint8.
    EXPECT_EQ(Flux2QuantizationConfig({MistralQuantization::mlx4bit, r.q}).imageGenerationPhaseMemoryGB(),
              r.memory + 8);
  }
  EXPECT_EQ(TransformerQuantization(TransformerQuantization::mxfp8).displayName(), "8-bit FP (mxfp8)");
}

TEST(QuantizationTest, RawValuesDoNotCross) {
  // The two types spell their 8-bit setting differently, and neither accepts the other's name.
  EXPECT_EQ(MistralQuantization::fromRawValue("8bit"), MistralQuantization::mlx8bit);
  EXPECT_FALSE(TransformerQuantization::fromRawValue("8bit"));
  EXPECT_FALSE(MistralQuantization::fromRawValue("qint8"));
  // Matching is exact in case and spelling: NVFP4 and BF16 fail although nvfp4 and bf16 are
  // transformer names, and int8 does not stand in for qint8.
  for (const char* t : {"int8", "fp8", "NVFP4", "BF16", ""}) {
    EXPECT_FALSE(MistralQuantization::fromRawValue(t)) << t;
    EXPECT_FALSE(TransformerQuantization::fromRawValue(t)) << t;
  }
  struct Row {
    MistralQuantization q;
    int64_t phase;
  };
  for (auto r : {Row{MistralQuantization::bf16, 49}, Row{MistralQuantization::mlx8bit, 26},
                 Row{MistralQuantization::mlx6bit, 20}, Row{MistralQuantization::mlx4bit, 15}})
    EXPECT_EQ(Flux2QuantizationConfig({r.q, TransformerQuantization::bf16}).textEncodingPhaseMemoryGB(), r.phase);
}

TEST(QuantizationTest, PresetsAndEstimates) {
  // Two pairs of presets are the same values under different names, so a change to one has to be
  // made to its twin.
  EXPECT_EQ(Flux2QuantizationConfig::minimal, Flux2QuantizationConfig::memoryEfficient);
  EXPECT_EQ(Flux2QuantizationConfig::defaultConfig, Flux2QuantizationConfig::balanced);
  // For this preset the total equals the image phase of a bf16 transformer, 64 + 8 = 72.
  EXPECT_EQ(Flux2QuantizationConfig::highQuality.estimatedTotalMemoryGB(), 72);
  EXPECT_EQ(Flux2QuantizationConfig::balanced.estimatedTotalMemoryGB(), 40);
  EXPECT_EQ(Flux2QuantizationConfig::memoryEfficient.estimatedTotalMemoryGB(), 40);
  EXPECT_EQ(Flux2QuantizationConfig::ultraMinimal.estimatedTotalMemoryGB(), 24);
  // A large encoder beside a small transformer: the total of 56 is far above 16 + 8 = 24, so the
  // encoder sets it here.
  EXPECT_EQ(
      Flux2QuantizationConfig({MistralQuantization::bf16, TransformerQuantization::int4}).estimatedTotalMemoryGB(), 56);
  EXPECT_EQ(Flux2QuantizationConfig::balanced.description(),
            "Flux2QuantizationConfig(text: 8bit, transformer: qint8, ~40GB)");
}

TEST(QuantizationTest, JsonForm) {
  auto ok = Flux2QuantizationConfig::fromJson(nlohmann::json::parse(R"({"textEncoder":"6bit","transformer":"nvfp4"})"));
  EXPECT_EQ(ok, (Flux2QuantizationConfig{MistralQuantization::mlx6bit, TransformerQuantization::nvfp4}));
  EXPECT_EQ(Flux2QuantizationConfig::fromJson(ok.toJson()), ok);
  // All four texts are valid JSON, so the failure comes from fromJson and not from the parser: a
  // name in the wrong case, a missing key, a number in place of a string, and an array in place of
  // an object.
  for (const char* bad : {R"({"textEncoder":"6bit","transformer":"NVFP4"})", R"({"textEncoder":"6bit"})",
                          R"({"textEncoder":6,"transformer":"int4"})", "[]"})
    EXPECT_TRUE(fluxtext::testfiles::failsToDecode([&] {
      Flux2QuantizationConfig::fromJson(nlohmann::json::parse(bad));
    })) << bad;
}

TEST(QuantizationTest, RecommendedByMemory) {
  struct Row {
    int64_t gb;
    Flux2QuantizationConfig expected;
  };
  // Each threshold belongs to the tier above it, hence the pairs 31/32, 63/64 and 95/96. A value
  // of -1 is expected to give the same preset as 96 and more.
  const Row rows[] = {
      {0, Flux2QuantizationConfig::ultraMinimal},     {31, Flux2QuantizationConfig::ultraMinimal},
      {32, Flux2QuantizationConfig::memoryEfficient}, {63, Flux2QuantizationConfig::memoryEfficient},
      {64, Flux2QuantizationConfig::balanced},        {95, Flux2QuantizationConfig::balanced},
      {96, Flux2QuantizationConfig::highQuality},     {512, Flux2QuantizationConfig::highQuality},
      {-1, Flux2QuantizationConfig::highQuality},
  };
  for (const auto& r : rows) EXPECT_EQ(ModelRegistry::recommendedConfig(r.gb), r.expected) << r.gb;
  // defaultConfig takes bytes where recommendedConfig takes whole gigabytes. The conversion rounds
  // down: one byte less than 32 GiB counts as 31 and drops to the lower tier.
  const uint64_t G = 1ull << 30;
  EXPECT_EQ(ModelRegistry::defaultConfig(32 * G), Flux2QuantizationConfig::memoryEfficient);
  EXPECT_EQ(ModelRegistry::defaultConfig(32 * G - 1), Flux2QuantizationConfig::ultraMinimal);
  EXPECT_EQ(ModelRegistry::defaultConfig(96 * G), Flux2QuantizationConfig::highQuality);
}
