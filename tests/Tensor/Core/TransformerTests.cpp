// A small decoder (two blocks, quantized linears and embedding) run end to end through tensor::nn:
// the quantized model agrees with a float twin holding the dequantized weights, survives a
// safetensors round trip into a quantized structure, and decodes token by token with a key/value
// cache to the same logits as the full causal pass.
#include "TestUtil.h"

namespace tensor {
namespace {

using test::expectNear;

constexpr int64_t kDim = 64, kHeads = 4, kKvHeads = 2, kHeadDim = 16, kHidden = 128, kVocab = 50;

struct Cache {
  Array k, v;
};

struct Attention : nn::Module {
  std::shared_ptr<nn::Linear> q_proj, k_proj, v_proj, o_proj;
  Attention() {
    registerChild("q_proj", q_proj = std::make_shared<nn::Linear>(kDim, kHeads * kHeadDim, false));
    registerChild("k_proj", k_proj = std::make_shared<nn::Linear>(kDim, kKvHeads * kHeadDim, false));
    registerChild("v_proj", v_proj = std::make_shared<nn::Linear>(kDim, kKvHeads * kHeadDim, false));
    registerChild("o_proj", o_proj = std::make_shared<nn::Linear>(kHeads * kHeadDim, kDim, true));
  }
  Array operator()(const Array& x, Cache& cache) const {
    const int64_t B = x.shape(0), L = x.shape(1);
    const int64_t offset = cache.k.isNull() ? 0 : cache.k.shape(2);
    auto heads = [&](const Array& t, int64_t h) { return transpose(reshape(t, {B, L, h, kHeadDim}), {0, 2, 1, 3}); };
    Array q = fast::rope(heads((*q_proj)(x), kHeads), kHeadDim, false, 10000.0f, 1.0f, offset);
    Array k = fast::rope(heads((*k_proj)(x), kKvHeads), kHeadDim, false, 10000.0f, 1.0f, offset);
    Array v = heads((*v_proj)(x), kKvHeads);
    if (!cache.k.isNull()) {
      k = concatenate({cache.k, k}, 2);
      v = concatenate({cache.v, v}, 2);
    }
    cache = {k, v};
    fast::AttentionMask mask;
    if (L > 1) mask = fast::Causal{};
    Array o = fast::scaledDotProductAttention(q, k, v, 1.0f / std::sqrt(float(kHeadDim)), mask);
    return (*o_proj)(reshape(transpose(o, {0, 2, 1, 3}), {B, L, kHeads * kHeadDim}));
  }
};

struct Mlp : nn::Module {
  std::shared_ptr<nn::Linear> gate_proj, up_proj, down_proj;
  Mlp() {
    registerChild("gate_proj", gate_proj = std::make_shared<nn::Linear>(kDim, kHidden, false));
    registerChild("up_proj", up_proj = std::make_shared<nn::Linear>(kDim, kHidden, false));
    registerChild("down_proj", down_proj = std::make_shared<nn::Linear>(kHidden, kDim, false));
  }
  Array operator()(const Array& x) const { return (*down_proj)(multiply(silu((*gate_proj)(x)), (*up_proj)(x))); }
};

struct Block : nn::Module {
  std::shared_ptr<nn::RMSNorm> input_layernorm, post_attention_layernorm;
  std::shared_ptr<Attention> self_attn;
  std::shared_ptr<Mlp> mlp;
  Block() {
    registerChild("input_layernorm", input_layernorm = std::make_shared<nn::RMSNorm>(kDim, 1e-6f));
    registerChild("self_attn", self_attn = std::make_shared<Attention>());
    registerChild("post_attention_layernorm", post_attention_layernorm = std::make_shared<nn::RMSNorm>(kDim, 1e-6f));
    registerChild("mlp", mlp = std::make_shared<Mlp>());
  }
  Array operator()(const Array& x, Cache& cache) const {
    Array h = add(x, (*self_attn)((*input_layernorm)(x), cache));
    return add(h, (*mlp)((*post_attention_layernorm)(h)));
  }
};

struct Decoder : nn::Module {
  std::shared_ptr<nn::Embedding> embed_tokens;
  std::vector<std::shared_ptr<Block>> layers;
  std::shared_ptr<nn::RMSNorm> norm;
  Decoder() {
    registerChild("embed_tokens", embed_tokens = std::make_shared<nn::Embedding>(kVocab, kDim));
    layers = {std::make_shared<Block>(), std::make_shared<Block>()};
    registerChildList("layers", layers);
    registerChild("norm", norm = std::make_shared<nn::RMSNorm>(kDim, 1e-6f));
  }
  Array operator()(const Array& ids, std::vector<Cache>& caches) const {
    Array h = (*embed_tokens)(ids);
    caches.resize(layers.size());
    for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, caches[i]);
    return embed_tokens->asLinear((*norm)(h));  // tied output head
  }
  Array operator()(const Array& ids) const {
    std::vector<Cache> caches;
    return (*this)(ids, caches);
  }
};

// ‖a − b‖ / ‖b‖ over all elements.
double relativeRms(const Array& a, const Array& b) {
  const std::vector<float> x = a.toVector<float>(), y = b.toVector<float>();
  double err = 0, ref = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    err += (x[i] - y[i]) * (x[i] - y[i]);
    ref += double(y[i]) * y[i];
  }
  return std::sqrt(err / ref);
}

TEST(Transformer, QuantizedDecoderEndToEnd) {
  random::seed(5);
  auto model = std::make_shared<Decoder>();
  nn::quantize(*model);  // group 64, 4 bits: every layer qualifies
  EXPECT_EQ(model->layers[1]->mlp->down_proj->typeName(), "QuantizedLinear");
  EXPECT_EQ(model->embed_tokens->typeName(), "QuantizedEmbedding");
  const Array ids = Array::fromVector(std::vector<int>{3, 14, 15, 9, 26, 5, 35}, {1, 7});
  const Array logits = (*model)(ids);
  ASSERT_EQ(logits.shape(), (Shape{1, 7, kVocab}));

  // A float twin holding the dequantized weights computes the same function, up to the products'
  // rounding of their rows to int8 per group (at most half a step of max|x|/127 an element), which
  // moves these logits by about 1 % of their RMS; a layer left out or wrongly converted moves them
  // by tens of percent.
  auto twin = std::make_shared<Decoder>();
  nn::Parameters dq;
  for (auto& [path, m] : model->namedModules()) {
    if (auto* q = dynamic_cast<nn::QuantizedLinear*>(m.get())) {
      dq[path + ".weight"] = dequantize(q->weight, q->scales, q->biases, q->groupSize, q->bits, q->mode);
      if (!q->bias.isNull()) dq[path + ".bias"] = q->bias;
    } else if (auto* e = dynamic_cast<nn::QuantizedEmbedding*>(m.get())) {
      dq[path + ".weight"] = dequantize(e->weight, e->scales, e->biases, e->groupSize, e->bits, e->mode);
    }
  }
  for (auto& [k, v] : model->parameters())
    if (k.find("norm") != std::string::npos) dq[k] = v;
  twin->update(dq, nn::Verify::All);
  EXPECT_LT(relativeRms(logits, (*twin)(ids)), 0.03);

  // Saved and loaded into a quantized structure, the model gives the same bits.
  const std::string path = std::string(SV_BINARY_DIR) + "/tensor-decoder.safetensors";
  io::saveSafetensors(path, model->parameters(), {{"quantization", "affine 64 4"}});
  auto loaded = std::make_shared<Decoder>();
  nn::quantizeStructure(*loaded, [](const std::string&, const nn::Module&) -> std::optional<nn::QuantizeSpec> {
    return nn::QuantizeSpec{64, 4, QuantizationMode::Affine};
  });
  loaded->update(io::loadSafetensors(path).arrays, nn::Verify::All);
  EXPECT_EQ((*loaded)(ids).toVector<float>(), logits.toVector<float>());

  // Decoding one token at a time with a key/value cache reproduces the causal pass.
  std::vector<Cache> caches;
  Array prefix = (*model)(sliceAxis(ids, 1, 0, 4), caches);
  expectNear(prefix.toVector<float>(), sliceAxis(logits, 1, 0, 4).toVector<float>(), 1e-4f);
  for (int64_t t = 4; t < 7; ++t) {
    Array step = (*model)(sliceAxis(ids, 1, t, t + 1), caches);
    eval(step);
    expectNear(step.toVector<float>(), sliceAxis(logits, 1, t, t + 1).toVector<float>(), 1e-4f);
  }
  EXPECT_EQ(caches[0].k.shape(), (Shape{1, kKvHeads, 7, kHeadDim}));

  // bfloat16 activations through the same quantized layers stay close to float32.
  nn::Parameters p = model->parameters();
  for (auto& [k, v] : p)
    if (v.dtype() == float32) v = astype(v, bfloat16);
  auto bf64 = std::make_shared<Decoder>();
  nn::quantizeStructure(*bf64, [](const std::string&, const nn::Module&) -> std::optional<nn::QuantizeSpec> {
    return nn::QuantizeSpec{64, 4, QuantizationMode::Affine};
  });
  bf64->update(p, nn::Verify::All);
  Array bfLogits = (*bf64)(ids);
  EXPECT_EQ(bfLogits.dtype(), bfloat16);
  EXPECT_LT(relativeRms(bfLogits, logits), 0.05);
}

}  // namespace
}  // namespace tensor
