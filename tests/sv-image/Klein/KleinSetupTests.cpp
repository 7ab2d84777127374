// The klein set-up's mapping of the configuration onto the pipeline's settings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "Flux2Core/Configuration/ModelRegistry.h"
#include "sv-image/Engine.h"
#include "sv-image/EngineError.h"
#include "sv-image/Klein/KleinFamily.h"
#include "tools/KleinDemoModel/KleinDemoModel.h"

namespace svimage {
namespace {

namespace fs = std::filesystem;
using flux2::MemoryConfig;
using flux2::VAETilingConfig;

// Fixture whose demo model folder is written once for the suite and shared by its tests. Each call
// to built() makes a new family from a fresh configuration, so a test can read the settings on the
// pipeline without generating an image.
class KleinSetup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running side by side out of each other's folder. The
    // models sit one level below it, so clean-up removes the parent.
    models = fs::temp_directory_path() / ("klein-setup-" + std::to_string(getpid())) / "models";
    fs::remove_all(models.parent_path());
    flux2::demo::writeKleinDemoModel(models);
  }
  static void TearDownTestSuite() { fs::remove_all(models.parent_path()); }

  // The pipeline the set-up builds from the configuration of the demo models that `set` changes;
  // it lives until the next one is built.
  flux2::Flux2Pipeline& built(const std::function<void(Config&)>& set) {
    Config cfg;
    cfg.modelsDir = models.string();
    set(cfg);
    family_ = Engine::klein(cfg);
    // The cast is to a reference, so a family of another type throws std::bad_cast instead of
    // giving a null pointer.
    return dynamic_cast<KleinFamily&>(*family_).pipeline();
  }

  static inline fs::path models;

 private:
  std::unique_ptr<FamilyPipeline> family_;
};

TEST_F(KleinSetup, DecodeTilingFromVaeTile) {
  // The second expected value is an eighth of the tile, rounded down, and at least 4: 256 / 8 =
  // 32, 39 / 8 = 4, while 16 / 8 = 2 is raised to 4. Zero and negative tiles give no tiling.
  const std::pair<int64_t, std::optional<VAETilingConfig>> cases[] = {
      {256, VAETilingConfig{256, 32, 256}},
      {16, VAETilingConfig{16, 4, 16}},
      {39, VAETilingConfig{39, 4, 39}},
      {512, VAETilingConfig{512, 64, 512}},
      {0, std::nullopt},
      {-5, std::nullopt},
  };
  for (const auto& [tile, expected] : cases)
    EXPECT_EQ(built([&](Config& c) { c.vaeTile = tile; }).finalDecodeTiling, expected) << tile;
}

TEST_F(KleinSetup, SettingsAndQuantizationsReachThePipeline) {
  auto& p = built([](Config& c) {
    c.transformerQuant = "nvfp4";
    c.textQuant = "4bit";
    c.vae = "standard";
    c.keepTextEncoder = true;
    c.freeBetween = true;
    c.vaeHalf = true;
    c.textEncoderDir = "/somewhere/qwen3";
  });
  EXPECT_EQ(p.model, flux2::Flux2Model::klein4B);
  EXPECT_EQ(p.quantization.transformer, flux2::TransformerQuantization::nvfp4);
  EXPECT_EQ(p.quantization.textEncoder, flux2::MistralQuantization::mlx4bit);
  EXPECT_EQ(p.vaeVariant, flux2::ModelRegistry::VAEVariant::standard);
  EXPECT_TRUE(p.keepTextEncoderLoaded && p.freeTransformerBeforeDecode && p.vaeHalfPrecision);
  EXPECT_EQ(p.kleinEncoderPath(), fs::path("/somewhere/qwen3"));
  // This is read from the registry and not from p, so it checks a setting that is held outside the
  // pipeline.
  EXPECT_EQ(flux2::ModelRegistry::customModelsDirectory(), models);

  // Unlike a bad quantization name, an unknown profile is no error and gives automatic. Each round
  // replaces the family, so p must not be used from here on.
  for (const auto& [text, profile] : std::vector<std::pair<std::string, MemoryConfig::CacheProfile>>{
           {"conservative", MemoryConfig::CacheProfile::conservative},
           {"performance", MemoryConfig::CacheProfile::performance},
           {"Balanced", MemoryConfig::CacheProfile::automatic},
           {"whatever", MemoryConfig::CacheProfile::automatic}})
    EXPECT_EQ(built([&](Config& c) { c.memoryProfile = text; }).memoryProfile, profile) << text;
}

TEST_F(KleinSetup, TheFirstBadNameIsRefused) {
  try {
    built([](Config& c) {
      // Both names are bad, and the error must be about the transformer, which fixes the order of
      // the checks.
      c.transformerQuant = "QINT8";
      c.vae = "none";
    });
    FAIL();
  } catch (const EngineError& e) {
    // The std::string makes this compare text; two C strings would be compared by address.
    EXPECT_EQ(std::string(e.what()), "config(\"transformer_quant\")");
  }
}

}  // namespace
}  // namespace svimage
