/*
 * Pins down how an argument list turns into the image engine's configuration. An unusable list or
 * a bad models_dir gives no configuration at all, while a value of the wrong type under an
 * optional key gives way to its default. The tests on single JSON texts go through parse, those on
 * the argument list call parseConfig themselves. The seed test stands apart and calls JsonFields
 * directly on a small object.
 */
#include "Platform/Json/JsonFields.h"
#include "sv-image/Config.h"

#include <gtest/gtest.h>

#include <functional>

using svimage::Config;
using svimage::parseConfig;

namespace {

std::optional<Config> parse(const std::string& json) { return parseConfig({"--config", json}); }

TEST(ConfigRefusal, EveryInvalidFormGivesNoConfiguration) {
  // models_dir has to be present as the text of an absolute path; a relative path, an empty one or
  // a list refuses the whole configuration, as does text after the object. The last row shows that
  // an invalid first --config is not made good by a valid second one.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--config"},
      {"--verbose", "--config"},
      {"--config", "[]"},
      {"--config", R"("{\"models_dir\":\"/m\"}")"},
      {"--config", "5"},
      {"--config", "{"},
      {"--config", ""},
      {"--config", "{}"},
      {"--config", R"({"models_dir":"rel/m"})"},
      {"--config", R"({"models_dir":""})"},
      {"--config", R"({"models_dir":["/m"]})"},
      {"--config", R"({"models_dir":"/m"} trailing)"},
      {"--CONFIG", R"({"models_dir":"/m"})"},
      {"--config", "[]", "--config", R"({"models_dir":"/m"})"},
  };
  for (const auto& arguments : cases) {
    std::string shown;
    for (const auto& argument : arguments) shown += argument + " ";
    EXPECT_FALSE(parseConfig(arguments)) << shown;
  }
}

TEST(ConfigDefaults, MinimalConfigurationHasEveryDefault) {
  const auto cfg = parse(R"({"models_dir":"/m"})");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->family, "flux2-klein-4b");
  EXPECT_EQ(cfg->modelsDir, "/m");
  EXPECT_EQ(cfg->transformerQuant, "qint8");
  EXPECT_EQ(cfg->textQuant, "8bit");
  EXPECT_EQ(cfg->vae, "small-decoder");
  EXPECT_EQ(cfg->memoryProfile, "auto");
  EXPECT_FALSE(cfg->keepTextEncoder);
  EXPECT_FALSE(cfg->textEncoderDir);
  EXPECT_EQ(cfg->vaeTile, 0);
  EXPECT_FALSE(cfg->freeBetween);
  EXPECT_FALSE(cfg->vaeHalf);
  EXPECT_EQ(cfg->steps, 4);
  EXPECT_EQ(cfg->guidance, 1.0f);
  EXPECT_FALSE(cfg->devDump);
  EXPECT_FALSE(cfg->devLatents);
  EXPECT_FALSE(cfg->devCompute);
}

TEST(ConfigFields, EveryKeyIsRead) {
  // Each optional value differs from its default, so a key that was not read would show up. A
  // vae_tile of -3 comes through as given, and the key "unknown" does not refuse the
  // configuration.
  const auto cfg = parse(R"({"models_dir":"/m","family":"ernie-image-turbo","transformer_quant":"int4",
        "text_quant":"4bit","vae":"standard","memory_profile":"fast","keep_text_encoder":true,
        "text_encoder_dir":"/te","vae_tile":-3,"free_between":true,"vae_half":true,"steps":8,
        "guidance":3.5,"dev_dump":"/d","dev_latents":"/l","dev_compute":"bf16","unknown":1})");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->family, "ernie-image-turbo");
  EXPECT_EQ(cfg->transformerQuant, "int4");
  EXPECT_EQ(cfg->textQuant, "4bit");
  EXPECT_EQ(cfg->vae, "standard");
  EXPECT_EQ(cfg->memoryProfile, "fast");
  EXPECT_TRUE(cfg->keepTextEncoder);
  EXPECT_EQ(cfg->textEncoderDir, "/te");
  EXPECT_EQ(cfg->vaeTile, -3);
  EXPECT_TRUE(cfg->freeBetween);
  EXPECT_TRUE(cfg->vaeHalf);
  EXPECT_EQ(cfg->steps, 8);
  EXPECT_EQ(cfg->guidance, 3.5f);
  EXPECT_EQ(cfg->devDump, "/d");
  EXPECT_EQ(cfg->devLatents, "/l");
  EXPECT_EQ(cfg->devCompute, "bf16");
}

struct FieldCase {
  const char* json;
  std::function<bool(const Config&)> holds;
  const char* what;
};

TEST(ConfigFields, WrongTypesGiveDefaults) {
  // 8.0 is whole and counts as 8, while 8.5 gives the default 4. 9223372036854775808 is one above
  // the largest signed 64-bit value and also gives the default; its negative is the smallest such
  // value and is kept. "compute" wins over "dev_compute" when it is text.
  const std::vector<FieldCase> cases = {
      {R"({"models_dir":"/m","steps":"8"})", [](const Config& c) { return c.steps == 4; }, "steps text"},
      {R"({"models_dir":"/m","steps":8.5})", [](const Config& c) { return c.steps == 4; }, "steps fraction"},
      {R"({"models_dir":"/m","steps":8.0})", [](const Config& c) { return c.steps == 8; }, "steps whole float"},
      {R"({"models_dir":"/m","steps":true})", [](const Config& c) { return c.steps == 4; }, "steps boolean"},
      {R"({"models_dir":"/m","steps":9223372036854775808})", [](const Config& c) { return c.steps == 4; },
       "steps too big"},
      {R"({"models_dir":"/m","vae_tile":-9223372036854775808})", [](const Config& c) { return c.vaeTile == INT64_MIN; },
       "vae_tile smallest"},
      {R"({"models_dir":"/m","guidance":3})", [](const Config& c) { return c.guidance == 3.0f; }, "guidance integer"},
      {R"({"models_dir":"/m","guidance":"3"})", [](const Config& c) { return c.guidance == 1.0f; }, "guidance text"},
      {R"({"models_dir":"/m","keep_text_encoder":1})", [](const Config& c) { return !c.keepTextEncoder; },
       "bool as number"},
      {R"({"models_dir":"/m","family":null})", [](const Config& c) { return c.family == "flux2-klein-4b"; },
       "family null"},
      {R"({"models_dir":"/m","text_encoder_dir":5})", [](const Config& c) { return !c.textEncoderDir; },
       "optional wrong"},
      {R"({"models_dir":"/m","compute":5,"dev_compute":"bf16"})",
       [](const Config& c) { return c.devCompute == "bf16"; }, "compute not text"},
      {R"({"models_dir":"/m","compute":"x","dev_compute":"bf16"})", [](const Config& c) { return c.devCompute == "x"; },
       "compute first"},
      {R"({"models_dir":"/m","family":" Ernie-Image-Turbo "})",
       [](const Config& c) { return c.family == " Ernie-Image-Turbo "; }, "text kept as written"},
  };
  for (const auto& c : cases) {
    const auto cfg = parse(c.json);
    // Needed before the dereference below: a wrong type under an optional key must still leave a
    // configuration.
    ASSERT_TRUE(cfg) << c.what;
    EXPECT_TRUE(c.holds(*cfg)) << c.what;
  }
}

TEST(ConfigArguments, FirstConfigWinsAndOtherArgumentsAreIgnored) {
  const auto cfg =
      parseConfig({"--verbose", "--config", R"({"models_dir":"/a"})", "extra", "--config", R"({"models_dir":"/b"})"});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->modelsDir, "/a");
}

TEST(SeedValues, NumbersWrapModulo64Bits) {
  // Fractions are cut towards zero before the wrap: -7.9 becomes -7, then 2^64 - 7, which is
  // UINT64_MAX - 6. 1e20 is five times 2^64 plus 7766279631452241920, and that remainder is the
  // result.
  const std::vector<std::pair<const char*, uint64_t>> cases = {
      {"-1", UINT64_MAX},
      {"7.9", 7},
      {"-7.9", UINT64_MAX - 6},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"1e20", 7766279631452241920ull},
      {"-9223372036854775808", 9223372036854775808ull},
  };
  for (const auto& [text, expected] : cases) {
    // The number is pasted in as text so that the JSON parser chooses its form: -1 is held as
    // signed, 18446744073709551615 as unsigned and 1e20 as floating point, and the wrap has to
    // handle all three.
    const auto object = nlohmann::json::parse(std::string(R"({"seed":)") + text + "}");
    EXPECT_EQ(platform::JsonFields::wrappedUnsigned(object, "seed"), expected) << text;
  }
  // Text is not converted, even when it spells a number; it counts like a missing key.
  EXPECT_FALSE(platform::JsonFields::wrappedUnsigned(nlohmann::json::parse(R"({"seed":"5"})"), "seed"));
  EXPECT_FALSE(platform::JsonFields::wrappedUnsigned(nlohmann::json::parse(R"({})"), "seed"));
}

}  // namespace
