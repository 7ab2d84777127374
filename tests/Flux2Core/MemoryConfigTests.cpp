/*
 * Pins down the numbers that turn a machine's memory size into cache limits and optimization
 * presets. Memory is passed in as an argument, so the results do not depend on the machine running
 * the tests. Most tests walk a table whose rows sit on or just beside a threshold, where a changed
 * comparison or rounding would show. The percentage classes checked first reappear as the base of
 * the automatic profile, the phase limits and the resolution limit.
 */
#include <gtest/gtest.h>

#include "Flux2Core/Configuration/MemoryConfig.h"
#include "Flux2Core/Configuration/MemoryOptimizationConfig.h"
#include "Flux2Core/Utils/Flux2Error.h"
#include "tests/Support/ThrownError.h"

using flux2::Flux2Model;
using flux2::MemoryConfig;
using flux2::MemoryOptimizationConfig;
using Profile = MemoryConfig::CacheProfile;

namespace {
constexpr uint64_t GiB = 1ull << 30;
// A signed copy of GiB, because limits are int64_t while memory sizes are uint64_t.
constexpr int64_t G = int64_t(GiB);
}  // namespace

TEST(MemoryConfigTest, RecommendedCacheLimitByMemory) {
  struct Row {
    uint64_t gib;
    std::optional<int64_t> limit;
  };
  // A limit is a share of memory, cut to whole bytes: 16 GiB * 0.03 gives 515396075. At 8 GiB the
  // share would be about 246 MiB, so the 256 MiB floor applies. At 96 GiB, 12% would exceed 8 GiB,
  // so the cap applies. From 128 GiB on, nullopt stands for no limit.
  const Row rows[] = {
      {8, 268435456},   {16, 515396075},  {18, 579820584},  {24, 1288490188},  {32, 1717986918},    {36, 1932735283},
      {48, 4123168604}, {64, 5497558138}, {96, 8589934592}, {127, 8589934592}, {128, std::nullopt}, {512, std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(MemoryConfig::recommendedCacheLimit(r.gib * GiB), r.limit) << r.gib;
  // Whole GiB only: a fraction below 24 GiB still uses the 3% class.
  EXPECT_EQ(MemoryConfig::recommendedCacheLimit(24 * GiB - 1), MemoryConfig::recommendedCacheLimit(23 * GiB));
}

TEST(MemoryConfigTest, AvailableAndPercentage) {
  // The estimate is whole GiB minus 8, but at least 8. One byte short of 16 GiB counts as 15,
  // which would give 7 and is raised to 8.
  EXPECT_EQ(MemoryConfig::estimatedAvailableRAMGB(4 * GiB), 8);
  EXPECT_EQ(MemoryConfig::estimatedAvailableRAMGB(16 * GiB - 1), 8);
  EXPECT_EQ(MemoryConfig::estimatedAvailableRAMGB(32 * GiB), 24);
  struct Row {
    uint64_t bytes;
    double pct;
  };
  // Each boundary belongs to the higher class: exactly 24 GiB already gets 5%, one byte less gets
  // 3%.
  for (auto r :
       {Row{24 * GiB - 1, 0.03}, Row{24 * GiB, 0.05}, Row{48 * GiB, 0.08}, Row{96 * GiB, 0.12}, Row{192 * GiB, 0.15}})
    EXPECT_EQ(MemoryConfig::safeCachePercentage(r.bytes), r.pct);
}

TEST(MemoryConfigTest, ProfileLimits) {
  struct Row {
    uint64_t gib;
    Profile profile;
    std::optional<int64_t> limit;
  };
  // The rows fit whole-number division: performance gives 1 GiB per 16 GiB of memory (47 gives 2),
  // balanced 1 GiB per 32 (63 gives 1). Below the first step the result is 0, which is a real
  // limit and differs from nullopt. The automatic rows match recommendedCacheLimit.
  const Row rows[] = {
      {16, Profile::balanced, 0},          {16, Profile::performance, G},     {16, Profile::conservative, 536870912},
      {16, Profile::automatic, 515396075}, {8, Profile::performance, 0},      {32, Profile::balanced, G},
      {63, Profile::balanced, G},          {47, Profile::performance, 2 * G}, {63, Profile::performance, 3 * G},
      {64, Profile::balanced, 2 * G},      {64, Profile::performance, 4 * G}, {128, Profile::automatic, std::nullopt},
  };
  for (const auto& r : rows)
    EXPECT_EQ(MemoryConfig::cacheLimitForProfile(r.profile, r.gib * GiB), r.limit)
        << r.gib << " " << r.profile.rawValue();
}

TEST(MemoryConfigTest, ProfileTexts) {
  EXPECT_EQ(Profile::fromRawValue("auto"), Profile::automatic);
  // Parsing is case-sensitive, and unknown text gives an empty optional instead of a default
  // profile.
  EXPECT_FALSE(Profile::fromRawValue("Auto").has_value());
  EXPECT_EQ(Profile(Profile::balanced).description(), "Balanced - Good tradeoff");
  EXPECT_EQ(Profile::allCases().size(), 4u);
}

TEST(MemoryConfigTest, PhaseLimits) {
  using PL = MemoryConfig::PhaseLimits;
  struct Row {
    Flux2Model model;
    Profile profile;
    uint64_t gib;
    PL limits;
  };
  const int64_t M = 1 << 20;
  // The dynamic rows fit fixed shares of a base. For klein4B these are 0.25, 0.6 and 0.3: at 16
  // GiB the base is 3% of memory, so the first limit is 515396075 * 0.25 = 128849018, and at 128
  // GiB the base is 4 GiB, which gives 1 GiB. The fixed profiles do not follow that base: dev with
  // performance gets 4 GiB for denoising on a 16 GiB machine.
  const Row rows[] = {
      {Flux2Model::klein4B, Profile::automatic, 16, {128849018, 309237645, 154618822}},
      {Flux2Model::klein4B, Profile::automatic, 128, {1073741824, 2576980377, 1288490188}},
      // Base and KV models are dynamic whatever the profile.
      {Flux2Model::klein4BBase, Profile::conservative, 128, {1073741824, 2576980377, 1288490188}},
      {Flux2Model::klein9BKV, Profile::performance, 128, {1288490188, 3435973836, 1717986918}},
      {Flux2Model::dev, Profile::automatic, 128, {1717986918, 4294967296, 2147483648}},
      {Flux2Model::dev, Profile::conservative, 16, {512 * M, G, 512 * M}},
      {Flux2Model::dev, Profile::performance, 16, {2 * G, 4 * G, 2 * G}},
      {Flux2Model::klein4B, Profile::conservative, 16, {256 * M, 512 * M, 256 * M}},
      {Flux2Model::klein4B, Profile::balanced, 16, {512 * M, G, 512 * M}},
      {Flux2Model::klein4B, Profile::performance, 16, {G, 2 * G, G}},
      {Flux2Model::klein9B, Profile::balanced, 16, {G, 2 * G, G}},
      {Flux2Model::klein9B, Profile::performance, 16, {2 * G, 3 * G, 2 * G}},
  };
  for (const auto& r : rows) {
    auto got = PL::forModel(r.model, r.profile, r.gib * GiB);
    EXPECT_EQ(got, r.limits) << r.model.rawValue() << " " << r.profile.rawValue() << " " << got.textEncoding << " "
                             << got.denoising << " " << got.vaeDecoding;
  }
}

// The base is 5% of 32 GiB. Images smaller than 512 x 512 do not go below it, four times the
// pixels double it, and dev multiplies it by 1.5. In the capped case the 5 spare bytes vanish,
// because the cap is computed from whole GiB: 16 - 8 = 8.
TEST(MemoryConfigTest, ResolutionLimit) {
  uint64_t mem = 32 * GiB;
  int64_t base = 1717986918;
  EXPECT_EQ(MemoryConfig::cacheLimitForResolution(512, 512, Flux2Model::klein4B, mem), base);
  EXPECT_EQ(MemoryConfig::cacheLimitForResolution(256, 256, Flux2Model::klein4B, mem), base);
  EXPECT_EQ(MemoryConfig::cacheLimitForResolution(1024, 1024, Flux2Model::klein4B, mem), 2 * base);
  EXPECT_EQ(MemoryConfig::cacheLimitForResolution(512, 512, Flux2Model::dev, mem), int64_t(base * 1.5));
  // Capped by memory minus 8 GiB.
  EXPECT_EQ(MemoryConfig::cacheLimitForResolution(8192, 8192, Flux2Model::dev, 16 * GiB + 5), 8 * G);
  // With less than 8 GiB the cap becomes 0 instead of negative. This differs from
  // estimatedAvailableRAMGB, which reports 8 for the same size.
  EXPECT_EQ(MemoryConfig::cacheLimitForResolution(512, 512, Flux2Model::klein4B, 4 * GiB), 0);
  // The pixel count would be 2^80, beyond int64_t. It has to be reported as an invalid
  // configuration, since a wrapped product would yield a plausible but meaningless limit.
  EXPECT_EQ(testsupport::thrownKind<flux2::Flux2Error>([&] {
              MemoryConfig::cacheLimitForResolution(int64_t(1) << 40, int64_t(1) << 40, Flux2Model::dev, mem);
            }),
            flux2::Flux2Error::Kind::invalidConfiguration);
}

TEST(MemoryConfigTest, Summary) {
  // 515396075 bytes are 491.5 MiB, shown cut to 491. On 128 GiB the 12% class is still printed
  // although no limit follows from it.
  EXPECT_EQ(MemoryConfig::configurationSummary(16 * GiB),
            "Memory Configuration:\n  System RAM: 16 GB\n  Safe cache %: 3%\n  Recommended cache: 491 MB");
  EXPECT_EQ(MemoryConfig::configurationSummary(128 * GiB),
            "Memory Configuration:\n  System RAM: 128 GB\n  Safe cache %: 12%\n  Recommended cache: unlimited");
}

TEST(MemoryOptimizationConfigTest, RecommendedByMemory) {
  struct Row {
    int64_t gb;
    MemoryOptimizationConfig expected;
  };
  // Rows come in pairs around each threshold. A negative size selects disabled, while 0 selects
  // the tightest preset, so the two must not be merged into one check for "no memory".
  const Row rows[] = {
      {0, MemoryOptimizationConfig::ultraLowMemory}, {31, MemoryOptimizationConfig::ultraLowMemory},
      {32, MemoryOptimizationConfig::aggressive},    {63, MemoryOptimizationConfig::aggressive},
      {64, MemoryOptimizationConfig::moderate},      {95, MemoryOptimizationConfig::moderate},
      {96, MemoryOptimizationConfig::light},         {127, MemoryOptimizationConfig::light},
      {128, MemoryOptimizationConfig::disabled},     {-1, MemoryOptimizationConfig::disabled},
  };
  for (const auto& r : rows) EXPECT_EQ(MemoryOptimizationConfig::recommended(r.gb), r.expected) << r.gb;
}

TEST(MemoryOptimizationConfigTest, ClampAndDescription) {
  // A negative interval is clamped to 0 in the constructor, so later code does not meet a negative
  // frequency.
  EXPECT_EQ(MemoryOptimizationConfig(-3, false, true).evalFrequency, 0);
  // With interval 0 and the last flag false the text says disabled, even though the middle flag is
  // set. When both flags are set they are listed, and evalEvery is left out because the interval
  // is 0.
  EXPECT_EQ(MemoryOptimizationConfig(0, true, false).description(), "MemoryOptimization(disabled)");
  EXPECT_EQ(MemoryOptimizationConfig::aggressive.description(),
            "MemoryOptimization(evalEvery: 4, clearCache: true, evalBetweenPhases: true)");
  EXPECT_EQ(MemoryOptimizationConfig::light.description(),
            "MemoryOptimization(evalEvery: 16, evalBetweenPhases: true)");
  EXPECT_EQ(MemoryOptimizationConfig(0, true, true).description(),
            "MemoryOptimization(clearCache: true, evalBetweenPhases: true)");
}
