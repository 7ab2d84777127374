// Operations along one axis, computed row by row over the last axis: softmax, cumulative scans and
// sorting. Other axes are moved last first and moved back after.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "Tensor/Core/FastMath.h"
#include "Tensor/Ops/OpsCommon.h"

namespace tensor {

namespace detail {
namespace {

// Runs `build` on `a` with `axis` moved last and moves the result's last axis back.
template <typename F>
Array alongLastAxis(const Array& a, int axis, F&& build) {
  const int nd = a.ndim();
  const int ax = normalizeAxis(axis, nd, "axis");
  if (ax == nd - 1) return build(a);
  return moveaxis(build(moveaxis(a, ax, -1)), -1, ax);
}

// Calls fn(row, scratch) in parallel for the contiguous rows of the last axis; each worker's scratch
// (a vector of D values of type S) is allocated once for all its rows.
template <typename S, typename F>
void forRows(int64_t rows, int64_t D, F&& fn) {
  backend::parallelFor(rows, std::max<int64_t>(1, 16384 / std::max<int64_t>(1, D)), [&](int64_t r0, int64_t r1) {
    std::vector<S> scratch(static_cast<size_t>(D));
    for (int64_t r = r0; r < r1; ++r) fn(r, scratch);
  });
}

class Softmax : public Primitive {
 public:
  const char* name() const override { return "Softmax"; }
  void eval(const std::vector<Array>& inputs, ArrayNode& out) override {
    Array x = contiguousNow(inputs[0]);
    const int64_t D = out.shape.empty() ? 1 : out.shape.back();
    const int64_t rows = D ? out.size() / D : 0;
    Array o = makeEvaluated(out.shape, out.dtype);
    const size_t es = sizeOf(out.dtype);
    const char* src = x.node()->bytes();
    char* dst = o.node()->bytes();
    if (backend::softmaxRows(out.dtype, rows, D, src, dst)) {
      out.setContiguousData(o.node()->buffer);
      return;
    }
    forRows<float>(rows, D, [&](int64_t r, std::vector<float>& v) {
      loadRun<float>(out.dtype, src + r * D * es, 1, D, v.data());
      float m = -INFINITY;
      for (float f : v) m = std::max(m, f);
      if (m == -INFINITY) m = 0.0f;
      float s = 0.0f;
      for (auto& f : v) f = fastExp(f - m);
      float lanes[16] = {};
      int64_t i = 0;
      for (; i + 16 <= D; i += 16)
        for (int j = 0; j < 16; ++j) lanes[j] += v[i + j];
      for (; i < D; ++i) lanes[0] += v[i];
      for (int j = 0; j < 16; ++j) s += lanes[j];
      const float inv = 1.0f / s;
      for (auto& f : v) f *= inv;
      storeRun<float>(out.dtype, dst + r * D * es, v.data(), D);
    });
    out.setContiguousData(o.node()->buffer);
  }
  std::vector<Array> vjp(const std::vector<Array>&, const Array& g, const Array& y, const std::vector<int>&) override {
    // dx = y * (g - sum(g * y)) over the row, computed in float32 for half-precision rows.
    const Dtype t = y.dtype();
    Array yf = astype(y, Dtype::Float32), gf = astype(g, Dtype::Float32);
    Array r = multiply(yf, subtract(gf, sum(multiply(gf, yf), -1, true)));
    return {astype(r, t)};
  }
};

enum class ScanOp { Sum, Prod, Max };

class Scan : public Primitive {
 public:
  ScanOp op;
  bool reverse, inclusive;
  Scan(ScanOp o, bool r, bool i) : op(o), reverse(r), inclusive(i) {}
  const char* name() const override { return "Scan"; }

  template <typename C>
  void run(const Array& x, ArrayNode& out) {
    const int64_t D = out.shape.back();
    const int64_t rows = D ? out.size() / D : 0;
    Array o = makeEvaluated(out.shape, out.dtype);
    const char* src = x.node()->bytes();
    char* dst = o.node()->bytes();
    const size_t is = sizeOf(x.dtype()), os = sizeOf(out.dtype);
    forRows<C>(rows, D, [&](int64_t r, std::vector<C>& v) {
      std::vector<C> res(static_cast<size_t>(D));
      loadRun<C>(x.dtype(), src + r * D * is, 1, D, v.data());
      C acc = op == ScanOp::Prod ? C(1) : C(0);
      bool first = true;
      for (int64_t k = 0; k < D; ++k) {
        const int64_t i = reverse ? D - 1 - k : k;
        if (!inclusive) res[i] = acc;
        switch (op) {
          case ScanOp::Sum:
            acc += v[i];
            break;
          case ScanOp::Prod:
            acc *= v[i];
            break;
          case ScanOp::Max:
            acc = first ? v[i] : std::max(acc, v[i]);
            break;
        }
        first = false;
        if (inclusive) res[i] = acc;
      }
      storeRun<C>(out.dtype, dst + r * D * os, res.data(), D);
    });
    out.setContiguousData(o.node()->buffer);
  }

  std::vector<Array> vjp(const std::vector<Array>& inputs, const Array& g, const Array& y,
                         const std::vector<int>&) override {
    const int ax = y.ndim() - 1;
    switch (op) {
      case ScanOp::Sum:
        // The transpose of a running sum is the running sum the other way.
        return {cumsum(g, ax, !reverse, inclusive)};
      case ScanOp::Prod: {
        // Inputs without zeros: dx_i = sum over the outputs that include x_i of g_j * y_j / x_i.
        const Array& x = inputs[0];
        return {divide(cumsum(multiply(g, y), ax, !reverse, inclusive), x)};
      }
      default:
        throw TensorError("no gradient for a running maximum");
    }
  }

  void eval(const std::vector<Array>& inputs, ArrayNode& out) override {
    Array x = contiguousNow(inputs[0]);
    if (isFloating(out.dtype)) return run<float>(x, out);
    if (computeKind(out.dtype) == ComputeKind::Unsigned) return run<uint64_t>(x, out);
    return run<int64_t>(x, out);
  }
};

// A stable sort of each row (NaNs last), or only its `keep` largest entries in that order: a
// selection first, then a sort of those alone, which for a sampler's few dozen candidates out of a
// vocabulary is a small part of a whole sort. Ties go by position, so either form gives the entries
// the whole sort would put last, in its order.
class Sort : public Primitive {
 public:
  bool indices;
  int64_t keep;  // 0: every entry
  explicit Sort(bool i, int64_t keepLargest = 0) : indices(i), keep(keepLargest) {}
  const char* name() const override { return keep > 0 ? "TopK" : indices ? "ArgSort" : "Sort"; }

  template <typename C>
  void run(const Array& x, ArrayNode& out) {
    const int64_t D = x.shape().back(), K = out.shape.back();
    const int64_t rows = D ? x.size() / D : 0;
    Array o = makeEvaluated(out.shape, out.dtype);
    const char* src = x.node()->bytes();
    char* dst = o.node()->bytes();
    const size_t is = sizeOf(x.dtype());
    forRows<C>(rows, D, [&](int64_t r, std::vector<C>& v) {
      loadRun<C>(x.dtype(), src + r * D * is, 1, D, v.data());
      std::vector<uint32_t> idx(static_cast<size_t>(D));
      std::iota(idx.begin(), idx.end(), 0u);
      // NaNs sort last; equal values by position.
      auto before = [&](uint32_t a, uint32_t b) {
        const C va = v[a], vb = v[b];
        if (va != va) return vb != vb && a < b;
        if (vb != vb) return true;
        return va < vb || (va == vb && a < b);
      };
      const auto first = idx.begin() + (D - K);
      if (K < D) std::nth_element(idx.begin(), first, idx.end(), before);
      std::sort(first, idx.end(), before);
      if (indices) {
        std::memcpy(dst + r * K * 4, &*first, static_cast<size_t>(K) * 4);
      } else {
        const char* row = src + r * D * is;
        char* orow = dst + r * K * is;
        for (int64_t i = 0; i < K; ++i) std::memcpy(orow + i * is, row + first[i] * is, is);
      }
    });
    out.setContiguousData(o.node()->buffer);
  }

  void eval(const std::vector<Array>& inputs, ArrayNode& out) override {
    Array x = contiguousNow(inputs[0]);
    if (isFloating(x.dtype())) return run<float>(x, out);
    if (computeKind(x.dtype()) == ComputeKind::Unsigned) return run<uint64_t>(x, out);
    return run<int64_t>(x, out);
  }

  // Sorted entry j came from position argsort(x)[j] of its row (the same stable order), so its
  // cotangent goes back there.
  std::vector<Array> vjp(const std::vector<Array>& inputs, const Array& g, const Array&,
                         const std::vector<int>&) override {
    if (indices) return {Array()};
    const Array& x = inputs[0];
    const int64_t D = x.shape().back();
    Array from = argsort(x, -1);
    if (keep > 0) from = sliceAxis(from, -1, D - keep, D);
    return {putAlongAxis(zerosLike(x), from, g, -1)};
  }
};

Array scan(const Array& a, int axis, bool reverse, bool inclusive, ScanOp op, const char* name) {
  need(a, name);
  if (a.ndim() == 0) throw TensorError(std::string(name) + ": scalar input");
  return alongLastAxis(a, axis, [&](const Array& x) {
    Dtype out = x.dtype();
    if (out == Dtype::Bool && op != ScanOp::Max) out = Dtype::Int32;
    return makeArray(x.shape(), out, std::make_shared<Scan>(op, reverse, inclusive), {x});
  });
}

}  // namespace
}  // namespace detail

Array softmax(const Array& a, int axis, bool precise) {
  detail::need(a, "softmax");
  if (a.ndim() == 0) return onesLike(a);
  return detail::alongLastAxis(a, axis, [](const Array& x) {
    Array in = isFloating(x.dtype()) ? x : astype(x, Dtype::Float32);
    return detail::makeArray(in.shape(), in.dtype(), std::make_shared<detail::Softmax>(), {in});
  });
}

Array softmax(const Array& a, const Axes& axes, bool precise) {
  detail::need(a, "softmax");
  if (axes.size() == 1) return softmax(a, axes[0], precise);
  Array x = isFloating(a.dtype()) ? a : astype(a, Dtype::Float32);
  Array xf = astype(x, Dtype::Float32);
  return astype(exp(subtract(xf, logsumexp(xf, axes, true))), x.dtype());
}

Array cumsum(const Array& a, int axis, bool reverse, bool inclusive) {
  return detail::scan(a, axis, reverse, inclusive, detail::ScanOp::Sum, "cumsum");
}
Array cumprod(const Array& a, int axis, bool reverse, bool inclusive) {
  return detail::scan(a, axis, reverse, inclusive, detail::ScanOp::Prod, "cumprod");
}
Array cummax(const Array& a, int axis, bool reverse, bool inclusive) {
  return detail::scan(a, axis, reverse, inclusive, detail::ScanOp::Max, "cummax");
}

Array sort(const Array& a, int axis) {
  detail::need(a, "sort");
  if (a.ndim() == 0) return a;
  return detail::alongLastAxis(a, axis, [](const Array& x) {
    return detail::makeArray(x.shape(), x.dtype(), std::make_shared<detail::Sort>(false), {x});
  });
}

Array argsort(const Array& a, int axis) {
  detail::need(a, "argsort");
  if (a.ndim() == 0) return zeros({}, Dtype::UInt32);
  return detail::alongLastAxis(a, axis, [](const Array& x) {
    return detail::makeArray(x.shape(), Dtype::UInt32, std::make_shared<detail::Sort>(true), {x});
  });
}

Array topk(const Array& a, int k, int axis) {
  detail::need(a, "topk");
  const int ax = detail::normalizeAxis(axis, a.ndim(), "topk");
  const int64_t n = a.shape()[ax];
  if (k < 0 || k > n) throw TensorError("topk: k out of range");
  if (k == 0) return sliceAxis(a, ax, 0, 0);
  return detail::alongLastAxis(a, ax, [&](const Array& x) {
    Shape shape = x.shape();
    shape.back() = k;
    return detail::makeArray(shape, x.dtype(), std::make_shared<detail::Sort>(false, k), {x});
  });
}

Array argpartition(const Array& a, int kth, int axis) {
  detail::need(a, "argpartition");
  const int ax = detail::normalizeAxis(axis, a.ndim(), "argpartition");
  if (kth < 0 || kth >= a.shape()[ax]) throw TensorError("argpartition: kth out of range");
  return argsort(a, ax);  // a full sort is a valid partition
}

}  // namespace tensor
