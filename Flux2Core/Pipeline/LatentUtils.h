#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Tensor/Array.h"

namespace flux2 {

// The layouts of FLUX.2 latents and the conversions between them. Latent grid [B, C, H/8, W/8]
// (what the VAE decodes); patchified grid [B, C·p·p, H/(8p), W/(8p)], channel c·p·p + i·p + j
// holding latent channel c at patch offset (i, j); token sequence [B, (H/16)·(W/16), 128] in
// row-major token order; position ids [count, 4] int32. Every function builds lazy arrays.
struct LatentUtils {
  static constexpr float flux2ScalingFactor = 0.3611f;
  static constexpr float flux2ShiftFactor = 0.1159f;

  struct Size {
    int64_t height;
    int64_t width;
    bool operator==(const Size&) const = default;
  };
  struct LatentDimensions {
    int64_t latentH;
    int64_t latentW;
    int64_t numPatches;
    bool operator==(const LatentDimensions&) const = default;
  };
  struct CombinedIds {
    tensor::Array textIds;
    tensor::Array imageIds;
    tensor::Array combinedIds;
  };

  // Both sides rounded up to a multiple of 8 · patchSize.
  static Size validateDimensions(int64_t height, int64_t width, int64_t patchSize = 2);
  static LatentDimensions getLatentDimensions(int64_t height, int64_t width);

  // A standard normal float32 draw; a given seed reseeds the global generator first.
  static tensor::Array generatePatchifiedLatents(int64_t batchSize, int64_t height, int64_t width,
                                                 int64_t latentChannels, int64_t patchSize,
                                                 std::optional<uint64_t> seed);
  static tensor::Array generateInitialLatents(int64_t batchSize, int64_t height, int64_t width, int64_t latentChannels,
                                              std::optional<uint64_t> seed);

  static tensor::Array packLatentsToPatchified(const tensor::Array& latents, int64_t patchSize = 2);
  static tensor::Array unpatchifyLatents(const tensor::Array& patchified, int64_t latentChannels = 32,
                                         int64_t patchSize = 2);
  static tensor::Array packPatchifiedToSequence(const tensor::Array& patchified);
  // The grid of an image of height × width pixels (16 pixels per token).
  static tensor::Array unpackSequenceToPatchified(const tensor::Array& sequence, int64_t height, int64_t width);
  static tensor::Array packLatents(const tensor::Array& latents, int64_t patchSize = 2);
  static tensor::Array unpackLatents(const tensor::Array& sequence, int64_t height, int64_t width,
                                     int64_t latentChannels = 32, int64_t patchSize = 2);

  // (x − mean) / sqrt(var + eps) with the statistics broadcast over the channel axis.
  static tensor::Array normalizeLatentsWithBatchNorm(const tensor::Array& x, const tensor::Array& runningMean,
                                                     const tensor::Array& runningVar, float eps = 1e-4f);
  static tensor::Array denormalizeLatentsWithBatchNorm(const tensor::Array& x, const tensor::Array& runningMean,
                                                       const tensor::Array& runningVar, float eps = 1e-4f);
  static tensor::Array normalizeFlux2Latents(const tensor::Array& x);
  static tensor::Array denormalizeFlux2Latents(const tensor::Array& x);
  static tensor::Array scaleLatents(const tensor::Array& x, float scalingFactor);
  static tensor::Array unscaleLatents(const tensor::Array& x, float scalingFactor);

  // Rows (0, 0, 0, i).
  static tensor::Array generateTextPositionIDs(int64_t length);
  // Rows (0, r, c, 0) over the (height/8/p) × (width/8/p) grid, row-major.
  static tensor::Array generateImagePositionIDs(int64_t height, int64_t width, int64_t patchSize = 2);
  static CombinedIds combinePositionIDs(int64_t textLength, int64_t height, int64_t width, int64_t patchSize = 2);
  // Rows (scale · (1 + imageIndex), r, c, 0) over a latentHeight × latentWidth token grid.
  static tensor::Array generateSingleReferenceImagePositionIDs(int64_t latentHeight, int64_t latentWidth,
                                                               int64_t imageIndex, int64_t scale = 10);
  // The single-reference rows of every reference in turn; [0, 4] for none. Throws
  // Flux2Error::invalidConfiguration when the lists differ in length or a size is negative.
  static tensor::Array generateReferenceImagePositionIDs(const std::vector<int64_t>& latentHeights,
                                                         const std::vector<int64_t>& latentWidths, int64_t scale = 10);
};

}  // namespace flux2
