// The text encoder against a direct computation with plain array operations.
#include <cmath>

#include "ErnieImage/ErnieTextEncoder.h"
#include "tests/ErnieImage/ErnieTestSupport.h"

namespace ernie {
namespace {

using tensor::Array;
namespace t = tensor;

// The sizes fit together: 4 heads of 16 dimensions make the hidden width 64, and with 2 key/value
// heads each of them serves two query heads. The limit of 6 tokens lies above the longest input
// used here, which has 5.
ErnieDims::Text tinyText() {
  ErnieDims::Text d;
  d.hidden = 64;
  d.layers = 2;
  d.heads = 4;
  d.kvHeads = 2;
  d.headDim = 16;
  d.mlp = 96;
  d.maxTokens = 6;
  return d;
}

std::map<std::string, Array> textWeights(const ErnieDims::Text& d) {
  const std::string p = "language_model.model.";
  std::map<std::string, Array> w;
  uint64_t seed = 10;
  // Every call takes the next seed, so no two tensors are alike and a mix-up of keys shows in the
  // result. Adding or moving a call changes the values of all tensors after it.
  auto rnd = [&](const t::Shape& s, double scale) { return testing::randomArray(s, seed++, scale); };
  w[p + "embed_tokens.weight"] = rnd({20, d.hidden}, 1.0);
  for (int64_t i = 0; i < d.layers; ++i) {
    const std::string l = p + "layers." + std::to_string(i);
    w[l + ".input_layernorm.weight"] = t::add(rnd({d.hidden}, 0.1), 1.0f);
    w[l + ".post_attention_layernorm.weight"] = t::add(rnd({d.hidden}, 0.1), 1.0f);
    w[l + ".self_attn.q_proj.weight"] = rnd({d.heads * d.headDim, d.hidden}, 0.2);
    // Only the query projection gets a bias, so the encoder has to handle projections with and
    // without one in the same layer.
    w[l + ".self_attn.q_proj.bias"] = rnd({d.heads * d.headDim}, 0.1);
    w[l + ".self_attn.k_proj.weight"] = rnd({d.kvHeads * d.headDim, d.hidden}, 0.2);
    w[l + ".self_attn.v_proj.weight"] = rnd({d.kvHeads * d.headDim, d.hidden}, 0.2);
    w[l + ".self_attn.o_proj.weight"] = rnd({d.hidden, d.heads * d.headDim}, 0.1);
    w[l + ".mlp.gate_proj.weight"] = rnd({d.mlp, d.hidden}, 0.1);
    w[l + ".mlp.up_proj.weight"] = rnd({d.mlp, d.hidden}, 0.1);
    w[l + ".mlp.down_proj.weight"] = rnd({d.hidden, d.mlp}, 0.1);
  }
  w[p + "norm.weight"] = rnd({d.hidden}, 1.0);     // not applied by the encoder
  w["vision_tower.patch.weight"] = rnd({4}, 1.0);  // outside the prefix
  return w;
}

// Root-mean-square normalization: the input is scaled but its mean is not subtracted. For (3, 4)
// the mean square is 12.5, so with unit weights the result is about (0.849, 1.131).
Array rms(const Array& x, const Array& w, float eps) {
  return t::multiply(t::multiply(x, t::rsqrt(t::add(t::mean(t::square(x), -1, true), eps))), w);
}

// The encoder written out with plain operations, grouped heads expanded by repetition.
Array directEncode(std::map<std::string, Array> w, const std::vector<int32_t>& ids, const ErnieDims::Text& d) {
  // The map is passed by value because operator[] needs a non-const map; the caller's weights stay
  // untouched.
  const std::string p = "language_model.model.";
  const int64_t n = static_cast<int64_t>(ids.size());
  Array h = t::take(w[p + "embed_tokens.weight"], Array::fromVector(ids, {1, n}, t::int32), 0);
  // Dimensions j and j + headDim / 2 share one angle. With headDim 16, j = 1 and j = 9 both use
  // 1e6^(-2/16), about 0.178, so position 3 has the angle 0.533 there.
  std::vector<float> ang(n * d.headDim);
  for (int64_t pos = 0; pos < n; ++pos)
    for (int64_t j = 0; j < d.headDim; ++j)
      ang[pos * d.headDim + j] =
          float(pos) * (1.0f / std::pow(1000000.0f, float(2 * (j % (d.headDim / 2))) / float(d.headDim)));
  Array a = Array::fromVector(ang, {1, 1, n, d.headDim});
  Array cos = t::cos(a), sin = t::sin(a);
  // This turns each pair (j, j + half) by its angle: the first becomes u[j] cos - u[j + half] sin,
  // the second u[j + half] cos + u[j] sin.
  auto rot = [&](const Array& u) {
    auto halves = t::split(u, 2, -1);
    return t::add(t::multiply(u, cos), t::multiply(t::concatenate({t::negative(halves[1]), halves[0]}, -1), sin));
  };
  // Entries strictly above the diagonal get -1e9, which softmax turns into a weight of zero, so a
  // token sees itself and the tokens before it. For a single token the mask is just 0.
  Array mask = t::multiply(t::triu(t::ones({n, n}), 1), -1e9f);
  auto lin = [&](const std::string& k, const Array& x) {
    Array y = t::matmul(x, t::transpose(w[k + ".weight"]));
    // The bias is looked up only after count has found it, since operator[] on an absent key would
    // try to insert one.
    return w.count(k + ".bias") ? t::add(y, w[k + ".bias"]) : y;
  };
  for (int64_t i = 0; i < d.layers; ++i) {
    const std::string l = p + "layers." + std::to_string(i);
    Array z = rms(h, w[l + ".input_layernorm.weight"], d.normEps);
    auto heads = [&](const Array& y, int64_t count) {
      return t::transpose(t::reshape(y, {1, n, count, d.headDim}), {0, 2, 1, 3});
    };
    Array q = rot(heads(lin(l + ".self_attn.q_proj", z), d.heads));
    // With 4 query heads and 2 key heads every key head is repeated twice along the head axis, so
    // that q and k pair up one to one. Queries and keys are rotated, values are not.
    Array k = t::repeat(rot(heads(lin(l + ".self_attn.k_proj", z), d.kvHeads)), d.heads / d.kvHeads, 1);
    Array v = t::repeat(heads(lin(l + ".self_attn.v_proj", z), d.kvHeads), d.heads / d.kvHeads, 1);
    Array scores =
        t::add(t::multiply(t::matmul(q, t::transpose(k, {0, 1, 3, 2})), 1.0f / std::sqrt(float(d.headDim))), mask);
    Array att = t::matmul(t::softmax(scores, -1), v);
    // The heads move back behind the tokens before they are merged; reshaping without the
    // transpose would mix values of different tokens.
    att = t::reshape(t::transpose(att, {0, 2, 1, 3}), {1, n, d.heads * d.headDim});
    h = t::add(h, lin(l + ".self_attn.o_proj", att));
    Array z2 = rms(h, w[l + ".post_attention_layernorm.weight"], d.normEps);
    Array g = lin(l + ".mlp.gate_proj", z2);
    // The gate passes through x * sigmoid(x) and multiplies the up projection. The residual adds
    // to h after attention, not to the normalized z2.
    h = t::add(h, lin(l + ".mlp.down_proj", t::multiply(t::multiply(g, t::sigmoid(g)), lin(l + ".mlp.up_proj", z2))));
  }
  return h;
}

TEST(ErnieTextEncoder, MatchesDirectComputation) {
  testing::ScratchDir dir;
  const ErnieDims::Text d = tinyText();
  auto w = textWeights(d);
  testing::writeTensors(dir / "text_encoder/model.safetensors", w);
  ErnieTextEncoder encoder(dir / "text_encoder", d);
  EXPECT_EQ(encoder.layers.size(), 2u);
  EXPECT_EQ(encoder.embed.bits(), 0);
  // One token exercises the trivial mask; the longer list repeats an id and includes 19, the last
  // row of the 20-row embedding table.
  for (const std::vector<int32_t>& ids : {std::vector<int32_t>{7}, std::vector<int32_t>{1, 5, 19, 2, 2}}) {
    Array got = encoder.encode(ids);
    EXPECT_EQ(got.shape(), (t::Shape{1, int64_t(ids.size()), d.hidden}));
    EXPECT_LT(testing::maxDiff(got, directEncode(w, ids, d)), 2e-3f) << ids.size() << " tokens";
  }
}

TEST(ErnieTextEncoder, MissingLayerTensorNamesTheKeyWithoutPrefix) {
  testing::ScratchDir dir;
  const ErnieDims::Text d = tinyText();
  auto w = textWeights(d);
  // Only the second layer is damaged, so the message must carry the right layer index, and it
  // leaves out the language_model.model. prefix under which the file stores the key.
  w.erase("language_model.model.layers.1.mlp.up_proj.weight");
  testing::writeTensors(dir / "text_encoder/model.safetensors", w);
  try {
    ErnieTextEncoder encoder(dir / "text_encoder", d);
    FAIL() << "expected an error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "bad weights: text_encoder: no layers.1.mlp.up_proj.weight");
  }
}

TEST(ErnieTextEncoder, RotateHalfNegatesTheSecondHalfFirst) {
  Array u = testing::values({1, 2, 3, 4, 5, 6}, {1, 6});
  EXPECT_EQ(ErnieTextEncoder::rotateHalf(u).toVector<float>(), (std::vector<float>{-4, -5, -6, 1, 2, 3}));
}

TEST(ErnieTextEncoder, RotaryTablesRepeatTheAnglesOverBothHalves) {
  ErnieDims::Text d;  // the released sizes: 128 dimensions, base 1e6
  auto [cos, sin] = ErnieTextEncoder::rotaryTables(3, d);
  EXPECT_EQ(cos.shape(), (t::Shape{1, 1, 3, 128}));
  std::vector<float> s = sin.toVector<float>();
  // position 2, pair j = 1: angle 2 / 1e6^(2/128), the same for dimension 1 and 65
  const float expected = std::sin(2.0f / std::pow(1000000.0f, 2.0f / 128.0f));
  // The table is read row by row with 128 values per position, so 2 * 128 + 1 is dimension 1 of
  // position 2; dimension 65 is its partner 64 places further on.
  EXPECT_NEAR(s[2 * 128 + 1], expected, 1e-6f);
  EXPECT_NEAR(s[2 * 128 + 65], expected, 1e-6f);
  EXPECT_EQ(s[0], 0.0f);  // position 0 has angle 0
}

}  // namespace
}  // namespace ernie
