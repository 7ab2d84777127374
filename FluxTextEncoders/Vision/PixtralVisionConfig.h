#pragma once

#include <cstdint>
#include <string>

namespace fluxtext {

struct PixtralVisionConfig {
  int64_t hiddenSize = 1024;
  int64_t intermediateSize = 4096;
  int64_t numHiddenLayers = 24;
  int64_t numAttentionHeads = 16;
  int64_t headDim = 64;
  int64_t patchSize = 14;
  int64_t imageSize = 1540;  // with patchSize the side of the rotary table (110)
  int64_t numChannels = 3;
  std::string hiddenAct = "silu";  // carried only: the MLP always applies SiLU
  float ropeTheta = 10000.0f;
  float attentionDropout = 0.0f;  // carried only
  float normEps = 1e-5f;

  static PixtralVisionConfig mistralSmall() { return {}; }
  int64_t maxPatchesPerSide() const { return imageSize / patchSize; }

  bool operator==(const PixtralVisionConfig&) const = default;
};

}  // namespace fluxtext
