/*
 * Turns a conditioning embedding into shift, scale and gate tensors and applies them to token
 * sequences. Flux2Modulation runs SiLU and one bias-free linear layer, then cuts the last axis
 * into slices of width dim; the two stream classes wrap it with fixed set counts.
 * AdaLayerNormContinuous projects its own scale and shift and hands them to applyModulation after
 * normalising. The gate is not used by applyModulation: callers apply it separately through
 * applyGate.
 */
#include "Flux2Core/Transformer/Modulation.h"

#include "Flux2Core/Transformer/ShapeText.h"
#include "Flux2Core/Utils/Flux2Debug.h"
#include "Tensor/Ops.h"

namespace flux2 {

using tensor::Array;

namespace {
// Guards the log calls below because their shape strings are built before Flux2Debug could discard
// them.
bool verboseOn() { return Flux2Debug::isLoggable(Flux2Debug::Level::verbose); }
}  // namespace

Array applyModulation(const Array& x, const Array& shift, const Array& scale) {
  if (verboseOn()) {
    Flux2Debug::verbose("applyModulation - x: " + shapeText(x) + ", shift: " + shapeText(shift) +
                        ", scale: " + shapeText(scale));
  }
  // [B, dim] becomes [B, 1, dim], so one vector per batch item broadcasts over the token axis.
  Array s = tensor::expandDims(shift, 1);
  Array c = tensor::expandDims(scale, 1);
  if (verboseOn()) Flux2Debug::verbose("Expanded - shift: " + shapeText(s) + ", scale: " + shapeText(c));
  // Scale is an offset from one, so zero scale and shift leave x unchanged. For x = 2, scale =
  // 0.5, shift = 1 the result is 2 * 1.5 + 1 = 4.
  return x * (1.0f + c) + s;
}

Array applyGate(const Array& x, const Array& gate) { return x * tensor::expandDims(gate, 1); }

Flux2Modulation::Flux2Modulation(int64_t dim, int64_t numSets) : dim(dim), numSets(numSets) {
  registerChild("linear", linear = std::make_shared<tensor::nn::Linear>(dim, 3 * dim * numSets, false));
}

std::vector<ModulationParams> Flux2Modulation::operator()(const Array& embedding) const {
  if (verboseOn()) Flux2Debug::verbose("Modulation input shape: " + shapeText(embedding));
  Array activated = tensor::silu(embedding);
  if (verboseOn()) Flux2Debug::verbose("After silu: " + shapeText(activated));
  Array h = (*linear)(activated);
  if (verboseOn()) {
    Flux2Debug::verbose("After linear (dim=" + std::to_string(dim) + ", numSets=" + std::to_string(numSets) +
                        "): " + shapeText(h));
  }
  std::vector<ModulationParams> sets;
  for (int64_t i = 0; i < numSets; ++i) {
    // Sets lie one after another, each as shift, scale, gate. With dim = 4, set 1 starts at 12:
    // shift is 12-16, scale 16-20 and gate 20-24, ends excluded.
    const int64_t base = 3 * dim * i;
    ModulationParams p{tensor::sliceAxis(h, -1, base, base + dim), tensor::sliceAxis(h, -1, base + dim, base + 2 * dim),
                       tensor::sliceAxis(h, -1, base + 2 * dim, base + 3 * dim)};
    if (verboseOn()) {
      Flux2Debug::verbose("Set " + std::to_string(i) + " - shift: " + shapeText(p.shift) +
                          ", scale: " + shapeText(p.scale) + ", gate: " + shapeText(p.gate));
    }
    sets.push_back(std::move(p));
  }
  return sets;
}

Array Flux2Modulation::forwardFlat(const Array& embedding) const {
  Array h = (*linear)(tensor::silu(embedding));
  // Axis order set, then shift/scale/gate, then dim must match the slice order in operator(),
  // since reshape only reinterprets the same layout.
  return tensor::reshape(h, {h.shape(0), numSets, 3, dim});
}

AdaLayerNormContinuous::AdaLayerNormContinuous(int64_t dim, float eps) : dim(dim) {
  registerChild("norm", norm = std::make_shared<tensor::nn::LayerNorm>(dim, eps, false, false));
  registerChild("linear", linear = std::make_shared<tensor::nn::Linear>(dim, 2 * dim, false));
}

Array AdaLayerNormContinuous::operator()(const Array& x, const Array& conditioning) const {
  Array e = (*linear)(tensor::silu(conditioning));
  // Scale occupies the first half here, whereas Flux2Modulation puts shift first; swapping the
  // slices would give loaded weights the wrong roles.
  Array scale = tensor::sliceAxis(e, -1, 0, dim);
  Array shift = tensor::sliceAxis(e, -1, dim, 2 * dim);
  return applyModulation((*norm)(x), shift, scale);
}

DoubleStreamModulation::DoubleStreamModulation(int64_t dim) {
  registerChild("imgModulation", imgModulation = std::make_shared<Flux2Modulation>(dim, 2));
  registerChild("txtModulation", txtModulation = std::make_shared<Flux2Modulation>(dim, 2));
}

DoubleStreamModulation::Result DoubleStreamModulation::operator()(const Array& embedding) const {
  return {(*imgModulation)(embedding), (*txtModulation)(embedding)};
}

SingleStreamModulation::SingleStreamModulation(int64_t dim) {
  registerChild("modulation", modulation = std::make_shared<Flux2Modulation>(dim, 1));
}

}  // namespace flux2
