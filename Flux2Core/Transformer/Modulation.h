#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Tensor/Array.h"
#include "Tensor/NN/Layers.h"
#include "Tensor/NN/Module.h"

namespace flux2 {

// Shift, scale and gate, each [B, dim].
struct ModulationParams {
  tensor::Array shift;
  tensor::Array scale;
  tensor::Array gate;
};

// x [B, S, dim] × (1 + scale) + shift, with shift and scale [B, dim] broadcast over tokens.
tensor::Array applyModulation(const tensor::Array& x, const tensor::Array& shift, const tensor::Array& scale);
// x [B, S, dim] × gate [B, dim] broadcast over tokens.
tensor::Array applyGate(const tensor::Array& x, const tensor::Array& gate);

// numSets (shift, scale, gate) triples from one embedding: linear(SiLU(embedding)).
class Flux2Modulation : public tensor::nn::Module {
 public:
  Flux2Modulation(int64_t dim, int64_t numSets);
  std::string typeName() const override { return "Flux2Modulation"; }
  virtual std::vector<ModulationParams> operator()(const tensor::Array& embedding) const;
  // The same projection viewed as [B, numSets, 3, dim].
  tensor::Array forwardFlat(const tensor::Array& embedding) const;

  const int64_t dim;
  const int64_t numSets;
  std::shared_ptr<tensor::nn::Linear> linear;
};

// Layer norm without learned affine, then scale and shift from the conditioning (scale first).
class AdaLayerNormContinuous : public tensor::nn::Module {
 public:
  AdaLayerNormContinuous(int64_t dim, float eps);
  std::string typeName() const override { return "AdaLayerNormContinuous"; }
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& conditioning) const;

  const int64_t dim;
  std::shared_ptr<tensor::nn::LayerNorm> norm;
  std::shared_ptr<tensor::nn::Linear> linear;
};

// Image and text modulations of the double-stream blocks, two sets each.
class DoubleStreamModulation : public tensor::nn::Module {
 public:
  explicit DoubleStreamModulation(int64_t dim);
  std::string typeName() const override { return "DoubleStreamModulation"; }
  struct Result {
    std::vector<ModulationParams> img;
    std::vector<ModulationParams> txt;
  };
  Result operator()(const tensor::Array& embedding) const;

  std::shared_ptr<Flux2Modulation> imgModulation;
  std::shared_ptr<Flux2Modulation> txtModulation;
};

// The one-set modulation of the single-stream blocks.
class SingleStreamModulation : public tensor::nn::Module {
 public:
  explicit SingleStreamModulation(int64_t dim);
  std::string typeName() const override { return "SingleStreamModulation"; }
  std::vector<ModulationParams> operator()(const tensor::Array& embedding) const { return (*modulation)(embedding); }

  std::shared_ptr<Flux2Modulation> modulation;
};

}  // namespace flux2
