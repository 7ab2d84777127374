#pragma once
// Linear and embedding layers whose quantization is read off the stored tensor shapes.
#include <optional>
#include <vector>

#include "Tensor/Array.h"

namespace ernie {

struct ErnieLinear {
  tensor::Array weight;  // [out, in], or packed [out, in * bits / 32] uint32
  tensor::Array scales;  // null when unquantized; [out, in / groupSize]
  tensor::Array biases;  // quantization offsets, like scales; may be null even when quantized
  tensor::Array bias;    // additive bias [out]; null when absent
  int groupSize = 0;
  int bits = 0;
  // A stacked layer keeps its parts and multiplies them one by one: the stored tensors stay where
  // the checkpoint put them (memory-mapped or packed) instead of being copied into one matrix. The
  // fields above then hold the lazy concatenations, which nothing evaluates on the hot path.
  std::vector<ErnieLinear> parts;

  bool quantized() const { return !scales.isNull(); }
  tensor::Array operator()(const tensor::Array& x) const;
  // The outputs split into `count` equal-width pieces (a stacked layer of `count` parts gives its
  // parts' outputs without joining them first).
  std::vector<tensor::Array> split(const tensor::Array& x, int count) const;
  // weight, then whichever of scales, biases, bias exist (a stacked layer: its parts' arrays).
  std::vector<tensor::Array> arrays() const;
  // One layer whose outputs are the parts' outputs in order; none when the parts are stored unlike
  // each other (quantization, presence of scales, offsets or bias).
  static std::optional<ErnieLinear> stacking(const std::vector<ErnieLinear>& parts);
};

struct ErnieEmbedding {
  tensor::Array weight;  // [vocabulary, dims] or packed
  tensor::Array scales;
  tensor::Array biases;
  int groupSize = 0;
  int bits = 0;

  bool quantized() const { return !scales.isNull(); }
  // ids of any shape -> [..., dims]; a quantized table expands only the rows looked up.
  tensor::Array operator()(const tensor::Array& ids) const;
  std::vector<tensor::Array> arrays() const;
};

}  // namespace ernie
