#pragma once

#include <memory>
#include <string>

#include "Tensor/Array.h"
#include "Tensor/NN/Layers.h"
#include "Tensor/NN/Module.h"

namespace flux2 {

// One zero row and column after the end, then a 3×3 stride-2 convolution: halves even sizes.
class Downsample2D : public tensor::nn::Module {
 public:
  explicit Downsample2D(int64_t channels);
  std::string typeName() const override { return "Downsample2D"; }
  tensor::Array operator()(const tensor::Array& x) const;

  std::shared_ptr<tensor::nn::Conv2d> conv;
};

// Nearest-neighbour doubling, then a 3×3 convolution (always built: the decoder needs it).
class Upsample2D : public tensor::nn::Module {
 public:
  Upsample2D(int64_t channels, bool useConv = true);
  std::string typeName() const override { return "Upsample2D"; }
  tensor::Array operator()(const tensor::Array& x) const;

  std::shared_ptr<tensor::nn::Conv2d> conv;
};

}  // namespace flux2
