#pragma once

#include <cstdint>
#include <vector>

namespace flux2 {

// Tiled decoding settings, all in latent pixels.
struct VAETilingConfig {
  int64_t tileSize = 64;           // side of a square tile
  int64_t tileOverlap = 8;         // overlap of neighbouring tiles
  int64_t minTileThreshold = 128;  // largest height and width decoded in one piece

  static const VAETilingConfig defaultPreset;  // (64, 8, 128)
  static const VAETilingConfig aggressive;     // (32, 4, 64)
  static const VAETilingConfig disabled;       // (9999, 0, 9999)

  bool operator==(const VAETilingConfig&) const = default;
};

inline const VAETilingConfig VAETilingConfig::defaultPreset{64, 8, 128};
inline const VAETilingConfig VAETilingConfig::aggressive{32, 4, 64};
inline const VAETilingConfig VAETilingConfig::disabled{9999, 0, 9999};

// One tile along one axis: latent rows [start, end) and, in decoded pixels relative to the tile,
// the rows [keepStart, keepEnd) it contributes (each seam is cut in the middle of its overlap).
struct VAETileSpan {
  int64_t start = 0;
  int64_t end = 0;
  int64_t keepStart = 0;
  int64_t keepEnd = 0;
  bool operator==(const VAETileSpan&) const = default;
};

struct VAETilePlan {
  // Tiles covering `length` latent rows; the last tile is pulled back to end at the edge.
  // `scale` is the decoder's upscaling factor (8 for the FLUX.2 VAE). Throws Flux2Error
  // (invalidConfiguration) when tileSize is not greater than overlap or overlap is negative.
  static std::vector<VAETileSpan> spans(int64_t length, int64_t tileSize, int64_t overlap, int64_t scale = 8);
  static void validate(int64_t tileSize, int64_t overlap);
};

}  // namespace flux2
