#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Flux2Core/Transformer/Flux2Transformer2DModel.h"
#include "Tensor/NN/Layers.h"

namespace flux2 {

// One linear position of the transformer that LoRA training can wrap.
struct LoRALayerSlot {
  std::string key;                             // the adapter file's layer key
  std::shared_ptr<tensor::nn::Linear>* layer;  // the member that holds the layer
  bool attention;                              // attention projection (scaled by setAllLoRAScales)
};

// Every wrappable position in the adapter file's order: per double-stream block the eight
// attention projections then the four feed-forward layers, per single-stream block the fused
// input projection then the output projection.
std::vector<LoRALayerSlot> loraLayerSlots(const Flux2Transformer2DModel& transformer);

}  // namespace flux2
