#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Flux2Core/Configuration/VAEConfig.h"
#include "Flux2Core/VAE/VAEDecoder.h"
#include "Flux2Core/VAE/VAEEncoder.h"
#include "Flux2Core/VAE/VAENorms.h"
#include "Flux2Core/VAE/VAETiling.h"
#include "Tensor/Array.h"
#include "Tensor/NN/Layers.h"
#include "Tensor/NN/Module.h"

namespace flux2 {

// The FLUX.2 autoencoder: encoder and decoder joined by two 1×1 convolutions, the latent
// batch-norm statistics, and a tiled decode that bounds memory for large images. Public
// operations take and return channels-first arrays.
class AutoencoderKLFlux2 : public tensor::nn::Module {
 public:
  explicit AutoencoderKLFlux2(const VAEConfig& config);
  std::string typeName() const override { return "AutoencoderKLFlux2"; }

  // Image [B, 3, H, W] in [−1, 1] -> latent [B, latentChannels, H/8, W/8].
  virtual tensor::Array encode(const tensor::Array& x, bool samplePosterior) const;
  // Latent [B, latentChannels, h, w] -> image [B, outChannels, 8h, 8w], not clipped.
  virtual tensor::Array decode(const tensor::Array& z) const;
  // decode(encode(x, sampled)).
  virtual tensor::Array operator()(const tensor::Array& x) const;
  // Plain decode up to the threshold, tiled above it; none means the default preset.
  // Throws Flux2Error for a tile size not greater than the overlap or a negative overlap.
  virtual tensor::Array decodeWithTiling(const tensor::Array& z,
                                         const std::optional<VAETilingConfig>& tiling = std::nullopt) const;

  void loadBatchNormStats(const tensor::Array& runningMean, const tensor::Array& runningVar);
  const tensor::Array& batchNormRunningMean() const { return latentBatchNorm->runningMean; }
  const tensor::Array& batchNormRunningVar() const { return latentBatchNorm->runningVar; }

  // [B, C, H, W] -> [B, (H/p1)(W/p2), C·p1·p2]; within a token: channel, patch row, patch column.
  static tensor::Array packLatents(const tensor::Array& latents, std::pair<int64_t, int64_t> patchSize);
  // Packed [B, L, D] and the image size in pixels -> [B, latentChannels, height/8, width/8].
  tensor::Array unpackLatents(const tensor::Array& packed, int64_t height, int64_t width,
                              std::pair<int64_t, int64_t> patchSize) const;

  // Decoded pixels per latent pixel (8 with four stages).
  int64_t upscaleFactor() const;
  // Lets every float32 convolution round its operands to bf16 where oneDNN convolves them in AMX
  // tiles (maps, sums and results stay float32): more than twice oneDNN's float32 rate there,
  // within a rounding of 2^-9 of each operand.
  void allowBf16Products();

  const VAEConfig config;
  std::shared_ptr<VAEEncoder> encoder;
  std::shared_ptr<VAEDecoder> decoder;
  std::shared_ptr<tensor::nn::Conv2d> quantConv;
  std::shared_ptr<tensor::nn::Conv2d> postQuantConv;
  std::shared_ptr<BatchNorm2d> latentBatchNorm;
  const float scalingFactor;

 private:
  tensor::Array decodeTiled(const tensor::Array& z, int64_t tileSize, int64_t overlap) const;
  // A 1×1 convolution applied in channels-last layout to a channels-first array.
  static tensor::Array channelsFirstConv(const tensor::nn::Conv2d& conv, const tensor::Array& x);
};

}  // namespace flux2
