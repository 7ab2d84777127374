// Fused norms, rotary embeddings and attention as single graph nodes over the backend's row kernels,
// and the registry of named CPU kernels.
#include "Tensor/Fast.h"

#include <cmath>
#include <map>
#include <mutex>

#include "Tensor/Ops/OpsCommon.h"
#include "Tensor/Transforms.h"

namespace tensor::fast {

using namespace tensor::detail;

namespace {

class Norm : public Primitive {
 public:
  bool layer;
  float eps;
  bool hasWeight, hasBias;
  Norm(bool l, float e, bool w, bool b) : layer(l), eps(e), hasWeight(w), hasBias(b) {}
  const char* name() const override { return layer ? "LayerNorm" : "RMSNorm"; }
  void eval(const std::vector<Array>& inputs, ArrayNode& out) override {
    Array x = contiguousNow(inputs[0]);
    size_t k = 1;
    Array w = hasWeight ? contiguousNow(inputs[k++]) : Array();
    Array b = hasBias ? contiguousNow(inputs[k++]) : Array();
    const int64_t D = out.shape.back();
    const int64_t rows = D ? out.size() / D : 0;
    Array o = makeEvaluated(out.shape, out.dtype);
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
};

Array checkedVector(const Array& v, int64_t D, Dtype dtype, const char* op, const char* what) {
  if (v.ndim() != 1 || v.shape(0) != D)
    throw TensorError(std::string(op) + ": " + what + " must have shape [" + std::to_string(D) + "]");
  return astype(v, dtype);
}

class Rope : public Primitive {
 public:
  int dims;
  bool traditional;
  float scale;
  std::vector<float> invFreqs;  // empty: taken from the input
  bool arrayOffset;
  int64_t offset;
  const char* name() const override { return "Rope"; }
  void eval(const std::vector<Array>& inputs, ArrayNode& out) override {
    Array x = contiguousNow(inputs[0]);
    size_t k = 1;
    std::vector<int32_t> offsets;
    if (arrayOffset) {
      offsets = inputs[k++].toVector<int32_t>();
    } else {
      offsets.push_back(static_cast<int32_t>(offset));
    }
    std::vector<float> freqs = invFreqs;
    if (freqs.empty()) {
      std::vector<float> f = inputs[k++].toVector<float>();
      for (float v : f) freqs.push_back(1.0f / v);
    }
    const int64_t D = out.shape.back();
    const int64_t L = out.shape.size() >= 2 ? out.shape[out.shape.size() - 2] : 1;
    const int64_t B = L * D != 0 ? out.size() / (L * D) : 0;
    Array o = makeEvaluated(out.shape, out.dtype);
    const int64_t count = static_cast<int64_t>(offsets.size());
    if (B > 0 && (count == 0 || B % count != 0))
      throw TensorError("rope: " + std::to_string(count) + " offsets do not divide the batch of " + std::to_string(B));
    if (B > 0)
      backend::rope(out.dtype, B, L, D, dims, traditional, freqs.data(), offsets.data(), count, scale,
                    x.node()->bytes(), o.node()->bytes());
    out.setContiguousData(o.node()->buffer);
  }
};

Array ropeImpl(const Array& x, int dims, bool traditional, std::optional<float> base, float scale, int64_t offset,
               const Array* offsetArray, const Array& freqs) {
  need(x, "rope");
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
    in.push_back(astype(freqs, Dtype::Float32));
  } else {
    if (!base) throw TensorError("rope: base or freqs required");
    const int half = dims / 2;
    for (int i = 0; i < half; ++i)
      p->invFreqs.push_back(static_cast<float>(std::exp(-double(i) * std::log(double(*base)) / double(half))));
  }
  return makeArray(x.shape(), x.dtype(), p, in);
}

class Attention : public Primitive {
 public:
  float scale;
  bool causal;
  bool hasMask, hasSinks;
  const char* name() const override { return "ScaledDotProductAttention"; }
  void eval(const std::vector<Array>& inputs, ArrayNode& out) override {
    Array q = contiguousNow(inputs[0]), k = contiguousNow(inputs[1]), v = contiguousNow(inputs[2]);
    backend::AttentionDesc d;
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
    Array mask, sinks;
    if (hasMask) {
      mask = contiguousNow(inputs[idx++]);  // 4-d, size-1 axes broadcast
      d.maskDtype = mask.dtype();
      d.mask = mask.node()->bytes();
      const Strides s = rowMajorStrides(mask.shape());
      for (int i = 0; i < 4; ++i) d.maskStrides[i] = mask.shape()[i] == 1 ? 0 : s[i];
    }
    if (hasSinks) {
      sinks = contiguousNow(inputs[idx++], Dtype::Float32);
      d.sinks = sinks.node()->bytes();
    }
    Array o = makeEvaluated(out.shape, out.dtype);
    if (out.size() > 0)
      backend::attention(d, q.node()->bytes(), k.node()->bytes(), v.node()->bytes(), o.node()->bytes());
    out.setContiguousData(o.node()->buffer);
  }
};

struct KernelRegistry {
  std::mutex mutex;
  std::map<std::string, KernelFunction> kernels;
};
KernelRegistry& registry() {
  static KernelRegistry r;
  return r;
}

}  // namespace

Array rmsNorm(const Array& x, const Array& weight, float eps) {
  need(x, "rmsNorm");
  if (x.ndim() < 1) throw TensorError("rmsNorm: input needs at least one axis");
  // The result has the promoted dtype of input and weight, as in the reference framework.
  Dtype t = weight.isNull() ? x.dtype() : promoteTypes(x.dtype(), weight.dtype());
  if (!isFloating(t)) t = Dtype::Float32;
  std::vector<Array> in{astype(x, t)};
  if (!weight.isNull()) in.push_back(checkedVector(weight, x.shape(-1), t, "rmsNorm", "weight"));
  return makeArray(x.shape(), t, std::make_shared<Norm>(false, eps, !weight.isNull(), false), in);
}

Array layerNorm(const Array& x, const Array& weight, const Array& bias, float eps) {
  need(x, "layerNorm");
  if (x.ndim() < 1) throw TensorError("layerNorm: input needs at least one axis");
  Dtype t = x.dtype();
  if (!weight.isNull()) t = promoteTypes(t, weight.dtype());
  if (!bias.isNull()) t = promoteTypes(t, bias.dtype());
  if (!isFloating(t)) t = Dtype::Float32;
  std::vector<Array> in{astype(x, t)};
  if (!weight.isNull()) in.push_back(checkedVector(weight, x.shape(-1), t, "layerNorm", "weight"));
  if (!bias.isNull()) in.push_back(checkedVector(bias, x.shape(-1), t, "layerNorm", "bias"));
  return makeArray(x.shape(), t, std::make_shared<Norm>(true, eps, !weight.isNull(), !bias.isNull()), in);
}

Array rope(const Array& x, int dims, bool traditional, std::optional<float> base, float scale, int64_t offset,
           const Array& freqs) {
  return ropeImpl(x, dims, traditional, base, scale, offset, nullptr, freqs);
}

Array rope(const Array& x, int dims, bool traditional, std::optional<float> base, float scale, const Array& offset,
           const Array& freqs) {
  need(offset, "rope");
  return ropeImpl(x, dims, traditional, base, scale, 0, &offset, freqs);
}

Array scaledDotProductAttention(const Array& q, const Array& k, const Array& v, float scale, const AttentionMask& mask,
                                const Array& sinks) {
  need(q, "scaledDotProductAttention");
  need(k, "scaledDotProductAttention");
  need(v, "scaledDotProductAttention");
  if (q.ndim() != 4 || k.ndim() != 4 || v.ndim() != 4)
    throw TensorError("scaledDotProductAttention: q, k and v must be [B, H, L, D]");
  if (k.shape(0) != q.shape(0) || v.shape(0) != q.shape(0) || k.shape(1) != v.shape(1) || k.shape(2) != v.shape(2) ||
      k.shape(3) != q.shape(3))
    throw TensorError("scaledDotProductAttention: shapes do not match: q " + shapeString(q.shape()) + ", k " +
                      shapeString(k.shape()) + ", v " + shapeString(v.shape()));
  if (k.shape(1) == 0 || q.shape(1) % k.shape(1) != 0)
    throw TensorError("scaledDotProductAttention: query heads must be a multiple of key/value heads");
  Dtype t = promoteTypes(promoteTypes(q.dtype(), k.dtype()), v.dtype());
  if (!isFloating(t)) t = Dtype::Float32;
  auto p = std::make_shared<Attention>();
  p->scale = scale;
  p->causal = std::holds_alternative<Causal>(mask);
  p->hasMask = std::holds_alternative<Array>(mask) && !std::get<Array>(mask).isNull();
  p->hasSinks = !sinks.isNull();
  std::vector<Array> in{astype(q, t), astype(k, t), astype(v, t)};
  const Shape out{q.shape(0), q.shape(1), q.shape(2), v.shape(3)};
  if (p->hasMask) {
    Array m = std::get<Array>(mask);
    if (m.ndim() > 4) throw TensorError("scaledDotProductAttention: mask has more than 4 axes");
    Shape full{q.shape(0), q.shape(1), q.shape(2), k.shape(2)};
    Shape padded(4 - m.ndim(), 1);
    padded.insert(padded.end(), m.shape().begin(), m.shape().end());
    if (broadcastShapes(padded, full, "scaledDotProductAttention mask") != full)
      throw TensorError("scaledDotProductAttention: mask " + shapeString(m.shape()) + " does not broadcast to " +
                        shapeString(full));
    if (m.dtype() != Dtype::Bool && !isFloating(m.dtype()))
      throw TensorError("scaledDotProductAttention: mask must be boolean or floating point");
    if (isFloating(m.dtype())) m = astype(m, t);
    in.push_back(reshape(m, padded));
  }
  if (p->hasSinks) {
    if (sinks.ndim() != 1 || sinks.shape(0) != q.shape(1))
      throw TensorError("scaledDotProductAttention: sinks must have one value per query head");
    in.push_back(astype(sinks, Dtype::Float32));
  }
  return makeArray(out, t, p, in);
}

void registerKernel(const std::string& name, KernelFunction fn) {
  std::lock_guard<std::mutex> lock(registry().mutex);
  registry().kernels[name] = std::move(fn);
}

bool hasKernel(const std::string& name) {
  std::lock_guard<std::mutex> lock(registry().mutex);
  return registry().kernels.count(name) > 0;
}

std::vector<Array> callKernel(const std::string& name, const std::vector<Array>& inputs,
                              const std::vector<KernelOutputSpec>& outputs) {
  KernelFunction fn;
  {
    std::lock_guard<std::mutex> lock(registry().mutex);
    auto it = registry().kernels.find(name);
    if (it == registry().kernels.end()) throw TensorError("no kernel named \"" + name + "\"");
    fn = it->second;
  }
  eval(inputs);
  std::vector<Array> result = fn(inputs);
  if (result.size() != outputs.size())
    throw TensorError("kernel \"" + name + "\" returned " + std::to_string(result.size()) + " outputs, " +
                      std::to_string(outputs.size()) + " declared");
  for (size_t i = 0; i < result.size(); ++i) {
    if (result[i].isNull() || result[i].shape() != outputs[i].shape || result[i].dtype() != outputs[i].dtype)
      throw TensorError("kernel \"" + name + "\" output " + std::to_string(i) +
                        " does not match its declared shape and dtype");
  }
  return result;
}

}  // namespace tensor::fast
