// Reductions over axes. The reduced axes are read as the inner run of each output element (copying
// the input when its strides do not allow that); long rows are cut into fixed blocks whose partial
// results are combined in order, so the bits do not depend on the thread count.
#include <algorithm>
#include <cmath>
#include <limits>

#include "Tensor/Ops/OpsCommon.h"

namespace tensor {

namespace detail {
namespace {

// A new operation must be handled in identity, reduceRun, combine, vjp and reduce(). The default
// branch of combine treats whatever it does not list as an arg reduction.
enum class R { Sum, Mean, Prod, Max, Min, All, Any, ArgMax, ArgMin };

// Elements per block of a long row. Changing it moves the points where float sums are split, and
// so may change their last bits.
constexpr int64_t kBlock = 16384;

// Running result of a row or part of one. Only ArgMax and ArgMin rely on `index`, the position
// within the row, where -1 means no element has been seen.
template <typename C>
struct Acc {
  C value;
  int64_t index;
};

// The starting value of each reduction, which is also the result for an empty row: 0 for a sum, 1
// for a product, true for `all`, false for `any`.
template <typename C>
Acc<C> identity(R op) {
  switch (op) {
    case R::Prod:
    case R::All:
      return {C(1), 0};
    case R::Max:
    case R::ArgMax:
      if constexpr (std::is_floating_point_v<C>)
        return {-std::numeric_limits<C>::infinity(), -1};
      else
        return {std::numeric_limits<C>::lowest(), -1};
    case R::Min:
    case R::ArgMin:
      if constexpr (std::is_floating_point_v<C>)
        return {std::numeric_limits<C>::infinity(), -1};
      else
        return {std::numeric_limits<C>::max(), -1};
    default:
      return {C(0), 0};
  }
}

template <typename C>
inline bool isNan(C v) {
  if constexpr (std::is_floating_point_v<C>)
    return v != v;
  else
    return false;
}

// Reduces n values of x (already in C) starting at element index `base`.
template <typename C>
Acc<C> reduceRun(R op, const C* x, int64_t n, int64_t base) {
  Acc<C> acc = identity<C>(op);
  switch (op) {
    case R::Sum:
    case R::Mean: {
      // Sixteen separate running sums can be vectorised, which one strictly ordered float sum
      // cannot. With n = 35, 32 values go to the lanes, the last 3 to lane 0, and the lanes are
      // folded from 16 to 8, 4, 2 and 1. The order depends on n alone, so equal runs give equal
      // bits.
      C lanes[16] = {};
      int64_t i = 0;
      for (; i + 16 <= n; i += 16)
        for (int j = 0; j < 16; ++j) lanes[j] += x[i + j];
      for (; i < n; ++i) lanes[0] += x[i];
      for (int w = 8; w >= 1; w /= 2)
        for (int j = 0; j < w; ++j) lanes[j] += lanes[j + w];
      acc.value = lanes[0];
      break;
    }
    case R::Prod:
      for (int64_t i = 0; i < n; ++i) acc.value *= x[i];
      break;
    case R::Max:
    case R::Min: {
      const bool mx = op == R::Max;
      for (int64_t i = 0; i < n; ++i) {
        // std::max and std::min keep their first argument when the second is NaN, so a NaN must be
        // caught before them. It ends the run and becomes the result.
        if (isNan(x[i])) return {x[i], base + i};
        acc.value = mx ? std::max(acc.value, x[i]) : std::min(acc.value, x[i]);
      }
      break;
    }
    case R::All:
      for (int64_t i = 0; i < n; ++i)
        if (x[i] == C(0)) return {C(0), 0};
      break;
    case R::Any:
      for (int64_t i = 0; i < n; ++i)
        if (x[i] != C(0)) return {C(1), 0};
      break;
    case R::ArgMax:
    case R::ArgMin: {
      const bool mx = op == R::ArgMax;
      for (int64_t i = 0; i < n; ++i) {
        if (isNan(x[i])) return {x[i], base + i};
        // The index test takes the first element even if it equals the starting value, as in a row
        // of all -inf. The strict comparison keeps the earliest of equal elements: ArgMax of [2,
        // 7, 7] is 1.
        if (acc.index < 0 || (mx ? x[i] > acc.value : x[i] < acc.value)) acc = {x[i], base + i};
      }
      break;
    }
  }
  return acc;
}

// Joins two neighbouring stretches of a row, `a` being the earlier. Do not swap them: ties and
// NaNs in arg reductions resolve to the earlier side.
template <typename C>
Acc<C> combine(R op, Acc<C> a, Acc<C> b) {
  switch (op) {
    case R::Sum:
    case R::Mean:
      return {C(a.value + b.value), 0};
    case R::Prod:
      return {C(a.value * b.value), 0};
    case R::Max:
    case R::Min:
      if (isNan(a.value)) return a;
      if (isNan(b.value)) return b;
      return {op == R::Max ? std::max(a.value, b.value) : std::min(a.value, b.value), 0};
    case R::All:
      return {C(a.value != C(0) && b.value != C(0)), 0};
    case R::Any:
      return {C(a.value != C(0) || b.value != C(0)), 0};
    default:
      if (isNan(a.value) && a.index >= 0) return a;
      if (isNan(b.value) && b.index >= 0) return b;
      if (a.index < 0) return b;
      if (b.index < 0) return a;
      return (op == R::ArgMax ? b.value > a.value : b.value < a.value) ? b : a;
  }
}

class Reduce : public Primitive {
 public:
  R op;
  Axes axes;  // sorted, normalised
  Reduce(R o, Axes a) : op(o), axes(std::move(a)) {}
  const char* name() const override { return "Reduce"; }

  // C is the type the arithmetic runs in: loadRun converts stored elements to it and storeRun
  // converts results back. The input is laid out as rows, blocks are reduced in parallel into
  // `partial`, and each row's blocks are then joined serially.
  template <typename C>
  void run(const ArrayNode& in, ArrayNode& out) {
    const int nd = static_cast<int>(in.shape.size());
    // Kept axes first, reduced axes last.
    Axes perm;
    // Shape [2, 3, 4] with axes {1} gives perm [0, 2, 1], that is 8 rows of 3. Kept axes stay in
    // their original order, so the row number is also the element's position in the contiguous
    // output. The binary search relies on `axes` being sorted.
    for (int i = 0; i < nd; ++i)
      if (!std::binary_search(axes.begin(), axes.end(), i)) perm.push_back(i);
    int64_t rows = 1, R_ = 1;
    for (int i : perm) rows *= in.shape[i];
    for (int i : axes) R_ *= in.shape[i];
    perm.insert(perm.end(), axes.begin(), axes.end());
    Shape ps;
    Strides pst;
    for (int i : perm) {
      ps.push_back(in.shape[i]);
      pst.push_back(in.strides[i]);
    }
    // Rows must be readable as [rows, R] with unit inner stride; copy otherwise.
    Array holder;
    const char* base = in.bytes();
    bool direct = true;
    {
      Shape s2 = ps;
      Strides st2 = pst, ref = rowMajorStrides(ps);
      // The permuted strides must equal the row-major ones. Axes of extent 1 are exempt because
      // their stride is never stepped over.
      for (size_t i = 0; i < s2.size(); ++i)
        if (s2[i] != 1 && st2[i] != ref[i]) direct = false;
    }
    if (!direct) {
      holder = makeEvaluated(ps, in.dtype);
      StridedView v{in.bytes(), in.dtype, pst};
      copyStrided(ps, v, in.dtype, holder.node()->bytes());
      base = holder.node()->bytes();
    }
    const size_t es = sizeOf(in.dtype);
    // From 64 rows up, each row is one task; below that, long rows are cut. A single row of 40000
    // makes three blocks of 16384, 16384 and 7232. The choice must depend on the shape only, or
    // results would vary with the thread count.
    const int64_t blocks = (rows >= 64 || R_ <= kBlock) ? 1 : (R_ + kBlock - 1) / kBlock;
    const int64_t blockLen = blocks == 1 ? R_ : kBlock;
    std::vector<Acc<C>> partial(static_cast<size_t>(rows * blocks));
    backend::parallelFor(
        rows * blocks, std::max<int64_t>(1, 65536 / std::max<int64_t>(1, blockLen)), [&](int64_t t0, int64_t t1) {
          // Holds at most 4096 converted elements, so a full block is read in four pieces. For an
          // empty row the size is 0, but then b0 equals b1 and the loop that steps by it does not
          // run.
          std::vector<C> buf(static_cast<size_t>(std::min<int64_t>(blockLen, 4096)));
          for (int64_t t = t0; t < t1; ++t) {
            // Tasks count blocks row by row: with 3 blocks per row, t = 7 is row 2, block 1. Each
            // task writes only its own partial[t], so no lock is needed.
            const int64_t row = t / blocks, blk = t % blocks;
            const int64_t b0 = blk * blockLen, b1 = std::min(R_, b0 + blockLen);
            Acc<C> acc = identity<C>(op);
            for (int64_t s = b0; s < b1; s += int64_t(buf.size())) {
              const int64_t m = std::min<int64_t>(int64_t(buf.size()), b1 - s);
              loadRun<C>(in.dtype, base + (row * R_ + s) * int64_t(es), 1, m, buf.data());
              // Passing s as the base makes indices count from the start of the row: element 5 of
              // the piece at 16384 reports 16389.
              acc = s == b0 ? reduceRun<C>(op, buf.data(), m, s) : combine(op, acc, reduceRun<C>(op, buf.data(), m, s));
            }
            partial[t] = acc;
          }
        });
    Array o = makeEvaluated(out.shape, out.dtype);
    char* dst = o.node()->bytes();
    const size_t os = sizeOf(out.dtype);
    for (int64_t row = 0; row < rows; ++row) {
      Acc<C> acc = partial[row * blocks];
      for (int64_t b = 1; b < blocks; ++b) acc = combine(op, acc, partial[row * blocks + b]);
      if (op == R::ArgMax || op == R::ArgMin) {
        const uint32_t idx = static_cast<uint32_t>(std::max<int64_t>(0, acc.index));
        std::memcpy(dst + row * os, &idx, 4);
      } else {
        C v = acc.value;
        // Until here a mean is a plain sum, so blocks of unequal length need no weighting. An
        // empty row gives NaN.
        if (op == R::Mean) v = R_ > 0 ? C(v / C(R_)) : C(NAN);
        storeRun<C>(out.dtype, dst + row * os, &v, 1);
      }
    }
    out.setContiguousData(o.node()->buffer);
  }

  std::vector<Array> vjp(const std::vector<Array>& inputs, const Array& g, const Array& y,
                         const std::vector<int>&) override {
    const Array& x = inputs[0];
    Shape kept = x.shape();
    int64_t count = 1;
    for (int a : axes) {
      count *= kept[a];
      kept[a] = 1;
    }
    // g arrives without the reduced axes; putting them back with extent 1 lets it broadcast
    // against x.
    Array gk = reshape(g, kept);
    switch (op) {
      case R::Sum:
        return {broadcastTo(gk, x.shape())};
      case R::Mean:
        return {broadcastTo(divide(gk, Array::scalar(double(count), g.dtype())), x.shape())};
      case R::Prod:
        return {multiply(broadcastTo(gk, x.shape()), divide(reshape(y, kept), x))};
      case R::Max:
      case R::Min: {
        // Ties share the cotangent equally.
        Array hit = astype(equal(x, reshape(y, kept)), g.dtype());
        // For x = [3, 5, 5] and a cotangent of 1, `hit` is [0, 1, 1] and sums to 2, so x receives
        // [0, 0.5, 0.5].
        return {multiply(divide(gk, sum(hit, axes, true)), hit)};
      }
      default:
        throw TensorError("no gradient for this reduction");
    }
  }

  void eval(const std::vector<Array>& inputs, ArrayNode& out) override {
    const ArrayNode& in = *inputs[0].node();
    // A mean accumulates in float even for integer input, because it ends in a division. Other
    // integer reductions run in 64 bits.
    if (isFloating(in.dtype) || op == R::Mean) return run<float>(in, out);
    if (computeKind(in.dtype) == ComputeKind::Unsigned) return run<uint64_t>(in, out);
    return run<int64_t>(in, out);
  }
};

Axes allAxes(const Array& a) {
  Axes ax(a.ndim());
  for (int i = 0; i < a.ndim(); ++i) ax[i] = i;
  return ax;
}

// An empty axes list reduces nothing; it is not shorthand for all axes, which is why the overloads
// without axes pass allAxes.
Array reduce(const Array& a, const Axes& axes, bool keepDims, R op, const char* name) {
  need(a, name);
  Axes ax = normalizeAxes(axes, a.ndim(), name);
  Shape reduced, kept;
  for (int i = 0; i < a.ndim(); ++i) {
    const bool r = std::binary_search(ax.begin(), ax.end(), i);
    if (r) {
      // A maximum or minimum of no elements has no value, while the other reductions have a
      // defined result for an empty axis.
      if ((op == R::Max || op == R::Min || op == R::ArgMax || op == R::ArgMin) && a.shape()[i] == 0)
        throw TensorError(std::string(name) + ": reduction over an empty axis");
      reduced.push_back(1);
    } else {
      reduced.push_back(a.shape()[i]);
      kept.push_back(a.shape()[i]);
    }
  }
  Dtype out = a.dtype();
  switch (op) {
    case R::Sum:
    case R::Prod:
      if (out == Dtype::Bool) out = Dtype::Int32;
      break;
    case R::Mean:
      if (!isFloating(out)) out = Dtype::Float32;
      break;
    case R::All:
    case R::Any:
      out = Dtype::Bool;
      break;
    case R::ArgMax:
    case R::ArgMin:
      out = Dtype::UInt32;
      break;
    default:
      break;
  }
  // Over axes of extent 1 a sum, mean, product, maximum or minimum is each element itself: a view,
  // not a pass (gradients of broadcasts and grouped heads reduce such axes of whole activations).
  bool unitAxes = true;
  for (int i : ax) unitAxes = unitAxes && a.shape()[i] == 1;
  // The dtype test keeps a sum of Bool, which becomes Int32, out of the shortcut. Arg reductions
  // are left out because their result is a position, not the element.
  if (unitAxes && out == a.dtype() && (op == R::Sum || op == R::Mean || op == R::Prod || op == R::Max || op == R::Min))
    return reshape(a, keepDims ? reduced : kept);
  // The node's own shape never includes the reduced axes; keepDims is a reshape on top of it.
  Array r = makeArray(kept, out, std::make_shared<Reduce>(op, ax), {a});
  return keepDims ? reshape(r, reduced) : r;
}

}  // namespace

}  // namespace detail

Array sum(const Array& a, const Axes& axes, bool keepDims) {
  return detail::reduce(a, axes, keepDims, detail::R::Sum, "sum");
}
Array sum(const Array& a, bool keepDims) { return sum(a, detail::allAxes(detail::need(a, "sum")), keepDims); }
Array sum(const Array& a, int axis, bool keepDims) { return sum(a, Axes{axis}, keepDims); }
Array mean(const Array& a, const Axes& axes, bool keepDims) {
  return detail::reduce(a, axes, keepDims, detail::R::Mean, "mean");
}
Array mean(const Array& a, bool keepDims) { return mean(a, detail::allAxes(detail::need(a, "mean")), keepDims); }
Array mean(const Array& a, int axis, bool keepDims) { return mean(a, Axes{axis}, keepDims); }
Array prod(const Array& a, const Axes& axes, bool keepDims) {
  return detail::reduce(a, axes, keepDims, detail::R::Prod, "prod");
}
Array max(const Array& a, const Axes& axes, bool keepDims) {
  return detail::reduce(a, axes, keepDims, detail::R::Max, "max");
}
Array max(const Array& a, bool keepDims) { return max(a, detail::allAxes(detail::need(a, "max")), keepDims); }
Array max(const Array& a, int axis, bool keepDims) { return max(a, Axes{axis}, keepDims); }
Array min(const Array& a, const Axes& axes, bool keepDims) {
  return detail::reduce(a, axes, keepDims, detail::R::Min, "min");
}
Array min(const Array& a, bool keepDims) { return min(a, detail::allAxes(detail::need(a, "min")), keepDims); }
Array min(const Array& a, int axis, bool keepDims) { return min(a, Axes{axis}, keepDims); }
Array all(const Array& a, const Axes& axes, bool keepDims) {
  return detail::reduce(a, axes, keepDims, detail::R::All, "all");
}
Array all(const Array& a, bool keepDims) { return all(a, detail::allAxes(detail::need(a, "all")), keepDims); }
Array any(const Array& a, const Axes& axes, bool keepDims) {
  return detail::reduce(a, axes, keepDims, detail::R::Any, "any");
}
Array any(const Array& a, bool keepDims) { return any(a, detail::allAxes(detail::need(a, "any")), keepDims); }
bool allFinite(const Array& a) { return all(isfinite(detail::need(a, "allFinite"))).item<bool>(); }
Array argmax(const Array& a, int axis, bool keepDims) {
  return detail::reduce(a, {axis}, keepDims, detail::R::ArgMax, "argmax");
}
Array argmax(const Array& a, bool keepDims) {
  // Flattening first makes the index count through the whole array: the last element of a [2, 3]
  // array is 5.
  Array r = detail::reduce(reshape(detail::need(a, "argmax"), {-1}), {0}, false, detail::R::ArgMax, "argmax");
  return keepDims ? reshape(r, Shape(a.ndim(), 1)) : r;
}
Array argmin(const Array& a, int axis, bool keepDims) {
  return detail::reduce(a, {axis}, keepDims, detail::R::ArgMin, "argmin");
}

Array var(const Array& a, const Axes& axes, bool keepDims, int ddof) {
  detail::need(a, "var");
  Axes ax = detail::normalizeAxes(axes, a.ndim(), "var");
  int64_t n = 1;
  for (int i : ax) n *= a.shape()[i];
  Array x = isFloating(a.dtype()) ? a : astype(a, Dtype::Float32);
  Array mu = mean(x, ax, true);
  Array v = mean(square(subtract(x, mu)), ax, keepDims);
  // The mean above divided by n, so this rescales it to n - ddof: n = 5 and ddof = 1 multiply by 5
  // / 4. If ddof reaches n the divisor is held at 0, and the result is not finite rather than
  // negative.
  if (ddof != 0) v = multiply(v, Array(double(n) / std::max<double>(0.0, double(n - ddof))));
  return v;
}
Array var(const Array& a, int axis, bool keepDims, int ddof) { return var(a, Axes{axis}, keepDims, ddof); }
Array stdDev(const Array& a, const Axes& axes, bool keepDims, int ddof) { return sqrt(var(a, axes, keepDims, ddof)); }

// Subtracting the maximum makes the largest exponent 0, so finite inputs cannot overflow exp:
// [1000, 1000] becomes log(1 + 1) + 1000, about 1000.69.
Array logsumexp(const Array& a, const Axes& axes, bool keepDims) {
  detail::need(a, "logsumexp");
  // The shift is subtracted and added back, so it cancels in the derivative and can be treated as
  // a constant.
  Array m = stopGradient(max(a, axes, true));
  // Rows that are all -inf keep -inf instead of producing NaN.
  Array safe = where(isinf(m), Array::scalar(0.0, m.dtype()), m);
  Array r = add(log(sum(exp(subtract(a, safe)), axes, true)), safe);
  return keepDims ? r : squeeze(r, axes);
}
Array logsumexp(const Array& a, int axis, bool keepDims) { return logsumexp(a, Axes{axis}, keepDims); }

}  // namespace tensor
