#pragma once
// Linear layers that read the same input (the query, key and value projections of an attention,
// the gate and up projections of a gated feed-forward) run as one product over a weight holding
// every layer's rows in order: one pass over the weights and one parallel region instead of one
// per layer, which is what a decoding step is made of.
//
// The stacked weight is built on first use, from the layers' arrays as they are then (after the
// checkpoint is loaded); from then on each layer's own arrays are views of it, so the weights are
// held once (by the layers: clearing them frees it) and the layers still compute alone as before.
// A layer whose arrays are replaced later (another checkpoint) is stacked again on the next call.
// Inputs of more than a few rows, layers that do not stack (different quantization, input widths,
// dtypes, or a bias on some only) and traced inputs run layer by layer: many rows make a product
// bound by arithmetic, where one product per layer costs nothing. Either way the values are the
// same, to the bit: one row of a product does not depend on the others.
#include <memory>
#include <mutex>
#include <vector>

#include "Tensor/Core/Buffer.h"
#include "Tensor/NN/Layers.h"

namespace tensor::nn {

class LinearStack {
 public:
  // The module members holding the layers, in output order: the layers they hold at each call are
  // the ones stacked (a member replaced by another layer, a quantized one, is followed). Without
  // `stacking` the layers always run one by one over their weights where they lie (memory-mapped
  // or packed as the checkpoint stored them), never copied into a stacked array.
  explicit LinearStack(std::vector<const std::shared_ptr<Linear>*> layers, bool stacking = true);

  // Every layer's output for x, after `norm` (an RMS norm module, fused into the product's node
  // when its form allows) when given; views of one product's result when the layers stack.
  std::vector<Array> operator()(const Array& x, const RMSNorm* norm = nullptr) const;
  // silu(first(x)) · second(x) for a stack of two layers of one width (a gated feed-forward's gate
  // and up projections), the norm as above.
  Array gated(const Array& x, const RMSNorm* norm = nullptr) const;

  // Rows of x up to which the layers run as one product.
  static constexpr int64_t kStackedRows = 8;

  // The stacked layer's arrays (stacking the layers, again when their arrays were replaced);
  // false when the layers do not stack.
  bool stacked(fast::LinearWeights& w) const;
  std::vector<std::shared_ptr<Linear>> layers() const;

 private:
  // One stacked array, held through the layers' views of it only.
  struct Part {
    std::weak_ptr<detail::Buffer> buffer;
    Shape shape;
    Dtype dtype = Dtype::Float32;
  };
  enum { kWeight, kScales, kBiases, kBias, kParts };
  bool installed(Array (&parts)[kParts]) const;
  bool stack() const;
  std::vector<Array> split(const Array& y) const;
  // y = the stacked product of x (normed) with `then` after it, when the layers run as one.
  bool oneProduct(const Array& x, const RMSNorm* norm, fast::LinearStep::Then then, Array& y) const;

  std::vector<const std::shared_ptr<Linear>*> slots_;
  bool stacking_ = true;
  mutable std::mutex mutex_;
  mutable Part parts_[kParts];
  mutable bool built_ = false;
};

}  // namespace tensor::nn
