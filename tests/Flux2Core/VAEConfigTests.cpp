/*
 * Checks how the autoencoder configuration is read from JSON, validated, written back and
 * described. Missing keys take the values of the flux2Dev preset, while wrong types and sizes out
 * of bounds are errors. Round trips go through text, so they also cover number formatting.
 */
#include <gtest/gtest.h>

#include "Flux2Core/Configuration/VAEConfig.h"
#include "FluxTextEncoders/Utils/JsonDecoding.h"
#include "tests/FluxTextEncoders/DecodingFailure.h"

using flux2::VAEConfig;

TEST(VAEConfigTest, DecodingDefaults) {
  EXPECT_EQ(VAEConfig::fromJson(nlohmann::json::object()), VAEConfig::flux2Dev());
  // Just the decoder widths are given, so the encoder keeps its default list. Having separate
  // decoder widths is what makes this the small decoder preset.
  auto small = VAEConfig::fromJson(nlohmann::json::parse(R"({"decoder_block_out_channels":[96,192,384,384]})"));
  EXPECT_EQ(small, VAEConfig::flux2SmallDecoder());
  EXPECT_TRUE(small.isSmallDecoder());
  EXPECT_EQ(small.effectiveDecoderChannels(), (std::vector<int64_t>{96, 192, 384, 384}));
  EXPECT_EQ(small.blockOutChannels, (std::vector<int64_t>{128, 256, 512, 512}));
  EXPECT_FALSE(VAEConfig::flux2Dev().isSmallDecoder());
}

TEST(VAEConfigTest, BatchNormAndPatchSize) {
  struct Case {
    const char* json;
    bool batchNorm;
  };
  // A null counts as an absent key and takes the default, true, whereas an explicit false is kept.
  for (auto c : {Case{R"({"use_batch_norm":false})", false}, Case{R"({"use_batch_norm":null})", true},
                 Case{R"({"patch_size":[4,4]})", true}}) {
    auto v = VAEConfig::fromJson(nlohmann::json::parse(c.json));
    EXPECT_EQ(v.useBatchNorm, c.batchNorm) << c.json;
    // The patch stays (2, 2) even for the input that asks for [4,4]: reading does not take this
    // key over.
    EXPECT_EQ(v.patchSize, (std::pair<int64_t, int64_t>{2, 2})) << c.json;
  }
}

TEST(VAEConfigTest, WrongTypesFail) {
  // Values are not converted: the string "3" is no integer, and a lone 128 is not taken as a list
  // of one. The last input fails because the top level is an array.
  for (const char* bad : {R"({"in_channels":"3"})", R"({"block_out_channels":128})", R"({"act_fn":1})",
                          R"({"scaling_factor":"x"})", "[1,2]"})
    EXPECT_TRUE(fluxtext::testfiles::failsToDecode([&] { VAEConfig::fromJson(nlohmann::json::parse(bad)); })) << bad;
}

TEST(VAEConfigTest, SizesOutOfBoundsFailNamingTheKey) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"layers_per_block":1000000000})", "layers_per_block"},
      {R"({"block_out_channels":[128,256,0]})", "block_out_channels[2]"},
      {R"({"decoder_block_out_channels":[]})", "decoder_block_out_channels"},
      {R"({"latent_channels":1000000000})", "latent_channels"},
      {R"({"norm_num_groups":0})", "norm_num_groups"},
  };
  // The error carries the offending key, with the index when one list element is at fault: the 0
  // in third place is reported as block_out_channels[2].
  for (const auto& [json, key] : cases) {
    try {
      VAEConfig::fromJson(nlohmann::json::parse(json));
      ADD_FAILURE() << json;
    } catch (const fluxtext::FluxEncoderError& e) {
      EXPECT_EQ(e.kind(), fluxtext::FluxEncoderError::Kind::invalidValue);
      EXPECT_EQ(e.key(), key) << json;
    }
  }
  // Each of the 65 entries is an acceptable width, so the failure can come from the length of the
  // list alone.
  std::vector<int64_t> many(65, 8);
  EXPECT_TRUE(fluxtext::testfiles::failsToDecode([&] {
    VAEConfig::fromJson(nlohmann::json{{"block_out_channels", many}});
  }));
}

TEST(VAEConfigTest, EncodingOmitsAbsentDecoderAndPatch) {
  auto j = VAEConfig::flux2Dev().toJson();
  // Ten keys are written. Absent decoder widths are left out, not written as null, and the patch
  // size is not written at all, in line with reading, which ignores it.
  EXPECT_EQ(j.size(), 10u);
  EXPECT_FALSE(j.contains("decoder_block_out_channels"));
  EXPECT_FALSE(j.contains("patch_size"));
  EXPECT_EQ(VAEConfig::fromJson(nlohmann::json::parse(j.dump())), VAEConfig::flux2Dev());
  auto small = VAEConfig::flux2SmallDecoder().toJson();
  EXPECT_EQ(small.size(), 11u);
  std::vector<std::string> keys;
  for (const auto& item : small.items()) keys.push_back(item.key());
  // Comparing vectors fixes the order of the keys as well as their names. The decoder widths, the
  // eleventh key, come straight after the encoder's.
  EXPECT_EQ(keys, (std::vector<std::string>{"in_channels", "out_channels", "latent_channels", "block_out_channels",
                                            "decoder_block_out_channels", "layers_per_block", "act_fn", "norm_eps",
                                            "norm_num_groups", "scaling_factor", "use_batch_norm"}));
  EXPECT_EQ(VAEConfig::fromJson(nlohmann::json::parse(small.dump())), VAEConfig::flux2SmallDecoder());
}

TEST(VAEConfigTest, Description) {
  // The whole text is compared, so any change in line breaks, indentation or list format fails
  // here.
  EXPECT_EQ(VAEConfig::flux2SmallDecoder().description(),
            "VAEConfig(\n    channels: 3 -> latent 32 -> 3,\n    encoder: [128, 256, 512, 512],\n"
            "    decoder: [96, 192, 384, 384],\n    batchNorm: true,\n    patch: (2, 2)\n)");
}
