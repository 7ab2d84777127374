// Reference images as latent tokens: sizing to a pixel budget, the VAE's input tensor, encoding and
// position ids; and the chain helpers built on the same steps.
#include <cmath>

#include "Flux2Core/Pipeline/Flux2Pipeline.h"
#include "Flux2Core/Pipeline/ImageDrawing.h"
#include "Flux2Core/Pipeline/LatentUtils.h"
#include "Flux2Core/Transformer/ShapeText.h"
#include "Flux2Core/Utils/Flux2Debug.h"
#include "Flux2Core/Utils/Flux2Error.h"
#include "Flux2Core/VAE/VAEImageConversion.h"
#include "Tensor/Ops.h"

namespace flux2 {

using platform::RgbImage;
using tensor::Array;

namespace {

// A side snapped down to a multiple of 32, at least 32.
int64_t snappedSide(int64_t side) { return side < 64 ? 32 : 32 * (side / 32); }

}  // namespace

// An image that already has the target size is converted without a redraw, so its pixels are not
// resampled. Any other is stretched to exactly the target size. Keeping the aspect ratio is the
// caller's task.
Array Flux2Pipeline::preprocessImageForVAE(const RgbImage& image, int64_t targetHeight, int64_t targetWidth) {
  if (image.width == targetWidth && image.height == targetHeight) {
    return VAEImageConversion::preprocessImageForVAE(image);
  }
  Flux2Debug::info("Resizing image from " + std::to_string(image.width) + "x" + std::to_string(image.height) + " to " +
                   std::to_string(targetWidth) + "x" + std::to_string(targetHeight));
  // A redraw that cannot be made is reported: noise in place of the reference would silently
  // steer the generation by nothing.
  if (!image.valid() || targetWidth <= 0 || targetHeight <= 0) {
    throw Flux2Error::imageProcessingFailed("Failed to create resized image");
  }
  const RgbImage resized = runAtDefaultQoS(
      [&] { return ImageDrawing::resized(image, static_cast<int>(targetWidth), static_cast<int>(targetHeight)); });
  return VAEImageConversion::preprocessImageForVAE(resized);
}

Array Flux2Pipeline::preprocessImageForVAEPublic(const RgbImage& image, int64_t targetHeight, int64_t targetWidth) {
  return preprocessImageForVAE(image, targetHeight, targetWidth);
}

// Encodes the images one by one, since their sizes may differ and could not share a batch, and
// joins them along the token axis. The VAE must already be loaded, unlike in
// encodeImageToPackedSequence, which loads it itself.
std::pair<Array, Array> Flux2Pipeline::encodeReferenceImages(const std::vector<RgbImage>& images,
                                                             int64_t maxReferencePixels) {
  if (!vae_) throw Flux2Error::modelNotLoaded("VAE");
  if (images.empty()) throw Flux2Error::invalidConfiguration("No reference images provided");
  const size_t n = images.size();
  Flux2Debug::info("Encoding " + std::to_string(n) + " reference images separately with unique T-coordinates...");
  // The floor of 1024 pixels is one 32x32 image, the smallest size the snapping gives. It also
  // catches a zero or negative limit, which would break the square root below.
  const double budget = maxReferencePixels > 1024 ? double(maxReferencePixels) : 1024.0;
  std::vector<Array> blocks;
  std::vector<int64_t> heights, widths;
  for (size_t k = 0; k < n; ++k) {
    const RgbImage& image = images[k];
    Flux2Debug::info("Processing reference image " + std::to_string(k + 1) + "/" + std::to_string(n) + ": " +
                     std::to_string(image.width) + "x" + std::to_string(image.height));
    double w = image.width, h = image.height;
    // Both sides shrink by the same factor. With a budget of 1048576, a 2000x1500 image has s of
    // about 0.591 and becomes 1182x886, which then snaps down to 1152x864. Smaller images are
    // never enlarged to fill the budget.
    if (w * h > budget) {
      const double s = std::sqrt(budget / (w * h));
      w = std::trunc(s * w);
      h = std::trunc(s * h);
    }
    const int64_t targetWidth = snappedSide(int64_t(w)), targetHeight = snappedSide(int64_t(h));
    Flux2Debug::info("  -> Resized to " + std::to_string(targetWidth) + "x" + std::to_string(targetHeight));
    const Array x = preprocessImageForVAE(image, targetHeight, targetWidth);
    // The false turns off sampling of the posterior, so the same reference gives the same tokens
    // each time.
    const Array z = vae_->encode(x, false);
    Array p = LatentUtils::packLatentsToPatchified(z, 2);
    p = LatentUtils::normalizeLatentsWithBatchNorm(p, vae_->batchNormRunningMean(), vae_->batchNormRunningVar(), 1e-4f);
    p.eval();
    // The batch axis is removed so that blocks of different lengths can be joined along axis 0. It
    // is put back once after the loop.
    const Array q = tensor::squeeze(LatentUtils::packPatchifiedToSequence(p), 0);
    blocks.push_back(q);
    // A token covers 16x16 pixels, so 1152x864 gives 72 * 54 = 3888 tokens. The grid must agree
    // with the length of q, or the position ids would drift away from their tokens.
    heights.push_back(targetHeight / 16);
    widths.push_back(targetWidth / 16);
    Flux2Debug::info("  -> Encoded to " + std::to_string(q.shape(0)) + " tokens (T-coordinate will be " +
                     std::to_string(10 * (k + 1)) + ")");
  }
  const Array latents = tensor::expandDims(tensor::concatenate(blocks, 0), 0);
  Flux2Debug::info("Combined reference latents: " + shapeText(latents) + " (total " + std::to_string(latents.shape(1)) +
                   " tokens)");
  // The grids are in the same order as the blocks. The spacing of 10 puts the first image at T =
  // 10 and the second at 20, which keeps tokens at the same row and column apart.
  const Array ids = LatentUtils::generateReferenceImagePositionIDs(heights, widths, 10);
  Flux2Debug::info("Position IDs generated: " + shapeText(ids));
  Flux2Debug::info("Reference encoding complete: " + std::to_string(n) + " images with unique T-coordinates");
  return {latents, ids};
}

// Applies no pixel budget and no snapping: the target size is used as given. The result keeps its
// batch axis.
Array Flux2Pipeline::encodeImageToPackedSequence(const RgbImage& image, int64_t targetHeight, int64_t targetWidth,
                                                 bool samplePosterior) {
  loadVAE();
  if (!vae_) throw Flux2Error::modelNotLoaded("VAE");
  const Array x = preprocessImageForVAE(image, targetHeight, targetWidth);
  Array p = LatentUtils::packLatentsToPatchified(vae_->encode(x, samplePosterior), 2);
  p = LatentUtils::normalizeLatentsWithBatchNorm(p, vae_->batchNormRunningMean(), vae_->batchNormRunningVar(), 1e-4f);
  Array sequence = LatentUtils::packPatchifiedToSequence(p);
  sequence.eval();
  return sequence;
}

// Takes width before height but returns height first. For 1920x1080 and a limit of 1000000 the
// scale is about 0.694, giving roughly 1333x750, and the result is {736, 1312}.
Flux2Pipeline::ChainDimensions Flux2Pipeline::resolveChainDimensions(int64_t width, int64_t height, int64_t maxPixels) {
  if (width * height > maxPixels) {
    const double scale = std::sqrt(double(maxPixels) / (double(width) * double(height)));
    width = static_cast<int64_t>(scale * double(width));
    height = static_cast<int64_t>(scale * double(height));
  }
  // The minimum of 32 applies even to a zero side, so a very narrow image can end up above
  // maxPixels.
  const auto down = [](int64_t side) { return std::max<int64_t>(32, (side / 32) * 32); };
  return {down(height), down(width)};
}

Array Flux2Pipeline::packMaskForLatentBlending(const PixelImage& mask, int64_t targetHeight, int64_t targetWidth,
                                               Flux2MaskConvention convention) {
  const int64_t latentHeight = targetHeight / 16, latentWidth = targetWidth / 16;
  // Each side is clamped before multiplying, because two negative sides would otherwise give a
  // positive count.
  const int64_t count = std::max<int64_t>(latentHeight, 0) * std::max<int64_t>(latentWidth, 0);
  std::vector<float> values(static_cast<size_t>(count), 0.0f);
  // An invalid mask leaves every value at 0 and raises no error.
  if (mask.valid() && count > 0) {
    const bool gray = convention == Flux2MaskConvention::grayscaleWhiteInpaint;
    const PixelImage rendered = runAtDefaultQoS([&] {
      return ImageDrawing::resized(ImageDrawing::converted(mask, gray ? 1 : 4), int(latentWidth), int(latentHeight));
    });
    for (int64_t i = 0; i < count; ++i) {
      // The mask was drawn at one pixel per token. White gives 1 in the gray convention and full
      // transparency gives 1 in the other: gray 128 becomes about 0.50, and alpha 64 about 0.75.
      values[i] = gray ? rendered.pixels[i] / 255.0f : 1.0f - rendered.pixels[i * 4 + 3] / 255.0f;
    }
  }
  return Array::fromVector(values, {1, count, 1});
}

}  // namespace flux2
