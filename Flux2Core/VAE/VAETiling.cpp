/*
 * Plans overlapping tiles along one axis and the decoded pixels each one contributes, so that the
 * kept ranges join without gaps or repeats.
 */
#include "Flux2Core/VAE/VAETiling.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "Flux2Core/Utils/Flux2Error.h"

namespace flux2 {

void VAETilePlan::validate(int64_t tileSize, int64_t overlap) {
  if (overlap < 0) {
    throw Flux2Error::invalidConfiguration("VAE tile overlap must not be negative (got " + std::to_string(overlap) +
                                           ")");
  }
  if (tileSize <= overlap) {
    throw Flux2Error::invalidConfiguration("VAE tile size (" + std::to_string(tileSize) +
                                           ") must be greater than the tile overlap (" + std::to_string(overlap) + ")");
  }
}

std::vector<VAETileSpan> VAETilePlan::spans(int64_t length, int64_t tileSize, int64_t overlap, int64_t scale) {
  validate(tileSize, overlap);
  const int64_t stride = tileSize - overlap;
  // With length 100, tile size 64 and overlap 8 the stride is 56, and ceil(92 / 56) gives 2 tiles;
  // a length below the tile size gives one shorter tile.
  const auto count = std::max<int64_t>(
      1, static_cast<int64_t>(std::ceil(static_cast<float>(length - overlap) / static_cast<float>(stride))));
  std::vector<VAETileSpan> tiles(static_cast<size_t>(count));
  for (int64_t r = 0; r < count; ++r) {
    // In that example the second tile starts at 36 instead of 56, which widens its overlap to 28.
    tiles[r].start = std::min(r * stride, std::max<int64_t>(length - tileSize, 0));
    tiles[r].end = std::min(tiles[r].start + tileSize, length);
  }
  // A separate pass, because keepEnd needs the start of the next tile. At scale 8 the overlap of
  // 28 is 224 pixels: the first tile keeps [0, 400), the second [112, 512).
  for (int64_t r = 0; r < count; ++r) {
    VAETileSpan& t = tiles[r];
    t.keepStart = r == 0 ? 0 : scale * (tiles[r - 1].end - t.start) / 2;
    // The two sides of a seam share its overlap; an odd pixel count goes to the lower tile.
    const int64_t below = r + 1 == count ? 0 : scale * (t.end - tiles[r + 1].start);
    t.keepEnd = scale * (t.end - t.start) - (below - below / 2);
  }
  return tiles;
}

}  // namespace flux2
