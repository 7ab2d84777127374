// Fused norms, rotary embeddings and attention as single graph nodes over the backend's row kernels,
// attention's head layout, and the registry of named CPU kernels.
#include "Tensor/Fast.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "Tensor/Ops/OpsCommon.h"
#include "Tensor/Transforms.h"

namespace tensor::fast {

namespace {

// Each public function checks its operands, converts them where a kernel needs it, and builds one
// graph node whose inputs sit in a fixed order. Flags on the node record which optional inputs are
// present, so evaluation and the backward rules can step through the same list. Evaluation passes
// raw buffers to a backend kernel, then gives the filled buffer to the output node. The backward
// rules are composed from ordinary array operations, except that the rotary embedding reuses its
// own node. Named kernels stand apart: they live in a locked map and run at once, outside the
// graph.
class Norm : public detail::Primitive {
 public:
  bool layer;
  float eps;
  bool hasWeight, hasBias;
  Norm(bool l, float e, bool w, bool b) : layer(l), eps(e), hasWeight(w), hasBias(b) {}
  const char* name() const override { return layer ? "LayerNorm" : "RMSNorm"; }
  void eval(const std::vector<Array>& inputs, detail::ArrayNode& out) override {
    Array x = detail::contiguousNow(inputs[0]);
    // The index moves only past inputs that are present, so a bias without a weight is inputs[1],
    // not inputs[2].
    size_t k = 1;
    Array w = hasWeight ? detail::contiguousNow(inputs[k++]) : Array();
    Array b = hasBias ? detail::contiguousNow(inputs[k++]) : Array();
    const int64_t D = out.shape.back();
    // A last axis of length 0 gives rows = 0 instead of a division by zero; the kernel is then
    // skipped, but the output still receives a buffer.
    const int64_t rows = D ? out.size() / D : 0;
    Array o = detail::makeEvaluated(out.shape, out.dtype);
    if (rows > 0) {
      const void* wp = w.isNull() ? nullptr : w.node()->bytes();
      if (layer)
        backend::layerNorm(out.dtype, rows, D, x.node()->bytes(), wp, b.isNull() ? nullptr : b.node()->bytes(), eps,
                           o.node()->bytes());
      else
        backend::rmsNorm(out.dtype, rows, D, x.node()->bytes(), wp, eps, o.node()->bytes());
    }
    out.setContiguousData(o.node()->buffer);
  }
  // Computed in float32 from the input, like the forward kernel; cotangents keep the forward dtypes.
  std::vector<Array> vjp(const std::vector<Array>& inputs, const Array& g, const Array&,
                         const std::vector<int>& argnums) override {
    const Dtype f = Dtype::Float32;
    Array x = astype(inputs[0], f), gf = astype(g, f);
    size_t k = 1;
    Array w = hasWeight ? astype(inputs[k++], f) : Array();
    const int last = x.ndim() - 1;
    Array xhat, r;
    if (layer) {
      Array centred = subtract(x, mean(x, last, true));
      // eps is added under the root, so a constant row, whose variance is 0, still has a finite
      // scale when eps is positive.
      r = rsqrt(add(mean(square(centred), last, true), Array(eps)));
      xhat = multiply(centred, r);
    } else {
      // Without centring, x = (3, 4) and eps = 0 give a mean square of 12.5, r = 0.283 and xhat =
      // (0.849, 1.131).
      r = rsqrt(add(mean(square(x), last, true), Array(eps)));
      xhat = multiply(x, r);
    }
    // The output is xhat * w + b, so gh is the cotangent of xhat; the weight and bias gradients
    // below start from gf instead.
    Array gh = w.isNull() ? gf : multiply(gf, w);
    std::vector<Array> out;
    Axes rows;
    for (int i = 0; i < last; ++i) rows.push_back(i);
    for (int arg : argnums) {
      if (arg == 0) {
        // r depends on x too, which removes the part of gh lying along xhat. With x = (3, 4), eps
        // = 0 and gh = (1, 0), the mean of gh * xhat is 0.424 and inner is (0.64, -0.48), at right
        // angles to x.
        Array inner = subtract(gh, multiply(xhat, mean(multiply(gh, xhat), last, true)));
        // Subtracting the row mean in the forward pass makes the backward subtract the mean of gh
        // as well. xhat already has zero mean, so the projection above needs no correction.
        if (layer) inner = subtract(inner, mean(gh, last, true));
        out.push_back(multiply(r, inner));
      } else if (arg == 1 && hasWeight) {
        // The weight is shared by all rows, so its gradient sums over the leading axes; a 1-d x
        // has none and the product already has the weight's shape.
        out.push_back(rows.empty() ? multiply(gf, xhat) : sum(multiply(gf, xhat), rows));
      } else {
        // This branch also takes argument 1 when there is no weight, because the bias then moves
        // up to that index.
        out.push_back(rows.empty() ? gf : sum(gf, rows));
      }
    }
    return out;
  }
};

// Channels-last [B, ..., C] as (B, positions, C).
struct MapShape {
  // The positions are the product of the axes between the first and the last: [2, 8, 8, 32] gives
  // B = 2, P = 64, C = 32, and a plain [B, C] gives P = 1.
  int64_t B = 0, P = 0, C = 0;
  explicit MapShape(const Shape& s) {
    B = s.front();
    C = s.back();
    P = 1;
    for (size_t a = 1; a + 1 < s.size(); ++a) P *= s[a];
  }
};

// Group normalisation steps; inputs: x, then (by the flags) mean, invStd, weight, bias, each
// float32 but x.
class GroupNormStep : public detail::Primitive {
 public:
  // Whole derives its statistics from x and normalises in one step. Moments returns one value per
  // batch entry and group. Normalize takes the mean and inverse deviation as inputs and computes
  // no statistics.
  enum class Kind { Whole, Moments, Normalize };
  Kind kind;
  int64_t groups;
  // Only Whole reads this; the other two kinds are built with 0.
  float eps;
  bool silu, hasMean, hasWeight, hasBias;
  GroupNormStep(Kind k, int64_t g, float e, bool s, bool m, bool w, bool b)
      : kind(k), groups(g), eps(e), silu(s), hasMean(m), hasWeight(w), hasBias(b) {}
  const char* name() const override {
    return kind == Kind::Moments ? "GroupMoments" : kind == Kind::Normalize ? "GroupNormalize" : "GroupNorm";
  }
  void eval(const std::vector<Array>& inputs, detail::ArrayNode& out) override {
    Array x = detail::contiguousNow(inputs[0]);
    const MapShape m(x.shape());
    size_t k = 1;
    // Each call consumes one input if present, so the calls must follow the order in which the
    // builder pushed them. An absent input yields a null Array and leaves the index alone.
    auto next = [&](bool present) { return present ? detail::contiguousNow(inputs[k++], Dtype::Float32) : Array(); };
    auto floats = [](const Array& a) {
      return a.isNull() ? nullptr : reinterpret_cast<const float*>(a.node()->bytes());
    };
    Array o = detail::makeEvaluated(out.shape, out.dtype);
    if (kind == Kind::Moments) {
      Array mean = next(hasMean);
      backend::groupMoments(x.dtype(), m.B, m.P, m.C, groups, x.node()->bytes(), floats(mean),
                            reinterpret_cast<float*>(o.node()->bytes()));
    } else if (kind == Kind::Normalize) {
      // The declarators are initialised from left to right, which keeps the four reads in input
      // order.
      Array mean = next(true), invStd = next(true), w = next(hasWeight), b = next(hasBias);
      backend::groupNormalize(x.dtype(), out.dtype, m.B, m.P, m.C, groups, x.node()->bytes(), floats(mean),
                              floats(invStd), floats(w), floats(b), silu, o.node()->bytes());
    } else {
      Array w = next(hasWeight), b = next(hasBias);
      backend::groupNorm(x.dtype(), out.dtype, m.B, m.P, m.C, groups, x.node()->bytes(), floats(w), floats(b), eps,
                         silu, o.node()->bytes());
    }
    out.setContiguousData(o.node()->buffer);
  }

  // In float32 over x viewed as [B, P, groups, C/groups]; statistics run over axes 1 and 3.
  std::vector<Array> vjp(const std::vector<Array>& inputs, const Array& g, const Array& y,
                         const std::vector<int>& argnums) override {
    const Dtype f = Dtype::Float32;
    const Shape& shape = inputs[0].shape();
    const MapShape m(shape);
    const int64_t G = groups, Cg = m.C / G;
    // With C = 32 and 8 groups, channels 0 to 3 form group 0, 4 to 7 group 1, and so on;
    // neighbouring channels share a group.
    const Shape grouped{m.B, m.P, G, Cg};
    const Axes stats{1, 3}, positions{0, 1};
    // A [B, G] statistic becomes [B, 1, G, 1], so it broadcasts over the positions and over the
    // channels of its group.
    auto perGroup = [&](const Array& s) { return reshape(s, {m.B, 1, G, 1}); };
    // A [C] vector becomes [G, Cg], which lines up with the last two axes of the grouped view.
    auto perChannel = [&](const Array& v) { return reshape(v, {G, Cg}); };
    auto back = [&](const Array& a) { return reshape(a, shape); };
    const Array x = reshape(astype(inputs[0], f), grouped);
    size_t k = 1;
    // These assignments must keep the builder's input order. An absent input gets -1, which
    // matches no argument index in the loops below.
    const int meanIndex = hasMean ? int(k++) : -1;
    const int invStdIndex = kind == Kind::Normalize ? int(k++) : -1;
    const int weightIndex = hasWeight ? int(k++) : -1;
    const int biasIndex = hasBias ? int(k++) : -1;
    std::vector<Array> out;
    if (kind == Kind::Moments) {
      const Array gg = perGroup(astype(g, f));
      // d stays null without a mean; the branch that needs it for argument 1 is reached only when
      // a mean was given.
      const Array d = hasMean ? subtract(x, perGroup(inputs[size_t(meanIndex)])) : Array();
      for (int arg : argnums) {
        // The statistic is differentiated as a sum, not an average. Without a mean it is the sum
        // of x, with slope 1 everywhere; with one it is the sum of (x - mean)^2, so a deviation of
        // 3 and a cotangent of 0.5 give x a gradient of 3.
        if (arg == 0)
          out.push_back(back(hasMean ? multiply(multiply(d, gg), 2.0f) : broadcastTo(gg, grouped)));
        else
          out.push_back(multiply(sum(multiply(d, gg), stats), -2.0f));
      }
      return out;
    }
    const Array gf = reshape(astype(g, f), grouped);
    Array mu, r;
    if (kind == Kind::Whole) {
      mu = mean(x, stats, true);
      // The variance divides by the full count P * Cg, with no correction for the estimated mean,
      // and eps goes under the root.
      r = rsqrt(add(mean(square(subtract(x, mu)), stats, true), Array(eps)));
    } else {
      // Here the statistics are independent inputs. They receive their own cotangents, and
      // whatever produced them carries the dependence on x further back.
      mu = perGroup(inputs[size_t(meanIndex)]);
      r = perGroup(inputs[size_t(invStdIndex)]);
    }
    const Array centred = subtract(x, mu), xhat = multiply(centred, r);
    const Array w = hasWeight ? perChannel(inputs[size_t(weightIndex)]) : Array();
    Array gz = gf;
    if (silu) {
      // SiLU reads the normalised value as rounded to the output dtype.
      Array z = hasWeight ? multiply(xhat, w) : xhat;
      if (hasBias) z = add(z, perChannel(inputs[size_t(biasIndex)]));
      z = astype(astype(z, y.dtype()), f);
      const Array s = sigmoid(z);
      // The derivative of z * s(z) is s * (1 + z * (1 - s)): 0.5 at z = 0, and about 0.731 * 1.269
      // = 0.928 at z = 1.
      gz = multiply(gf, multiply(s, add(1.0f, multiply(z, subtract(1.0f, s)))));
    }
    // gz is the cotangent before the activation and gh the one of xhat. Weight and bias use gz,
    // while x and the statistics use gh.
    const Array gh = hasWeight ? multiply(gz, w) : gz;
    for (int arg : argnums) {
      if (arg == 0) {
        // Whole must account for mean and r moving with x, so it removes the group mean and the
        // part along xhat, as the layer norm does per row. Normalize holds both fixed and only
        // scales.
        if (kind == Kind::Whole)
          out.push_back(back(multiply(r, subtract(subtract(gh, mean(gh, stats, true)),
                                                  multiply(xhat, mean(multiply(gh, xhat), stats, true))))));
        else
          out.push_back(back(multiply(gh, r)));
      } else if (arg == meanIndex) {
        // Raising the mean lowers each value of its group by r, hence the sign. Summing over axes
        // 1 and 3 leaves [B, groups], the shape of the input.
        out.push_back(negative(sum(multiply(gh, r), stats)));
      } else if (arg == invStdIndex) {
        out.push_back(sum(multiply(gh, centred), stats));
      } else if (arg == weightIndex) {
        // The sum over batch and positions leaves [G, Cg], which is flattened back to the channel
        // order of the weight.
        out.push_back(reshape(sum(multiply(gz, xhat), positions), {m.C}));
      } else {
        out.push_back(reshape(sum(gz, positions), {m.C}));
      }
    }
    return out;
  }
};

// The test for groups <= 0 comes first and so guards the remainder against a zero divisor. As an
// example, 32 channels pass with 8 groups and are refused with 6.
void checkGroupMap(const Array& x, int groups, const char* op) {
  detail::need(x, op);
  if (x.ndim() < 2) throw TensorError(std::string(op) + ": input must be channels-last [B, ..., C]");
  if (!isFloating(x.dtype())) throw TensorError(std::string(op) + ": floating-point input required");
  if (groups <= 0 || x.shape(-1) % groups != 0)
    throw TensorError(std::string(op) + ": " + std::to_string(x.shape(-1)) + " channels do not split into " +
                      std::to_string(groups) + " groups");
}

// Demands exactly [B, groups] and rejects null, so a caller for whom the statistic is optional
// must test for null before calling.
Array groupStatistic(const Array& a, const Array& x, int groups, const char* op, const char* what) {
  if (a.isNull() || a.shape() != Shape{x.shape(0), groups})
    throw TensorError(std::string(op) + ": " + what + " must have shape [" + std::to_string(x.shape(0)) + ", " +
                      std::to_string(groups) + "]");
  return astype(a, Dtype::Float32);
}

// Refuses anything but a 1-d vector of length D, so a scalar or [1, D] does not broadcast
// silently. Callers check for null first.
Array checkedVector(const Array& v, int64_t D, Dtype dtype, const char* op, const char* what) {
  if (v.ndim() != 1 || v.shape(0) != D)
    throw TensorError(std::string(op) + ": " + what + " must have shape [" + std::to_string(D) + "]");
  return astype(v, dtype);
}

// The inputs are x, then the offsets when arrayOffset is set, then the frequencies when invFreqs
// is empty. Evaluation depends on that order.
class Rope : public detail::Primitive {
 public:
  int dims;
  bool traditional;
  float scale;
  std::vector<float> invFreqs;  // empty: taken from the input
  // When set, the offsets are read from an input during evaluation and the offset field is
  // ignored.
  bool arrayOffset;
  int64_t offset;
  const char* name() const override { return "Rope"; }
  void eval(const std::vector<Array>& inputs, detail::ArrayNode& out) override {
    Array x = detail::contiguousNow(inputs[0]);
    size_t k = 1;
    std::vector<int32_t> offsets;
    if (arrayOffset) {
      offsets = inputs[k++].toVector<int32_t>();
    } else {
      // A fixed offset becomes a list of one, which divides any batch size, so the kernel call has
      // a single form.
      offsets.push_back(static_cast<int32_t>(offset));
    }
    std::vector<float> freqs = invFreqs;
    if (freqs.empty()) {
      std::vector<float> f = inputs[k++].toVector<float>();
      // Frequencies given as an input are reciprocals of what the kernel takes: an entry of 100
      // becomes 0.01.
      for (float v : f) freqs.push_back(1.0f / v);
    }
    const int64_t D = out.shape.back();
    const int64_t L = out.shape.size() >= 2 ? out.shape[out.shape.size() - 2] : 1;
    // All axes before the last two are folded into the batch: [2, 8, 10, 64] gives L = 10, D = 64
    // and B = 16. An empty L or D gives B = 0, which skips the kernel.
    const int64_t B = L * D != 0 ? out.size() / (L * D) : 0;
    Array o = detail::makeEvaluated(out.shape, out.dtype);
    const int64_t count = static_cast<int64_t>(offsets.size());
    // The zero count is tested before the remainder, which would otherwise divide by zero. With B
    // = 16, two offsets are accepted and three are not.
    if (B > 0 && (count == 0 || B % count != 0))
      throw TensorError("rope: " + std::to_string(count) + " offsets do not divide the batch of " + std::to_string(B));
    if (B > 0)
      backend::rope(out.dtype, B, L, D, dims, traditional, freqs.data(), offsets.data(), count, scale,
                    x.node()->bytes(), o.node()->bytes());
    out.setContiguousData(o.node()->buffer);
  }
  // A rotation's transpose turns the other way: the same rotary embedding with the angles negated.
  std::vector<Array> vjp(const std::vector<Array>& inputs, const Array& g, const Array&,
                         const std::vector<int>& argnums) override {
    // The copy keeps the offsets, frequencies and layout of the forward node; only the sign of the
    // scale differs.
    auto back = std::make_shared<Rope>(*this);
    back->scale = -scale;
    std::vector<Array> in = inputs;
    // Only the first input is replaced. The offset and frequency arrays stay in their places, so
    // the copied flags still describe the list.
    in[0] = astype(g, inputs[0].dtype());
    std::vector<Array> out;
    // Offsets and frequencies get a null Array, meaning no cotangent; only x is differentiated.
    for (int arg : argnums)
      out.push_back(arg == 0 ? detail::makeArray(g.shape(), inputs[0].dtype(), back, in) : Array());
    return out;
  }
};

// Shared by both public overloads. A non-null offsetArray takes precedence over offset, and
// exactly one of base and freqs must be given.
Array ropeImpl(const Array& x, int dims, bool traditional, std::optional<float> base, float scale, int64_t offset,
               const Array* offsetArray, const Array& freqs) {
  detail::need(x, "rope");
  if (x.ndim() < 2) throw TensorError("rope: input must be [..., L, D]");
  if (dims <= 0 || dims % 2 != 0 || dims > x.shape(-1)) throw TensorError("rope: dims must be even and at most D");
  if (!isFloating(x.dtype())) throw TensorError("rope: floating-point input required");
  auto p = std::make_shared<Rope>();
  p->dims = dims;
  p->traditional = traditional;
  p->scale = scale;
  p->arrayOffset = offsetArray != nullptr;
  p->offset = offset;
  std::vector<Array> in{x};
  if (offsetArray) {
    if (offsetArray->ndim() > 1) throw TensorError("rope: offset must be a scalar or one per batch entry");
    in.push_back(astype(*offsetArray, Dtype::Int32));
  }
  if (!freqs.isNull()) {
    if (base) throw TensorError("rope: give either base or freqs, not both");
    if (freqs.ndim() != 1 || freqs.shape(0) != dims / 2) throw TensorError("rope: freqs must have shape [dims / 2]");
    // invFreqs is left empty here, which tells evaluation to read this input. The other branch
    // always fills at least one entry, since dims is at least 2, so the two cases cannot be
    // confused.
    in.push_back(astype(freqs, Dtype::Float32));
  } else {
    if (!base) throw TensorError("rope: base or freqs required");
    const int half = dims / 2;
    // Entry i is base^(-i / half), worked out in double and then rounded: dims = 8 and base =
    // 10000 give 1, 0.1, 0.01 and 0.001.
    for (int i = 0; i < half; ++i)
      p->invFreqs.push_back(static_cast<float>(std::exp(-double(i) * std::log(double(*base)) / double(half))));
  }
  return detail::makeArray(x.shape(), x.dtype(), p, in);
}

// Keys or values [B, H, L, D] whose rows are packed within each head (a view of the first positions
// of a longer cache, say) are read where they are; anything else is made contiguous first.
Array packedRows(const Array& a, int64_t (&strides)[2]) {
  const detail::ArrayNode& n = *a.node();
  const Shape& s = n.shape;
  // Both strides stay 0 unless the array is read in place, so non-zero values mark that case for
  // the kernel call.
  strides[0] = strides[1] = 0;
  // In-place reading needs an evaluated array that is not Float16, with adjacent elements and rows
  // that follow each other without gaps. The first 100 positions of a [1, 8, 512, 64] cache
  // qualify: the row stride is 64, while the head stride stays 32768 instead of 6400.
  if (n.dtype != Dtype::Float16 && n.evaluated && (s[3] == 1 || n.strides[3] == 1) &&
      (s[2] <= 1 || n.strides[2] == s[3])) {
    // The stride of an axis of length 1 is never stepped along and may hold anything, so the
    // packed distance is used in its place.
    const int64_t head = s[1] == 1 ? s[2] * s[3] : n.strides[1];
    const int64_t batch = s[0] == 1 ? s[1] * head : n.strides[0];
    // A stride of 0, as an empty axis gives, would look the same as the unset value, so such
    // arrays take the contiguous route.
    if (head > 0 && batch > 0) {
      strides[0] = batch;
      strides[1] = head;
      return a;
    }
  }
  return detail::contiguousNow(a);
}

// The inputs are q, k and v in one dtype, then the mask if any, then the sinks if any. The
// backward rule relies on the sinks being last.
class Attention : public detail::Primitive {
 public:
  float scale;
  bool causal;
  bool hasMask, hasSinks;
  const char* name() const override { return "ScaledDotProductAttention"; }
  Work work() const override { return Work::Attention; }
  void eval(const std::vector<Array>& inputs, detail::ArrayNode& out) override {
    backend::AttentionDesc d;
    // The descriptor has to exist before these calls, because packedRows writes the key and value
    // strides into it.
    Array q = detail::contiguousNow(inputs[0]), k = packedRows(inputs[1], d.kStrides),
          v = packedRows(inputs[2], d.vStrides);
    d.dtype = out.dtype;
    d.B = q.shape(0);
    d.Hq = q.shape(1);
    d.Hkv = k.shape(1);
    d.Lq = q.shape(2);
    d.Lk = k.shape(2);
    d.D = q.shape(3);
    d.Dv = v.shape(3);
    d.scale = scale;
    d.causal = causal;
    size_t idx = 3;
    // Declared outside the blocks below because the descriptor keeps bare pointers into their
    // buffers, which must stay alive until the kernel returns.
    Array mask, sinks;
    if (hasMask) {
      mask = detail::contiguousNow(inputs[idx++]);  // 4-d, size-1 axes broadcast
      d.maskDtype = mask.dtype();
      d.mask = mask.node()->bytes();
      const Strides s = detail::rowMajorStrides(mask.shape());
      // Stride 0 repeats an axis of length 1: a [1, 1, 5, 7] mask has row-major strides (35, 35,
      // 7, 1) and is passed as (0, 0, 7, 1).
      for (int i = 0; i < 4; ++i) d.maskStrides[i] = mask.shape()[i] == 1 ? 0 : s[i];
    }
    if (hasSinks) {
      sinks = detail::contiguousNow(inputs[idx++], Dtype::Float32);
      d.sinks = sinks.node()->bytes();
    }
    Array o = detail::makeEvaluated(out.shape, out.dtype);
    if (out.size() > 0)
      backend::attention(d, q.node()->bytes(), k.node()->bytes(), v.node()->bytes(), o.node()->bytes());
    out.setContiguousData(o.node()->buffer);
  }
  std::vector<Array> vjp(const std::vector<Array>& inputs, const Array& g, const Array& output,
                         const std::vector<int>& argnums) override;
};

// A few queries over keys and values in pieces (see the overload of scaledDotProductAttention):
// inputs q, the key pieces, the value pieces, then the mask when there is one.
class AttentionOverPieces : public detail::Primitive {
 public:
  float scale;
  bool causal, hasMask;
  // Fixes the input positions: key piece i is at 1 + i, value piece i at 1 + pieces + i, and the
  // mask at 1 + 2 * pieces. With two pieces the keys are 1 and 2, the values 3 and 4, and the mask
  // 5.
  size_t pieces;
  const char* name() const override { return "AttentionOverPieces"; }
  Work work() const override { return Work::Attention; }
  void eval(const std::vector<Array>& inputs, detail::ArrayNode& out) override {
    const Array q = detail::contiguousNow(inputs[0]);
    backend::AttentionDesc d;
    d.dtype = out.dtype;
    d.B = q.shape(0);
    d.Hq = q.shape(1);
    d.Lq = q.shape(2);
    d.D = q.shape(3);
    // Taking the head count and value width from the first pieces is enough, since the builder
    // checked that the others agree.
    d.Hkv = inputs[1].shape(1);
    d.Dv = inputs[1 + pieces].shape(3);
    d.scale = scale;
    d.causal = causal;
    std::vector<Array> held;  // pieces of other dtypes, widened
    const auto piece = [&](const Array& a) {
      Array x = a;
      // Pieces in these three dtypes are read where they lie. Any other is converted, and held
      // keeps the copy alive while the piece carries only a pointer to it.
      if (x.dtype() != Dtype::Float32 && x.dtype() != Dtype::BFloat16 && x.dtype() != Dtype::Float16)
        held.push_back(x = detail::contiguousNow(a, Dtype::Float32));
      const detail::ArrayNode& n = *x.node();
      backend::AttentionPiece p;
      p.dtype = n.dtype;
      p.data = n.bytes();
      p.length = n.shape[2];
      // The node's own strides are passed on, so a view into a larger buffer needs no copy; axes
      // of length 1 get 0.
      for (int i = 0; i < 4; ++i) p.strides[i] = n.shape[size_t(i)] == 1 ? 0 : n.strides[size_t(i)];
      return p;
    };
    std::vector<backend::AttentionPiece> keys, values;
    for (size_t i = 0; i < pieces; ++i) {
      keys.push_back(piece(inputs[1 + i]));
      values.push_back(piece(inputs[1 + pieces + i]));
      // The kernel sees one key axis made of all pieces in order: lengths 100 and 28 add up to
      // 128, the length the mask must match.
      d.Lk += keys.back().length;
    }
    Array mask;
    if (hasMask) {
      mask = detail::contiguousNow(inputs[1 + 2 * pieces]);  // 4-d, size-1 axes broadcast
      d.maskDtype = mask.dtype();
      d.mask = mask.node()->bytes();
      const Strides st = detail::rowMajorStrides(mask.shape());
      for (int i = 0; i < 4; ++i) d.maskStrides[i] = mask.shape()[i] == 1 ? 0 : st[i];
    }
    Array o = detail::makeEvaluated(out.shape, out.dtype);
    if (out.size() > 0) backend::attentionFew(d, q.node()->bytes(), keys, values, o.node()->bytes());
    out.setContiguousData(o.node()->buffer);
  }
};

// Rows of queries per block of the attention backward: the scores of one block are materialised,
// never the whole [Lq, Lk] matrix of a long sequence.
constexpr int64_t kBackwardScores = int64_t(1) << 20;

std::vector<Array> Attention::vjp(const std::vector<Array>& inputs, const Array& g, const Array& output,
                                  const std::vector<int>& argnums) {
  const Dtype f = Dtype::Float32;
  const Array& q0 = inputs[0];
  const int64_t B = q0.shape(0), Hq = q0.shape(1), Lq = q0.shape(2), D = q0.shape(3);
  const int64_t Hkv = inputs[1].shape(1), Lk = inputs[1].shape(2), Dv = inputs[2].shape(3);
  // Each key head serves rep consecutive query heads: 8 query heads over 2 key heads give rep = 4,
  // so query heads 0 to 3 use key head 0.
  const int64_t rep = Hq / Hkv;
  // Grouped heads: queries [B, Hkv, rep, Lq, D] against keys [B, Hkv, 1, Lk, D].
  Array q = reshape(astype(q0, f), {B, Hkv, rep, Lq, D});
  Array k = expandDims(astype(inputs[1], f), 2), v = expandDims(astype(inputs[2], f), 2);
  Array dO = reshape(astype(g, f), {B, Hkv, rep, Lq, Dv});
  Array O = reshape(astype(output, f), {B, Hkv, rep, Lq, Dv});
  size_t idx = 3;
  Array mask = hasMask ? inputs[idx++] : Array();
  Array sinks = hasSinks ? reshape(astype(inputs[idx++], f), {1, Hkv, rep, 1, 1}) : Array();
  if (!mask.isNull()) {
    // [b, h, lq, lk] with size-1 axes broadcast; heads split like the queries.
    Shape ms = mask.shape();
    // The head axis is either 1, which only needs one more axis to broadcast, or Hq, which splits
    // into Hkv and rep.
    mask = ms[1] == 1 ? expandDims(mask, 2) : reshape(mask, {ms[0], Hkv, rep, ms[2], ms[3]});
  }
  // A block holds about 2^20 scores per head but at least 64 rows: Lk = 4096 gives 256 rows, and
  // Lk = 100000 gives 10, raised to 64. The inner maxima avoid dividing by an empty key axis and
  // keep the upper bound of the clamp from falling below the lower one.
  const int64_t block = std::clamp<int64_t>(kBackwardScores / std::max<int64_t>(1, Lk), 64, std::max<int64_t>(Lq, 64));
  const Array scaleF = Array::scalar(scale, f);
  Array kT = swapaxes(k, -1, -2), vT = swapaxes(v, -1, -2);
  std::vector<Array> dqParts;
  Array dk, dv, dsink;
  for (int64_t q0i = 0; q0i < Lq; q0i += block) {
    const int64_t q1 = std::min(Lq, q0i + block);
    Array qc = sliceAxis(q, 3, q0i, q1);
    Array s = multiply(matmul(qc, kT), scaleF);
    if (!mask.isNull()) {
      // A mask with one row for all queries is left whole to broadcast; slicing it at a later
      // block would run past its end.
      Array mc = mask.shape()[3] == 1 ? mask : sliceAxis(mask, 3, q0i, q1);
      // In a boolean mask true means visible, and a hidden score becomes minus infinity, which
      // gives weight 0. A floating mask is added to the scores.
      s = mc.dtype() == Dtype::Bool ? where(mc, s, Array::scalar(-INFINITY, f)) : add(s, astype(mc, f));
    }
    if (causal) {
      // Queries are aligned to the end of the keys.
      Array qi = reshape(add(arange(q1 - q0i, Dtype::Int32), Array(int(q0i + Lk - Lq))), {q1 - q0i, 1});
      Array kj = reshape(arange(Lk, Dtype::Int32), {1, Lk});
      s = where(lessEqual(kj, qi), s, Array::scalar(-INFINITY, f));
    }
    // Subtracting the largest score keeps the exponentials at or below 1, so large scores do not
    // overflow; the shift cancels in the division.
    Array m = max(s, -1, true);
    // The sink takes part in the same softmax, so it has to count towards the maximum for its own
    // exponential to stay bounded too.
    if (!sinks.isNull()) m = maximum(m, sinks);
    // A fully hidden row has a maximum of minus infinity, and subtracting that from itself would
    // give NaN. With 0 instead, its exponentials are simply 0.
    m = where(isinf(m), Array::scalar(0.0, f), m);
    Array e = exp(subtract(s, m));
    Array total = sum(e, -1, true);
    // A sink takes a share of the weight but adds no value to the output. One key and a sink that
    // both score 0 leave the key a weight of 0.5.
    if (!sinks.isNull()) total = add(total, exp(subtract(sinks, m)));
    // A row that sees no key has nothing to sum (its output is 0): its weights are 0, not 0 / 0,
    // so that it adds nothing to any gradient.
    total = where(greater(total, Array::scalar(0.0, f)), total, Array::scalar(1.0, f));
    Array p = divide(e, total);
    Array dOc = sliceAxis(dO, 3, q0i, q1), Oc = sliceAxis(O, 3, q0i, q1);
    // The output row is the weighted sum of the values, so its product with the cotangent is the
    // weighted mean that the softmax derivative subtracts. Using the forward output saves
    // computing that sum again.
    Array delta = sum(multiply(dOc, Oc), -1, true);
    // With weights 0.5 and 0.5, values 1 and 3, output 2 and cotangent 1, the score gradients are
    // 0.5 * (1 - 2) = -0.5 and 0.5 * (3 - 2) = 0.5.
    Array ds = multiply(p, subtract(matmul(dOc, vT), delta));
    dqParts.push_back(multiply(matmul(ds, k), scaleF));
    // The sum over axis 2 gathers the query heads that share a key head, leaving [B, Hkv, Lk, D]
    // like the input.
    Array dkc = sum(multiply(matmul(swapaxes(ds, -1, -2), qc), scaleF), 2);
    Array dvc = sum(matmul(swapaxes(p, -1, -2), dOc), 2);
    // Keys and values are shared by all blocks, so their gradients add up, whereas the query parts
    // are disjoint and are joined afterwards.
    dk = dk.isNull() ? dkc : add(dk, dkc);
    dv = dv.isNull() ? dvc : add(dv, dvc);
    if (!sinks.isNull()) {
      Array ps = divide(exp(subtract(sinks, m)), total);
      // This is the score gradient for an entry whose value is 0, so only -ps * delta remains.
      // Summing out the batch, the queries and the trailing axis leaves one number per query head.
      Array dsc = negative(sum(multiply(ps, delta), {0, 3, 4}));
      dsink = dsink.isNull() ? dsc : add(dsink, dsc);
    }
  }
  std::vector<Array> out;
  for (int arg : argnums) {
    if (arg == 0) {
      Array dq = dqParts.size() == 1 ? dqParts[0] : concatenate(dqParts, 3);
      out.push_back(reshape(dq, q0.shape()));
    } else if (arg == 1) {
      // The sum is still null only if no block ran, that is with no queries; the gradient is then
      // zero.
      out.push_back(dk.isNull() ? zerosLike(inputs[1]) : dk);
    } else if (arg == 2) {
      out.push_back(dv.isNull() ? zerosLike(inputs[2]) : dv);
    } else if (hasSinks && arg == int(inputs.size()) - 1) {
      // The sum has shape [Hkv, rep], which flattens to the order of the query heads.
      out.push_back(dsink.isNull() ? zerosLike(inputs[arg]) : reshape(dsink, {Hq}));
    } else {
      out.push_back(Array());  // masks get no cotangent
    }
  }
  return out;
}

// The mutex guards the map; every access in this namespace takes it first.
struct KernelRegistry {
  std::mutex mutex;
  std::map<std::string, KernelFunction> kernels;
};
KernelRegistry& registry() {
  // Built on first use, with initialisation that is safe across threads, so a kernel can be
  // registered from a static initialiser elsewhere whatever the start-up order.
  static KernelRegistry r;
  return r;
}

// An attention mask as the node takes it: checked to broadcast to the scores' shape `full`, given
// four axes, and a floating mask converted to `dtype`.
Array attentionMask(Array m, const Shape& full, Dtype dtype) {
  if (m.ndim() > 4) throw TensorError("scaledDotProductAttention: mask has more than 4 axes");
  // Missing axes are added in front, so a [Lq, Lk] mask becomes [1, 1, Lq, Lk].
  Shape padded(4 - m.ndim(), 1);
  padded.insert(padded.end(), m.shape().begin(), m.shape().end());
  // Comparing with full rejects a mask that would enlarge the scores: 3 mask rows against a single
  // query do broadcast, but to the wrong shape.
  if (detail::broadcastShapes(padded, full, "scaledDotProductAttention mask") != full)
    throw TensorError("scaledDotProductAttention: mask " + detail::shapeString(m.shape()) + " does not broadcast to " +
                      detail::shapeString(full));
  if (m.dtype() != Dtype::Bool && !isFloating(m.dtype()))
    throw TensorError("scaledDotProductAttention: mask must be boolean or floating point");
  if (isFloating(m.dtype())) m = astype(m, dtype);
  return reshape(m, padded);
}

}  // namespace

Array rmsNorm(const Array& x, const Array& weight, float eps) {
  detail::need(x, "rmsNorm");
  if (x.ndim() < 1) throw TensorError("rmsNorm: input needs at least one axis");
  // The result has the promoted dtype of input and weight, as in the reference framework.
  Dtype t = weight.isNull() ? x.dtype() : promoteTypes(x.dtype(), weight.dtype());
  // Integer inputs are computed in float32, since normalised values are fractions.
  if (!isFloating(t)) t = Dtype::Float32;
  std::vector<Array> in{astype(x, t)};
  if (!weight.isNull()) in.push_back(checkedVector(weight, x.shape(-1), t, "rmsNorm", "weight"));
  // The flags must agree with what was pushed above, as the node finds its inputs by them alone.
  return detail::makeArray(x.shape(), t, std::make_shared<Norm>(false, eps, !weight.isNull(), false), in);
}

// Weight and bias are independent, and either may be null. Both take part in the promotion, so a
// wider bias widens the result as well.
Array layerNorm(const Array& x, const Array& weight, const Array& bias, float eps) {
  detail::need(x, "layerNorm");
  if (x.ndim() < 1) throw TensorError("layerNorm: input needs at least one axis");
  Dtype t = x.dtype();
  if (!weight.isNull()) t = promoteTypes(t, weight.dtype());
  if (!bias.isNull()) t = promoteTypes(t, bias.dtype());
  if (!isFloating(t)) t = Dtype::Float32;
  std::vector<Array> in{astype(x, t)};
  if (!weight.isNull()) in.push_back(checkedVector(weight, x.shape(-1), t, "layerNorm", "weight"));
  if (!bias.isNull()) in.push_back(checkedVector(bias, x.shape(-1), t, "layerNorm", "bias"));
  return detail::makeArray(x.shape(), t, std::make_shared<Norm>(true, eps, !weight.isNull(), !bias.isNull()), in);
}

Array groupNorm(const Array& x, int groups, const Array& weight, const Array& bias, float eps, bool silu) {
  checkGroupMap(x, groups, "groupNorm");
  Dtype t = x.dtype();
  if (!weight.isNull()) t = promoteTypes(t, weight.dtype());
  if (!bias.isNull()) t = promoteTypes(t, bias.dtype());
  // x keeps its own dtype and the kernel converts while it works; only the result takes the
  // promoted dtype t.
  std::vector<Array> in{x};
  if (!weight.isNull()) in.push_back(checkedVector(weight, x.shape(-1), Dtype::Float32, "groupNorm", "weight"));
  if (!bias.isNull()) in.push_back(checkedVector(bias, x.shape(-1), Dtype::Float32, "groupNorm", "bias"));
  using K = GroupNormStep::Kind;
  return detail::makeArray(
      x.shape(), t,
      std::make_shared<GroupNormStep>(K::Whole, groups, eps, silu, false, !weight.isNull(), !bias.isNull()), in);
}

// Gives float32 sums per batch entry and group: of x without a mean, of squared deviations with
// one. The caller divides by the number of elements, for example 16 positions * 4 channels = 64.
Array groupMoments(const Array& x, int groups, const Array& mean) {
  checkGroupMap(x, groups, "groupMoments");
  std::vector<Array> in{x};
  if (!mean.isNull()) in.push_back(groupStatistic(mean, x, groups, "groupMoments", "mean"));
  using K = GroupNormStep::Kind;
  return detail::makeArray(
      {x.shape(0), groups}, Dtype::Float32,
      std::make_shared<GroupNormStep>(K::Moments, groups, 0.0f, false, !mean.isNull(), false, false), in);
}

// Both statistics are required. The caller also picks the output dtype, and any eps must already
// be contained in invStd.
Array groupNormalize(const Array& x, int groups, const Array& mean, const Array& invStd, const Array& weight,
                     const Array& bias, Dtype dtype, bool silu) {
  checkGroupMap(x, groups, "groupNormalize");
  if (!isFloating(dtype)) throw TensorError("groupNormalize: floating-point output required");
  std::vector<Array> in{x, groupStatistic(mean, x, groups, "groupNormalize", "mean"),
                        groupStatistic(invStd, x, groups, "groupNormalize", "invStd")};
  if (!weight.isNull()) in.push_back(checkedVector(weight, x.shape(-1), Dtype::Float32, "groupNormalize", "weight"));
  if (!bias.isNull()) in.push_back(checkedVector(bias, x.shape(-1), Dtype::Float32, "groupNormalize", "bias"));
  using K = GroupNormStep::Kind;
  return detail::makeArray(
      x.shape(), dtype,
      std::make_shared<GroupNormStep>(K::Normalize, groups, 0.0f, silu, true, !weight.isNull(), !bias.isNull()), in);
}

Array rope(const Array& x, int dims, bool traditional, std::optional<float> base, float scale, int64_t offset,
           const Array& freqs) {
  return ropeImpl(x, dims, traditional, base, scale, offset, nullptr, freqs);
}

Array rope(const Array& x, int dims, bool traditional, std::optional<float> base, float scale, const Array& offset,
           const Array& freqs) {
  detail::need(offset, "rope");
  // The 0 is a placeholder; the array's presence makes evaluation take the offsets from it.
  return ropeImpl(x, dims, traditional, base, scale, 0, &offset, freqs);
}

Array scaledDotProductAttention(const Array& q, const Array& k, const Array& v, float scale, const AttentionMask& mask,
                                const Array& sinks) {
  detail::need(q, "scaledDotProductAttention");
  detail::need(k, "scaledDotProductAttention");
  detail::need(v, "scaledDotProductAttention");
  if (q.ndim() != 4 || k.ndim() != 4 || v.ndim() != 4)
    throw TensorError("scaledDotProductAttention: q, k and v must be [B, H, L, D]");
  if (k.shape(0) != q.shape(0) || v.shape(0) != q.shape(0) || k.shape(1) != v.shape(1) || k.shape(2) != v.shape(2) ||
      k.shape(3) != q.shape(3))
    throw TensorError("scaledDotProductAttention: shapes do not match: q " + detail::shapeString(q.shape()) + ", k " +
                      detail::shapeString(k.shape()) + ", v " + detail::shapeString(v.shape()));
  // Zero key heads are caught before the remainder is taken. The multiple is what lets the query
  // heads be split evenly among the key heads.
  if (k.shape(1) == 0 || q.shape(1) % k.shape(1) != 0)
    throw TensorError("scaledDotProductAttention: query heads must be a multiple of key/value heads");
  Dtype t = promoteTypes(promoteTypes(q.dtype(), k.dtype()), v.dtype());
  if (!isFloating(t)) t = Dtype::Float32;
  auto p = std::make_shared<Attention>();
  p->scale = scale;
  // The mask is either the causal marker or an array, so both flags are never set together. An
  // array that is null counts as no mask.
  p->causal = std::holds_alternative<Causal>(mask);
  p->hasMask = std::holds_alternative<Array>(mask) && !std::get<Array>(mask).isNull();
  p->hasSinks = !sinks.isNull();
  std::vector<Array> in{astype(q, t), astype(k, t), astype(v, t)};
  const Shape out{q.shape(0), q.shape(1), q.shape(2), v.shape(3)};
  if (p->hasMask) in.push_back(attentionMask(std::get<Array>(mask), {q.shape(0), q.shape(1), q.shape(2), k.shape(2)}, t));
  if (p->hasSinks) {
    if (sinks.ndim() != 1 || sinks.shape(0) != q.shape(1))
      throw TensorError("scaledDotProductAttention: sinks must have one value per query head");
    // The sinks stay in float32 whatever dtype the rest is computed in, and they go last, after
    // the optional mask.
    in.push_back(astype(sinks, Dtype::Float32));
  }
  return detail::makeArray(out, t, p, in);
}

Array splitHeads(const Array& x, int64_t heads) {
  detail::need(x, "splitHeads");
  if (x.ndim() != 3 || heads < 1 || x.shape(2) % heads != 0)
    throw TensorError("splitHeads: " + detail::shapeString(x.shape()) + " is not [B, L, H·D] for " +
                      std::to_string(heads) + " heads");
  // The channels are split before the axes are swapped: [2, 10, 512] with 8 heads becomes [2, 10,
  // 8, 64], then [2, 8, 10, 64]. Reshaping straight to the final shape would mix positions with
  // heads.
  return transpose(reshape(x, {x.shape(0), x.shape(1), heads, x.shape(2) / heads}), {0, 2, 1, 3});
}

Array mergeHeads(const Array& heads) {
  detail::need(heads, "mergeHeads");
  if (heads.ndim() != 4)
    throw TensorError("mergeHeads: " + detail::shapeString(heads.shape()) + " is not [B, H, L, D]");
  // Undoes splitHeads in the opposite order. The swap has to come first so that the channels of
  // all heads at one position lie side by side before they are merged.
  return reshape(transpose(heads, {0, 2, 1, 3}), {heads.shape(0), heads.shape(2), heads.shape(1) * heads.shape(3)});
}

// Keys and values arrive cut along the length axis, such as a long cache and a short tail. Pieces
// may differ in length and dtype, but not in batch, heads or width.
Array scaledDotProductAttention(const Array& q, const std::vector<Array>& keys, const std::vector<Array>& values,
                                float scale, const AttentionMask& mask) {
  detail::need(q, "scaledDotProductAttention");
  if (keys.empty() || keys.size() != values.size())
    throw TensorError("scaledDotProductAttention: keys and values must come in the same number of pieces");
  if (q.ndim() != 4) throw TensorError("scaledDotProductAttention: q, k and v must be [B, H, L, D]");
  int64_t Lk = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    const Array& k = detail::need(keys[i], "scaledDotProductAttention");
    const Array& v = detail::need(values[i], "scaledDotProductAttention");
    if (k.ndim() != 4 || v.ndim() != 4 || k.shape(0) != q.shape(0) || v.shape(0) != q.shape(0) ||
        k.shape(1) != keys[0].shape(1) || v.shape(1) != k.shape(1) || k.shape(2) != v.shape(2) ||
        k.shape(3) != q.shape(3) || v.shape(3) != values[0].shape(3))
      throw TensorError("scaledDotProductAttention: piece " + std::to_string(i) + " does not match: q " +
                        detail::shapeString(q.shape()) + ", k " + detail::shapeString(k.shape()) + ", v " +
                        detail::shapeString(v.shape()));
    Lk += k.shape(2);
  }
  // The limit is on query rows, not on key length. Both routes check the head counts: the joined
  // one inside the call it makes, the other just below.
  if (q.shape(2) > backend::kFewQueryRows) {
    // Many queries: the products want one operand each, so the pieces are joined.
    std::vector<Array> k, v;
    for (size_t i = 0; i < keys.size(); ++i) {
      k.push_back(astype(keys[i], q.dtype()));
      v.push_back(astype(values[i], q.dtype()));
    }
    return astype(scaledDotProductAttention(q, concatenate(k, 2), concatenate(v, 2), scale, mask), q.dtype());
  }
  if (keys[0].shape(1) == 0 || q.shape(1) % keys[0].shape(1) != 0)
    throw TensorError("scaledDotProductAttention: query heads must be a multiple of key/value heads");
  // The dtype follows the queries alone, so pieces stored in a wider dtype do not widen the
  // result.
  const Dtype t = isFloating(q.dtype()) ? q.dtype() : Dtype::Float32;
  auto p = std::make_shared<AttentionOverPieces>();
  p->scale = scale;
  p->causal = std::holds_alternative<Causal>(mask);
  p->hasMask = std::holds_alternative<Array>(mask) && !std::get<Array>(mask).isNull();
  p->pieces = keys.size();
  std::vector<Array> in{astype(q, t)};
  // The pieces enter in their own dtypes and are not joined, so a long cache is not copied just to
  // build the node.
  in.insert(in.end(), keys.begin(), keys.end());
  in.insert(in.end(), values.begin(), values.end());
  // The mask must span the total key length over all pieces. A floating one is converted to
  // Float32 here, not to t.
  if (p->hasMask)
    in.push_back(attentionMask(std::get<Array>(mask), {q.shape(0), q.shape(1), q.shape(2), Lk}, Dtype::Float32));
  return detail::makeArray({q.shape(0), q.shape(1), q.shape(2), values[0].shape(3)}, t, p, in);
}

void registerKernel(const std::string& name, KernelFunction fn) {
  std::lock_guard<std::mutex> lock(registry().mutex);
  // Registering a name again replaces the earlier kernel.
  registry().kernels[name] = std::move(fn);
}

bool hasKernel(const std::string& name) {
  std::lock_guard<std::mutex> lock(registry().mutex);
  return registry().kernels.count(name) > 0;
}

// Runs the kernel immediately and returns its arrays as they are, so the declared outputs serve
// only as a check.
std::vector<Array> callKernel(const std::string& name, const std::vector<Array>& inputs,
                              const std::vector<KernelOutputSpec>& outputs) {
  KernelFunction fn;
  {
    std::lock_guard<std::mutex> lock(registry().mutex);
    auto it = registry().kernels.find(name);
    if (it == registry().kernels.end()) throw TensorError("no kernel named \"" + name + "\"");
    // The function is copied so that the lock can be released before it runs. A kernel may then
    // use the registry itself without deadlock, and replacing its name meanwhile does not destroy
    // the running copy.
    fn = it->second;
  }
  // A kernel carries no backward rule, so traced inputs are refused rather than letting their
  // gradient vanish without notice.
  for (const Array& in : inputs)
    if (isTraced(in)) throw TensorError("kernel \"" + name + "\" has no gradient: its inputs are being differentiated");
  // The inputs are evaluated first, because the function works on finished data and not on graph
  // nodes.
  eval(inputs);
  std::vector<Array> result = fn(inputs);
  if (result.size() != outputs.size())
    throw TensorError("kernel \"" + name + "\" returned " + std::to_string(result.size()) + " outputs, " +
                      std::to_string(outputs.size()) + " declared");
  for (size_t i = 0; i < result.size(); ++i) {
    // Null is tested first, before the shape and dtype are read. Both must match exactly; nothing
    // is converted to the declared dtype.
    if (result[i].isNull() || result[i].shape() != outputs[i].shape || result[i].dtype() != outputs[i].dtype)
      throw TensorError("kernel \"" + name + "\" output " + std::to_string(i) +
                        " does not match its declared shape and dtype");
  }
  return result;
}

}  // namespace tensor::fast
