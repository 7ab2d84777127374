// Quantized weights in the reference framework's packed formats: quantize (computed at once, as it
// runs when weights are loaded or converted), dequantize and the product from packed codes.
#include <mutex>

#include "Tensor/Ops/OpsCommon.h"
#include "Tensor/Transforms.h"

namespace tensor {

namespace detail {
namespace {

// quantize, dequantize and quantizedMatmul all pass through here, with K the unpacked length of
// the packed axis. The supported-mode test comes first because it admits only non-zero group
// sizes, and the remainder below divides by that size.
void checkSpec(QuantizationMode mode, int groupSize, int bits, int64_t K, const char* op) {
  const bool ok = quantizationSupported(mode, groupSize, bits);
  if (!ok)
    throw TensorError(std::string(op) + ": unsupported " + quantizationModeName(mode) +
                      " quantization with group size " + std::to_string(groupSize) + " and " + std::to_string(bits) +
                      " bits");
  // Groups must fill the axis exactly, and the codes of a row must end on a 32-bit word boundary.
  // With 3-bit codes in groups of 32, K = 64 gives 192 bits, or 6 words, and passes; K = 48 leaves
  // a partial group and throws.
  if (K <= 0 || K % groupSize != 0 || (K * codeBits(mode, bits)) % 32 != 0)
    throw TensorError(std::string(op) + ": last axis " + std::to_string(K) + " is not a multiple of the group size " +
                      std::to_string(groupSize));
}

backend::QuantSpec spec(QuantizationMode mode, int groupSize, int bits) {
  backend::QuantSpec q;
  q.mode = mode;
  q.groupSize = groupSize;
  q.bits = codeBits(mode, bits);
  return q;
}

class Dequantize : public Primitive {
 public:
  backend::QuantSpec q;
  const char* name() const override { return "Dequantize"; }
  void eval(const std::vector<Array>& inputs, ArrayNode& out) override {
    Array w = contiguousNow(inputs[0]);
    // Affine scales are converted to the output dtype, like the biases; the other modes ask for
    // theirs as uint8 codes.
    const Dtype sd = q.mode == QuantizationMode::Affine ? out.dtype : Dtype::UInt8;
    Array s = contiguousNow(inputs[1], sd);
    Array b = inputs.size() > 2 ? contiguousNow(inputs[2], out.dtype) : Array();
    const int64_t K = out.shape.back();
    const int64_t rows = K ? out.size() / K : 0;
    Array o = makeEvaluated(out.shape, out.dtype);
    if (rows > 0)
      backend::dequantizeRows(q, out.dtype, rows, K, w.data<uint32_t>(), s.node()->bytes(),
                              b.isNull() ? nullptr : b.node()->bytes(), o.node()->bytes());
    out.setContiguousData(o.node()->buffer);
  }
  // Packed weights are frozen: their scales and biases get no cotangent.
  std::vector<Array> vjp(const std::vector<Array>&, const Array&, const Array&,
                         const std::vector<int>& argnums) override {
    // One null Array per requested argument keeps the result lined up with argnums.
    return std::vector<Array>(argnums.size());
  }
};

// Multiplies x, read as M rows of K values, by a packed 2-d matrix to give M rows of N.
// `transpose` tells how that matrix is stored: true means [N, packed K], false means [K, packed
// N].
class QuantizedMatmul : public Primitive {
 public:
  backend::QuantSpec q;
  bool transpose;
  int64_t N, K;
  // A product being differentiated keeps x exact: the int8 form is a step function of x.
  backend::QuantizedInput input = backend::QuantizedInput::Int8;
  const char* name() const override { return "QuantizedMatmul"; }
  Work work() const override { return Work::Product; }
  void eval(const std::vector<Array>& inputs, ArrayNode& out) override {
    Array x = contiguousNow(inputs[0]);
    Array w = contiguousNow(inputs[1]);
    const Dtype sd = q.mode == QuantizationMode::Affine ? out.dtype : Dtype::UInt8;
    Array s = contiguousNow(inputs[2], sd);
    Array b = inputs.size() > 3 ? contiguousNow(inputs[3], out.dtype) : Array();
    // Leading axes are flattened into rows: x of shape [2, 5, K] gives M = 10, and a 1-d x gives M
    // = 1.
    const int64_t M = K ? x.size() / K : 0;
    Array o = makeEvaluated(out.shape, out.dtype);
    if (M > 0 && N > 0)
      backend::quantizedMatmul(q, out.dtype, transpose, M, N, K, x.node()->bytes(), w.data<uint32_t>(),
                               s.node()->bytes(), b.isNull() ? nullptr : b.node()->bytes(), o.node()->bytes(),
                               input);
    out.setContiguousData(o.node()->buffer);
  }
  // Only the input gets a cotangent: the product with the same packed matrix read the other way.
  std::vector<Array> vjp(const std::vector<Array>& inputs, const Array& g, const Array&,
                         const std::vector<int>& argnums) override {
    std::vector<Array> out;
    for (int arg : argnums) {
      if (arg != 0) {
        out.push_back(Array());
        continue;
      }
      // For y = x * W the cotangent of x is g times W transposed. Copying this node, flipping
      // `transpose` and swapping N with K says exactly that over the same packed words, so nothing
      // is repacked. With K = 512 and N = 128, g has rows of 128 and the result has rows of 512.
      auto p = std::make_shared<QuantizedMatmul>(*this);
      p->transpose = !transpose;
      p->N = K;
      p->K = N;
      p->input = backend::QuantizedInput::Exact;
      // eval hands x to the backend under the output's dtype, so g is cast to the dtype the new
      // node is declared with.
      std::vector<Array> in{astype(g, inputs[0].dtype()), inputs[1], inputs[2]};
      if (inputs.size() > 3) in.push_back(inputs[3]);
      out.push_back(makeArray(inputs[0].shape(), inputs[0].dtype(), p, in));
    }
    return out;
  }
};

// quantize() has three outputs computed together: whichever is evaluated first runs the packing
// and leaves the other two parts with the job until their own nodes take them.
struct QuantizeJob {
  // Held for the whole of run, so a second output evaluated at the same time waits for the packing
  // instead of repeating it. It also guards the hand-over in QuantizePart::eval.
  std::mutex mutex;
  bool done = false;
  backend::QuantSpec q;
  // Weight, scales and biases, indexed by QuantizePart::part. The last slot stays null unless the
  // mode is affine.
  Array parts[3];
  void run(const Array& w, Dtype scaleDtype, const Shape& ws, const Shape& ss) {
    std::lock_guard<std::mutex> lock(mutex);
    if (done) return;
    Array x = contiguousNow(w);
    const int64_t K = x.shape(-1);
    const int64_t rows = K ? x.size() / K : 0;
    const bool affine = q.mode == QuantizationMode::Affine;
    parts[0] = makeEvaluated(ws, Dtype::UInt32);
    parts[1] = makeEvaluated(ss, scaleDtype);
    if (affine) parts[2] = makeEvaluated(ss, x.dtype());
    // quantizeRows clears each row it packs, on the worker that packs it: the first touch of a large
    // output is spread over the threads instead of one serial pass.
    if (rows > 0)
      backend::quantizeRows(q, x.dtype(), rows, K, x.node()->bytes(),
                            reinterpret_cast<uint32_t*>(parts[0].node()->bytes()), parts[1].node()->bytes(),
                            affine ? parts[2].node()->bytes() : nullptr);
    // Set last, so an exception during allocation or packing leaves the job open for another
    // attempt.
    done = true;
  }
};

// One output of quantize(). The nodes of one call share the job and were all given the same input,
// so it does not matter which of them is evaluated first and runs it.
class QuantizePart : public Primitive {
 public:
  std::shared_ptr<QuantizeJob> job;
  int part;
  QuantizePart(std::shared_ptr<QuantizeJob> j, int p) : job(std::move(j)), part(p) {}
  const char* name() const override { return "Quantize"; }
  void eval(const std::vector<Array>& inputs, ArrayNode& out) override {
    const Array& w = inputs[0];
    Shape ws = w.shape(), ss = w.shape();
    const int64_t K = w.shape(-1);
    // These shapes must agree with the ones quantize() declared. K = 128 with 4-bit codes in
    // groups of 64 gives 128 * 4 / 32 = 16 words and 128 / 64 = 2 scales per row.
    ws.back() = K * job->q.bits / 32;
    ss.back() = K / job->q.groupSize;
    const Dtype scaleDtype = job->q.mode == QuantizationMode::Affine ? w.dtype() : Dtype::UInt8;
    job->run(w, scaleDtype, ws, ss);
    Array mine;
    {
      std::lock_guard<std::mutex> lock(job->mutex);
      // Moving the part out means the job no longer holds its memory while other outputs are still
      // waiting. The reset that follows makes the slot null whatever a moved-from Array contains.
      mine = std::move(job->parts[part]);
      job->parts[part] = Array();
    }
    // run does nothing once `done` is set, so a part that was already taken cannot be produced
    // again.
    if (mine.isNull()) throw TensorError("quantize: output evaluated twice");
    out.setData(mine.node()->buffer, mine.node()->strides, mine.node()->offset);
  }
};

}  // namespace
}  // namespace detail

// Only affine looks at `bits`; the other modes fix the group size and accept whatever `bits` is
// passed.
bool quantizationSupported(QuantizationMode mode, int groupSize, int bits) {
  switch (mode) {
    case QuantizationMode::Affine:
      return (bits == 2 || bits == 3 || bits == 4 || bits == 5 || bits == 6 || bits == 8) &&
             (groupSize == 32 || groupSize == 64 || groupSize == 128);
    case QuantizationMode::Mxfp4:
    case QuantizationMode::Mxfp8:
      return groupSize == 32;
    case QuantizationMode::Nvfp4:
      return groupSize == 16;
  }
  return false;
}

const char* quantizationModeName(QuantizationMode m) {
  switch (m) {
    case QuantizationMode::Affine:
      return "affine";
    case QuantizationMode::Mxfp4:
      return "mxfp4";
    case QuantizationMode::Mxfp8:
      return "mxfp8";
    case QuantizationMode::Nvfp4:
      return "nvfp4";
  }
  return "affine";
}

// Exact, case-sensitive inverse of quantizationModeName. An unknown name gives nullopt rather than
// a default, so the caller has to decide.
std::optional<QuantizationMode> quantizationModeFromName(const std::string& name) {
  if (name == "affine") return QuantizationMode::Affine;
  if (name == "mxfp4") return QuantizationMode::Mxfp4;
  if (name == "mxfp8") return QuantizationMode::Mxfp8;
  if (name == "nvfp4") return QuantizationMode::Nvfp4;
  return std::nullopt;
}

// Only checks and shape arithmetic happen here; the packing runs when one of the returned nodes is
// evaluated. `biases` is filled in for affine only.
QuantizedWeight quantize(const Array& w, int groupSize, int bits, QuantizationMode mode) {
  detail::need(w, "quantize");
  if (!isFloating(w.dtype())) throw TensorError("quantize: the weight must be floating point");
  if (w.ndim() < 1) throw TensorError("quantize: the weight needs at least one axis");
  const int64_t K = w.shape(-1);
  detail::checkSpec(mode, groupSize, bits, K, "quantize");
  const int cb = codeBits(mode, bits);
  Shape ws = w.shape(), ss = w.shape();
  ws.back() = K * cb / 32;
  ss.back() = K / groupSize;
  const bool affine = mode == QuantizationMode::Affine;
  auto job = std::make_shared<detail::QuantizeJob>();
  job->q = detail::spec(mode, groupSize, bits);
  QuantizedWeight out;
  out.weight = detail::makeArray(ws, Dtype::UInt32, std::make_shared<detail::QuantizePart>(job, 0), {w});
  out.scales =
      detail::makeArray(ss, affine ? w.dtype() : Dtype::UInt8, std::make_shared<detail::QuantizePart>(job, 1), {w});
  if (affine) out.biases = detail::makeArray(ss, w.dtype(), std::make_shared<detail::QuantizePart>(job, 2), {w});
  return out;
}

Array dequantize(const Array& w, const Array& scales, const Array& biases, int groupSize, int bits,
                 QuantizationMode mode, std::optional<Dtype> dtype) {
  detail::need(w, "dequantize");
  detail::need(scales, "dequantize");
  if (w.dtype() != Dtype::UInt32) throw TensorError("dequantize: packed weights must be uint32");
  const bool affine = mode == QuantizationMode::Affine;
  if (affine && biases.isNull()) throw TensorError("dequantize: affine quantization needs biases");
  const int cb = codeBits(mode, bits);
  // K is worked back from the packed words: 16 words of 4-bit codes hold 16 * 32 / 4 = 128 values.
  // checkSpec then requires that to be whole groups.
  const int64_t K = w.shape(-1) * 32 / cb;
  detail::checkSpec(mode, groupSize, bits, K, "dequantize");
  Shape ss = w.shape();
  ss.back() = K / groupSize;
  if (scales.shape() != ss || (affine && biases.shape() != ss))
    throw TensorError("dequantize: scales " + detail::shapeString(scales.shape()) + " do not fit weights " +
                      detail::shapeString(w.shape()));
  // Outside affine the scales are uint8 codes, whose dtype cannot serve as a floating point
  // output, so a fixed default is used.
  Dtype out = dtype.value_or(affine ? scales.dtype() : Dtype::BFloat16);
  if (!isFloating(out)) throw TensorError("dequantize: the output dtype must be floating point");
  Shape os = w.shape();
  os.back() = K;
  auto p = std::make_shared<detail::Dequantize>();
  p->q = detail::spec(mode, groupSize, bits);
  std::vector<Array> in{w, scales};
  if (affine) in.push_back(biases);
  return detail::makeArray(os, out, p, in);
}

Array quantizedMatmul(const Array& x, const Array& w, const Array& scales, const Array& biases, bool transpose,
                      int groupSize, int bits, QuantizationMode mode) {
  detail::need(x, "quantizedMatmul");
  detail::need(w, "quantizedMatmul");
  detail::need(scales, "quantizedMatmul");
  if (w.dtype() != Dtype::UInt32) throw TensorError("quantizedMatmul: packed weights must be uint32");
  if (w.ndim() != 2) throw TensorError("quantizedMatmul: the packed weight must be 2-d");
  const bool affine = mode == QuantizationMode::Affine;
  if (affine && biases.isNull()) throw TensorError("quantizedMatmul: affine quantization needs biases");
  const int cb = codeBits(mode, bits);
  int64_t N, K;
  // The last axis of w is the packed one either way, so checkSpec gets K in one branch and N in
  // the other. For w of shape [256, 16] with 4-bit codes, transpose gives N = 256 and K = 128;
  // without it K = 256 and N = 128.
  if (transpose) {
    N = w.shape(0);
    K = w.shape(1) * 32 / cb;
    detail::checkSpec(mode, groupSize, bits, K, "quantizedMatmul");
    if (scales.shape() != Shape{N, K / groupSize}) throw TensorError("quantizedMatmul: scales do not fit the weight");
  } else {
    K = w.shape(0);
    N = w.shape(1) * 32 / cb;
    detail::checkSpec(mode, groupSize, bits, N, "quantizedMatmul");
    if (scales.shape() != Shape{K, N / groupSize}) throw TensorError("quantizedMatmul: scales do not fit the weight");
  }
  if (x.ndim() < 1 || x.shape(-1) != K)
    throw TensorError("quantizedMatmul: input " + detail::shapeString(x.shape()) +
                      " does not match K = " + std::to_string(K));
  Dtype t = x.dtype();
  // Only affine scales take part in the promotion, since uint8 codes say nothing about precision.
  // An integer x falls back to Float32.
  if (affine) t = promoteTypes(t, scales.dtype());
  if (!isFloating(t)) t = Dtype::Float32;
  Shape os = x.shape();
  os.back() = N;
  auto p = std::make_shared<detail::QuantizedMatmul>();
  p->q = detail::spec(mode, groupSize, bits);
  p->transpose = transpose;
  p->N = N;
  p->K = K;
  // Decided once, when the node is built; an untraced x keeps the Int8 default.
  if (isTraced(x)) p->input = backend::QuantizedInput::Exact;
  std::vector<Array> in{astype(x, t), w, scales};
  if (affine) in.push_back(biases);
  return detail::makeArray(os, t, p, in);
}

}  // namespace tensor
