/*
 * Converts noise latents between the layouts described in the header, using only reshapes and
 * transposes, and builds the int32 position rows that go with their tokens. A pack and its
 * matching unpack split and merge the same axes in opposite order, so they invert each other only
 * when given the same patch size and channel count. Sizes passed to the generators and to the
 * sequence unpackers are pixels, while the reference id functions take token grid sizes directly.
 * Divisions truncate, so pixel sizes should first go through the rounding in validateDimensions.
 */
#include "Flux2Core/Pipeline/LatentUtils.h"

#include <cstdint>
#include <string>

#include "Flux2Core/Transformer/Flux2RoPE.h"
#include "Flux2Core/Utils/Flux2Error.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"

namespace flux2 {

using tensor::Array;

namespace {

// Turns per-channel statistics of shape [C] into [1, C, 1, 1]; broadcasting aligns trailing axes,
// so a bare [C] would be matched against the width instead.
Array channelView(const Array& stats) { return tensor::reshape(stats, {1, stats.shape(0), 1, 1}); }

// Rows (time, r, c, 0) of a height × width token grid, row-major.
void appendReferenceRows(std::vector<int32_t>& rows, int64_t height, int64_t width, int64_t time) {
  if (height < 0 || width < 0) throw Flux2Error::invalidConfiguration("reference token grids cannot be negative");
  // The ids are int32, so a time outside that range would be altered by the cast below. The check
  // runs even when the grid is empty.
  if (time < INT32_MIN || time > INT32_MAX) {
    throw Flux2Error::invalidConfiguration("reference time coordinate " + std::to_string(time) +
                                           " does not fit a position id");
  }
  // The column varies fastest, matching the token order of packPatchifiedToSequence. A 2 × 3 grid
  // at time 10 yields (10,0,0,0), (10,0,1,0), (10,0,2,0), then (10,1,0,0).
  for (int64_t r = 0; r < height; ++r) {
    for (int64_t c = 0; c < width; ++c) {
      rows.insert(rows.end(), {static_cast<int32_t>(time), static_cast<int32_t>(r), static_cast<int32_t>(c), 0});
    }
  }
}

}  // namespace

LatentUtils::Size LatentUtils::validateDimensions(int64_t height, int64_t width, int64_t patchSize) {
  const int64_t m = 8 * patchSize;
  // Adding m - 1 before the truncating division rounds up: with patchSize 2, m is 16 and 1000
  // becomes 1015 / 16 = 63, then 1008, while 1024 stays 1024.
  return {((height + m - 1) / m) * m, ((width + m - 1) / m) * m};
}

LatentUtils::LatentDimensions LatentUtils::getLatentDimensions(int64_t height, int64_t width) {
  // The patch count divides each side by 16 separately, so it assumes 2 × 2 patches and drops
  // partial ones: 1000 × 1000 gives a 125 × 125 latent but 62 · 62 = 3844 patches.
  return {height / 8, width / 8, (height / 16) * (width / 16)};
}

Array LatentUtils::generatePatchifiedLatents(int64_t batchSize, int64_t height, int64_t width, int64_t latentChannels,
                                             int64_t patchSize, std::optional<uint64_t> seed) {
  // Seeding changes the shared generator, so it also determines later unseeded draws; without a
  // seed the draw continues from the generator's current state.
  if (seed) tensor::random::seed(*seed);
  return tensor::random::normal(
      {batchSize, latentChannels * patchSize * patchSize, height / (8 * patchSize), width / (8 * patchSize)});
}

Array LatentUtils::generateInitialLatents(int64_t batchSize, int64_t height, int64_t width, int64_t latentChannels,
                                          std::optional<uint64_t> seed) {
  if (seed) tensor::random::seed(*seed);
  return tensor::random::normal({batchSize, latentChannels, height / 8, width / 8});
}

Array LatentUtils::packLatentsToPatchified(const Array& latents, int64_t p) {
  const int64_t b = latents.shape(0), c = latents.shape(1), h = latents.shape(2), w = latents.shape(3);
  // Each spatial axis is split into (patch, offset within patch), which requires h and w to be
  // multiples of p. The transpose then gathers both offsets behind the channel, so merging the
  // last three axes puts channel 3 at offset (1, 0) into 3·4 + 1·2 + 0 = 14 for p = 2.
  Array x = tensor::reshape(latents, {b, c, h / p, p, w / p, p});
  x = tensor::transpose(x, {0, 2, 4, 1, 3, 5});
  x = tensor::reshape(x, {b, h / p, w / p, c * p * p});
  return tensor::transpose(x, {0, 3, 1, 2});
}

Array LatentUtils::unpatchifyLatents(const Array& patchified, int64_t latentChannels, int64_t p) {
  const int64_t b = patchified.shape(0), h = patchified.shape(2), w = patchified.shape(3);
  Array x = tensor::reshape(patchified, {b, latentChannels, p, p, h, w});
  // Places each offset axis directly after its grid axis, giving [b, C, h, p, w, p], so the final
  // reshape interleaves offsets with patches to restore pixel neighbours.
  x = tensor::transpose(x, {0, 1, 4, 2, 5, 3});
  return tensor::reshape(x, {b, latentChannels, h * p, w * p});
}

Array LatentUtils::packPatchifiedToSequence(const Array& patchified) {
  const int64_t b = patchified.shape(0), d = patchified.shape(1), h = patchified.shape(2), w = patchified.shape(3);
  // Channels must move last before flattening; token r·w + c then holds the whole channel vector
  // of grid cell (r, c).
  return tensor::reshape(tensor::transpose(patchified, {0, 2, 3, 1}), {b, h * w, d});
}

Array LatentUtils::unpackSequenceToPatchified(const Array& sequence, int64_t height, int64_t width) {
  const int64_t b = sequence.shape(0), d = sequence.shape(2);
  // The sequence carries no grid shape, so it is rebuilt from the pixel size: 512 × 768 needs 32 ·
  // 48 = 1536 tokens.
  return tensor::transpose(tensor::reshape(sequence, {b, height / 16, width / 16, d}), {0, 3, 1, 2});
}

// Gives the same result as packLatentsToPatchified followed by packPatchifiedToSequence, without
// the detour through a channel-first grid.
Array LatentUtils::packLatents(const Array& latents, int64_t p) {
  const int64_t b = latents.shape(0), c = latents.shape(1), h = latents.shape(2), w = latents.shape(3);
  Array x = tensor::reshape(latents, {b, c, h / p, p, w / p, p});
  x = tensor::transpose(x, {0, 2, 4, 1, 3, 5});
  return tensor::reshape(x, {b, (h / p) * (w / p), c * p * p});
}

Array LatentUtils::unpackLatents(const Array& sequence, int64_t height, int64_t width, int64_t latentChannels,
                                 int64_t p) {
  const int64_t b = sequence.shape(0);
  Array x = tensor::reshape(sequence, {b, height / 8 / p, width / 8 / p, latentChannels, p, p});
  // Starts from [b, rows, columns, C, p, p], so the channel moves forward and each offset lands
  // behind its own grid axis.
  x = tensor::transpose(x, {0, 3, 1, 4, 2, 5});
  return tensor::reshape(x, {b, latentChannels, height / 8, width / 8});
}

Array LatentUtils::normalizeLatentsWithBatchNorm(const Array& x, const Array& runningMean, const Array& runningVar,
                                                 float eps) {
  // eps sits inside the root, keeping the divisor above zero for a channel of zero variance. The
  // inverse below restores x only with the same eps.
  return (x - channelView(runningMean)) / tensor::sqrt(channelView(runningVar) + eps);
}

Array LatentUtils::denormalizeLatentsWithBatchNorm(const Array& x, const Array& runningMean, const Array& runningVar,
                                                   float eps) {
  return x * tensor::sqrt(channelView(runningVar) + eps) + channelView(runningMean);
}

Array LatentUtils::normalizeFlux2Latents(const Array& x) { return (x - flux2ShiftFactor) * flux2ScalingFactor; }
// Undoes the steps in reverse order, scale first and then shift; swapping them would shift by the
// wrong amount.
Array LatentUtils::denormalizeFlux2Latents(const Array& x) { return x / flux2ScalingFactor + flux2ShiftFactor; }
Array LatentUtils::scaleLatents(const Array& x, float scalingFactor) { return x * scalingFactor; }
Array LatentUtils::unscaleLatents(const Array& x, float scalingFactor) { return x / scalingFactor; }

// The namespace qualifier is needed: inside the class the plain name finds this member, which
// would call itself without end.
Array LatentUtils::generateTextPositionIDs(int64_t length) { return flux2::generateTextPositionIDs(length); }

Array LatentUtils::generateImagePositionIDs(int64_t height, int64_t width, int64_t patchSize) {
  return flux2::generateImagePositionIDs(height / 8 / patchSize, width / 8 / patchSize);
}

LatentUtils::CombinedIds LatentUtils::combinePositionIDs(int64_t textLength, int64_t height, int64_t width,
                                                         int64_t patchSize) {
  Array text = generateTextPositionIDs(textLength);
  Array image = generateImagePositionIDs(height, width, patchSize);
  // Text rows come first along axis 0, so the first image row sits at index textLength.
  return {text, image, tensor::concatenate({text, image}, 0)};
}

Array LatentUtils::generateSingleReferenceImagePositionIDs(int64_t latentHeight, int64_t latentWidth,
                                                           int64_t imageIndex, int64_t scale) {
  std::vector<int32_t> rows;
  // The 1 + keeps the first reference off time 0, which the generated image's rows use; at scale
  // 10, indexes 0 and 1 get times 10 and 20.
  appendReferenceRows(rows, latentHeight, latentWidth, scale * (1 + imageIndex));
  return Array::fromVector(rows, {latentHeight * latentWidth, 4}, tensor::int32);
}

Array LatentUtils::generateReferenceImagePositionIDs(const std::vector<int64_t>& latentHeights,
                                                     const std::vector<int64_t>& latentWidths, int64_t scale) {
  if (latentWidths.size() != latentHeights.size()) {
    throw Flux2Error::invalidConfiguration("reference position ids need one width per height");
  }
  std::vector<int32_t> rows;
  for (size_t j = 0; j < latentHeights.size(); ++j) {
    appendReferenceRows(rows, latentHeights[j], latentWidths[j], scale * (1 + static_cast<int64_t>(j)));
  }
  // The row count comes from the collected values, so grids of different sizes simply add up: 2 ×
  // 3 and 1 × 4 give 10 rows, and no references give 0.
  return Array::fromVector(rows, {static_cast<int64_t>(rows.size() / 4), 4}, tensor::int32);
}

}  // namespace flux2
