#pragma once
// Tiny transformers with random weights for the training tests.
#include <memory>

#include "Flux2Core/Transformer/Flux2Transformer2DModel.h"
#include "Tensor/Tensor.h"
#include "tests/Support/TinyCheckpoint.h"

namespace flux2::testing {

inline Flux2TransformerConfig tinyTrainingConfig(int64_t doubles = 2, int64_t singles = 2) {
  Flux2TransformerConfig c = Flux2TransformerConfig::klein4B();
  c.inChannels = 16;  // a 4-channel latent packed 2 × 2
  c.outChannels = 16;
  c.numLayers = doubles;
  c.numSingleLayers = singles;
  c.attentionHeadDim = 8;
  c.numAttentionHeads = 2;
  c.jointAttentionDim = 12;
  c.guidanceEmbeds = false;
  c.axesDimsRope = {2, 2, 2, 2};
  return c;
}

inline tensor::Array randomArray(const tensor::Shape& shape, uint64_t seed, double scale = 1.0) {
  return tensor::random::normal(shape, tensor::float32, 0.0, scale, tensor::random::key(seed));
}

// Random weights everywhere, norm weights near one; the same seed gives the same weights.
inline std::shared_ptr<Flux2Transformer2DModel> tinyTransformer(uint64_t seed = 7, int64_t doubles = 2,
                                                                int64_t singles = 2, double scale = 0.3) {
  auto model = std::make_shared<Flux2Transformer2DModel>(tinyTrainingConfig(doubles, singles),
                                                         MemoryOptimizationConfig::disabled);
  model->update(testsupport::randomParameters(*model, seed, scale, 0.1), tensor::nn::Verify::All);
  return model;
}

using testsupport::maxAbsDiff;

}  // namespace flux2::testing
