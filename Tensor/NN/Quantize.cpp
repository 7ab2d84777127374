// Swapping Linear and Embedding layers for their quantized forms, in place in the tree.
#include "Tensor/NN/Quantize.h"

namespace tensor::nn {

namespace {

// Must be tested before the cast to Linear: a QuantizedLinear fits a Linear slot, so that cast
// would match it too and it would be quantized again.
bool isQuantized(const Module& m) {
  return dynamic_cast<const QuantizedLinear*>(&m) || dynamic_cast<const QuantizedEmbedding*>(&m);
}

// Collects the targets before replacing any, holding each old layer alive while its successor is
// made. The model itself is not a candidate, since it has no slot in its own tree to be replaced
// through.
template <typename Make>
void replaceLayers(Module& model, const QuantizePredicate& predicate, const std::optional<QuantizeSpec>& fallback,
                   Make&& make) {
  std::vector<std::pair<std::string, std::shared_ptr<Module>>> targets;
  for (auto& [path, m] : model.namedModules(false)) {
    if (isQuantized(*m)) continue;
    if (dynamic_cast<Linear*>(m.get()) || dynamic_cast<Embedding*>(m.get())) targets.emplace_back(path, m);
  }
  for (auto& [path, m] : targets) {
    // A predicate decides alone; the fallback and its divisibility test apply only without one.
    // With groups of 64, a last axis of 4096 is quantized and one of 100 (remainder 36) is left as
    // it is.
    std::optional<QuantizeSpec> spec;
    if (predicate) {
      spec = predicate(path, *m);
    } else if (fallback) {
      const Array& w = dynamic_cast<Linear*>(m.get()) ? static_cast<Linear*>(m.get())->weight
                                                      : static_cast<Embedding*>(m.get())->weight;
      if (!w.isNull() && w.ndim() == 2 && w.shape(-1) % fallback->groupSize == 0) spec = fallback;
    }
    if (!spec) continue;
    std::shared_ptr<Module> q = make(*m, *spec);
    // Layers replaced before the throw stay replaced.
    if (!model.setChild(path, q)) throw TensorError("quantize: cannot replace the layer at \"" + path + "\"");
  }
}

}  // namespace

void quantize(Module& model, int groupSize, int bits, QuantizationMode mode, const QuantizePredicate& predicate) {
  replaceLayers(model, predicate, QuantizeSpec{groupSize, bits, mode},
                [](Module& m, const QuantizeSpec& s) -> std::shared_ptr<Module> {
                  if (auto* l = dynamic_cast<Linear*>(&m))
                    return QuantizedLinear::fromLinear(*l, s.groupSize, s.bits, s.mode);
                  return QuantizedEmbedding::fromEmbedding(dynamic_cast<Embedding&>(m), s.groupSize, s.bits, s.mode);
                });
}

// Without a predicate there is no fallback spec, so nothing would be replaced; hence the throw.
// Only the old weight's shape and whether a bias exists are read. A Linear passes its axes
// swapped: a weight of [8, 64] gives the arguments 64, 8.
void quantizeStructure(Module& model, const QuantizePredicate& predicate) {
  if (!predicate) throw TensorError("quantizeStructure: a predicate is required");
  replaceLayers(model, predicate, std::nullopt, [](Module& m, const QuantizeSpec& s) -> std::shared_ptr<Module> {
    if (auto* l = dynamic_cast<Linear*>(&m))
      return std::make_shared<QuantizedLinear>(l->weight.shape(1), l->weight.shape(0), !l->bias.isNull(), s.groupSize,
                                               s.bits, s.mode);
    auto& e = dynamic_cast<Embedding&>(m);
    return std::make_shared<QuantizedEmbedding>(e.weight.shape(0), e.weight.shape(1), s.groupSize, s.bits, s.mode);
  });
}

}  // namespace tensor::nn
