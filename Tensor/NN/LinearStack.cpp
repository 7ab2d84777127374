/*
 * Runs several linear layers on one input as a single product, by joining their arrays along the
 * row axis and making each layer's arrays views of the joined buffers. A call tries oneProduct,
 * which gets the joined weights from stacked(); that checks that the views are still in place and
 * rebuilds them if not. The product is then split by columns, or gated inside the fused step. If
 * joining is not possible, the layers run one by one. The stack holds the buffers weakly, so the
 * layers' views keep them alive.
 */
#include "Tensor/NN/LinearStack.h"

#include "Tensor/Core/Node.h"
#include "Tensor/Transforms.h"

namespace tensor::nn {

namespace {

// The layer's array of one part (weight, scales, biases, bias); null for parts it does not have.
Array* slot(Linear& layer, int part) {
  auto* q = dynamic_cast<QuantizedLinear*>(&layer);
  switch (part) {
    case 0:
      return &layer.weight;
    case 1:
      return q ? &q->scales : nullptr;
    case 2:
      return q ? &q->biases : nullptr;
    default:
      return &layer.bias;
  }
}

bool present(const Array* a) { return a && !a->isNull(); }

// Whether two layers' arrays of one part can sit in one array: both absent, or both 2-d (1-d for a
// bias) of one dtype with the same row width.
bool alike(const Array* a, const Array* b) {
  if (present(a) != present(b)) return false;
  if (!present(a)) return true;
  if (a->dtype() != b->dtype() || a->ndim() != b->ndim() || a->ndim() < 1 || a->ndim() > 2) return false;
  if (a->shape(0) == 0) return false;
  // Row counts may differ: weights of [8, 64] and [4, 64] join into [12, 64].
  return a->ndim() == 1 || a->shape(1) == b->shape(1);
}

// An evaluated array over the whole of a stacked buffer.
Array wholeOf(const std::shared_ptr<detail::Buffer>& buffer, const Shape& shape, Dtype dtype) {
  auto node = std::make_shared<detail::ArrayNode>();
  node->shape = shape;
  node->dtype = dtype;
  node->setContiguousData(buffer);
  return Array(std::move(node));
}

}  // namespace

LinearStack::LinearStack(std::vector<const std::shared_ptr<Linear>*> layers, bool stacking)
    : slots_(std::move(layers)), stacking_(stacking) {
  if (slots_.empty()) throw TensorError("LinearStack: no layers");
  for (const auto* s : slots_)
    if (!s) throw TensorError("LinearStack: a layer is missing");
}

std::vector<std::shared_ptr<Linear>> LinearStack::layers() const {
  std::vector<std::shared_ptr<Linear>> out;
  for (const auto* s : slots_) {
    // The slots are read anew on each call, so a layer replaced by its owner is noticed. The
    // pointed-to shared_ptrs must outlive the stack.
    if (!*s) throw TensorError("LinearStack: a layer is missing");
    out.push_back(*s);
  }
  return out;
}

bool LinearStack::installed(Array (&whole)[kParts]) const {
  if (!built_) return false;
  const auto all = layers();
  for (int p = 0; p < kParts; ++p) {
    std::shared_ptr<detail::Buffer> buffer = parts_[p].buffer.lock();
    const bool has = !parts_[p].shape.empty();
    // The buffer expires once no array holds it any more, for instance after the layers' weights
    // were all replaced.
    if (has && !buffer) return false;
    int64_t row = 0;
    for (const auto& layer : all) {
      const Array* a = slot(*layer, p);
      if (!has) {
        if (present(a)) return false;
        continue;
      }
      if (!present(a) || !a->isEvaluated()) return false;
      const detail::ArrayNode& n = *a->node();
      const int64_t width = n.shape.size() == 2 ? n.shape[1] : 1;
      // Each view must start where the previous one ended, counted in elements: 8 rows of width 64
      // put the next layer at offset 512. An array assigned since the build fails this and leads
      // to a rebuild.
      if (n.buffer != buffer || n.offset != row * width || !n.rowContiguous()) return false;
      row += n.shape[0];
    }
    if (has) whole[p] = wholeOf(buffer, parts_[p].shape, parts_[p].dtype);
  }
  return true;
}

bool LinearStack::stack() const {
  const auto all = layers();
  Linear& first = *all.front();
  const auto* q0 = dynamic_cast<const QuantizedLinear*>(&first);
  for (const auto& layer : all) {
    const auto* q = dynamic_cast<const QuantizedLinear*>(layer.get());
    if ((q == nullptr) != (q0 == nullptr)) return false;
    // One product has one packing, so differing group size, bits or mode rule out joining.
    if (q && (q->groupSize != q0->groupSize || q->bits != q0->bits || q->mode != q0->mode)) return false;
    for (int p = 0; p < kParts; ++p) {
      const Array* a = slot(*layer, p);
      if (!alike(a, slot(first, p))) return false;
      // The build evaluates these arrays and overwrites the layers' members, so traced arrays are
      // turned away before anything is changed.
      if (present(a) && isTraced(*a)) return false;
    }
    if (layer->weight.ndim() != 2) return false;
  }
  // One array per part, then every layer's own arrays become views of it.
  Array whole[kParts];
  for (int p = 0; p < kParts; ++p) {
    if (!present(slot(first, p))) continue;
    std::vector<Array> rows;
    for (const auto& layer : all) rows.push_back(*slot(*layer, p));
    whole[p] = contiguous(concatenate(rows, 0));
  }
  std::vector<Array> built;
  for (const Array& a : whole)
    if (!a.isNull()) built.push_back(a);
  // Must run before the loop below, which reads the buffers out of the nodes.
  eval(built);
  std::vector<Array> views;
  for (int p = 0; p < kParts; ++p) {
    parts_[p] = Part();
    if (whole[p].isNull()) continue;
    // Part refers to the buffer weakly; whole keeps it alive until the views take over.
    parts_[p] = Part{whole[p].node()->buffer, whole[p].shape(), whole[p].dtype()};
    int64_t row = 0;
    for (const auto& layer : all) {
      Array* a = slot(*layer, p);
      const int64_t n = a->shape(0);
      *a = sliceAxis(whole[p], 0, row, row + n);
      views.push_back(*a);
      row += n;
    }
  }
  // installed() accepts only evaluated arrays, so lazy views would fail its check.
  eval(views);
  built_ = true;
  return true;
}

bool LinearStack::stacked(fast::LinearWeights& w) const {
  // Held across both check and rebuild, since stack() rewrites the layers' arrays despite being
  // const.
  std::lock_guard<std::mutex> lock(mutex_);
  Array whole[kParts];
  if (!installed(whole)) {
    // The second check confirms the new views and fills whole, which stack() does not do.
    if (!stack() || !installed(whole)) return false;
  }
  // The first layer supplies group size, bits and mode, which stack() found equal in all; its
  // arrays are then swapped for the joined ones.
  w = (*slots_.front())->weights();
  w.weight = whole[kWeight];
  w.scales = whole[kScales];
  w.biases = whole[kBiases];
  w.bias = whole[kBias];
  return true;
}

std::vector<Array> LinearStack::split(const Array& y) const {
  std::vector<Array> out;
  int64_t column = 0;
  for (const auto& layer : layers()) {
    const int64_t n = layer->weight.shape(0);
    // Layers of 8 and 4 outputs take columns 0 to 8 and 8 to 12.
    out.push_back(sliceAxis(y, -1, column, column + n));
    column += n;
  }
  return out;
}

bool LinearStack::oneProduct(const Array& x, const RMSNorm* norm, fast::LinearStep::Then then, Array& y) const {
  // Counts the rows across all leading axes: [1, 5, 512] has 5. The width test also guards the
  // division.
  const bool fewRows = x.ndim() >= 1 && x.shape(-1) > 0 && x.size() / x.shape(-1) <= kStackedRows;
  fast::LinearWeights w;
  // stacked() comes last because it may build, which the cheaper tests can spare.
  if (!stacking_ || !fewRows || isTraced(x) || !stacked(w)) return false;
  fast::LinearStep step;
  step.then = then;
  Array h = x;
  // A fused norm travels inside the step; the elementwise form is computed beforehand, to keep its
  // separate ops and dtype.
  if (norm && norm->form == RMSNorm::Form::fused) {
    step.norm = norm->weight;
    step.eps = norm->eps;
  } else if (norm) {
    h = (*norm)(x);
  }
  y = fast::linear(h, w, step);
  return true;
}

std::vector<Array> LinearStack::operator()(const Array& x, const RMSNorm* norm) const {
  Array y;
  if (oneProduct(x, norm, fast::LinearStep::Then::None, y)) return split(y);
  const Array h = norm ? (*norm)(x) : x;
  std::vector<Array> out;
  for (const auto& layer : layers()) out.push_back((*layer)(h));
  return out;
}

Array LinearStack::gated(const Array& x, const RMSNorm* norm) const {
  const auto pair = layers();
  // The outputs are multiplied elementwise, so both layers need the same width.
  if (pair.size() != 2 || pair[0]->weight.shape(0) != pair[1]->weight.shape(0))
    throw TensorError("LinearStack::gated: needs two layers of one width");
  Array y;
  if (oneProduct(x, norm, fast::LinearStep::Then::SwiGLU, y)) return y;
  const Array h = norm ? (*norm)(x) : x;
  // The first layer is the gate: only its output passes through silu.
  return multiply(silu((*pair[0])(h)), (*pair[1])(h));
}

}  // namespace tensor::nn
