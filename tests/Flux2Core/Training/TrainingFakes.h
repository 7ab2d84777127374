#pragma once
// Stand-ins for the VAE and the text encoder that count what they are asked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Flux2Core/Configuration/VAEConfig.h"
#include "Flux2Core/Loading/TrainingTextEncoder.h"
#include "Flux2Core/VAE/AutoencoderKLFlux2.h"
#include "Tensor/Ops.h"

namespace flux2::testing {

// Four stages of 8 channels (8 pixels per latent pixel) and 4 latent channels, counting the
// images of every encode call. Unless `real`, the latent is a cheap stand-in (the mean of each
// 8 × 8 block, channels repeated), since the cache only stores what the VAE gives.
class CountingVAE : public AutoencoderKLFlux2 {
 public:
  explicit CountingVAE(bool real = false) : AutoencoderKLFlux2(config()), real(real) {}
  static VAEConfig config() {
    VAEConfig c;
    c.latentChannels = 4;
    c.blockOutChannels = {8, 8, 8, 8};
    c.layersPerBlock = 1;
    c.normNumGroups = 2;
    return c;
  }
  tensor::Array encode(const tensor::Array& x, bool samplePosterior) const override {
    EXPECT_TRUE(samplePosterior);
    calls.push_back(x.shape(0));
    if (real) return AutoencoderKLFlux2::encode(x, samplePosterior);
    const int64_t b = x.shape(0), h = x.shape(2) / 8, w = x.shape(3) / 8;
    const auto blocks = tensor::mean(tensor::reshape(x, {b, 3, h, 8, w, 8}), {3, 5});
    return tensor::concatenate({blocks, tensor::sliceAxis(blocks, 1, 0, 1)}, 1);
  }
  const bool real;
  mutable std::vector<int64_t> calls;
};

// Encodes a text as [1, 2, 3] filled with its length; loading and unloading are counted.
class CountingTextEncoder : public TrainingTextEncoder {
 public:
  bool isLoaded() const override { return loaded; }
  int64_t maxSequenceLength() const override { return 512; }
  int64_t estimatedMemoryGB() const override { return 1; }
  void load() override {
    ++loads;
    loaded = true;
  }
  tensor::Array encodeForTraining(const std::string& prompt) override {
    encoded.push_back(prompt);
    return tensor::full({1, 2, 3}, float(prompt.size()), tensor::float32);
  }
  void unload() override {
    ++unloads;
    loaded = false;
  }
  bool loaded = false;
  int loads = 0, unloads = 0;
  std::vector<std::string> encoded;
};

}  // namespace flux2::testing
