// Operations that assemble or pick elements: concatenation, slice updates, gathers and scatters,
// and the compositions built on them (stack, split, repeat, tile, pad, roll, outer).
#include <algorithm>

#include "Tensor/Ops/OpsCommon.h"

namespace tensor {

namespace detail {
namespace {

// Joins inputs by copying each one into its own band of a fresh row-major buffer. Callers go
// through concatenate(), which has already cast the inputs to one dtype and checked that all axes
// but this one agree, so nothing is checked again here.
class Concatenate : public Primitive {
 public:
  int axis;
  explicit Concatenate(int a) : axis(a) {}
  const char* name() const override { return "Concatenate"; }
  void eval(const std::vector<Array>& inputs, ArrayNode& out) override {
    Array o = makeEvaluated(out.shape, out.dtype);
    const Strides os = rowMajorStrides(out.shape);
    // Counts the positions along the axis that earlier inputs have filled. Joining {2,3} and {2,2}
    // on axis 1 gives strides {5,1}: the second input starts at element 3 and steps 5 per row, so
    // it lands in columns 3 and 4 of both rows.
    int64_t at = 0;
    for (const Array& in : inputs) {
      char* dst = o.node()->bytes() + at * os[axis] * int64_t(sizeOf(out.dtype));
      copyRegion(in.shape(), viewOf(in, in.shape()), dst, os);
      at += in.shape()[axis];
    }
    out.setContiguousData(o.node()->buffer);
  }
  std::vector<Array> vjp(const std::vector<Array>& inputs, const Array& g, const Array&,
                         const std::vector<int>& argnums) override {
    // Running sums of the inputs' sizes along the axis, so input a owns the range begin[a] to
    // begin[a + 1] of the cotangent. Sizes 3 and 2 give {0, 3, 5}.
    std::vector<int64_t> begin{0};
    for (const Array& in : inputs) begin.push_back(begin.back() + in.shape()[axis]);
    std::vector<Array> out;
    for (int a : argnums) out.push_back(sliceAxis(g, axis, begin[a], begin[a + 1]));
    return out;
  }
};

class SliceUpdate : public Primitive {
 public:
  // One entry per axis, already wrapped, clamped and with positive steps, as sliceUpdate()
  // prepares them. No stop is kept because the extent follows from the update's shape.
  Shape start, step;
  const char* name() const override { return "SliceUpdate"; }
  void eval(const std::vector<Array>& inputs, ArrayNode& out) override {
    Array o = makeEvaluated(out.shape, out.dtype);
    const ArrayNode& a = *inputs[0].node();
    // The whole target is copied first; the region is then overwritten on top of it, so the order
    // of the two copies matters.
    copyStrided(out.shape, viewOf(a, out.shape), out.dtype, o.node()->bytes());
    const Array& u = inputs[1];  // already shaped as the region
    Strides os = rowMajorStrides(out.shape);
    int64_t off = 0;
    // The offset needs the plain stride, so it is added before the stride is scaled by the step.
    // In one dimension, start 2 and step 3 give offset 2 and stride 3, and the update's elements
    // go to 2, 5 and 8.
    for (size_t i = 0; i < os.size(); ++i) {
      off += start[i] * os[i];
      os[i] *= step[i];
    }
    copyRegion(u.shape(), viewOf(u, u.shape()), o.node()->bytes() + off * int64_t(sizeOf(out.dtype)), os);
    out.setContiguousData(o.node()->buffer);
  }
  std::vector<Array> vjp(const std::vector<Array>& inputs, const Array& g, const Array&,
                         const std::vector<int>& argnums) override {
    const Shape& region = inputs[1].shape();
    Shape stop(region.size());
    // Rebuilds a stop bound that is one past the last element touched: start 1, step 2 and 3
    // elements give 1 + 2 * 2 + 1 = 6, covering 1, 3 and 5. An empty region gets stop equal to
    // start.
    for (size_t i = 0; i < region.size(); ++i) stop[i] = start[i] + (region[i] > 0 ? (region[i] - 1) * step[i] + 1 : 0);
    std::vector<Array> out;
    for (int a : argnums) {
      // Overwritten positions no longer depend on the target, so its cotangent is zeroed there,
      // while the update's cotangent is what g holds at those same positions.
      if (a == 0)
        out.push_back(sliceUpdate(g, zeros(region, g.dtype()), start, stop, step));
      else
        out.push_back(slice(g, start, stop, step));
    }
    return out;
  }
};

// Writes the update into the first input's own memory (see sliceUpdateInPlace): the result is that
// memory, with the input's strides.
class SliceUpdateInPlace : public Primitive {
 public:
  // Both values are checked by sliceUpdateInPlace(): the axis is normalised, and start plus the
  // update's length fits within the target.
  int axis;
  int64_t start;
  SliceUpdateInPlace(int a, int64_t s) : axis(a), start(s) {}
  const char* name() const override { return "SliceUpdateInPlace"; }
  void eval(const std::vector<Array>& inputs, ArrayNode& out) override {
    const ArrayNode& a = *inputs[0].node();
    // In a row-major buffer each element has a place of its own. A view that maps several
    // positions to one element would show a single write at all of them.
    if (!a.rowContiguous()) throw TensorError("sliceUpdateInPlace: the target is not a row-major buffer");
    const Array& u = inputs[1];
    char* at = a.bytes() + start * a.strides[size_t(axis)] * int64_t(sizeOf(a.dtype));
    // Using the target's own strides lets the update be narrower than the target along the axis
    // and still land on the right rows.
    copyRegion(u.shape(), viewOf(u, u.shape()), at, a.strides);
    // The output shares the input's buffer, so whatever else reads that buffer afterwards sees the
    // new values too.
    out.setData(a.buffer, a.strides, a.offset);
  }
};

// Indices as int64 with negative values wrapped; out-of-range indices are an error, not a stray read.
std::vector<int64_t> readIndices(const Array& idx, int64_t bound, const char* op) {
  std::vector<int64_t> v(static_cast<size_t>(idx.size()));
  // Converts whatever integer type the indices have and lays them out densely, so v[k] is the k-th
  // index in row-major order. The callers rely on that order.
  copyStrided(idx.shape(), viewOf(idx, idx.shape()), Dtype::Int64, v.data());
  for (auto& i : v) {
    // Wraps once only: with bound 5, -1 becomes 4, but -6 becomes -1 and is rejected below. A
    // bound of 0 rejects every index.
    if (i < 0) i += bound;
    if (i < 0 || i >= bound) throw TensorError(std::string(op) + ": index out of range");
  }
  return v;
}

// out[o, j, i] = a[o, idx[j], i]
class Gather : public Primitive {
 public:
  // Already normalised by take(), so it can be used directly as a position in the shape.
  int axis;
  explicit Gather(int a) : axis(a) {}
  const char* name() const override { return "Gather"; }
  void eval(const std::vector<Array>& inputs, ArrayNode& out) override {
    Array a = contiguousNow(inputs[0]);
    const Shape& as = a.shape();
    const int64_t n = as[axis];
    const std::vector<int64_t> idx = readIndices(inputs[1], n, "take");
    // Treats the array as [outer, n, inner], so each pair of outer position and index moves one
    // unbroken run of inner elements. Shape {2,3,4} on axis 1 gives outer 2, n 3 and inner 4.
    int64_t outer = 1, inner = 1;
    for (int i = 0; i < axis; ++i) outer *= as[i];
    for (size_t i = axis + 1; i < as.size(); ++i) inner *= as[i];
    const size_t rowBytes = static_cast<size_t>(inner) * sizeOf(out.dtype);
    const int64_t J = static_cast<int64_t>(idx.size());
    Array o = makeEvaluated(out.shape, out.dtype);
    const char* src = a.node()->bytes();
    char* dst = o.node()->bytes();
    // Sizes the chunks to about 64 KiB of copying: 16-byte rows give 4096 rows. The inner max
    // avoids dividing by zero for empty rows, the outer one keeps the chunk at one row or more
    // when rows are large. Each t writes only its own output row, so chunks do not overlap.
    backend::parallelFor(outer * J, std::max<int64_t>(1, 65536 / std::max<size_t>(1, rowBytes)),
                         [&](int64_t t0, int64_t t1) {
                           for (int64_t t = t0; t < t1; ++t) {
                             // With no indices J is 0, but then the range is empty and this
                             // division is not reached. For n 3 and indices {2, 0}, t = 3 gives oi
                             // 1 and j 1, so source row 1 * 3 + 0 = 3 is copied to output row 3.
                             const int64_t oi = t / J, j = t % J;
                             std::memcpy(dst + t * rowBytes, src + (oi * n + idx[j]) * rowBytes, rowBytes);
                           }
                         });
    out.setContiguousData(o.node()->buffer);
  }
  std::vector<Array> vjp(const std::vector<Array>& inputs, const Array& g, const Array&,
                         const std::vector<int>& argnums) override {
    // Rows picked several times collect every cotangent: an accumulating scatter of the index axes
    // moved in front of the rest.
    const Array& a = inputs[0];
    const Array& idx = inputs[1];
    const int k = idx.ndim();
    Axes perm;
    // The index array's k axes sit at axis in g. For a {2,3,4}, axis 1 and 5 indices, g is
    // {2,5,4}; perm {1,0,2} turns it into {5,2,4}.
    for (int i = 0; i < k; ++i) perm.push_back(axis + i);
    for (int i = 0; i < axis; ++i) perm.push_back(i);
    for (int i = axis + k; i < g.ndim(); ++i) perm.push_back(i);
    Shape updateShape = idx.shape();
    Shape slice = a.shape();
    // Scatter updates have the index shape followed by the target's shape with 1 on the indexed
    // axis, so the {5,2,4} above is reshaped to {5,2,1,4}.
    slice[axis] = 1;
    updateShape.insert(updateShape.end(), slice.begin(), slice.end());
    Array u = reshape(transpose(g, perm), updateShape);
    std::vector<Array> out;
    // The indices are integers with no derivative, so their slot holds an empty Array.
    for (int arg : argnums)
      out.push_back(arg == 0 ? scatterAdd(zeros(a.shape(), g.dtype()), {idx}, u, {axis}) : Array());
    return out;
  }
};

// takeAlongAxis / putAlongAxis over [outer, n, inner] data with indices [outer, J, inner].
class AlongAxis : public Primitive {
 public:
  int axis;
  // Chooses the direction and the inputs: false takes {array, indices}, true takes {array,
  // indices, values}. The wrappers have already broadcast them to agree outside the axis.
  bool put;
  AlongAxis(int a, bool p) : axis(a), put(p) {}
  const char* name() const override { return put ? "PutAlongAxis" : "TakeAlongAxis"; }
  void eval(const std::vector<Array>& inputs, ArrayNode& out) override {
    Array a = contiguousNow(inputs[0]);
    const Shape& as = a.shape();
    const Array& indices = inputs[1];
    const int64_t n = as[axis];
    const std::vector<int64_t> idx = readIndices(indices, n, put ? "putAlongAxis" : "takeAlongAxis");
    const Shape& is = indices.shape();
    // Measured on the indices' shape, which matches the array's on all axes but this one, so the
    // same outer and inner hold for both.
    int64_t outer = 1, inner = 1;
    for (int i = 0; i < axis; ++i) outer *= is[i];
    for (size_t i = axis + 1; i < is.size(); ++i) inner *= is[i];
    const int64_t J = is[axis];
    const size_t es = sizeOf(out.dtype);
    Array o = makeEvaluated(out.shape, out.dtype);
    char* dst = o.node()->bytes();
    const char* src = a.node()->bytes();
    if (!put) {
      for (int64_t oi = 0; oi < outer; ++oi)
        for (int64_t j = 0; j < J; ++j)
          for (int64_t i = 0; i < inner; ++i) {
            // k is the position in the index array and also in the output. With n 3, J 2 and inner
            // 2, the point oi 1, j 0, i 1 gives k = 5; if idx[5] is 2, the source element is (1 *
            // 3 + 2) * 2 + 1 = 11.
            const int64_t k = (oi * J + j) * inner + i;
            std::memcpy(dst + k * es, src + ((oi * n + idx[k]) * inner + i) * es, es);
          }
    } else {
      // Elements no index names keep the array's value, so the full copy has to come before the
      // writes.
      std::memcpy(dst, src, a.nbytes());
      Array v = contiguousNow(inputs[2]);
      const char* vals = v.node()->bytes();
      // Must stay sequential in rising j: when two indices along the axis name the same element,
      // the later value wins, and vjp works out its cotangents on that basis.
      for (int64_t oi = 0; oi < outer; ++oi)
        for (int64_t j = 0; j < J; ++j)
          for (int64_t i = 0; i < inner; ++i) {
            const int64_t k = (oi * J + j) * inner + i;
            std::memcpy(dst + ((oi * n + idx[k]) * inner + i) * es, vals + k * es, es);
          }
    }
    out.setContiguousData(o.node()->buffer);
  }
  std::vector<Array> vjp(const std::vector<Array>& inputs, const Array& g, const Array&,
                         const std::vector<int>& argnums) override {
    const Array& a = inputs[0];
    const Array& indices = inputs[1];
    std::vector<Array> out;
    for (int arg : argnums) {
      if (arg == 1) {
        out.push_back(Array());
      } else if (!put && arg == 0) {
        // Every element picked lands back where it came from, repeated picks adding up.
        std::vector<Array> where;
        // Indexing every axis makes each scatter slice a single element. The indices serve the
        // chosen axis, and a grid of plain positions serves each other axis. The locals where and
        // full hide the functions of those names inside this block.
        Axes all;
        for (int d = 0; d < a.ndim(); ++d) {
          all.push_back(d);
          if (d == axis) {
            where.push_back(indices);
            continue;
          }
          // Size 1 everywhere except d, so that after broadcasting each entry holds its own
          // coordinate along d.
          Shape s(a.ndim(), 1);
          s[d] = indices.shape()[d];
          where.push_back(broadcastTo(reshape(arange(indices.shape()[d], Dtype::Int32), s), indices.shape()));
        }
        // One trailing 1 per axis of the array, because the slice each update covers is a single
        // element.
        Shape full = indices.shape();
        full.insert(full.end(), size_t(a.ndim()), int64_t(1));
        out.push_back(scatterAdd(zeros(a.shape(), g.dtype()), where, reshape(g, full), all));
      } else if (arg == 0) {
        // An overwritten element no longer depends on the array, so its cotangent becomes zero.
        out.push_back(putAlongAxis(g, indices, zeros({}, g.dtype()), axis));
      } else {
        // Only the last of several values put at one place stays there and gets its cotangent.
        Shape line(size_t(indices.ndim()), 1);
        line[size_t(axis)] = indices.shape()[axis];
        const Array order = broadcastTo(reshape(arange(indices.shape()[axis], Dtype::Int32), line), indices.shape());
        // Puts each value's own number where the value went, then reads it back. Indices {2, 0, 2}
        // with numbers {0, 1, 2} leave {1, -1, 2}; reading back gives {2, 1, 2}, so value 0 was
        // overwritten and only 1 and 2 are kept.
        const Array last = putAlongAxis(full(a.shape(), -1.0, Dtype::Int32), indices, order, axis);
        const Array kept = equal(takeAlongAxis(last, indices, axis), order);
        out.push_back(where(kept, takeAlongAxis(g, indices, axis), zeros({}, g.dtype())));
      }
    }
    return out;
  }
};

// out = a; out[idx0[k], idx1[k], ..., slice] (= or +=) updates[k, slice]
class Scatter : public Primitive {
 public:
  // Normalised axes, the k-th matching input 1 + k. Input 0 is the target and the updates come
  // last.
  Axes axes;
  bool accumulate;
  Scatter(Axes a, bool acc) : axes(std::move(a)), accumulate(acc) {}
  const char* name() const override { return accumulate ? "ScatterAdd" : "Scatter"; }
  void eval(const std::vector<Array>& inputs, ArrayNode& out) override {
    const size_t nIdx = axes.size();
    Array o = makeEvaluated(out.shape, out.dtype);
    copyStrided(out.shape, viewOf(inputs[0], out.shape), out.dtype, o.node()->bytes());
    const Strides os = rowMajorStrides(out.shape);
    std::vector<std::vector<int64_t>> idx;
    for (size_t k = 0; k < nIdx; ++k) idx.push_back(readIndices(inputs[1 + k], out.shape[axes[k]], "scatter"));
    const Array& upd = inputs[1 + nIdx];
    // All index arrays have equal length because scatterImpl broadcasts them together. Without
    // any, there is one update and it covers the whole array.
    const int64_t count = nIdx ? static_cast<int64_t>(idx[0].size()) : 1;
    // The slice each update covers: the whole of every axis not indexed, one element of the others.
    Shape sliceShape = out.shape;
    // For output {4,5,3} indexed on axis 0 the slice is {1,5,3}, so update k begins k * 15
    // elements into the dense updates.
    for (int ax : axes) sliceShape[ax] = 1;
    const int64_t sliceSize = shapeSize(sliceShape);
    Array u = contiguousNow(upd, out.dtype);
    const size_t es = sizeOf(out.dtype);
    const Strides us = rowMajorStrides(sliceShape);
    // Updates run one after another, since several may hit the same place: plain scatter keeps the
    // last, and the accumulating form has to see the sum left by the earlier ones.
    for (int64_t k = 0; k < count; ++k) {
      int64_t base = 0;
      // Sums index times stride over the indexed axes. With strides {15,3,1} and axes {0,1}, the
      // index pair (2, 4) starts at 30 + 12 = 42.
      for (size_t a = 0; a < nIdx; ++a) base += idx[a][k] * os[axes[a]];
      const char* src = u.node()->bytes() + k * sliceSize * int64_t(es);
      char* dst = o.node()->bytes() + base * int64_t(es);
      if (!accumulate) {
        // The source is dense but the destination walks with the output's strides. Indexing axis 1
        // of {4,5} makes the slice a column whose elements lie 5 apart.
        copyRegion(sliceShape, StridedView{src, out.dtype, us}, dst, os);
      } else {
        Shape sh = sliceShape;
        Strides dstStrides = os;
        StridedView dv{dst, out.dtype, dstStrides}, sv{src, out.dtype, us};
        // Accumulate through a temporary: sum = dst + src, written back to the strided slice.
        Array tmp = makeEvaluated(sh, out.dtype);
        // The argument only carries the type to compute in; the null pointers passed below are not
        // read.
        auto add = [&](auto* tag) {
          using C = std::remove_pointer_t<decltype(tag)>;
          mapStrided<C, 2>(sh, {dv, sv}, out.dtype, tmp.node()->bytes(), [](const C* const* in, C* r, int64_t n) {
            for (int64_t i = 0; i < n; ++i) r[i] = in[0][i] + in[1][i];
          });
        };
        // Integers are added in 64 bits of matching signedness and floating types in float; the
        // result is stored in the output's dtype.
        if (isFloating(out.dtype))
          add(static_cast<float*>(nullptr));
        else if (computeKind(out.dtype) == ComputeKind::Unsigned)
          add(static_cast<uint64_t*>(nullptr));
        else
          add(static_cast<int64_t*>(nullptr));
        copyRegion(sh, StridedView{tmp.node()->bytes(), out.dtype, rowMajorStrides(sh)}, dst, os);
      }
    }
    out.setContiguousData(o.node()->buffer);
  }
  std::vector<Array> vjp(const std::vector<Array>& inputs, const Array& g, const Array&,
                         const std::vector<int>& argnums) override {
    const size_t nIdx = axes.size();
    std::vector<Array> idx(inputs.begin() + 1, inputs.begin() + 1 + nIdx);
    const Array& upd = inputs[1 + nIdx];
    std::vector<Array> out;
    for (int arg : argnums) {
      if (arg == 0) {
        // Written positions lose the old value's cotangent unless the scatter accumulated.
        out.push_back(accumulate ? g : scatter(g, idx, zeros({}, g.dtype()), axes));
      } else if (size_t(arg) == 1 + nIdx) {
        // Each update reads the cotangent at the position it was written to.
        Axes perm(axes.begin(), axes.end());
        // Puts the indexed axes first, in the order of axes, and the others after them in their
        // natural order, so the indexed ones can be merged into one.
        for (int d = 0; d < g.ndim(); ++d)
          if (std::find(axes.begin(), axes.end(), d) == axes.end()) perm.push_back(d);
        Shape rest;
        int64_t lead = 1;
        for (int ax : axes) lead *= g.shape()[ax];
        for (size_t i = nIdx; i < perm.size(); ++i) rest.push_back(g.shape()[perm[i]]);
        // For g {4,5,3} and axes {0,2}, perm is {0,2,1} and the flat shape is {12,5}: one row for
        // each possible index pair.
        Shape flatShape{lead};
        flatShape.insert(flatShape.end(), rest.begin(), rest.end());
        Array flatG = reshape(transpose(g, perm), flatShape);
        Array flatIdx = zeros(idx.empty() ? Shape{1} : idx[0].shape(), Dtype::Int64);
        int64_t stride = 1;
        // Merges the index arrays into one row number, last axis first so that stride grows as in
        // row-major order. With extents 4 and 3, the pair (2, 1) becomes 1 + 2 * 3 = 7.
        for (int k = int(nIdx) - 1; k >= 0; --k) {
          Array i = astype(idx[k], Dtype::Int64);
          const int64_t n = g.shape()[axes[k]];
          // Negative indices must be wrapped per axis before merging. With those extents (2, -1)
          // would otherwise give row 5 instead of 2 * 3 + 2 = 8, a valid but wrong row.
          i = where(less(i, Array::scalar(0.0, Dtype::Int64)), add(i, Array::scalar(double(n), Dtype::Int64)), i);
          flatIdx = add(flatIdx, multiply(i, Array::scalar(double(stride), Dtype::Int64)));
          stride *= n;
        }
        Array picked = take(flatG, flatIdx, 0);
        if (!accumulate) {
          // Of several updates written to one position only the last one stays, so only it
          // receives the cotangent: scattering the updates' own numbers finds that one.
          const int64_t count = flatIdx.size();
          const Array order = arange(count, Dtype::Int64);
          const Array last = scatter(full({lead}, -1.0, Dtype::Int64), {flatIdx}, order, {0});
          // One flag per update, with size 1 on the remaining axes so it broadcasts over the whole
          // picked slice.
          Shape keepShape(size_t(picked.ndim()), 1);
          keepShape[0] = count;
          const Array kept = reshape(equal(take(last, flatIdx, 0), order), keepShape);
          picked = where(kept, picked, zeros({}, picked.dtype()));
        }
        // Only the axes of size 1 are missing from picked, and they do not change the element
        // order, so a reshape is enough.
        out.push_back(reshape(picked, upd.shape()));
      } else {
        out.push_back(Array());
      }
    }
    return out;
  }
};

Array scatterImpl(const Array& a, const std::vector<Array>& indices, const Array& updates, const Axes& axes,
                  bool accumulate) {
  const char* name = accumulate ? "scatterAdd" : "scatter";
  need(a, name);
  need(updates, name);
  if (indices.size() != axes.size()) throw TensorError(std::string(name) + ": one index array per axis");
  Axes ax;
  for (int x : axes) ax.push_back(normalizeAxis(x, a.ndim(), name));
  // Index arrays of different shapes are paired up by broadcasting, which gives all of them one
  // common shape and count.
  std::vector<Array> idx = broadcastArrays(indices);
  Shape idxShape = idx.empty() ? Shape{} : idx[0].shape();
  Shape sliceShape = a.shape();
  for (int x : ax) sliceShape[x] = 1;
  Shape full = idxShape;
  full.insert(full.end(), sliceShape.begin(), sliceShape.end());
  Array u = updates;
  // Updates with the right number of elements may leave out the size-1 axes. For a {4,3} and two
  // row indices the full shape is {2,1,3}: {2,3} has 6 elements and is reshaped, while {3} is
  // broadcast to both rows.
  if (u.size() == shapeSize(full) && u.shape() != full)
    u = reshape(u, full);
  else
    u = broadcastTo(u, full);
  std::vector<Array> in{a};
  // Flattened so that eval and vjp can step through all index arrays with one counter. The updates
  // keep the unflattened shape, whose row-major order is the same.
  for (auto& i : idx) in.push_back(reshape(i, {-1}));
  in.push_back(astype(u, a.dtype()));
  return makeArray(a.shape(), a.dtype(), std::make_shared<Scatter>(ax, accumulate), in);
}

}  // namespace
}  // namespace detail

Array concatenate(const std::vector<Array>& arrays, int axis) {
  if (arrays.empty()) throw TensorError("concatenate: no arrays");
  const Array& first = detail::need(arrays[0], "concatenate");
  if (first.ndim() == 0) throw TensorError("concatenate: scalar inputs");
  const int ax = detail::normalizeAxis(axis, first.ndim(), "concatenate");
  Dtype t = first.dtype();
  Shape s = first.shape();
  // Starts at zero because the loop adds every array's size, the first one included.
  s[ax] = 0;
  for (const Array& a : arrays) {
    detail::need(a, "concatenate");
    if (a.ndim() != first.ndim()) throw TensorError("concatenate: arrays differ in number of axes");
    for (int i = 0; i < a.ndim(); ++i)
      if (i != ax && a.shape()[i] != first.shape()[i])
        throw TensorError("concatenate: shapes " + detail::shapeString(first.shape()) + " and " +
                          detail::shapeString(a.shape()) + " differ outside the axis");
    s[ax] += a.shape()[ax];
    t = promoteTypes(t, a.dtype());
  }
  // With a single array there is nothing to join, so no Concatenate node is made.
  if (arrays.size() == 1) return astype(first, t);
  std::vector<Array> in;
  for (const Array& a : arrays) in.push_back(astype(a, t));
  return detail::makeArray(s, t, std::make_shared<detail::Concatenate>(ax), in);
}

Array stack(const std::vector<Array>& arrays, int axis) {
  if (arrays.empty()) throw TensorError("stack: no arrays");
  std::vector<Array> e;
  for (const Array& a : arrays) {
    if (detail::need(a, "stack").shape() != arrays[0].shape()) throw TensorError("stack: arrays of different shapes");
    // A negative axis counts in the result, which has one axis more than the inputs: -1 with 2-D
    // inputs becomes 2, a new last axis. The concatenate call below needs the same conversion.
    e.push_back(expandDims(a, axis < 0 ? axis + a.ndim() + 1 : axis));
  }
  return concatenate(e, axis < 0 ? axis + arrays[0].ndim() + 1 : axis);
}

std::vector<Array> split(const Array& a, int parts, int axis) {
  detail::need(a, "split");
  const int ax = detail::normalizeAxis(axis, a.ndim(), "split");
  if (parts <= 0 || a.shape()[ax] % parts != 0) throw TensorError("split: axis size not divisible into equal parts");
  const int64_t step = a.shape()[ax] / parts;
  std::vector<int64_t> cuts;
  // Only inner boundaries are listed: size 6 in 3 parts gives cuts {2, 4}. One part gives no cuts,
  // and the other overload then returns one piece.
  for (int i = 1; i < parts; ++i) cuts.push_back(i * step);
  return split(a, cuts, ax);
}

std::vector<Array> split(const Array& a, const std::vector<int64_t>& indices, int axis) {
  detail::need(a, "split");
  const int ax = detail::normalizeAxis(axis, a.ndim(), "split");
  std::vector<Array> out;
  int64_t prev = 0;
  for (int64_t c : indices) {
    // A cut that lies before the previous one yields an empty piece instead of a reversed range:
    // {2, 1} on size 5 gives [0,2), [2,2) and [2,5). For the same reason a negative cut is not
    // counted from the end.
    out.push_back(sliceAxis(a, ax, prev, std::max(prev, c)));
    prev = std::max(prev, c);
  }
  out.push_back(sliceAxis(a, ax, prev, a.shape()[ax]));
  return out;
}

Array sliceUpdate(const Array& a, const Array& update, const Shape& start, const Shape& stop, const Shape& step) {
  detail::need(a, "sliceUpdate");
  detail::need(update, "sliceUpdate");
  // The region's shape and normalised bounds come from the equivalent slice.
  const int nd = a.ndim();
  // Lists shorter than the number of axes are allowed: missing entries mean start 0, stop at the
  // axis size and step 1.
  Shape st(nd, 0), sp(nd, 1), region(nd);
  for (int i = 0; i < nd; ++i) {
    const int64_t n = a.shape()[i];
    const int64_t s = i < int(step.size()) ? step[i] : 1;
    if (s <= 0) throw TensorError("sliceUpdate: steps must be positive");
    int64_t b = i < int(start.size()) ? start[i] : 0;
    int64_t e = i < int(stop.size()) ? stop[i] : n;
    if (b < 0) b += n;
    if (e < 0) e += n;
    // Bounds past the ends shrink the region rather than raise an error. Wrapping of negative
    // bounds has to come first, or they would all clamp to 0.
    b = std::clamp<int64_t>(b, 0, n);
    e = std::clamp<int64_t>(e, 0, n);
    // Rounds up so that a partial last step still counts: 1 to 6 by 2 gives (5 + 1) / 2 = 3
    // elements, at 1, 3 and 5.
    region[i] = e > b ? (e - b + s - 1) / s : 0;
    st[i] = b;
    sp[i] = s;
  }
  auto p = std::make_shared<detail::SliceUpdate>();
  p->start = st;
  p->step = sp;
  return detail::makeArray(a.shape(), a.dtype(), p, {a, broadcastTo(astype(update, a.dtype()), region)});
}

Array sliceUpdateInPlace(const Array& a, const Array& update, int axis, int64_t start) {
  detail::need(a, "sliceUpdateInPlace");
  detail::need(update, "sliceUpdateInPlace");
  const int ax = detail::normalizeAxis(axis, a.ndim(), "sliceUpdateInPlace");
  Shape region = a.shape();
  // Comes before update.shape(ax) is read, as that needs the update to have the same axes. Unlike
  // sliceUpdate, this function neither broadcasts nor clamps: a misfit is an error.
  if (update.ndim() != a.ndim()) throw TensorError("sliceUpdateInPlace: the update must have the target's axes");
  region[size_t(ax)] = update.shape(ax);
  if (update.shape() != region || start < 0 || start + region[size_t(ax)] > a.shape(ax))
    throw TensorError("sliceUpdateInPlace: update " + detail::shapeString(update.shape()) + " at " +
                      std::to_string(start) + " does not fit " + detail::shapeString(a.shape()));
  return detail::makeArray(a.shape(), a.dtype(), std::make_shared<detail::SliceUpdateInPlace>(ax, start),
                           {a, astype(update, a.dtype())});
}

Array take(const Array& a, const Array& indices, int axis) {
  detail::need(a, "take");
  detail::need(indices, "take");
  // readIndices converts to int64, which would silently turn fractions into whole positions.
  if (isFloating(indices.dtype())) throw TensorError("take: floating-point indices");
  const int ax = detail::normalizeAxis(axis, a.ndim(), "take");
  // The index shape takes the place of the axis: {2,3,4} on axis 1 with indices {5,6} gives
  // {2,5,6,4}, and a scalar index drops the axis. Index values are not looked at until
  // Gather::eval.
  Shape s(a.shape().begin(), a.shape().begin() + ax);
  s.insert(s.end(), indices.shape().begin(), indices.shape().end());
  s.insert(s.end(), a.shape().begin() + ax + 1, a.shape().end());
  if (a.shape()[ax] == 0 && indices.size() > 0) throw TensorError("take: index into an empty axis");
  return detail::makeArray(s, a.dtype(), std::make_shared<detail::Gather>(ax), {a, indices});
}

Array take(const Array& a, const Array& indices) { return take(reshape(detail::need(a, "take"), {-1}), indices, 0); }

Array take(const Array& a, int64_t index, int axis) {
  detail::need(a, "take");
  const int ax = detail::normalizeAxis(axis, a.ndim(), "take");
  const int64_t n = a.shape()[ax];
  // A plain number can be checked at once, so the range error comes from this call and not from
  // evaluation. The result is a one-wide slice with its axis removed, without a Gather.
  const int64_t i = index < 0 ? index + n : index;
  if (i < 0 || i >= n) throw TensorError("take: index out of range");
  return squeeze(sliceAxis(a, ax, i, i + 1), ax);
}

Array takeAlongAxis(const Array& a, const Array& indices, int axis) {
  detail::need(a, "takeAlongAxis");
  detail::need(indices, "takeAlongAxis");
  if (a.ndim() != indices.ndim()) throw TensorError("takeAlongAxis: indices need as many axes as the array");
  const int ax = detail::normalizeAxis(axis, a.ndim(), "takeAlongAxis");
  Shape as = a.shape(), is = indices.shape();
  // The axis is set to 1 in both shapes so that only the others have to broadcast; each side then
  // gets its own length back. For {3,1} and indices {2,4} on axis 0, the array becomes {3,4} and
  // the indices stay {2,4}.
  as[ax] = 1;
  is[ax] = 1;
  Shape b = detail::broadcastShapes(as, is, "takeAlongAxis");
  Shape aFull = b, iFull = b;
  aFull[ax] = a.shape()[ax];
  iFull[ax] = indices.shape()[ax];
  return detail::makeArray(iFull, a.dtype(), std::make_shared<detail::AlongAxis>(ax, false),
                           {broadcastTo(a, aFull), broadcastTo(indices, iFull)});
}

Array putAlongAxis(const Array& a, const Array& indices, const Array& values, int axis) {
  detail::need(a, "putAlongAxis");
  detail::need(indices, "putAlongAxis");
  detail::need(values, "putAlongAxis");
  if (a.ndim() != indices.ndim()) throw TensorError("putAlongAxis: indices need as many axes as the array");
  const int ax = detail::normalizeAxis(axis, a.ndim(), "putAlongAxis");
  // The result keeps the array's shape, so only the indices and values are broadcast, to that
  // shape with the indices' length on the axis.
  Shape iFull = a.shape();
  iFull[ax] = indices.shape()[ax];
  return detail::makeArray(a.shape(), a.dtype(), std::make_shared<detail::AlongAxis>(ax, true),
                           {a, broadcastTo(indices, iFull), broadcastTo(astype(values, a.dtype()), iFull)});
}

Array scatter(const Array& a, const std::vector<Array>& indices, const Array& updates, const Axes& axes) {
  return detail::scatterImpl(a, indices, updates, axes, false);
}
Array scatterAdd(const Array& a, const std::vector<Array>& indices, const Array& updates, const Axes& axes) {
  return detail::scatterImpl(a, indices, updates, axes, true);
}

Array repeat(const Array& a, int64_t repeats, int axis) {
  detail::need(a, "repeat");
  if (repeats < 0) throw TensorError("repeat: negative count");
  const int ax = detail::normalizeAxis(axis, a.ndim(), "repeat");
  // The new axis goes right after the repeated one, which keeps copies next to their original:
  // {2,3} repeated twice on axis 0 goes through {2,1,3} and {2,2,3} to {4,3}, with rows in the
  // order 0, 0, 1, 1.
  Array e = expandDims(a, ax + 1);
  Shape s = e.shape();
  s[ax + 1] = repeats;
  Shape out = a.shape();
  out[ax] *= repeats;
  return reshape(contiguous(broadcastTo(e, s)), out);
}

Array tile(const Array& a, const Shape& reps) {
  detail::need(a, "tile");
  const size_t nd = std::max<size_t>(a.ndim(), reps.size());
  // The shorter of shape and reps is filled with leading ones, so they line up from the last axis.
  Shape shape(nd - a.ndim(), 1);
  shape.insert(shape.end(), a.shape().begin(), a.shape().end());
  Shape r(nd - reps.size(), 1);
  r.insert(r.end(), reps.begin(), reps.end());
  Shape expanded, target, out;
  for (size_t i = 0; i < nd; ++i) {
    // The copy axis goes before each data axis, so whole runs repeat, not single elements as in
    // repeat(). Shape {3} with reps {2,2} is viewed as {1,1,1,3}, broadcast to {2,1,2,3} and
    // reshaped to {2,6}.
    expanded.push_back(1);
    expanded.push_back(shape[i]);
    target.push_back(r[i]);
    target.push_back(shape[i]);
    out.push_back(r[i] * shape[i]);
  }
  return reshape(contiguous(broadcastTo(reshape(a, expanded), target)), out);
}

Array pad(const Array& a, const std::vector<std::pair<int64_t, int64_t>>& widths, double value, PadMode mode) {
  detail::need(a, "pad");
  if (widths.size() != size_t(a.ndim()) && widths.size() != 1)
    throw TensorError("pad: one (before, after) pair per axis");
  auto w = [&](int i) { return widths.size() == 1 ? widths[0] : widths[i]; };
  for (int i = 0; i < a.ndim(); ++i)
    if (w(i).first < 0 || w(i).second < 0) throw TensorError("pad: negative width");
  if (mode == PadMode::Constant) return pad(a, widths, Array::scalar(value, a.dtype()));
  Array r = a;
  for (int i = 0; i < a.ndim(); ++i) {
    const auto [lo, hi] = w(i);
    if (lo == 0 && hi == 0) continue;
    // Reading the size from a is right although r grows: earlier passes changed only earlier axes.
    const int64_t n = a.shape()[i];
    if (n == 0) throw TensorError("pad: edge padding of an empty axis");
    std::vector<int32_t> idx;
    // Clamping sends positions outside the axis to its nearest end: size 3 padded by 2 and 1 gives
    // indices 0, 0, 0, 1, 2, 2.
    for (int64_t k = -lo; k < n + hi; ++k) idx.push_back(static_cast<int32_t>(std::clamp<int64_t>(k, 0, n - 1)));
    r = take(r, Array::fromVector(idx, {int64_t(idx.size())}), i);
  }
  return r;
}

Array pad(const Array& a, const std::vector<std::pair<int64_t, int64_t>>& widths, const Array& value) {
  detail::need(a, "pad");
  if (widths.size() != size_t(a.ndim()) && widths.size() != 1)
    throw TensorError("pad: one (before, after) pair per axis");
  Shape out = a.shape(), start(a.ndim()), stop(a.ndim());
  for (int i = 0; i < a.ndim(); ++i) {
    const auto p = widths.size() == 1 ? widths[0] : widths[i];
    if (p.first < 0 || p.second < 0) throw TensorError("pad: negative width");
    out[i] += p.first + p.second;
    // Places the array inside the filled result: size 2 with widths 1 and 3 gives size 6, with the
    // array at [1, 3).
    start[i] = p.first;
    stop[i] = p.first + a.shape()[i];
  }
  Array v = astype(value, a.dtype());
  return sliceUpdate(full(out, v), a, start, stop);
}

Array outer(const Array& a, const Array& b) {
  // Inputs of any shape are flattened, one to a column and one to a row, and broadcasting forms
  // every product.
  return multiply(reshape(detail::need(a, "outer"), {-1, 1}), reshape(detail::need(b, "outer"), {1, -1}));
}

Array roll(const Array& a, int64_t shift, int axis) {
  detail::need(a, "roll");
  const int ax = detail::normalizeAxis(axis, a.ndim(), "roll");
  const int64_t n = a.shape()[ax];
  if (n == 0) return a;
  // The remainder in C++ keeps the sign of shift, hence the second step: shift -1 on size 5 gives
  // -1 + 5 = 4. The size-0 return above keeps this from dividing by zero.
  const int64_t s = ((shift % n) + n) % n;
  if (s == 0) return a;
  // The last s elements move to the front: 0 1 2 3 4 rolled by 2 becomes 3 4 0 1 2.
  return concatenate({sliceAxis(a, ax, n - s, n), sliceAxis(a, ax, 0, n - s)}, ax);
}

}  // namespace tensor
