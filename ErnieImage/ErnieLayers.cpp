/*
 * Runs one or more linear modules as a single layer and reports how they are stored. Stacking
 * collects the modules of several layers; applying the result feeds each module the same input and
 * joins their outputs or hands them back separately. The storage queries look at the first module
 * alone, which speaks for the rest because stacking refuses unlike layers. Embeddings get similar
 * queries for their one table.
 */
#include "ErnieImage/ErnieLayers.h"

#include "Tensor/Ops.h"

namespace ernie {

using tensor::Array;
using tensor::nn::QuantizedLinear;

namespace {
const QuantizedLinear* packed(const std::shared_ptr<tensor::nn::Linear>& layer) {
  return dynamic_cast<const QuantizedLinear*>(layer.get());
}
}  // namespace

bool ErnieLinear::quantized() const { return !parts.empty() && packed(parts.front()); }

int ErnieLinear::bits() const {
  const QuantizedLinear* q = parts.empty() ? nullptr : packed(parts.front());
  return q ? q->bits : 0;
}

int ErnieLinear::groupSize() const {
  const QuantizedLinear* q = parts.empty() ? nullptr : packed(parts.front());
  return q ? q->groupSize : 0;
}

Array ErnieLinear::operator()(const Array& x) const {
  if (parts.size() == 1) return (*parts.front())(x);
  std::vector<Array> outs;
  for (const auto& p : parts) outs.push_back((*p)(x));
  return tensor::concatenate(outs, -1);
}

std::vector<Array> ErnieLinear::split(const Array& x, int count) const {
  // With 3 parts and a count of 3 the parts' outputs are the pieces, so equal pieces need equally
  // wide parts. A count of 2 would join all three and cut the result.
  if (parts.size() > 1 && static_cast<int>(parts.size()) == count) {
    std::vector<Array> outs;
    for (const auto& p : parts) outs.push_back((*p)(x));
    return outs;
  }
  return tensor::split((*this)(x), count, -1);
}

std::vector<Array> ErnieLinear::arrays() const {
  std::vector<Array> out;
  for (const auto& p : parts) {
    out.push_back(p->weight);
    if (const QuantizedLinear* q = packed(p)) {
      out.push_back(q->scales);
      if (!q->biases.isNull()) out.push_back(q->biases);
    }
    // `biases` are the offsets of the packed weight, `bias` is the term added to the output; a
    // layer can have both.
    if (!p->bias.isNull()) out.push_back(p->bias);
  }
  return out;
}

std::optional<ErnieLinear> ErnieLinear::stacking(const std::vector<ErnieLinear>& parts) {
  if (parts.empty()) return std::nullopt;
  const ErnieLinear& first = parts.front();
  auto storedOffsets = [](const ErnieLinear& l) {
    const QuantizedLinear* q = l.parts.empty() ? nullptr : packed(l.parts.front());
    return q && !q->biases.isNull();
  };
  auto storedBias = [](const ErnieLinear& l) { return !l.parts.empty() && !l.parts.front()->bias.isNull(); };
  ErnieLinear out;
  for (const ErnieLinear& p : parts) {
    if (p.parts.empty()) return std::nullopt;
    if (p.groupSize() != first.groupSize() || p.bits() != first.bits() || p.quantized() != first.quantized() ||
        storedOffsets(p) != storedOffsets(first) || storedBias(p) != storedBias(first))
      return std::nullopt;
    // Shares the modules instead of copying tensors, and flattens: two layers of two parts give
    // four parts.
    out.parts.insert(out.parts.end(), p.parts.begin(), p.parts.end());
  }
  return out;
}

bool ErnieEmbedding::quantized() const {
  return dynamic_cast<const tensor::nn::QuantizedEmbedding*>(table.get()) != nullptr;
}

int ErnieEmbedding::bits() const {
  // A null table casts to null and counts as unquantized; arrays() needs a table.
  auto* q = dynamic_cast<const tensor::nn::QuantizedEmbedding*>(table.get());
  return q ? q->bits : 0;
}

std::vector<Array> ErnieEmbedding::arrays() const {
  std::vector<Array> out{table->weight};
  if (auto* q = dynamic_cast<const tensor::nn::QuantizedEmbedding*>(table.get())) {
    out.push_back(q->scales);
    if (!q->biases.isNull()) out.push_back(q->biases);
  }
  return out;
}

}  // namespace ernie
