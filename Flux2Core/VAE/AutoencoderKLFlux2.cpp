/*
 * Converts images to latents and back, decoding large latents in tiles to limit memory. Data
 * passes between the parts channels-first, and the two 1x1 convolutions around the latent are
 * wrapped in transposes because they work channels-last. decodeWithTiling chooses between one
 * decode and decodeTiled, which runs the same decode on each tile and joins the parts it keeps.
 * packLatents and unpackLatents convert between latent maps and patch sequences. Neither encode
 * nor decode touches latentBatchNorm or scalingFactor itself.
 */
#include "Flux2Core/VAE/AutoencoderKLFlux2.h"

#include <vector>

#include "Flux2Core/Transformer/ShapeText.h"
#include "Flux2Core/Utils/Flux2Debug.h"
#include "Flux2Core/Utils/Flux2Error.h"
#include "Tensor/Memory.h"
#include "Tensor/Ops.h"
#include "Tensor/Transforms.h"

namespace flux2 {

using tensor::Array;
using tensor::nn::Conv2d;

namespace {
void verbose(const std::string& message) {
  if (Flux2Debug::isLoggable(Flux2Debug::Level::verbose)) Flux2Debug::verbose(message);
}
void info(const std::string& message) {
  if (Flux2Debug::isLoggable(Flux2Debug::Level::info)) Flux2Debug::info(message);
}
}  // namespace

AutoencoderKLFlux2::AutoencoderKLFlux2(const VAEConfig& config) : config(config), scalingFactor(config.scalingFactor) {
  const int64_t latent = config.latentChannels;
  registerChild("encoder", encoder = std::make_shared<VAEEncoder>(config));
  registerChild("decoder", decoder = std::make_shared<VAEDecoder>(config));
  registerChild("quantConv", quantConv = std::make_shared<Conv2d>(2 * latent, 2 * latent, std::pair{1, 1}));
  registerChild("postQuantConv", postQuantConv = std::make_shared<Conv2d>(latent, latent, std::pair{1, 1}));
  // The statistics are over the patchified latents: every channel of every position of a patch.
  const int64_t packed = latent * config.patchSize.first * config.patchSize.second;
  registerChild("latentBatchNorm", latentBatchNorm = std::make_shared<BatchNorm2d>(packed, 1e-5f, 0.1f, true));
}

Array AutoencoderKLFlux2::channelsFirstConv(const Conv2d& conv, const Array& x) {
  // [B, C, H, W] becomes [B, H, W, C] for the convolution, and the second permutation reverses the
  // first.
  return tensor::transpose(conv(tensor::transpose(x, {0, 2, 3, 1})), {0, 3, 1, 2});
}

int64_t AutoencoderKLFlux2::upscaleFactor() const {
  // Each decoder level after the first doubles the size, so four channel entries give 1 << 3 = 8
  // pixels per latent position.
  return int64_t{1} << (config.effectiveDecoderChannels().size() - 1);
}

void AutoencoderKLFlux2::allowBf16Products() {
  for (const auto& [name, module] : namedModules()) {
    // Modules of other types fail the cast and are left as they are.
    if (const auto conv = std::dynamic_pointer_cast<Conv2d>(module)) conv->bf16Products = true;
  }
}

Array AutoencoderKLFlux2::encode(const Array& x, bool samplePosterior) const {
  Array h = (*encoder)(x);
  if (quantConv) h = channelsFirstConv(*quantConv, h);
  return VAEEncoder::posterior(h, config.latentChannels, samplePosterior);
}

Array AutoencoderKLFlux2::decode(const Array& z) const {
  Array h = postQuantConv ? channelsFirstConv(*postQuantConv, z) : z;
  return (*decoder)(h);
}

Array AutoencoderKLFlux2::operator()(const Array& x) const { return decode(encode(x, true)); }

Array AutoencoderKLFlux2::decodeWithTiling(const Array& z, const std::optional<VAETilingConfig>& tiling) const {
  // Without a given tiling the default preset applies, so leaving the argument out does not turn
  // tiling off.
  const VAETilingConfig t = tiling.value_or(VAETilingConfig::defaultPreset);
  if (z.ndim() != 4) {
    throw Flux2Error::invalidConfiguration("VAE decode expects a 4-dimensional latent, got " + shapeText(z));
  }
  const int64_t H = z.shape(2), W = z.shape(3);
  // The threshold is in latent positions, not pixels, and both sides must be within it; a long,
  // narrow latent is still tiled. A side equal to the threshold counts as small.
  if (t.minTileThreshold >= H && t.minTileThreshold >= W) {
    verbose("VAE: Image small enough, decoding without tiling");
    return decode(z);
  }
  const int64_t scale = upscaleFactor();
  info("VAE: Using tiled decoding for " + std::to_string(scale * H) + "x" + std::to_string(scale * W) + " image");
  return decodeTiled(z, t.tileSize, t.tileOverlap);
}

Array AutoencoderKLFlux2::decodeTiled(const Array& z, int64_t tileSize, int64_t overlap) const {
  const int64_t scale = upscaleFactor();
  // start and end index the latent, whereas keepStart and keepEnd index the decoded tile in
  // pixels, which is why the scale is passed in.
  const auto rows = VAETilePlan::spans(z.shape(2), tileSize, overlap, scale);
  const auto cols = VAETilePlan::spans(z.shape(3), tileSize, overlap, scale);
  verbose("VAE tiling: " + std::to_string(rows.size()) + "x" + std::to_string(cols.size()) +
          " tiles, size=" + std::to_string(tileSize) + ", overlap=" + std::to_string(overlap));

  std::vector<std::vector<Array>> decoded(rows.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    for (size_t c = 0; c < cols.size(); ++c) {
      Array tile =
          tensor::sliceAxis(tensor::sliceAxis(z, 2, rows[r].start, rows[r].end), 3, cols[c].start, cols[c].end);
      Array image = decode(tile);
      // Forces the computation now, so that clearing the cache below can release this tile's
      // working buffers. Without it the work of all tiles would pile up until the result was read.
      image.eval();
      decoded[r].push_back(image);
      tensor::memory::clearCache();
      verbose("VAE tile [" + std::to_string(r) + "," + std::to_string(c) + "] decoded");
    }
  }
  info("VAE: Blending " + std::to_string(rows.size() * cols.size()) + " tiles");

  std::vector<Array> bands;
  for (size_t r = 0; r < rows.size(); ++r) {
    std::vector<Array> pieces;
    for (size_t c = 0; c < cols.size(); ++c) {
      // Overlapping borders are cut away rather than averaged: the overlap gives the decoder
      // context, and only the kept range reaches the output. Kept ranges of neighbouring tiles
      // must therefore meet exactly, or the image would have gaps or repeated strips.
      Array kept = tensor::sliceAxis(decoded[r][c], 2, rows[r].keepStart, rows[r].keepEnd);
      pieces.push_back(tensor::sliceAxis(kept, 3, cols[c].keepStart, cols[c].keepEnd));
    }
    bands.push_back(pieces.size() == 1 ? pieces[0] : tensor::concatenate(pieces, 3));
  }
  // Axis 3 has already joined the tiles of each row into a band of full width, so the bands only
  // need stacking along the height.
  Array result = bands.size() == 1 ? bands[0] : tensor::concatenate(bands, 2);
  info("VAE: Tiled decoding completed, output shape: " + shapeText(result));
  return result;
}

void AutoencoderKLFlux2::loadBatchNormStats(const Array& runningMean, const Array& runningVar) {
  // Replaces the arrays without checking their shapes; they should hold one value per patchified
  // channel, as sized in the constructor.
  latentBatchNorm->runningMean = runningMean;
  latentBatchNorm->runningVar = runningVar;
}

Array AutoencoderKLFlux2::packLatents(const Array& latents, std::pair<int64_t, int64_t> patchSize) {
  const auto [p1, p2] = patchSize;
  const tensor::Shape& s = latents.shape();
  const int64_t B = s[0], C = s[1], H = s[2], W = s[3];
  // H and W must be multiples of the patch sides, or the element counts will not match. The
  // permutation then moves the patch grid in front and keeps channel, patch row and patch column
  // together: [1, 32, 128, 128] with 2x2 patches ends as [1, 4096, 128].
  Array x = tensor::reshape(latents, {B, C, H / p1, p1, W / p2, p2});
  x = tensor::transpose(x, {0, 2, 4, 1, 3, 5});
  return tensor::reshape(x, {B, (H / p1) * (W / p2), C * p1 * p2});
}

Array AutoencoderKLFlux2::unpackLatents(const Array& packed, int64_t height, int64_t width,
                                        std::pair<int64_t, int64_t> patchSize) const {
  const auto [p1, p2] = patchSize;
  const int64_t B = packed.shape(0), C = config.latentChannels;
  // height and width are image pixels, with 8 pixels to a latent position: 1024 gives 128, or 64
  // patches at a patch side of 2.
  const int64_t h = height / 8, w = width / 8;
  Array x = tensor::reshape(packed, {B, h / p1, w / p2, C, p1, p2});
  // Undoes the permutation in packLatents by putting each patch side back beside its grid axis, so
  // the final reshape can merge h / p1 with p1 and w / p2 with p2.
  x = tensor::transpose(x, {0, 3, 1, 4, 2, 5});
  return tensor::reshape(x, {B, C, h, w});
}

}  // namespace flux2
