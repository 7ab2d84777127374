// One decoder layer, tensor::nn::DecoderBlock, in each of the forms the families build it in:
// against a layer written out with plain ops (norms, products, rotation, causal attention with
// grouped heads, gated feed-forward), over a whole sequence and step by step over its cache; the
// step in place against the separate ops to the bit; and the names of its parameter tree.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Tensor/NN/DecoderBlock.h"
#include "TestUtil.h"

namespace tensor {
namespace {

using test::randomArray;

constexpr int64_t kHidden = 32, kHeads = 4, kKVHeads = 2, kHeadDim = 8, kFeedForward = 48, kLength = 7;
constexpr float kTheta = 10000.0f;

nn::DecoderBlockSpec baseSpec() {
  nn::DecoderBlockSpec s;
  s.hiddenSize = kHidden;
  s.numHeads = kHeads;
  s.numKVHeads = kKVHeads;
  s.headDim = kHeadDim;
  s.intermediateSize = kFeedForward;
  s.rmsNormEps = 1e-5f;
  return s;
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Norm weights near one, the rest small.
void randomise(nn::Module& m, Dtype dtype, uint32_t seed) {
  nn::Parameters p;
  for (const auto& [name, a] : m.parameters()) {
    const bool norm = endsWith(name, "norm.weight") || endsWith(name, "Norm.weight");
    p[name] = randomArray(a.shape(), seed++, dtype, norm ? 0.6f : -0.3f, norm ? 1.2f : 0.3f);
  }
  m.update(p);
}

std::vector<float> floats(const Array& a) { return astype(a, float32).toVector<float>(); }

// ---- the layer with plain ops, in float32

Array f32(const Array& a) { return astype(a, float32); }

Array rms(const Array& x, const nn::RMSNorm& norm) {
  const Array v = f32(x);
  return v * rsqrt(mean(v * v, {-1}, true) + Array(norm.eps)) * f32(norm.weight);
}

Array linear(const nn::Linear& l, const Array& x) {
  const Array y = matmul(x, transpose(f32(l.weight)));
  return l.bias.isNull() ? y : y + f32(l.bias);
}

// cos and sin [L, dims] of positions first.. for the first `dims` features, halves layout.
std::pair<Array, Array> tables(int64_t first, int64_t L, int64_t dims) {
  std::vector<float> c, s;
  for (int64_t p = first; p < first + L; ++p)
    for (int64_t j = 0; j < dims; ++j) {
      const double angle = double(p) * std::pow(double(kTheta), -2.0 * double(j % (dims / 2)) / double(dims));
      c.push_back(float(std::cos(angle)));
      s.push_back(float(std::sin(angle)));
    }
  return {Array::fromVector(c, {L, dims}), Array::fromVector(s, {L, dims})};
}

// x [B, h, L, D] turned at positions first.. over its first `dims` features.
Array turn(const Array& x, int64_t first, int64_t dims) {
  const int64_t D = x.shape(-1), L = x.shape(2);
  const auto [c, s] = tables(first, L, dims);
  const Array t = sliceAxis(x, -1, 0, dims);
  const Array half = concatenate({negative(sliceAxis(t, -1, dims / 2, dims)), sliceAxis(t, -1, 0, dims / 2)}, -1);
  const Array turned = t * c + half * s;
  return dims == D ? turned : concatenate({turned, sliceAxis(x, -1, dims, D)}, -1);
}

struct Form {
  int64_t ropeDims = kHeadDim;
  bool queryScale = false;
};

// Query row i (position first + i) against keys [0, first + i].
Array referenceLayer(const nn::DecoderBlock& block, const Array& input, const Form& form) {
  const auto& a = *block.selfAttn;
  const Array x = f32(input);
  const int64_t B = x.shape(0), L = x.shape(1), G = kHeads / kKVHeads;
  const Array n = rms(x, *block.inputLayerNorm);
  const auto heads = [&](const Array& y, int64_t h, int64_t width) { return reshape(y, {B, L, h, width}); };
  Array q = heads(linear(*a.qProj, n), kHeads, a.qProj->weight.shape(0) / kHeads);
  Array gate;
  if (q.shape(-1) == 2 * kHeadDim) {
    gate = reshape(sliceAxis(q, -1, kHeadDim, 2 * kHeadDim), {B, L, kHeads * kHeadDim});
    q = sliceAxis(q, -1, 0, kHeadDim);
  }
  Array k = heads(linear(*a.kProj, n), kKVHeads, kHeadDim);
  const Array v = transpose(heads(linear(*a.vProj, n), kKVHeads, kHeadDim), {0, 2, 1, 3});
  if (a.qNorm) q = rms(q, *a.qNorm);
  if (a.kNorm) k = rms(k, *a.kNorm);
  q = turn(transpose(q, {0, 2, 1, 3}), 0, form.ropeDims);
  k = turn(transpose(k, {0, 2, 1, 3}), 0, form.ropeDims);
  if (form.queryScale) q = q * reshape(arange(1.0, 1.0 + 0.1 * double(L) - 1e-9, 0.1), {1, 1, L, 1});
  std::vector<float> causal(size_t(L * L), 0.0f);
  for (int64_t i = 0; i < L; ++i)
    for (int64_t j = i + 1; j < L; ++j) causal[size_t(i * L + j)] = -1e9f;
  const Array mask = Array::fromVector(causal, {L, L});
  std::vector<Array> out;
  for (int64_t h = 0; h < kHeads; ++h) {
    const Array kh = sliceAxis(k, 1, h / G, h / G + 1), vh = sliceAxis(v, 1, h / G, h / G + 1);
    const Array scores = matmul(sliceAxis(q, 1, h, h + 1), transpose(kh, {0, 1, 3, 2})) * Array(a.scale) + mask;
    out.push_back(matmul(softmax(scores, {-1}), vh));
  }
  Array o = reshape(transpose(concatenate(out, 1), {0, 2, 1, 3}), {B, L, kHeads * kHeadDim});
  if (!gate.isNull()) o = o * sigmoid(gate);
  const Array h = x + linear(*a.oProj, o);
  const Array m = rms(h, *block.postAttentionLayerNorm);
  const auto& mlp = *block.mlp;
  return h + linear(*mlp.downProj, silu(linear(*mlp.gateProj, m)) * linear(*mlp.upProj, m));
}

// The call's positions for rows [first, first + L): the plain offset, the query scale and the
// tables a table rotary reads.
nn::DecoderPositions positionsOf(int64_t first, int64_t L, const Form& form, bool withTables, Dtype dtype) {
  nn::DecoderPositions p{.offset = first};
  if (form.queryScale)
    p.queryScale = astype(
        reshape(arange(1.0 + 0.1 * double(first), 1.0 + 0.1 * double(first + L) - 1e-9, 0.1), {1, 1, L, 1}), dtype);
  if (withTables) {
    const auto [c, s] = tables(first, L, form.ropeDims);
    p.cos = astype(c, dtype);
    p.sin = astype(s, dtype);
  }
  return p;
}

struct Case {
  const char* name;
  void (*tweak)(nn::DecoderBlockSpec&);
  Form form;
  bool tableRotary;
  Dtype dtype;
  float tolerance;
};

// Every family's form of the layer is the plain-ops layer, over the whole sequence and step by
// step after a prompt (one row, then two at once), whichever road the attention takes.
TEST(DecoderBlock, EachFormIsTheLayerWrittenOutAndItsCachedStepsMatchOnePass) {
  const std::vector<Case> cases = {
      {"plain", [](nn::DecoderBlockSpec&) {}, {}, false, float32, 2e-4f},
      {"biases and query/key norms",
       [](nn::DecoderBlockSpec& s) { s.attentionBias = s.mlpBias = s.queryKeyNorms = true; },
       {},
       false,
       float32,
       2e-4f},
      {"query/key norms in bfloat16",
       [](nn::DecoderBlockSpec& s) { s.queryKeyNorms = true; },
       {},
       false,
       bfloat16,
       6e-2f},
      {"output gate, partial rotation, elementwise",
       [](nn::DecoderBlockSpec& s) {
         s.outputGate = s.queryKeyNorms = true;
         s.form = nn::RMSNorm::Form::elementwise;
       },
       {.ropeDims = kHeadDim / 2},
       false,
       float32,
       2e-4f},
      {"query scale, elementwise",
       [](nn::DecoderBlockSpec& s) { s.form = nn::RMSNorm::Form::elementwise; },
       {.queryScale = true},
       false,
       float32,
       2e-4f},
      {"tables, float32 attention, projections one by one",
       [](nn::DecoderBlockSpec& s) {
         s.attentionDtype = float32;
         s.stackedProjections = false;
       },
       {},
       true,
       bfloat16,
       6e-2f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nn::DecoderBlockSpec spec = baseSpec();
    c.tweak(spec);
    std::shared_ptr<nn::DecoderRotary> rotary;
    if (c.tableRotary)
      rotary = std::make_shared<nn::TableRotary>(c.form.ropeDims);
    else
      rotary = std::make_shared<nn::RotaryEmbedding>(int(c.form.ropeDims), false, kTheta, 1.0f);
    nn::DecoderBlock block(spec, rotary);
    randomise(block, c.dtype, 11);
    const Array x = randomArray({1, kLength, kHidden}, 3, c.dtype);
    const std::vector<float> reference = floats(referenceLayer(block, x, c.form));

    const Array whole = block(x, fast::Causal{}, positionsOf(0, kLength, c.form, c.tableRotary, c.dtype), nullptr);
    test::expectNear(floats(whole), reference, c.tolerance);

    nn::KVCache cache;
    std::vector<Array> rows;
    for (const auto& [first, L] : std::vector<std::pair<int64_t, int64_t>>{{0, 4}, {4, 1}, {5, 2}})
      rows.push_back(block(sliceAxis(x, 1, first, first + L), fast::Causal{},
                           positionsOf(first, L, c.form, c.tableRotary, c.dtype), &cache));
    test::expectNear(floats(concatenate(rows, 1)), reference, c.tolerance);
    EXPECT_EQ(cache.length(), kLength);
  }
}

// A rotary that cannot run inside the step's node, so that the block takes the separate ops.
class SeparateRotary : public nn::RotaryEmbedding {
 public:
  using RotaryEmbedding::RotaryEmbedding;
  bool stepTransform(fast::HeadTransform&, const nn::DecoderPositions&) const override { return false; }
};

// A step written into the cache inside the attention's node gives the separate ops' bits, with
// the positions as a number or as an array.
TEST(DecoderBlock, StepsInPlaceAreTheSeparateOpsToTheBit) {
  for (const Dtype dtype : {float32, bfloat16}) {
    nn::DecoderBlockSpec spec = baseSpec();
    spec.queryKeyNorms = true;
    nn::DecoderBlock block(spec, std::make_shared<nn::RotaryEmbedding>(int(kHeadDim), false, kTheta, 1.0f));
    randomise(block, dtype, 21);
    const Array x = randomArray({1, kLength, kHidden}, 4, dtype);
    const auto steps = [&](bool asArray) {
      nn::KVCache cache;
      std::vector<std::vector<float>> out;
      for (int64_t p = 0; p < kLength; p = p == 0 ? 3 : p + 1) {
        const int64_t L = p == 0 ? 3 : 1;
        nn::DecoderPositions at{.offset = p};
        if (asArray) at.offsetArray = Array::scalar(double(p), int32);
        out.push_back(floats(block(sliceAxis(x, 1, p, p + L), fast::Causal{}, at, &cache)));
      }
      return out;
    };
    const auto inPlace = steps(false), inPlaceByArray = steps(true);
    block.selfAttn->rope = std::make_shared<SeparateRotary>(int(kHeadDim), false, kTheta, 1.0f);
    const auto separate = steps(false);
    EXPECT_EQ(inPlace, separate) << int(dtype);
    EXPECT_EQ(inPlaceByArray, separate) << int(dtype);
  }
}

// The tree carries the checkpoints' names or the members', with the optional parts only when the
// form has them; the query projection holds the gate's rows too.
TEST(DecoderBlock, ItsTreeCarriesTheNamingsNames) {
  const auto keysOf = [](const nn::DecoderBlock& b) {
    std::vector<std::string> keys;
    for (const auto& [name, a] : b.parameters()) keys.push_back(name);
    return keys;
  };
  nn::DecoderBlockSpec checkpoint = baseSpec();
  checkpoint.queryKeyNorms = checkpoint.attentionBias = true;
  const nn::DecoderBlock named(checkpoint, std::make_shared<nn::RotaryEmbedding>(8, false, kTheta, 1.0f));
  EXPECT_EQ(keysOf(named), (std::vector<std::string>{
                               "input_layernorm.weight", "mlp.down_proj.weight", "mlp.gate_proj.weight",
                               "mlp.up_proj.weight", "post_attention_layernorm.weight", "self_attn.k_norm.weight",
                               "self_attn.k_proj.bias", "self_attn.k_proj.weight", "self_attn.o_proj.bias",
                               "self_attn.o_proj.weight", "self_attn.q_norm.weight", "self_attn.q_proj.bias",
                               "self_attn.q_proj.weight", "self_attn.v_proj.bias", "self_attn.v_proj.weight"}));
  EXPECT_NE(named.child("self_attn.rope"), nullptr);

  nn::DecoderBlockSpec members = baseSpec();
  members.naming = nn::DecoderNaming::members;
  members.outputGate = true;
  const nn::DecoderBlock block(members, std::make_shared<nn::RotaryEmbedding>(8, false, kTheta, 1.0f));
  EXPECT_EQ(keysOf(block),
            (std::vector<std::string>{"inputLayerNorm.weight", "mlp.downProj.weight", "mlp.gateProj.weight",
                                      "mlp.upProj.weight", "postAttentionLayerNorm.weight", "selfAttn.kProj.weight",
                                      "selfAttn.oProj.weight", "selfAttn.qProj.weight", "selfAttn.vProj.weight"}));
  EXPECT_EQ(block.selfAttn->qProj->weight.shape(), (Shape{2 * kHeads * kHeadDim, kHidden}));
  EXPECT_EQ(block.child("selfAttn.rope"), nullptr);
}

}  // namespace
}  // namespace tensor
