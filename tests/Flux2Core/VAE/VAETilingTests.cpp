/*
 * Checks how one latent axis is cut into overlapping tiles and which part of each decoded tile is
 * kept. Every plan is compared span by span, then its kept lengths are added up to show that they
 * fill the decoded axis. Sizes that cannot form a plan must throw with a message that quotes them.
 */
#include <gtest/gtest.h>

#include "Flux2Core/Utils/Flux2Error.h"
#include "Flux2Core/VAE/VAETiling.h"

namespace flux2 {
namespace {

struct PlanCase {
  const char* name;
  int64_t length, tileSize, overlap;
  // A span holds its start and end in latent units, then the kept range in decoded units counted
  // from the tile's own start. Tiles 0 to 64 and 56 to 120 are cut at 60, which is 480 in the
  // first and 32 in the second.
  std::vector<VAETileSpan> expected;
};

class Flux2TilePlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(Flux2TilePlan, SpansAndSeamCuts) {
  const PlanCase& c = GetParam();
  auto spans = VAETilePlan::spans(c.length, c.tileSize, c.overlap);
  EXPECT_EQ(spans, c.expected);
  // The kept parts tile the decoded axis exactly.
  int64_t total = 0;
  for (const auto& s : spans) total += s.keepEnd - s.keepStart;
  // One latent step decodes to 8 pixels: for length 160 the kept parts are 480 + 384 + 416 = 1280.
  EXPECT_EQ(total, 8 * c.length);
}

// Starts advance by tile size minus overlap, here 56. A third tile at 112 would end at 176, so it
// moves back to 96, and the wider overlap with its neighbour is cut at 108.
INSTANTIATE_TEST_SUITE_P(
    Examples, Flux2TilePlan,
    ::testing::Values(
        // Default preset on 160: starts 0, 56, 96; the pulled-back last tile overlaps by 24.
        PlanCase{"default_160", 160, 64, 8, {{0, 64, 0, 480}, {56, 120, 32, 416}, {96, 160, 96, 512}}},
        PlanCase{"tile64_overlap8_120", 120, 64, 8, {{0, 64, 0, 480}, {56, 120, 32, 512}}},
        // Narrower than one tile: a single tile of the full width.
        PlanCase{"narrow_40", 40, 64, 8, {{0, 40, 0, 320}}}, PlanCase{"exactly_one_tile", 64, 64, 8, {{0, 64, 0, 512}}},
        PlanCase{"just_over_one_tile", 65, 64, 8, {{0, 64, 0, 260}, {1, 65, 252, 512}}},
        PlanCase{"no_overlap", 8, 4, 0, {{0, 4, 0, 32}, {4, 8, 0, 32}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The step between tiles is size minus overlap, so equal values would never advance and a larger
// overlap would go backwards.
TEST(Flux2TilePlanErrors, TileNotLargerThanOverlapIsRefused) {
  struct Case {
    int64_t tile, overlap;
    const char* text;
  };
  for (const Case& c : {Case{8, 8, "VAE tile size (8) must be greater than the tile overlap (8)"},
                        Case{4, 8, "VAE tile size (4) must be greater than the tile overlap (8)"},
                        Case{64, -1, "VAE tile overlap must not be negative (got -1)"}}) {
    try {
      VAETilePlan::spans(100, c.tile, c.overlap);
      ADD_FAILURE() << c.text;
    } catch (const Flux2Error& e) {
      EXPECT_EQ(e.kind(), Flux2Error::Kind::invalidConfiguration);
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
}

TEST(Flux2TilingPresets, Values) {
  EXPECT_EQ(VAETilingConfig::defaultPreset, (VAETilingConfig{64, 8, 128}));
  EXPECT_EQ(VAETilingConfig::aggressive, (VAETilingConfig{32, 4, 64}));
  EXPECT_EQ(VAETilingConfig::disabled, (VAETilingConfig{9999, 0, 9999}));
}

}  // namespace
}  // namespace flux2
