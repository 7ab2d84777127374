#include "ErnieImage/ErnieLayers.h"

#include "Tensor/Ops.h"

namespace ernie {

using tensor::Array;

namespace {
// A layer stored with scales but without offsets multiplies as if the offsets were zero.
Array offsetsOrZero(const Array& biases, const Array& scales) {
  return biases.isNull() ? tensor::zerosLike(scales) : biases;
}
}  // namespace

Array ErnieLinear::operator()(const Array& x) const {
  if (!parts.empty()) {
    std::vector<Array> outs;
    for (const ErnieLinear& p : parts) outs.push_back(p(x));
    return outs.size() == 1 ? outs.front() : tensor::concatenate(outs, -1);
  }
  if (quantized()) {
    Array y = tensor::quantizedMatmul(x, weight, scales, offsetsOrZero(biases, scales), true, groupSize, bits,
                                      tensor::QuantizationMode::Affine);
    return bias.isNull() ? y : tensor::add(y, bias);
  }
  Array wt = tensor::transpose(weight);
  if (bias.isNull()) return tensor::matmul(x, wt);
  // The fused multiply-add works on matrices: fold the leading axes into rows and back.
  tensor::Shape outShape = x.shape();
  outShape.back() = weight.shape(0);
  Array rows = tensor::reshape(x, {-1, x.shape(-1)});
  return tensor::reshape(tensor::addmm(bias, rows, wt, 1.0, 1.0), outShape);
}

std::vector<Array> ErnieLinear::split(const Array& x, int count) const {
  if (static_cast<int>(parts.size()) == count) {
    std::vector<Array> outs;
    for (const ErnieLinear& p : parts) outs.push_back(p(x));
    return outs;
  }
  return tensor::split((*this)(x), count, -1);
}

std::vector<Array> ErnieLinear::arrays() const {
  if (!parts.empty()) {
    std::vector<Array> out;
    for (const ErnieLinear& p : parts)
      for (const Array& a : p.arrays()) out.push_back(a);
    return out;
  }
  std::vector<Array> out{weight};
  for (const Array* a : {&scales, &biases, &bias})
    if (!a->isNull()) out.push_back(*a);
  return out;
}

std::optional<ErnieLinear> ErnieLinear::stacking(const std::vector<ErnieLinear>& parts) {
  if (parts.empty()) return std::nullopt;
  const ErnieLinear& first = parts.front();
  for (const ErnieLinear& p : parts) {
    if (p.groupSize != first.groupSize || p.bits != first.bits) return std::nullopt;
    if (p.scales.isNull() != first.scales.isNull() || p.biases.isNull() != first.biases.isNull() ||
        p.bias.isNull() != first.bias.isNull())
      return std::nullopt;
  }
  auto joined = [&](Array ErnieLinear::*member) -> Array {
    if ((first.*member).isNull()) return Array();
    if (parts.size() == 1) return first.*member;
    std::vector<Array> pieces;
    for (const ErnieLinear& p : parts) pieces.push_back(p.*member);
    return tensor::concatenate(pieces, 0);
  };
  ErnieLinear out;
  out.weight = joined(&ErnieLinear::weight);
  out.scales = joined(&ErnieLinear::scales);
  out.biases = joined(&ErnieLinear::biases);
  out.bias = joined(&ErnieLinear::bias);
  out.groupSize = first.groupSize;
  out.bits = first.bits;
  if (parts.size() > 1) out.parts = parts;
  return out;
}

Array ErnieEmbedding::operator()(const Array& ids) const {
  if (!quantized()) return tensor::take(weight, ids, 0);
  Array w = tensor::take(weight, ids, 0);
  Array s = tensor::take(scales, ids, 0);
  Array b = tensor::take(offsetsOrZero(biases, scales), ids, 0);
  return tensor::dequantize(w, s, b, groupSize, bits, tensor::QuantizationMode::Affine);
}

std::vector<Array> ErnieEmbedding::arrays() const {
  std::vector<Array> out{weight};
  for (const Array* a : {&scales, &biases})
    if (!a->isNull()) out.push_back(*a);
  return out;
}

}  // namespace ernie
