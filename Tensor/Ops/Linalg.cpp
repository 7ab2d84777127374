// Matrix products through the backend's gemm. Operands whose last two axes are row-major or
// transposed with unit inner stride, and whose batch axes fold into one stride (or broadcast), are
// passed as they are; others are copied contiguous first.
#include "Tensor/Ops/OpsCommon.h"

namespace tensor {

namespace detail {
namespace {

struct MatrixOperand {
  Array holder;  // keeps a copy alive when one was made
  const char* base = nullptr;
  bool trans = false;
  int64_t ld = 0;
  int64_t batchStride = 0;
};

// `a` is [batch..., R, C] broadcast to the output batch shape `batch`.
MatrixOperand operand(const Array& a, const Shape& batch) {
  const ArrayNode& n = *a.node();
  const int nd = static_cast<int>(n.shape.size());
  const int64_t R = n.shape[nd - 2], C = n.shape[nd - 1];
  const int64_t sr = R == 1 ? C : n.strides[nd - 2], sc = C == 1 ? 1 : n.strides[nd - 1];
  MatrixOperand m;
  bool ok = false;
  if (sc == 1 && sr >= C) {
    ok = true;
    m.ld = std::max<int64_t>(sr, 1);
  } else if (sr == 1 && sc >= R) {
    ok = true;
    m.trans = true;
    m.ld = std::max<int64_t>(sc, 1);
  }
  // Batch axes: broadcast view of the operand's batch part onto `batch`.
  Shape bs(n.shape.begin(), n.shape.end() - 2);
  Strides bst(n.strides.begin(), n.strides.end() - 2);
  Strides full(batch.size(), 0);
  for (size_t i = 0; i < bs.size(); ++i) full[batch.size() - bs.size() + i] = bs[i] == 1 ? 0 : bst[i];
  // Must fold into one stride over the whole batch.
  int64_t stride = 0;
  bool folds = true;
  {
    int64_t expect = -1;
    bool allZero = true;
    for (auto s : full) allZero = allZero && s == 0;
    if (!allZero) {
      for (int i = static_cast<int>(batch.size()) - 1; i >= 0; --i) {
        if (batch[i] == 1) continue;
        if (expect < 0) {
          stride = full[i];
          expect = full[i] * batch[i];
          if (stride == 0) folds = false;
        } else if (full[i] != expect) {
          folds = false;
        } else {
          expect *= batch[i];
        }
      }
    }
  }
  if (ok && folds) {
    m.base = n.bytes();
    m.batchStride = stride;
    return m;
  }
  // Copy to a contiguous [batch, R, C] array.
  Shape target = batch;
  target.push_back(R);
  target.push_back(C);
  bool needsBroadcast = false;
  for (auto s : full) needsBroadcast = needsBroadcast || s == 0;
  int64_t bsize = shapeSize(batch);
  int64_t own = shapeSize(bs);
  Array c;
  if (own == 1) {
    c = makeEvaluated({R, C}, n.dtype);
    Shape rc{R, C};
    copyStrided(rc, viewOf(n, rc), n.dtype, c.node()->bytes());
    m.batchStride = 0;
  } else {
    c = makeEvaluated(target, n.dtype);
    copyStrided(target, viewOf(n, target), n.dtype, c.node()->bytes());
    m.batchStride = bsize > 1 ? R * C : 0;
  }
  (void)needsBroadcast;
  m.holder = c;
  m.base = c.node()->bytes();
  m.trans = false;
  m.ld = C;
  return m;
}

// inputs: a, b and optionally a bias [N] added to every row (fused into the product).
class Matmul : public Primitive {
 public:
  const char* name() const override { return "Matmul"; }
  Work work() const override { return Work::Product; }
  void eval(const std::vector<Array>& inputs, ArrayNode& out) override {
    const int nd = static_cast<int>(out.shape.size());
    const int64_t M = out.shape[nd - 2], N = out.shape[nd - 1];
    const int64_t K = inputs[0].shape().back();
    Shape batch(out.shape.begin(), out.shape.end() - 2);
    Array o = makeEvaluated(out.shape, out.dtype);
    if (out.size() == 0) {
      out.setContiguousData(o.node()->buffer);
      return;
    }
    if (K == 0) {
      std::memset(o.node()->bytes(), 0, o.nbytes());
      out.setContiguousData(o.node()->buffer);
      return;
    }
    MatrixOperand a = operand(inputs[0], batch), b = operand(inputs[1], batch);
    backend::GemmDesc d;
    d.inDtype = out.dtype;
    d.outDtype = out.dtype;
    d.batch = shapeSize(batch);
    d.M = M;
    d.N = N;
    d.K = K;
    d.transA = a.trans;
    d.transB = b.trans;
    d.lda = a.ld;
    d.ldb = b.ld;
    d.ldc = N;
    d.strideA = a.batchStride;
    d.strideB = b.batchStride;
    d.strideC = M * N;
    Array bias = inputs.size() > 2 ? contiguousNow(inputs[2]) : Array();
    backend::gemm(d, a.base, b.base, o.node()->bytes(), bias.isNull() ? nullptr : bias.node()->bytes());
    out.setContiguousData(o.node()->buffer);
  }
  std::vector<Array> vjp(const std::vector<Array>& inputs, const Array& g, const Array&,
                         const std::vector<int>& argnums) override {
    std::vector<Array> out;
    for (int arg : argnums) {
      if (arg == 0)
        out.push_back(sumToShape(matmul(g, swapaxes(inputs[1], -1, -2)), inputs[0].shape()));
      else if (arg == 1)
        out.push_back(sumToShape(matmul(swapaxes(inputs[0], -1, -2), g), inputs[1].shape()));
      else
        out.push_back(sumToShape(g, inputs[2].shape()));
    }
    return out;
  }
};

}  // namespace
}  // namespace detail

Array matmul(const Array& a0, const Array& b0) {
  detail::need(a0, "matmul");
  detail::need(b0, "matmul");
  if (a0.ndim() == 0 || b0.ndim() == 0) throw TensorError("matmul: scalar operand");
  Array a = a0, b = b0;
  Dtype t = promoteTypes(a.dtype(), b.dtype());
  if (!isFloating(t)) t = Dtype::Float32;
  a = astype(a, t);
  b = astype(b, t);
  const bool aVec = a.ndim() == 1, bVec = b.ndim() == 1;
  if (aVec) a = reshape(a, {1, a.shape()[0]});
  if (bVec) b = reshape(b, {b.shape()[0], 1});
  const int64_t K = a.shape(-1);
  if (b.shape(-2) != K)
    throw TensorError("matmul: inner dimensions differ: " + detail::shapeString(a0.shape()) + " and " +
                      detail::shapeString(b0.shape()));
  Shape ba(a.shape().begin(), a.shape().end() - 2), bb(b.shape().begin(), b.shape().end() - 2);
  Shape batch = detail::broadcastShapes(ba, bb, "matmul");
  Shape out = batch;
  out.push_back(a.shape(-2));
  out.push_back(b.shape(-1));
  Array r = detail::makeArray(out, t, std::make_shared<detail::Matmul>(), {a, b});
  if (aVec) r = squeeze(r, -2);
  if (bVec) r = squeeze(r, -1);
  return r;
}

Array addmm(const Array& c, const Array& a, const Array& b, double alpha, double beta) {
  detail::need(c, "addmm");
  Array p = matmul(a, b);
  // A bias row added to a product of the same dtype is fused into the product.
  if (alpha == 1.0 && beta == 1.0 && c.ndim() == 1 && p.ndim() >= 1 && c.shape(0) == p.shape(-1) &&
      promoteTypes(c.dtype(), p.dtype()) == p.dtype() && !c.isWeakScalar()) {
    const auto& n = p.node();
    if (!n->evaluated && n->inputs.size() == 2 && dynamic_cast<detail::Matmul*>(n->primitive.get())) {
      std::vector<Array> in{Array(n->inputs[0]), Array(n->inputs[1]), astype(c, p.dtype())};
      return detail::makeArray(p.shape(), p.dtype(), n->primitive, in);
    }
  }
  if (alpha != 1.0) p = multiply(p, Array(alpha));
  if (beta == 0.0) return p;
  return add(p, beta == 1.0 ? c : multiply(c, Array(beta)));
}

}  // namespace tensor
