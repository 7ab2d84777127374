#pragma once
// The networks' linear and embedding layers: the array library's modules (Linear and Embedding, or
// QuantizedLinear and QuantizedEmbedding where the checkpoint stores them packed, with the bits and
// group size the weight folder reads off the stored shapes), and stacked projections of one input.
#include <memory>
#include <optional>
#include <vector>

#include "Tensor/Array.h"
#include "Tensor/NN/Layers.h"

namespace ernie {

struct ErnieLinear {
  ErnieLinear() = default;
  explicit ErnieLinear(std::shared_ptr<tensor::nn::Linear> layer) : parts{std::move(layer)} {}

  // One module per stored projection. A stacked layer keeps its parts and multiplies them one by
  // one: the stored tensors stay where the checkpoint put them (memory-mapped or packed) instead of
  // being copied into one matrix.
  std::vector<std::shared_ptr<tensor::nn::Linear>> parts;

  bool quantized() const;
  int bits() const;  // 0 when unquantized
  int groupSize() const;
  tensor::Array operator()(const tensor::Array& x) const;
  // The outputs split into `count` equal-width pieces (a stacked layer of `count` parts gives its
  // parts' outputs without joining them first).
  std::vector<tensor::Array> split(const tensor::Array& x, int count) const;
  // weight, then whichever of scales, biases, bias exist, part after part.
  std::vector<tensor::Array> arrays() const;
  // One layer whose outputs are the parts' outputs in order; none when the parts are stored unlike
  // each other (quantization, presence of scales, offsets or bias).
  static std::optional<ErnieLinear> stacking(const std::vector<ErnieLinear>& parts);
};

struct ErnieEmbedding {
  ErnieEmbedding() = default;
  explicit ErnieEmbedding(std::shared_ptr<tensor::nn::Embedding> table) : table(std::move(table)) {}

  std::shared_ptr<tensor::nn::Embedding> table;

  bool quantized() const;
  int bits() const;  // 0 when unquantized
  // ids of any shape -> [..., dims]; a quantized table expands only the rows looked up.
  tensor::Array operator()(const tensor::Array& ids) const { return (*table)(ids); }
  // weight, then whichever of scales, biases exist.
  std::vector<tensor::Array> arrays() const;
};

}  // namespace ernie
