// Strided views, axis collapsing and the plain copy/convert loops.
#include "Tensor/Core/Elementwise.h"

namespace tensor::detail {

// Turns nodes into strided views and copies them, in parallel chunks, into other memory. Copies
// that keep the dtype move raw elements by size through copyRuns, while conversions go through
// mapStrided and a compute type. Both paths merge axes with collapseAxes first, so that runs along
// the last axis are as long as the layouts allow.
StridedView viewOf(const ArrayNode& node, const Shape& shape) {
  StridedView v;
  v.base = node.bytes();
  v.dtype = node.dtype;
  v.strides.assign(shape.size(), 0);
  const size_t d = node.shape.size();
  for (size_t i = 0; i < d; ++i) {
    // Axes align from the right: shape {3} viewed as {2, 3} fills only axis 1 and leaves stride 0
    // on axis 0. The target rank must be at least the node's, or this index wraps around.
    const size_t a = shape.size() - d + i;
    v.strides[a] = node.shape[i] == 1 ? 0 : node.strides[i];
  }
  return v;
}

void collapseAxes(Shape& shape, std::vector<Strides*> strides) {
  Shape s2;
  std::vector<Strides> st2(strides.size());
  for (size_t a = 0; a < shape.size(); ++a) {
    if (shape[a] == 1) continue;
    if (!s2.empty()) {
      bool merge = true;
      // An axis joins the previous one only if, in every view, one outer step equals a full pass
      // over the inner axis. Shape {2, 3} with strides {3, 1} passes as 3 == 1 * 3 and becomes {6}
      // with stride 1; strides {1, 2} fail, since 1 != 2 * 3.
      for (size_t k = 0; k < strides.size(); ++k)
        if (st2[k].back() != (*strides[k])[a] * shape[a]) merge = false;
      if (merge) {
        s2.back() *= shape[a];
        for (size_t k = 0; k < strides.size(); ++k) st2[k].back() = (*strides[k])[a];
        continue;
      }
    }
    s2.push_back(shape[a]);
    for (size_t k = 0; k < strides.size(); ++k) st2[k].push_back((*strides[k])[a]);
  }
  // Keep one axis when all were dropped, because forEachRun reads the last axis and callers read
  // strides.back().
  if (s2.empty()) {
    s2.push_back(1);
    for (auto& s : st2) s.push_back(0);
  }
  shape = s2;
  for (size_t k = 0; k < strides.size(); ++k) *strides[k] = st2[k];
}

namespace {
template <typename U>
void copyRuns(Shape shape, Strides in, const char* src, char* dst, Strides out) {
  collapseAxes(shape, {&in, &out});
  const int64_t total = shapeSize(shape);
  const int64_t grain = 1 << 16;
  // Rounds up so the tail gets a chunk: 100000 elements make 2 chunks, the second ending at total
  // rather than 131072.
  const int64_t chunks = (total + grain - 1) / grain;
  const U* s = reinterpret_cast<const U*>(src);
  U* d = reinterpret_cast<U*>(dst);
  std::array<const Strides*, 2> st{&in, &out};
  backend::parallelFor(chunks, 1, [&](int64_t c0, int64_t c1) {
    forEachRun<2>(shape, st, c0 * grain, std::min(total, c1 * grain),
                  [&](const std::array<int64_t, 2>& off, int64_t n) {
                    const int64_t is = in.back(), os = out.back();
                    // Strides count elements, so 1 on both sides means the run is one solid block.
                    if (is == 1 && os == 1) {
                      std::memcpy(d + off[1], s + off[0], static_cast<size_t>(n) * sizeof(U));
                    } else {
                      const U* p = s + off[0];
                      U* q = d + off[1];
                      for (int64_t i = 0; i < n; ++i) q[i * os] = p[i * is];
                    }
                  });
  });
}
void copyRegionImpl(size_t es, const Shape& shape, const Strides& in, const char* src, char* dst, const Strides& out) {
  Shape sh = shape.empty() ? Shape{1} : shape;
  Strides si = in.empty() ? Strides{0} : in;
  Strides so = out.empty() ? Strides{0} : out;
  // Only the element size matters as the bits are unchanged, so Float16 and Int16 share the
  // uint16_t loop.
  switch (es) {
    case 1:
      copyRuns<uint8_t>(sh, si, src, dst, so);
      return;
    case 2:
      copyRuns<uint16_t>(sh, si, src, dst, so);
      return;
    case 4:
      copyRuns<uint32_t>(sh, si, src, dst, so);
      return;
    default:
      copyRuns<uint64_t>(sh, si, src, dst, so);
      return;
  }
}
}  // namespace

void copyRegion(const Shape& shape, const StridedView& in, char* dst, const Strides& dstStrides) {
  if (shapeSize(shape) == 0) return;
  copyRegionImpl(sizeOf(in.dtype), shape, in.strides, in.base, dst, dstStrides);
}

void copyStrided(const Shape& shape, const StridedView& in, Dtype outDtype, void* out) {
  if (shapeSize(shape) == 0) return;
  if (in.dtype == outDtype) {
    copyRegionImpl(sizeOf(outDtype), shape, in.strides, in.base, static_cast<char*>(out), rowMajorStrides(shape));
    return;
  }
  // The tag is a null pointer that only carries the compute type C; it is never dereferenced.
  auto run = [&](auto* tag) {
    using C = std::remove_pointer_t<decltype(tag)>;
    mapStrided<C, 1>(shape, {in}, outDtype, out, [](const C* const* a, C* o, int64_t n) {
      for (int64_t i = 0; i < n; ++i) o[i] = a[0][i];
    });
  };
  // A float on either side selects float. Integer pairs go through 64 bits, chosen by the source's
  // signedness, so the source value survives until the store narrows it: Int32 300 stored as UInt8
  // becomes 44.
  if (isFloating(in.dtype) || isFloating(outDtype))
    run(static_cast<float*>(nullptr));
  else if (computeKind(in.dtype) == ComputeKind::Unsigned)
    run(static_cast<uint64_t*>(nullptr));
  else
    run(static_cast<int64_t*>(nullptr));
}

void convertContiguous(Dtype from, const void* src, Dtype to, void* dst, int64_t n) {
  StridedView v{static_cast<const char*>(src), from, {1}};
  copyStrided({n}, v, to, dst);
}

Array contiguousNow(const Array& a) { return contiguousNow(a, a.dtype()); }

Array contiguousNow(const Array& a, Dtype dtype) {
  const ArrayNode& n = *a.node();
  if (n.rowContiguous() && n.dtype == dtype) return a;
  Array out = makeEvaluated(n.shape, dtype);
  copyStrided(n.shape, viewOf(n, n.shape), dtype, out.node()->bytes());
  return out;
}

}  // namespace tensor::detail
