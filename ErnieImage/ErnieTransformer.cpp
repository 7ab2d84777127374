/*
 * Predicts a latent-shaped tensor from a latent, a timestep and text states. The call operator
 * turns latent pixels into tokens, appends the projected text, runs the joint sequence through the
 * blocks and projects the image tokens back. One modulation, computed from the timestep, steers
 * all blocks. The rotary tables come from positions, which must be built for the same height,
 * width and text length as the inputs. Blocks are compiled on the first call and reused
 * afterwards.
 */
#include "ErnieImage/ErnieTransformer.h"

#include <cmath>
#include <memory>

#include "ErnieImage/ErnieError.h"
#include "ErnieImage/ErnieLog.h"
#include "ErnieImage/ErnieTextEncoder.h"
#include "ErnieImage/ErnieWeightFolder.h"
#include "Tensor/Fast.h"
#include "Tensor/Ops.h"

namespace ernie {

using tensor::Array;
namespace fast = tensor::fast;

// Lists the norm weights, then the tensors of the four linear layers; materialize evaluates a
// block through this list.
std::vector<Array> ErnieTransformer::Block::arrays() const {
  std::vector<Array> all{saNorm, mlpNorm, normQ, normK};
  for (const ErnieLinear* l : {&qkv, &out, &gateUp, &down})
    for (const Array& a : l->arrays()) all.push_back(a);
  return all;
}

namespace {
ErnieWeightFolder openFolder(const std::string& dir) { return ErnieWeightFolder(dir, ""); }
}  // namespace

// The delegated constructor needs an lvalue, which a temporary folder is not; dereferencing the
// unique_ptr gives one, and the folder lives until that constructor has returned.
ErnieTransformer::ErnieTransformer(const std::string& dir, const ErnieDims::Transformer& d)
    : ErnieTransformer(*std::make_unique<ErnieWeightFolder>(openFolder(dir)), d) {}

// Takes each tensor under its expected name and shape. Since taken tensors leave folder.arrays,
// what remains at the end is unknown to this model and is refused.
ErnieTransformer::ErnieTransformer(ErnieWeightFolder& folder, const ErnieDims::Transformer& d) : dims(d) {
  const int64_t width = dims.heads * dims.headDim;
  xEmbedWeight = folder.convWeight("x_embedder.proj.weight", dims.latentChannels, 1, dims.hidden);
  xEmbedBias = folder.take("x_embedder.proj.bias", {dims.hidden});
  textProj = folder.linear("text_proj", dims.textWidth, dims.hidden);
  time1 = folder.linear("time_embedding.linear_1", dims.hidden, dims.hidden);
  time2 = folder.linear("time_embedding.linear_2", dims.hidden, dims.hidden);
  // Released files name the modulation after its module (SiLU, then the linear layer at index 1).
  const bool released = folder.has("adaLN_modulation.1.weight");
  if (released && folder.has("adaln_modulation.weight"))
    throw ErnieError::badWeights("transformer: both adaLN_modulation.1 and adaln_modulation are stored");
  adaln = folder.linear(released ? "adaLN_modulation.1" : "adaln_modulation", dims.hidden, 6 * dims.hidden);
  for (int64_t i = 0; i < dims.blocks; ++i) {
    const std::string p = "layers." + std::to_string(i);
    // Loads projections that share an input and joins them, so one multiplication serves them all.
    // stacking gives no value when the parts cannot be joined, and that is reported as bad
    // weights.
    auto fused = [&](const std::vector<std::string>& names, int64_t outputs) {
      std::vector<ErnieLinear> parts;
      for (const std::string& n : names) parts.push_back(folder.linear(p + n, dims.hidden, outputs));
      std::optional<ErnieLinear> joined = ErnieLinear::stacking(parts);
      if (!joined) throw ErnieError::badWeights(p + ": projections stored unlike each other");
      return *joined;
    };
    Block b;
    b.qkv = fused({".self_attention.to_q", ".self_attention.to_k", ".self_attention.to_v"}, width);
    b.gateUp = fused({".mlp.gate_proj", ".mlp.up_proj"}, dims.mlp);
    b.saNorm = folder.take(p + ".adaLN_sa_ln.weight", {dims.hidden});
    b.mlpNorm = folder.take(p + ".adaLN_mlp_ln.weight", {dims.hidden});
    b.normQ = folder.take(p + ".self_attention.norm_q.weight", {dims.headDim});
    b.normK = folder.take(p + ".self_attention.norm_k.weight", {dims.headDim});
    b.out = folder.linear(p + ".self_attention.to_out.0", width, dims.hidden);
    b.down = folder.linear(p + ".mlp.linear_fc2", dims.mlp, dims.hidden);
    blocks.push_back(std::move(b));
  }
  finalModulation = folder.linear("final_norm.linear", dims.hidden, 2 * dims.hidden);
  finalLinear = folder.linear("final_linear", dims.hidden, dims.latentChannels);
  if (!folder.arrays.empty()) {
    std::string list = "[";
    int count = 0;
    for (const auto& entry : folder.arrays) {
      // The message names at most three leftovers, however many there are.
      if (count == 3) break;
      if (count++) list += ", ";
      list += "\"" + entry.first + "\"";
    }
    throw ErnieError::badWeights("transformer: unexpected " + list + "]");
  }
  // With no blocks there is no layer to ask, so 0 bits is logged.
  const int bits = blocks.empty() ? 0 : blocks.front().qkv.bits();
  ernieLog("transformer: " + std::to_string(blocks.size()) + " blocks, " + std::to_string(bits) + "-bit");
}

// Tensors are lazy until evaluated. A separate eval per block finishes the pending work of one
// block before the next begins, instead of queueing the whole model at once.
void ErnieTransformer::materialize() {
  std::vector<Array> top{xEmbedWeight, xEmbedBias};
  for (const ErnieLinear* l : {&textProj, &time1, &time2, &adaln, &finalModulation, &finalLinear})
    for (const Array& a : l->arrays()) top.push_back(a);
  tensor::eval(top);
  for (const Block& b : blocks) tensor::eval(b.arrays());
}

// With dim 4, half is 2 and the frequencies are 1 and 0.01, so t = 100 gives sin(100), sin(1),
// cos(100), cos(1). An odd dim would yield dim - 1 columns.
Array ErnieTransformer::timestepEmbedding(const Array& t, int64_t dim) {
  const int64_t half = dim / 2;
  const float k = static_cast<float>(-std::log(10000.0) / static_cast<double>(half));
  Array freq = tensor::exp(tensor::multiply(tensor::arange(0.0, static_cast<double>(half), 1.0, tensor::float32),
                                            Array::scalar(k, tensor::float32)));
  Array tt = tensor::reshape(tensor::astype(t, tensor::float32), {-1, 1});
  Array args = tensor::multiply(tt, tensor::reshape(freq, {1, half}));
  return tensor::concatenate({tensor::sin(args), tensor::cos(args)}, -1);
}

// Gives each token three coordinates. Image tokens come first, row by row, with (T, row, column);
// text token k follows with (k, 0, 0), so the image sits one step past the last text index. For h
// = 2, w = 3, T = 4, token 5 is (4, 1, 2), token 6 is (0, 0, 0) and token 9 is (3, 0, 0).
ErnieTransformer::Positions ErnieTransformer::positions(int64_t h, int64_t w, int64_t T,
                                                        const ErnieDims::Transformer& dims) {
  const int64_t image = h * w;
  const int64_t L = image + T;
  std::vector<float> coords(static_cast<size_t>(L * 3), 0.0f);
  for (int64_t r = 0; r < h; ++r)
    for (int64_t c = 0; c < w; ++c) {
      float* row = &coords[(r * w + c) * 3];
      row[0] = static_cast<float>(T);
      row[1] = static_cast<float>(r);
      row[2] = static_cast<float>(c);
    }
  for (int64_t k = 0; k < T; ++k) coords[(image + k) * 3] = static_cast<float>(k);
  // Inverse frequencies of each axis, then the angles of every token, each angle written twice.
  std::vector<float> inv;
  // Records which coordinate each frequency multiplies. Axes of 4, 2 and 2 give axisOf 0, 0, 1, 2
  // and a table width D of 8; the exponent restarts at 0 for each axis.
  std::vector<int> axisOf;
  for (int a = 0; a < 3; ++a) {
    const int64_t D = dims.ropeAxes[a];
    for (int64_t j = 0; j < D / 2; ++j) {
      const float exponent = static_cast<float>(2 * j) / static_cast<float>(D);
      inv.push_back(1.0f / std::pow(static_cast<float>(dims.ropeBase), exponent));
      axisOf.push_back(a);
    }
  }
  // This width has to equal headDim, or the tables will not line up with the heads in applyRotary.
  const int64_t D = static_cast<int64_t>(inv.size()) * 2;
  std::vector<float> angles(static_cast<size_t>(L * D));
  for (int64_t t = 0; t < L; ++t)
    for (size_t j = 0; j < inv.size(); ++j) {
      const float angle = coords[t * 3 + axisOf[j]] * inv[j];
      angles[t * D + 2 * j] = angle;
      angles[t * D + 2 * j + 1] = angle;
    }
  Array a = Array::fromVector(angles, {1, L, 1, D}, tensor::float32);
  Positions p;
  // Sine and cosine are taken of float32 angles and narrowed afterwards; narrowing the angles
  // first would blur large positions.
  p.cos = tensor::astype(tensor::cos(a), tensor::bfloat16);
  p.sin = tensor::astype(tensor::sin(a), tensor::bfloat16);
  p.imageTokens = image;
  return p;
}

// The tables carry the sequence length on axis 1, so this has to run before block moves the heads
// to that axis.
Array ErnieTransformer::applyRotary(const Array& u, const Array& cos, const Array& sin) {
  return tensor::add(tensor::multiply(u, cos), tensor::multiply(ErnieTextEncoder::rotateHalf(u), sin));
}

// Runs attention and then the MLP, each as norm, shift and scale, projection, and gated addition
// to the stream. It is static and takes everything as arguments, so the compiled and the tapped
// paths share it.
Array ErnieTransformer::block(const Block& b, Stream stream, const Array& sIn, const Chunks& m, const Array& cos,
                              const Array& sin, const ErnieDims::Transformer& dims) {
  const int64_t B = sIn.shape(0), L = sIn.shape(1);
  Array s = sIn;
  Array z1 = fast::rmsNorm(s, b.saNorm, dims.normEps);
  // The scale is an offset from 1: zero scale and zero shift leave the normed states as they are.
  Array a = tensor::add(tensor::multiply(z1, tensor::add(m[1], 1.0f)), m[0]);
  // In this mode just the input of the projections is narrowed; the stream s itself keeps its
  // type.
  if (stream == Stream::bf16Matmuls) a = tensor::astype(a, tensor::bfloat16);
  // Attention.
  std::vector<Array> qkv = b.qkv.split(a, 3);
  auto heads = [&](const Array& t) { return tensor::reshape(t, {B, L, dims.heads, dims.headDim}); };
  Array q = fast::rmsNorm(heads(qkv[0]), b.normQ, dims.normEps);
  Array k = fast::rmsNorm(heads(qkv[1]), b.normK, dims.normEps);
  Array v = heads(qkv[2]);
  q = tensor::transpose(applyRotary(q, cos, sin), {0, 2, 1, 3});
  k = tensor::transpose(applyRotary(k, cos, sin), {0, 2, 1, 3});
  v = tensor::transpose(v, {0, 2, 1, 3});
  // Dot products grow with the head width; for headDim 64 the factor is 1/8.
  const float scale = 1.0f / std::sqrt(static_cast<float>(dims.headDim));
  Array att = fast::scaledDotProductAttention(q, k, v, scale);
  att = tensor::reshape(tensor::transpose(att, {0, 2, 1, 3}), {B, L, dims.heads * dims.headDim});
  // A gate of 0 would let the stream pass this half of the block unchanged.
  s = tensor::add(s, tensor::multiply(m[2], b.out(att)));
  // MLP.
  Array z2 = fast::rmsNorm(s, b.mlpNorm, dims.normEps);
  Array g = tensor::add(tensor::multiply(z2, tensor::add(m[4], 1.0f)), m[3]);
  if (stream == Stream::bf16Matmuls) g = tensor::astype(g, tensor::bfloat16);
  // The split follows the stacking order of the constructor: gu[0] is the gate that goes through
  // gelu, gu[1] the values it multiplies.
  std::vector<Array> gu = b.gateUp.split(g, 2);
  Array hidden = tensor::multiply(gu[1], tensor::gelu(gu[0]));
  return tensor::add(s, tensor::multiply(m[5], b.down(hidden)));
}

// Each function captures a copy of its block and a raw pointer to this object, which therefore
// must stay at its address while the functions are in use. Since the call operator compiles just
// when compiledBlocks is empty, clear that vector after replacing weights in blocks.
void ErnieTransformer::compileBlocks() {
  compiledBlocks.clear();
  for (const Block& b : blocks) {
    Block weights = b;
    const ErnieTransformer* owner = this;
    compiledBlocks.push_back(tensor::compile(
        [weights, owner](const std::vector<Array>& in) -> std::vector<Array> {
          // The input order is a contract with the call operator: stream, six chunks, cos, sin.
          Chunks m{in[1], in[2], in[3], in[4], in[5], in[6]};
          return {block(weights, owner->stream, in[0], m, in[7], in[8], owner->dims)};
        },
        false));
  }
}

Array ErnieTransformer::operator()(const Array& x, const Array& timestep, const Array& text, const Positions& positions,
                                   const std::function<bool()>& shouldStop) {
  const int64_t B = x.shape(0), h = x.shape(2), w = x.shape(3);
  // conv2d takes channels last. The kernel is 1 x 1, so each latent pixel becomes one token and h
  // and w are kept.
  Array patches = tensor::conv2d(tensor::transpose(x, {0, 2, 3, 1}), xEmbedWeight);
  patches = tensor::reshape(tensor::add(patches, xEmbedBias), {B, h * w, dims.hidden});
  // Image before text, the same order in which positions lays out its coordinates.
  Array s = tensor::concatenate({patches, textProj(text)}, 1);
  Array temb = timestepEmbedding(timestep, dims.hidden);
  Array c = time2(tensor::silu(time1(temb)));
  std::vector<Array> parts = tensor::split(adaln(tensor::silu(c)), 6, -1);
  Chunks m;
  // An added length axis of 1 makes each chunk [B, 1, hidden], which broadcasts over all tokens.
  for (int i = 0; i < 6; ++i) m[i] = tensor::expandDims(parts[i], 1);
  if (taps) {
    (*taps)["x0"] = s;
    (*taps)["temb"] = temb;
    (*taps)["c"] = c;
  }
  // The chunks are narrowed along with the stream; a wider chunk would promote the stream again at
  // the first addition.
  if (stream == Stream::bf16) {
    s = tensor::astype(s, tensor::bfloat16);
    for (Array& chunk : m) chunk = tensor::astype(chunk, tensor::bfloat16);
  }
  if (compiledBlocks.empty()) compileBlocks();
  const int64_t count = static_cast<int64_t>(blocks.size());
  for (int64_t i = 0; i < count; ++i) {
    // With taps on, blocks run uncompiled and the first, middle and last results are kept; for 36
    // blocks those are 0, 17 and 35.
    if (taps) {
      s = block(blocks[i], stream, s, m, positions.cos, positions.sin, dims);
      if (i == 0 || i == count / 2 - 1 || i == count - 1) (*taps)["block" + std::to_string(i)] = s;
    } else {
      s = compiledBlocks[i]({s, m[0], m[1], m[2], m[3], m[4], m[5], positions.cos, positions.sin}).front();
    }
    // Work is lazy, so without this eval shouldStop would be asked while the graph is merely being
    // built. With stopEvery 3 the checks follow blocks 2, 5 and 8; stopEvery must not be 0.
    if ((i + 1) % dims.stopEvery == 0) {
      tensor::eval(s);
      if (shouldStop && shouldStop()) throw ErnieError::cancelled();
    }
  }
  std::vector<Array> fm = tensor::split(finalModulation(c), 2, -1);
  // Here the scale comes first and the shift second, the reverse of the block chunks.
  Array scale = tensor::expandDims(fm[0], 1), shift = tensor::expandDims(fm[1], 1);
  // The text tokens end here; imageTokens marks where the image part stops.
  Array image = tensor::sliceAxis(s, 1, 0, positions.imageTokens);
  Array y =
      tensor::add(tensor::multiply(fast::layerNorm(image, Array(), Array(), 1e-6f), tensor::add(scale, 1.0f)), shift);
  if (taps) (*taps)["final_y"] = y;
  Array p = finalLinear(tensor::astype(y, x.dtype()));
  if (taps) (*taps)["patches"] = p;
  // Each token holds one pixel's channels, so the patch axes have length 1 and the transpose just
  // moves the channels to the front.
  const int64_t C = p.shape(-1);
  p = tensor::reshape(p, {B, h, w, 1, 1, C});
  p = tensor::transpose(p, {0, 5, 1, 3, 2, 4});
  return tensor::reshape(p, {B, C, h, w});
}

}  // namespace ernie
