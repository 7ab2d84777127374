// The pieces of a decoding step as single nodes: a product with the norm before it and the
// residual add or gated unit after it, and attention over a key/value cache written in place. A
// step of a decoder is then a handful of nodes, each one parallel region, instead of a node (and
// often a region) per small operation. Each computes what the separate ops compute, with the same
// kernels in the same order, so the values are the same to the bit.
#include <cmath>
#include <cstring>

#include "Tensor/Core/FastMath.h"
#include "Tensor/Fast.h"
#include "Tensor/Ops/OpsCommon.h"
#include "Tensor/Transforms.h"

namespace tensor::fast {

namespace {

// Returns `w` unchanged once its shape is known to be [D], one weight per element of a head's row.
// The dtype is not looked at here: cachedAttention calls this only on the path where the norms
// already share the cache's dtype.
Array checkedHeadWeight(const Array& w, int64_t D) {
  if (w.ndim() != 1 || w.shape(0) != D)
    throw TensorError("cachedAttention: a head norm's weight must have shape [" + std::to_string(D) + "]");
  return w;
}

// Null entries are skipped, so optional weights can be listed without testing them first. linear()
// keeps traced arrays out of LinearStepOp, which defines no vjp, and sends them through the
// separate ops.
bool traced(std::initializer_list<const Array*> arrays) {
  for (const Array* a : arrays)
    if (!a->isNull() && isTraced(*a)) return true;
  return false;
}

// ---- linear steps

Array separateLinear(const Array& x, const LinearWeights& w, const LinearStep& step) {
  // Without a norm the product reads `x` itself.
  const Array h = step.norm.isNull() ? x : rmsNorm(x, step.norm, step.eps);
  Array y;
  if (w.quantized()) {
    // Packed weights stored without affine offsets multiply as if the offsets were zero.
    const Array offsets =
        w.mode == QuantizationMode::Affine && w.biases.isNull() ? zerosLike(w.scales) : w.biases;
    y = quantizedMatmul(h, w.weight, w.scales, offsets, true, w.groupSize, w.bits, w.mode);
    if (!w.bias.isNull()) y = add(y, w.bias);
  } else {
    // The weight is stored as [N, K], one row per output, so it is transposed for the product. The
    // bias goes into addmm here, but is a separate add after a quantized product;
    // LinearStepOp::eval follows the same split.
    y = w.bias.isNull() ? matmul(h, transpose(w.weight)) : addmm(w.bias, h, transpose(w.weight));
  }
  switch (step.then) {
    case LinearStep::Then::Add:
      return add(step.residual, y);
    case LinearStep::Then::SwiGLU: {
      // The last axis holds the gate in its first half and the gated values in its second. With N
      // = 8, columns 0 to 3 go through silu and multiply columns 4 to 7, leaving a width of 4.
      const int64_t N = y.shape(-1);
      // The gate as its own contiguous product would be: silu's vector form, whatever the rows.
      return multiply(silu(contiguous(sliceAxis(y, -1, 0, N / 2))), sliceAxis(y, -1, N / 2, N));
    }
    default:
      return y;
  }
}

// The fused form of separateLinear. It checks nothing itself: linear() builds it only after
// matching dtypes and shapes, and the flags record which optional inputs were pushed.
class LinearStepOp : public detail::Primitive {
 public:
  bool quantized = false, hasNorm = false, hasBias = false, hasOffsets = false;
  backend::QuantSpec q;
  // N is the width of the product, before a gated unit halves it, and K is the width of the input
  // rows. Both are above zero, which the divisions in eval rely on.
  int64_t N = 0, K = 0;
  float eps = 0;
  LinearStep::Then then = LinearStep::Then::None;
  const char* name() const override { return "LinearStep"; }
  Work work() const override { return Work::Product; }

  void eval(const std::vector<Array>& inputs, detail::ArrayNode& out) override {
    const Dtype t = out.dtype;
    // Inputs are read by position: x, norm, weight, scales, offsets, bias, residual, with absent
    // ones left out. linear() must push them in this same order under the same conditions, or each
    // later input would be taken for another.
    size_t next = 0;
    const Array x = detail::contiguousNow(inputs[next++]);
    const Array norm = hasNorm ? detail::contiguousNow(inputs[next++]) : Array();
    const Array w = detail::contiguousNow(inputs[next++]);
    const Array scales = quantized ? detail::contiguousNow(inputs[next++]) : Array();
    const Array biases = hasOffsets ? detail::contiguousNow(inputs[next++]) : Array();
    const Array bias = hasBias ? detail::contiguousNow(inputs[next++]) : Array();
    const Array residual = then == LinearStep::Then::Add ? detail::contiguousNow(inputs[next++]) : Array();
    // All leading axes are flattened into rows: an x of [2, 3, K] gives M = 6.
    const int64_t M = x.size() / K;
    const char* h = x.node()->bytes();
    Array normed;
    // The normalized rows get a buffer of their own, so the input is left untouched. `normed` is
    // declared outside this block because `h` points into it until the product has run.
    if (hasNorm) {
      normed = detail::makeEvaluated({M, K}, t);
      backend::rmsNorm(t, M, K, h, norm.node()->bytes(), eps, normed.node()->bytes());
      h = normed.node()->bytes();
    }
    // The product goes straight into the result unless the gated unit still has to read it.
    Array o = detail::makeEvaluated(out.shape, t);
    // For a gated unit the product is N wide while the result is N / 2 wide, so it needs its own
    // buffer. Otherwise `y` and `o` are the same array, and the adds below work in place on the
    // result.
    Array y = then == LinearStep::Then::SwiGLU ? detail::makeEvaluated({M, N}, t) : o;
    char* yp = y.node()->bytes();
    if (quantized) {
      backend::quantizedMatmul(q, t, true, M, N, K, h, w.data<uint32_t>(), scales.node()->bytes(),
                               biases.isNull() ? nullptr : biases.node()->bytes(), yp);
      // The quantized kernel is given no bias, so it is added afterwards, the same row to each of
      // the M rows. The dense product hands its bias to gemm instead.
      if (hasBias) addRows(t, yp, bias.node()->bytes(), M, true);
    } else {
      // As matmul(x, Wᵀ) calls the product: x's leading axes but the last two are its batch.
      const Shape& xs = x.shape();
      // An x of [2, 3, K] has rows = 3 and batch = 6 / 3 = 2; a one-dimensional x is a single row
      // in a single batch. Each batch entry uses the same weight, so strides are set for A and C
      // alone.
      const int64_t rows = xs.size() >= 2 ? xs[xs.size() - 2] : 1;
      backend::GemmDesc d;
      d.inDtype = d.outDtype = t;
      d.batch = M / rows;
      d.M = rows;
      d.N = N;
      d.K = K;
      d.transB = true;
      d.lda = K;
      d.ldb = K;
      d.ldc = N;
      d.strideA = rows * K;
      d.strideC = rows * N;
      backend::gemm(d, h, w.node()->bytes(), yp, hasBias ? bias.node()->bytes() : nullptr);
    }
    if (then == LinearStep::Then::Add) addRows(t, yp, residual.node()->bytes(), M, false);
    if (then == LinearStep::Then::SwiGLU) gatedUnit(t, yp, o.node()->bytes(), M);
    out.setContiguousData(o.node()->buffer);
  }

 private:
  // y[m] = y[m] + r (r one row of N when `broadcast`, else the row m of [M, N]), each sum rounded
  // to the dtype as add() rounds it.
  void addRows(Dtype t, char* y, const char* r, int64_t M, bool broadcast) const {
    // Rows are shared out in pieces of about 32768 values: N = 4096 gives 8 rows, and an N above
    // 32768 still gives 1.
    const size_t es = sizeOf(t);
    backend::parallelFor(M, std::max<int64_t>(1, (int64_t{1} << 15) / std::max<int64_t>(1, N)),
                         [&](int64_t m0, int64_t m1) {
                           alignas(64) float a[detail::kRun], b[detail::kRun];
                           for (int64_t m = m0; m < m1; ++m) {
                             char* row = y + size_t(m * N) * es;
                             const char* add = r + (broadcast ? 0 : size_t(m * N) * es);
                             for (int64_t i = 0; i < N; i += detail::kRun) {
                               // The last run of a row may be shorter than kRun, so `n` bounds
                               // both the loads and the store, and nothing past the row is
                               // touched.
                               const int64_t n = std::min(detail::kRun, N - i);
                               detail::loadRun<float>(t, row + size_t(i) * es, 1, n, a);
                               detail::loadRun<float>(t, add + size_t(i) * es, 1, n, b);
                               for (int64_t j = 0; j < n; ++j) a[j] = b[j] + a[j];
                               detail::storeRun<float>(t, row + size_t(i) * es, a, n);
                             }
                           }
                         });
  }

  // out[m] = silu(y[m, :N/2]) · y[m, N/2:], silu rounded to the dtype first, as silu() and
  // multiply() give it.
  void gatedUnit(Dtype t, const char* y, char* out, int64_t M) const {
    const size_t es = sizeOf(t);
    // Input rows are N apart but output rows only H. With N = 8, row 1 reads its gate from element
    // 8 and its values from element 12, and writes from element 4.
    const int64_t H = N / 2;
    backend::parallelFor(M, std::max<int64_t>(1, (int64_t{1} << 15) / std::max<int64_t>(1, N)),
                         [&](int64_t m0, int64_t m1) {
                           alignas(64) float g[detail::kRun], u[detail::kRun];
                           alignas(64) char s[detail::kRun * sizeof(float)];
                           for (int64_t m = m0; m < m1; ++m) {
                             const char* gate = y + size_t(m * N) * es;
                             const char* up = gate + size_t(H) * es;
                             char* o = out + size_t(m * H) * es;
                             for (int64_t i = 0; i < H; i += detail::kRun) {
                               const int64_t n = std::min(detail::kRun, H - i);
                               // When the backend has no kernel for this case it returns false and
                               // the scalar loop computes x * sigmoid(x). Either way `s` ends up
                               // holding silu in dtype `t`.
                               if (!backend::unaryMath(backend::UnaryMath::Silu, t, n, gate + size_t(i) * es, s)) {
                                 detail::loadRun<float>(t, gate + size_t(i) * es, 1, n, g);
                                 for (int64_t j = 0; j < n; ++j) g[j] = g[j] * detail::fastSigmoid(g[j]);
                                 detail::storeRun<float>(t, s, g, n);
                               }
                               // Reading the gate back from `s` is what applies the rounding to
                               // the dtype before the multiply. Multiplying the float values of
                               // the fallback directly could change the last bits in half
                               // precision.
                               detail::loadRun<float>(t, s, 1, n, g);
                               detail::loadRun<float>(t, up + size_t(i) * es, 1, n, u);
                               for (int64_t j = 0; j < n; ++j) g[j] = g[j] * u[j];
                               detail::storeRun<float>(t, o + size_t(i) * es, g, n);
                             }
                           }
                         });
  }
};

// ---- attention over a cache

class CachedAttentionOp : public detail::Primitive {
 public:
  // Holds what is fixed when the node is built: sizes, scale and rotary settings. The strides and
  // pointers depend on the evaluated inputs and are filled in by eval.
  backend::CachedAttentionDesc desc;
  std::vector<float> invFreqs;
  bool hasQNorm = false, hasKNorm = false, arrayOffset = false;
  int32_t offsetValue = 0;
  const char* name() const override { return "CachedAttention"; }
  Work work() const override { return Work::Attention; }

  void eval(const std::vector<Array>& inputs, detail::ArrayNode& out) override {
    // A copy is filled in, because the pointers set below refer to locals of this call and must
    // not stay in the node.
    backend::CachedAttentionDesc d = desc;
    // The strides are read after rowsOf, since it may have replaced a view by a contiguous copy
    // with different strides.
    const Array q = rowsOf(inputs[0]), k = rowsOf(inputs[1]), v = rowsOf(inputs[2]);
    const auto strides = [](const Array& a, int64_t(&s)[2]) {
      s[0] = a.node()->strides[0];
      s[1] = a.node()->strides[1];
    };
    strides(q, d.qStrides);
    strides(k, d.kStrides);
    strides(v, d.vStrides);
    // Inputs 0 to 4 are q, k, v, keys and values. The optional q norm, k norm and offset array
    // follow in that order; a trailing `after` input may come last and is not read.
    size_t next = 5;
    const Array qNorm = hasQNorm ? detail::contiguousNow(inputs[next++]) : Array();
    const Array kNorm = hasKNorm ? detail::contiguousNow(inputs[next++]) : Array();
    // A plain offset becomes a list of one, so the kernel gets a pointer and a count in both
    // cases. The vector must live until the kernel call returns.
    std::vector<int32_t> offsets{offsetValue};
    if (arrayOffset) offsets = inputs[next++].toVector<int32_t>();
    d.qNorm = qNorm.isNull() ? nullptr : qNorm.node()->bytes();
    d.kNorm = kNorm.isNull() ? nullptr : kNorm.node()->bytes();
    d.ropeFreqs = invFreqs.data();
    d.offsets = offsets.data();
    d.offsetCount = static_cast<int64_t>(offsets.size());
    Array o = detail::makeEvaluated(out.shape, out.dtype);
    // The caches are passed as they are, without contiguousNow: the kernel writes the new rows
    // into them, and writes to a copy would be lost.
    backend::cachedAttention(d, q.node()->bytes(), k.node()->bytes(), v.node()->bytes(), inputs[3].node()->bytes(),
                             inputs[4].node()->bytes(), o.node()->bytes());
    out.setContiguousData(o.node()->buffer);
  }

 private:
  // [B, L, W] with unit stride along W, as it is when it can be (a column range of a projection).
  static Array rowsOf(const Array& a) {
    // A column range needs no copy: columns 4 to 7 of a contiguous [2, 3, 12] array have strides
    // 36, 12 and 1. With a width of 1 the last stride is never used, so its value does not matter.
    const detail::ArrayNode& n = *a.node();
    if (n.strides.size() == 3 && (n.strides[2] == 1 || n.shape[2] == 1)) return a;
    return detail::contiguousNow(a);
  }
};

}  // namespace

Array linear(const Array& x, const LinearWeights& w, const LinearStep& step) {
  detail::need(x, "linear");
  detail::need(w.weight, "linear");
  if (step.then == LinearStep::Then::Add) detail::need(step.residual, "linear");
  const Dtype t = x.dtype();
  const bool affine = w.mode == QuantizationMode::Affine;
  // A weight that is not a matrix gives N = -1, which turns `fused` off before weight.shape(1) is
  // read below. A scalar x does the same through K.
  const int64_t N = w.weight.ndim() == 2 ? w.weight.shape(0) : -1;
  const int64_t K = x.ndim() >= 1 ? x.shape(-1) : -1;
  bool fused = isFloating(t) && N > 0 && K > 0 &&
               !traced({&x, &w.weight, &w.scales, &w.biases, &w.bias, &step.norm, &step.residual});
  if (fused && !step.norm.isNull()) fused = step.norm.dtype() == t && step.norm.shape() == Shape{K};
  if (fused && w.quantized()) {
    // Checks that a packed row of 32-bit words holds exactly K entries: K = 4096 at 4 bits needs
    // 512 words, as 512 * 32 = 4096 * 4. Scales must come one per group, so a group size of 64
    // needs shape [N, 64].
    fused = w.weight.dtype() == Dtype::UInt32 &&
            (!affine || (w.scales.dtype() == t && (w.biases.isNull() || w.biases.dtype() == t))) &&
            w.weight.shape(1) * 32 == K * (w.mode == QuantizationMode::Mxfp8 ? 8
                                           : affine                         ? w.bits
                                                                            : 4) &&
            w.scales.shape() == Shape{N, K / std::max(1, w.groupSize)};
  } else if (fused) {
    fused = w.weight.dtype() == t && w.weight.shape(1) == K;
  }
  if (fused && !w.bias.isNull()) fused = w.bias.dtype() == t && w.bias.shape() == Shape{N};
  Shape os = x.shape();
  if (!os.empty()) os.back() = step.then == LinearStep::Then::SwiGLU ? N / 2 : N;
  // The residual must have exactly the output's shape, since addRows walks it row by row. One that
  // would need broadcasting takes the separate ops.
  if (fused && step.then == LinearStep::Then::Add) fused = step.residual.dtype() == t && step.residual.shape() == os;
  if (fused && step.then == LinearStep::Then::SwiGLU) fused = N % 2 == 0;
  if (!fused) return separateLinear(x, w, step);

  auto p = std::make_shared<LinearStepOp>();
  p->quantized = w.quantized();
  p->hasNorm = !step.norm.isNull();
  p->hasBias = !w.bias.isNull();
  // Affine weights without offsets pass a null pointer to the kernel, where separateLinear passes
  // an array of zeros. In other modes the offsets are not handed to the node.
  p->hasOffsets = p->quantized && affine && !w.biases.isNull();
  p->q = backend::QuantSpec{w.mode, w.bits, w.groupSize};
  p->N = N;
  p->K = K;
  p->eps = step.eps;
  p->then = step.then;
  std::vector<Array> in{x};
  if (p->hasNorm) in.push_back(step.norm);
  in.push_back(w.weight);
  if (p->quantized) {
    in.push_back(w.scales);
    if (p->hasOffsets) in.push_back(w.biases);
  }
  if (p->hasBias) in.push_back(w.bias);
  if (step.then == LinearStep::Then::Add) in.push_back(step.residual);
  return detail::makeArray(os, t, p, in);
}

Array transformHeads(const Array& x, int64_t heads, const Array& norm, const HeadTransform& t) {
  // The norm works on each head's row, so it is the same before or after the heads are split.
  Array y = splitHeads(x, heads);
  // The norm comes before the rotation. With ropeDims at 0 nothing is rotated, and an offset
  // array, when given, takes precedence over offsetValue.
  if (!norm.isNull()) y = rmsNorm(y, norm, t.eps);
  if (t.ropeDims > 0)
    y = t.offset.isNull() ? rope(y, t.ropeDims, t.ropeTraditional, t.ropeBase, t.ropeScale, t.offsetValue)
                          : rope(y, t.ropeDims, t.ropeTraditional, t.ropeBase, t.ropeScale, t.offset);
  return y;
}

Array cachedAttention(const Array& q, const Array& k, const Array& v, const Array& keys, const Array& values,
                      int64_t length, float scale, const HeadTransform& t, const Array& after) {
  for (const Array* a : {&q, &k, &v, &keys, &values}) detail::need(*a, "cachedAttention");
  if (q.ndim() != 3 || k.ndim() != 3 || v.ndim() != 3 || keys.ndim() != 4 || values.shape() != keys.shape())
    throw TensorError("cachedAttention: q, k, v must be [B, L, H·D] and the caches [B, Hkv, capacity, D]");
  // The cache's shape fixes the number of key/value heads and the head width D; the number of
  // query heads follows from q's width.
  const int64_t B = q.shape(0), L = q.shape(1), Hkv = keys.shape(1), capacity = keys.shape(2), D = keys.shape(3);
  // D is tested first because the later terms divide by it. For example, D = 128 with 8 key/value
  // heads needs k and v 1024 wide, and a q 4096 wide has 32 heads, four to each key/value head.
  if (D == 0 || q.shape(2) % D != 0 || k.shape() != Shape{B, L, Hkv * D} || v.shape() != k.shape() ||
      keys.shape(0) != B || q.shape(2) / D % Hkv != 0)
    throw TensorError("cachedAttention: shapes do not fit: q " + detail::shapeString(q.shape()) + ", k " +
                      detail::shapeString(k.shape()) + ", v " + detail::shapeString(v.shape()) + ", caches " +
                      detail::shapeString(keys.shape()));
  // `length` rows are already in the cache and L more are added: with a capacity of 512 and length
  // 510, L = 2 fits and L = 3 throws.
  if (length < 0 || length + L > capacity)
    throw TensorError("cachedAttention: " + std::to_string(length + L) + " rows do not fit a cache of " +
                      std::to_string(capacity));
  // The node writes straight into these buffers, so they must already exist and be laid out row by
  // row when it is built.
  if (!keys.isEvaluated() || !values.isEvaluated() || !keys.isContiguous() || !values.isContiguous() ||
      keys.dtype() != values.dtype() || !isFloating(keys.dtype()))
    throw TensorError("cachedAttention: the caches must be evaluated row-major floating-point buffers");
  const Dtype cacheType = keys.dtype();
  const int64_t Hq = q.shape(2) / D;
  if (t.ropeDims < 0 || t.ropeDims % 2 != 0 || t.ropeDims > D)
    throw TensorError("cachedAttention: rotary dims must be even and at most D");
  if (!t.offset.isNull() && !(t.offset.size() == 1 || t.offset.size() == B))
    throw TensorError("cachedAttention: the offset must be a scalar or one per batch entry");

  // The transform runs inside the node when q, k, v, the norms and the cache share one dtype;
  // otherwise it runs as the separate ops, whose results are then cast to the cache's dtype.
  const auto matches = [&](const Array& a) { return a.isNull() || a.dtype() == cacheType; };
  // An absent norm counts as matching.
  const bool inside = q.dtype() == cacheType && k.dtype() == cacheType && v.dtype() == cacheType &&
                      matches(t.qNorm) && matches(t.kNorm);
  Array qq = q, kk = k, vv = v;
  Dtype outType = cacheType;
  if (!inside) {
    qq = mergeHeads(transformHeads(q, Hq, t.qNorm, t));
    kk = mergeHeads(transformHeads(k, Hkv, t.kNorm, t));
    // Taken before the cast below, so the caller gets back the dtype of the transformed queries
    // even though the attention runs in the cache's dtype. Values have no norm or rotation and are
    // only cast.
    outType = qq.dtype();
    qq = astype(qq, cacheType);
    kk = astype(kk, cacheType);
    vv = astype(v, cacheType);
  }
  auto p = std::make_shared<CachedAttentionOp>();
  backend::CachedAttentionDesc& d = p->desc;
  d.dtype = cacheType;
  d.B = B;
  d.L = L;
  d.Hq = Hq;
  d.Hkv = Hkv;
  d.D = D;
  d.capacity = capacity;
  d.length = length;
  d.scale = scale;
  std::vector<Array> in{qq, kk, vv, keys, values};
  // Skipped when the separate ops have already transformed q and k, so that the node does not
  // normalize or rotate them a second time.
  if (inside) {
    p->hasQNorm = !t.qNorm.isNull();
    p->hasKNorm = !t.kNorm.isNull();
    if (p->hasQNorm) in.push_back(checkedHeadWeight(t.qNorm, D));
    if (p->hasKNorm) in.push_back(checkedHeadWeight(t.kNorm, D));
    d.eps = t.eps;
    d.ropeDims = t.ropeDims;
    d.ropeTraditional = t.ropeTraditional;
    d.ropeScale = t.ropeScale;
    const int half = t.ropeDims / 2;
    // Entry i is ropeBase^(-i / half), one per rotated pair. A base of 10000 with 8 rotary dims
    // gives 1, 0.1, 0.01 and 0.001. The work is done in double and rounded to float once.
    for (int i = 0; i < half; ++i)
      p->invFreqs.push_back(static_cast<float>(std::exp(-double(i) * std::log(double(t.ropeBase)) / double(half))));
    if (!t.offset.isNull()) {
      p->arrayOffset = true;
      in.push_back(astype(reshape(t.offset, {t.offset.size()}), Dtype::Int32));
    } else {
      p->offsetValue = static_cast<int32_t>(t.offsetValue);
    }
  }
  // `after` carries no data for eval; as an input it makes this node wait for it. The caches are
  // evaluated arrays and so record no dependency on an earlier node that writes into them. An
  // `after` already evaluated leaves nothing to wait for.
  if (!after.isNull() && !after.isEvaluated()) in.push_back(after);
  Array out = detail::makeArray({B, L, Hq * D}, cacheType, p, in);
  return outType == cacheType ? out : astype(out, outType);
}

}  // namespace tensor::fast
