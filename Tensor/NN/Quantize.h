#pragma once
// Swapping Linear and Embedding layers of a tree for their quantized forms.
#include <functional>
#include <optional>

#include "Tensor/NN/Layers.h"

namespace tensor::nn {

struct QuantizeSpec {
  int groupSize = 64;
  int bits = 4;
  QuantizationMode mode = QuantizationMode::Affine;
};

// Decides per layer: none = leave it, otherwise quantize with the returned spec.
using QuantizePredicate = std::function<std::optional<QuantizeSpec>(const std::string& path, const Module& layer)>;

// Replaces every Linear and Embedding for which the predicate returns a spec (default: all whose
// last weight axis is divisible by the group size) with a quantized layer of the same weights.
void quantize(Module& model, int groupSize = 64, int bits = 4, QuantizationMode mode = QuantizationMode::Affine,
              const QuantizePredicate& predicate = nullptr);

// Replaces the layers with quantized layers of the right shapes but unset contents, so that a packed
// checkpoint can be loaded into them with update(); the predicate picks the layers and their spec.
void quantizeStructure(Module& model, const QuantizePredicate& predicate);

}  // namespace tensor::nn
