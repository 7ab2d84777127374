// Operations that only change how a buffer is read: reshape, transpose, broadcast, slices, strided
// and dtype views. They share the input's buffer; a reshape the strides cannot express copies.
#include <algorithm>
#include <numeric>

#include "Tensor/Ops/OpsCommon.h"

namespace tensor {

namespace detail {
namespace {

// Strides for reading a [oldShape, oldStrides] buffer as newShape without a copy, if possible.
bool reshapeStrides(const Shape& oldShape, const Strides& oldStrides, const Shape& newShape, Strides& out) {
  // Size-1 axes are dropped from both shapes, then the rest is cut into groups of neighbouring
  // axes with equal products. Old [2,3,4] with strides [12,4,1] read as [6,4] pairs {2,3} with {6}
  // and {4} with {4}, giving strides [4,1].
  Shape od;
  Strides os;
  for (size_t i = 0; i < oldShape.size(); ++i)
    if (oldShape[i] != 1) {
      od.push_back(oldShape[i]);
      os.push_back(oldStrides[i]);
    }
  // Size-1 axes of the new shape keep stride 0: their only index is 0, so the stride has no effect
  // on the address.
  out.assign(newShape.size(), 0);
  std::vector<size_t> newIdx;
  Shape nd;
  for (size_t i = 0; i < newShape.size(); ++i)
    if (newShape[i] != 1) {
      newIdx.push_back(i);
      nd.push_back(newShape[i]);
    }
  size_t oi = 0, ni = 0;
  Strides ns(nd.size(), 0);
  while (ni < nd.size() && oi < od.size()) {
    size_t oj = oi + 1, nj = ni + 1;
    int64_t np = nd[ni], op = od[oi];
    while (np != op) {
      // The side with the smaller product takes in its next axis until both products agree.
      // Running out of axes first means the groups cannot match, and the caller has to copy.
      if (np < op) {
        if (nj >= nd.size()) return false;
        np *= nd[nj++];
      } else {
        if (oj >= od.size()) return false;
        op *= od[oj++];
      }
    }
    // Old axes that fall in one group must already be laid out back to back, each stride being the
    // next size times the next stride. In the [2,3,4] case 12 == 3 * 4 holds. A transposed [3,2]
    // with strides [1,3] read as [6] fails, because 1 != 2 * 3.
    for (size_t k = oi; k + 1 < oj; ++k)
      if (os[k] != od[k + 1] * os[k + 1]) return false;
    // The innermost new axis steps like the innermost old axis of the group, and the outer ones
    // are built from it. An axis of 6 with stride 4 split into [2,3] gets 4 for the inner axis and
    // 4 * 3 = 12 for the outer.
    ns[nj - 1] = os[oj - 1];
    for (size_t k = nj - 1; k > ni; --k) ns[k - 1] = ns[k] * nd[k];
    ni = nj;
    oi = oj;
  }
  if (ni != nd.size() || oi != od.size()) return false;
  for (size_t k = 0; k < nd.size(); ++k) out[newIdx[k]] = ns[k];
  return true;
}

enum class ViewKind { Reshape, Broadcast, Transpose, Slice, AsStrided, Dtype, Identity, Diagonal };

// One primitive serves all the view functions below; kind decides which of the other fields count.
// Those functions validate and normalise their arguments before filling the fields in, so eval and
// vjp use them without checking again. Strides and offsets count elements, not bytes.
class View : public Primitive {
 public:
  ViewKind kind;
  Axes perm;                                 // Transpose
  Shape start, step;                         // Slice
  Strides strides;                           // AsStrided
  int64_t offset = 0;                        // AsStrided
  int axis1 = 0, axis2 = 0, diagOffset = 0;  // Diagonal
  explicit View(ViewKind k) : kind(k) {}
  const char* name() const override {
    switch (kind) {
      case ViewKind::Reshape:
        return "Reshape";
      case ViewKind::Broadcast:
        return "Broadcast";
      case ViewKind::Transpose:
        return "Transpose";
      case ViewKind::Slice:
        return "Slice";
      case ViewKind::AsStrided:
        return "AsStrided";
      case ViewKind::Dtype:
        return "View";
      case ViewKind::Diagonal:
        return "Diagonal";
      default:
        return "StopGradient";
    }
  }
  void eval(const std::vector<Array>& inputs, ArrayNode& out) override {
    const ArrayNode& in = *inputs[0].node();
    switch (kind) {
      case ViewKind::Identity:
        out.setData(in.buffer, in.strides, in.offset);
        return;
      case ViewKind::Reshape: {
        Strides s;
        // An empty input skips the stride search: products containing a zero cannot pair up the
        // axes, and there is no element to address anyway.
        if (in.size() == 0 || !reshapeStrides(in.shape, in.strides, out.shape, s)) {
          Array c = contiguousNow(inputs[0]);
          // The packed copy can take plain row-major strides for any shape of the same size, but
          // its own offset must be kept because setData is given the buffer, not the first
          // element.
          out.setData(c.node()->buffer, rowMajorStrides(out.shape), c.node()->offset);
          return;
        }
        out.setData(in.buffer, s, in.offset);
        return;
      }
      case ViewKind::Broadcast:
        out.setData(in.buffer, viewOf(in, out.shape).strides, in.offset);
        return;
      case ViewKind::Transpose: {
        Strides s(perm.size());
        // Output axis i is input axis perm[i], the same rule transpose() uses to compute the
        // shape.
        for (size_t i = 0; i < perm.size(); ++i) s[i] = in.strides[perm[i]];
        out.setData(in.buffer, s, in.offset);
        return;
      }
      case ViewKind::Slice: {
        Strides s = in.strides;
        int64_t off = in.offset;
        for (size_t i = 0; i < s.size(); ++i) {
          // The start of an empty axis may lie just outside the input, for example at n or -1
          // after clamping in slice(), so it is left out of the offset. Otherwise the offset moves
          // to the first element read, which for a negative step is the highest index.
          if (out.shape[i] > 0) off += start[i] * in.strides[i];
          s[i] = in.strides[i] * step[i];
        }
        out.setData(in.buffer, s, off);
        return;
      }
      case ViewKind::AsStrided: {
        // The input is packed first so that the requested strides and offset count its elements in
        // row-major order, whatever its own layout. The bounds check in asStrided() compares with
        // a.size() and depends on this.
        Array c = contiguousNow(inputs[0]);
        out.setData(c.node()->buffer, strides, c.node()->offset + offset);
        return;
      }
      case ViewKind::Dtype: {
        Array c = contiguousNow(inputs[0]);
        // The offset has to be restated in elements of the new dtype. An offset of 3 one-byte
        // elements is 3 bytes, which is no whole number of 4-byte elements, so that case copies
        // the data to a fresh buffer starting at 0. An offset of 8 such elements becomes 2.
        const int64_t bytesOff = c.node()->offset * int64_t(sizeOf(in.dtype));
        if (bytesOff % int64_t(sizeOf(out.dtype)) != 0) {
          Array fresh = makeEvaluated(in.shape, in.dtype);
          std::memcpy(fresh.node()->bytes(), c.node()->bytes(), c.nbytes());
          out.setData(fresh.node()->buffer, rowMajorStrides(out.shape), 0);
          return;
        }
        out.setData(c.node()->buffer, rowMajorStrides(out.shape), bytesOff / int64_t(sizeOf(out.dtype)));
        return;
      }
      case ViewKind::Diagonal: {
        Strides s;
        for (size_t i = 0; i < in.shape.size(); ++i)
          if (int(i) != axis1 && int(i) != axis2) s.push_back(in.strides[i]);
        // Moving one step along the diagonal moves one step on both axes, so their strides add up.
        // A row-major [3,4] input has strides [4,1]; with diagOffset 1 the view starts at element
        // 1 with stride 5 and reads 1, 6, 11.
        s.push_back(in.strides[axis1] + in.strides[axis2]);
        int64_t off = in.offset;
        // A positive offset shifts along axis2 and a negative one along axis1. An empty diagonal
        // keeps the input's offset, since the shifted start could lie outside the data.
        if (out.size() > 0) off += diagOffset >= 0 ? diagOffset * in.strides[axis2] : -diagOffset * in.strides[axis1];
        out.setData(in.buffer, s, off);
        return;
      }
    }
  }
  std::vector<Array> vjp(const std::vector<Array>& inputs, const Array& cotangent, const Array&,
                         const std::vector<int>&) override {
    const Array& x = inputs[0];
    switch (kind) {
      case ViewKind::Reshape:
        return {reshape(cotangent, x.shape())};
      case ViewKind::Broadcast:
        return {sumToShape(cotangent, x.shape())};
      case ViewKind::Transpose: {
        Axes inv(perm.size());
        // The gradient needs the inverse permutation: perm [2,0,1] sends axis 0 to position 1, 1
        // to 2 and 2 to 0, so inv is [1,2,0].
        for (size_t i = 0; i < perm.size(); ++i) inv[perm[i]] = int(i);
        return {transpose(cotangent, inv)};
      }
      case ViewKind::Slice: {
        // The cotangent goes back into the sliced region of zeros; axes read backwards are turned
        // around first so the region is written with positive steps.
        Array c = cotangent;
        const int nd = x.ndim();
        Shape b(nd), e(nd), st(nd);
        for (int i = 0; i < nd; ++i) {
          const int64_t n = c.shape()[i];
          // An empty slice read nothing, so the gradient is all zeros; returning here also avoids
          // computing bounds from n - 1 = -1.
          if (n == 0) return {zerosLike(x)};
          if (step[i] > 0) {
            b[i] = start[i];
            st[i] = step[i];
          } else {
            // The region is described from its lowest index upwards. With size 5, start 4 and step
            // -2, the slice read 4, 2, 0, so n is 3, b becomes 4 + 2 * -2 = 0 and the step 2. The
            // cotangent is reversed on this axis to match.
            b[i] = start[i] + (n - 1) * step[i];
            st[i] = -step[i];
            c = sliceAxis(c, i, n - 1, -n - 1, -1);
          }
          // The stop is one past the last index written, here 0 + 2 * 2 + 1 = 5, so it stays
          // within the axis even when the step does not divide its size evenly.
          e[i] = b[i] + (n - 1) * st[i] + 1;
        }
        return {sliceUpdate(zeros(x.shape(), c.dtype()), c, b, e, st)};
      }
      case ViewKind::Identity:
        return {cotangent};
      case ViewKind::Diagonal:
      case ViewKind::AsStrided: {
        // Through the flat positions the view reads: its transpose is an accumulating scatter.
        Array positions = reshape(arange(x.size(), Dtype::Int32), x.shape());
        // A copy of this same view is applied to an array holding each element's flat index, so
        // picked tells which input element every output came from. Where strides overlap, an
        // element is read more than once and its cotangents must add up: shape [2,2] with strides
        // [1,1] reads 0, 1, 1, 2, so element 1 receives two contributions.
        Array picked = makeArray(cotangent.shape(), Dtype::Int32, std::make_shared<View>(*this), {positions});
        Array flat =
            scatterAdd(zeros({x.size()}, cotangent.dtype()), {reshape(picked, {-1})}, reshape(cotangent, {-1, 1}), {0});
        return {reshape(flat, x.shape())};
      }
      case ViewKind::Dtype:
        throw TensorError("no gradient through a dtype view");
    }
    return {Array()};
  }
};

// Shape and dtype are fixed here, when the view is created; buffer, strides and offset are only
// set when eval runs.
Array makeView(const Array& a, Shape shape, Dtype dtype, std::shared_ptr<View> v) {
  return makeArray(std::move(shape), dtype, std::move(v), {a});
}

}  // namespace
}  // namespace detail

Array reshape(const Array& a, const Shape& shape) {
  detail::need(a, "reshape");
  Shape s = shape;
  int64_t known = 1;
  int infer = -1;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == -1) {
      if (infer >= 0) throw TensorError("reshape: more than one -1 dimension");
      infer = static_cast<int>(i);
    } else if (s[i] < 0) {
      throw TensorError("reshape: negative dimension");
    } else {
      known *= s[i];
    }
  }
  if (infer >= 0) {
    // With a known product of 0 any inferred size would fit, so that is rejected along with sizes
    // that do not divide. For 12 elements, [3,-1] becomes [3,4], while [5,-1] throws.
    if (known == 0 || a.size() % known != 0)
      throw TensorError("reshape: cannot infer the size of " + detail::shapeString(shape) + " from " +
                        detail::shapeString(a.shape()));
    s[infer] = a.size() / known;
  }
  if (detail::shapeSize(s) != a.size())
    throw TensorError("reshape: cannot reshape " + detail::shapeString(a.shape()) + " to " +
                      detail::shapeString(shape));
  // An unchanged shape returns the array itself, without adding a node.
  if (s == a.shape()) return a;
  return detail::makeView(a, s, a.dtype(), std::make_shared<detail::View>(detail::ViewKind::Reshape));
}

Array flatten(const Array& a, int startAxis, int endAxis) {
  detail::need(a, "flatten");
  // A scalar has no axis to normalise, so it is handled first and becomes a one-element vector.
  if (a.ndim() == 0) return reshape(a, {1});
  const int s = detail::normalizeAxis(startAxis, a.ndim(), "flatten");
  const int e = detail::normalizeAxis(endAxis, a.ndim(), "flatten");
  if (s > e) throw TensorError("flatten: start axis after end axis");
  Shape out(a.shape().begin(), a.shape().begin() + s);
  int64_t m = 1;
  // Axes s to e, both included, are merged: [2,3,4] flattened from 1 to 2 gives [2,12].
  for (int i = s; i <= e; ++i) m *= a.shape()[i];
  out.push_back(m);
  out.insert(out.end(), a.shape().begin() + e + 1, a.shape().end());
  return reshape(a, out);
}

Array unflatten(const Array& a, int axis, const Shape& shape) {
  detail::need(a, "unflatten");
  const int ax = detail::normalizeAxis(axis, a.ndim(), "unflatten");
  Shape out(a.shape().begin(), a.shape().begin() + ax);
  Shape inner = shape;
  int64_t known = 1;
  int infer = -1;
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == -1)
      infer = static_cast<int>(i);
    else
      known *= inner[i];
  }
  // The division may round down, and the product check on the next line catches that: an axis of
  // 10 split as [4,-1] infers 2, and 8 != 10 throws. The known > 0 test prevents a division by
  // zero.
  if (infer >= 0 && known > 0) inner[infer] = a.shape()[ax] / known;
  if (detail::shapeSize(inner) != a.shape()[ax]) throw TensorError("unflatten: shape does not match the axis size");
  out.insert(out.end(), inner.begin(), inner.end());
  out.insert(out.end(), a.shape().begin() + ax + 1, a.shape().end());
  return reshape(a, out);
}

Array transpose(const Array& a, const Axes& permutation) {
  detail::need(a, "transpose");
  const int nd = a.ndim();
  if (static_cast<int>(permutation.size()) != nd)
    throw TensorError("transpose: permutation length does not match ndim");
  Axes p;
  for (int x : permutation) p.push_back(detail::normalizeAxis(x, nd, "transpose"));
  // Sorting must give exactly 0..nd-1, which exposes a repeated axis such as [0,0,1]. p itself
  // keeps the requested order.
  Axes sorted = p;
  std::sort(sorted.begin(), sorted.end());
  for (int i = 0; i < nd; ++i)
    if (sorted[i] != i) throw TensorError("transpose: not a permutation");
  bool identity = true;
  for (int i = 0; i < nd; ++i) identity = identity && p[i] == i;
  if (identity) return a;
  Shape s(nd);
  for (int i = 0; i < nd; ++i) s[i] = a.shape()[p[i]];
  auto v = std::make_shared<detail::View>(detail::ViewKind::Transpose);
  v->perm = p;
  return detail::makeView(a, s, a.dtype(), v);
}

Array transpose(const Array& a) {
  detail::need(a, "transpose");
  Axes p(a.ndim());
  for (int i = 0; i < a.ndim(); ++i) p[i] = a.ndim() - 1 - i;
  return transpose(a, p);
}

Array swapaxes(const Array& a, int axis1, int axis2) {
  detail::need(a, "swapaxes");
  Axes p(a.ndim());
  std::iota(p.begin(), p.end(), 0);
  std::swap(p[detail::normalizeAxis(axis1, a.ndim(), "swapaxes")],
            p[detail::normalizeAxis(axis2, a.ndim(), "swapaxes")]);
  return transpose(a, p);
}

Array moveaxis(const Array& a, int source, int destination) {
  detail::need(a, "moveaxis");
  const int s = detail::normalizeAxis(source, a.ndim(), "moveaxis");
  const int d = detail::normalizeAxis(destination, a.ndim(), "moveaxis");
  Axes p;
  for (int i = 0; i < a.ndim(); ++i)
    if (i != s) p.push_back(i);
  // The source axis is inserted after it has been taken out, so d is its position in the result.
  // With four axes, moving 0 to 2 goes from [1,2,3] to [1,2,0,3].
  p.insert(p.begin() + d, s);
  return transpose(a, p);
}

Array expandDims(const Array& a, int axis) { return expandDims(a, Axes{axis}); }

Array expandDims(const Array& a, const Axes& axes) {
  detail::need(a, "expandDims");
  // The axes refer to positions in the result, so they are normalised against the enlarged rank.
  // Shape [3,4] with axes {0,3} becomes [1,3,4,1].
  const int nd = a.ndim() + static_cast<int>(axes.size());
  Axes ax = detail::normalizeAxes(axes, nd, "expandDims");
  Shape s;
  size_t k = 0, j = 0;
  for (int i = 0; i < nd; ++i) {
    // A single cursor walks ax, so this needs the axes distinct and in ascending order; one that
    // was passed over would not be matched later, and j would run past the input's shape.
    if (k < ax.size() && ax[k] == i) {
      s.push_back(1);
      ++k;
    } else {
      s.push_back(a.shape()[j++]);
    }
  }
  return reshape(a, s);
}

Array squeeze(const Array& a, int axis) { return squeeze(a, Axes{axis}); }

Array squeeze(const Array& a, const Axes& axes) {
  detail::need(a, "squeeze");
  Axes ax = detail::normalizeAxes(axes, a.ndim(), "squeeze");
  Shape s;
  size_t k = 0;
  for (int i = 0; i < a.ndim(); ++i) {
    // As in expandDims, the cursor needs ascending axes. A named axis must have size 1, since
    // dropping any other would change the element count.
    if (k < ax.size() && ax[k] == i) {
      if (a.shape()[i] != 1)
        throw TensorError("squeeze: axis " + std::to_string(i) + " has size " + std::to_string(a.shape()[i]));
      ++k;
    } else {
      s.push_back(a.shape()[i]);
    }
  }
  return reshape(a, s);
}

Array squeeze(const Array& a) {
  detail::need(a, "squeeze");
  Shape s;
  for (auto d : a.shape())
    if (d != 1) s.push_back(d);
  return reshape(a, s);
}

Array broadcastTo(const Array& a, const Shape& shape) {
  detail::need(a, "broadcastTo");
  if (a.shape() == shape) return a;
  Shape b = detail::broadcastShapes(a.shape(), shape, "broadcastTo");
  // Broadcasting works in both directions, so the common shape must also equal the target. Shape
  // [3] against [1] yields [3], which is not what was asked for and throws.
  if (b != shape)
    throw TensorError("broadcastTo: cannot broadcast " + detail::shapeString(a.shape()) + " to " +
                      detail::shapeString(shape));
  Array out = detail::makeView(a, shape, a.dtype(), std::make_shared<detail::View>(detail::ViewKind::Broadcast));
  return out;
}

std::vector<Array> broadcastArrays(const std::vector<Array>& arrays) {
  // The empty shape broadcasts with anything, so it is the neutral start for the fold; an empty
  // list returns an empty vector.
  Shape s;
  for (const Array& a : arrays)
    s = detail::broadcastShapes(s, detail::need(a, "broadcastArrays").shape(), "broadcastArrays");
  std::vector<Array> out;
  for (const Array& a : arrays) out.push_back(broadcastTo(a, s));
  return out;
}

Array slice(const Array& a, const Shape& start, const Shape& stop, const Shape& step) {
  detail::need(a, "slice");
  const int nd = a.ndim();
  if (start.size() > size_t(nd) || stop.size() > size_t(nd) || step.size() > size_t(nd))
    throw TensorError("slice: more bounds than axes");
  Shape st(nd), sp(nd), out(nd);
  bool whole = true;
  for (int i = 0; i < nd; ++i) {
    const int64_t n = a.shape()[i];
    // Bounds and steps may be shorter than the rank; trailing axes are then taken whole with step
    // 1.
    const int64_t s = i < int(step.size()) ? step[i] : 1;
    if (s == 0) throw TensorError("slice: step 0");
    int64_t b, e;
    if (s > 0) {
      b = i < int(start.size()) ? start[i] : 0;
      e = i < int(stop.size()) ? stop[i] : n;
      if (b < 0) b += n;
      if (e < 0) e += n;
      b = std::clamp<int64_t>(b, 0, n);
      e = std::clamp<int64_t>(e, 0, n);
      // The count is rounded up, so a last partial step still yields an element: from 1 to 8 by 3
      // gives (7 + 2) / 3 = 3, at indices 1, 4 and 7.
      out[i] = e > b ? (e - b + s - 1) / s : 0;
    } else {
      b = i < int(start.size()) ? start[i] : n - 1;
      // Going backwards, the stop has to be able to lie before index 0, which is written -1 after
      // normalising. A stop of exactly -1 is therefore kept as it is, unlike a start of -1, which
      // means the last element. The default -n - 1 also ends up at -1: with n = 5 and step -2, b
      // is 4, e is -1 and the count is (5 + 1) / 2 = 3.
      e = i < int(stop.size()) ? stop[i] : -n - 1;
      if (b < 0) b += n;
      if (e < -1) e += n;
      b = std::clamp<int64_t>(b, -1, n - 1);
      e = std::clamp<int64_t>(e, -1, n - 1);
      out[i] = b > e ? (b - e + (-s) - 1) / (-s) : 0;
    }
    st[i] = b;
    sp[i] = s;
    whole = whole && b == 0 && s == 1 && out[i] == n;
  }
  if (whole) return a;
  auto v = std::make_shared<detail::View>(detail::ViewKind::Slice);
  v->start = st;
  v->step = sp;
  return detail::makeView(a, out, a.dtype(), v);
}

Array sliceAxis(const Array& a, int axis, int64_t start, int64_t stop, int64_t step) {
  detail::need(a, "sliceAxis");
  const int ax = detail::normalizeAxis(axis, a.ndim(), "sliceAxis");
  // The other axes get their full range with step 1, so only ax is cut.
  Shape b(a.ndim(), 0), e = a.shape(), s(a.ndim(), 1);
  b[ax] = start;
  e[ax] = stop;
  s[ax] = step;
  if (step < 0) {
    for (int i = 0; i < a.ndim(); ++i)
      if (i != ax) {
        b[i] = 0;
        e[i] = a.shape()[i];
      }
  }
  return slice(a, b, e, s);
}

Array asStrided(const Array& a, const Shape& shape, const Strides& strides, int64_t offset) {
  detail::need(a, "asStrided");
  if (shape.size() != strides.size()) throw TensorError("asStrided: shape and strides differ in length");
  // lo and hi become the lowest and highest element the view can reach. Each axis moves only one
  // of them, by its full span: shape [3], stride -2 and offset 4 give a span of -4, hence lo 0 and
  // hi 4. An empty view reads nothing and is not bounds-checked.
  int64_t lo = offset, hi = offset;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 0) {
      lo = 0;
      hi = 0;
      break;
    }
    const int64_t span = (shape[i] - 1) * strides[i];
    if (span < 0)
      lo += span;
    else
      hi += span;
  }
  if (detail::shapeSize(shape) > 0 && (lo < 0 || hi >= a.size()))
    throw TensorError("asStrided: view reads outside the array");
  auto v = std::make_shared<detail::View>(detail::ViewKind::AsStrided);
  v->strides = strides;
  v->offset = offset;
  return detail::makeView(a, shape, a.dtype(), v);
}

Array view(const Array& a, Dtype dtype) {
  detail::need(a, "view");
  const size_t from = sizeOf(a.dtype()), to = sizeOf(dtype);
  Shape s = a.shape();
  if (s.empty()) {
    if (from != to) throw TensorError("view: a scalar cannot change its element size");
  } else if (from != to) {
    // Only the last axis absorbs a change of element size: 6 elements of 4 bytes are 24 bytes, or
    // 3 elements of 8 bytes. Its bytes must divide evenly.
    const int64_t bytes = s.back() * int64_t(from);
    if (bytes % int64_t(to) != 0) throw TensorError("view: last axis does not fit the new element size");
    s.back() = bytes / int64_t(to);
  }
  if (dtype == a.dtype()) return a;
  return detail::makeView(a, s, dtype, std::make_shared<detail::View>(detail::ViewKind::Dtype));
}

Array stopGradient(const Array& a) {
  detail::need(a, "stopGradient");
  // A separate node is needed because clearing the tracer flag on the input would also cut it off
  // from its other uses.
  Array out = detail::makeView(a, a.shape(), a.dtype(), std::make_shared<detail::View>(detail::ViewKind::Identity));
  out.node()->tracer = false;  // nothing flows back through it
  return out;
}

Array diagonal(const Array& a, int offset, int axis1, int axis2) {
  detail::need(a, "diagonal");
  const int a1 = detail::normalizeAxis(axis1, a.ndim(), "diagonal"),
            a2 = detail::normalizeAxis(axis2, a.ndim(), "diagonal");
  if (a1 == a2) throw TensorError("diagonal: the two axes must differ");
  Shape s;
  for (int i = 0; i < a.ndim(); ++i)
    if (i != a1 && i != a2) s.push_back(a.shape()[i]);
  const int64_t n1 = a.shape()[a1], n2 = a.shape()[a2];
  // The offset shortens the axis it moves along. For [3,4], offset 1 gives min(3, 3) = 3 and
  // offset -1 gives min(2, 4) = 2; an offset beyond the axis gives 0 instead of a negative length.
  const int64_t len =
      offset >= 0 ? std::max<int64_t>(0, std::min(n1, n2 - offset)) : std::max<int64_t>(0, std::min(n1 + offset, n2));
  s.push_back(len);
  auto v = std::make_shared<detail::View>(detail::ViewKind::Diagonal);
  v->axis1 = a1;
  v->axis2 = a2;
  v->diagOffset = offset;
  return detail::makeView(a, s, a.dtype(), v);
}

Array flip(const Array& a, int axis) {
  detail::need(a, "flip");
  const int ax = detail::normalizeAxis(axis, a.ndim(), "flip");
  // The stop -n - 1 is normalised by slice() to -1, just before index 0, so the first element is
  // included.
  return sliceAxis(a, ax, a.shape()[ax] - 1, -a.shape()[ax] - 1, -1);
}

}  // namespace tensor
