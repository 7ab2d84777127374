/*
 * Checks the Qwen3.5 text model from the inside out: the gated delta recurrence, the layer built
 * on it, the whole model with and without a cache, and the loading of checkpoints. Most model
 * tests go through `writeAndLoad`, which writes a tiny seeded checkpoint and loads it, and then
 * compare with the plain reference computation in TinyQwen35.h run on the same weights. Layers are
 * of two kinds, linear attention with a recurrent state and full attention with a key/value cache.
 * State is changed in place by each call, so the tests that split a sequence must feed its pieces
 * in order, and an unrelated run needs a fresh state.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "FluxTextEncoders/Model/CausalMask.h"
#include "FluxTextEncoders/Model/Qwen35/GatedDeltaRule.h"
#include "FluxTextEncoders/Model/Qwen35/Qwen35Model.h"
#include "FluxTextEncoders/Model/Qwen35/Qwen35ModelError.h"
#include "FluxTextEncoders/Utils/FluxDebug.h"
#include "Tensor/NN/Layers.h"
#include "Tensor/Random.h"
#include "tests/FluxTextEncoders/TestFiles.h"
#include "tests/Support/TinyQwen35.h"

namespace fluxtext {
namespace {

using tensor::Array;

// Splits a flat list into equal rows, so its length must be a multiple of `rows`: 12 values with 2
// rows become {2, 6}.
Array ids(const std::vector<int32_t>& v, int64_t rows = 1) {
  return Array::fromVector(v, {rows, int64_t(v.size()) / rows}, tensor::int32);
}

// The fixed seed makes the weights the same on each run. `floats`, when given, receives the
// weights that `writeCheckpoint` returns, for use in a reference computation; `extra` is passed on
// to be stored beside the model's own tensors.
std::shared_ptr<Qwen35ForConditionalGeneration> writeAndLoad(const std::string& name, const tiny35::Spec& s,
                                                             tiny35::Weights* floats = nullptr,
                                                             const tiny35::Weights& extra = {}) {
  const auto folder = testfiles::freshTempDir(name);
  auto w = tiny35::writeCheckpoint(folder, s, 5, extra);
  if (floats) *floats = w;
  return Qwen35ForConditionalGeneration::load(folder.string());
}

// Largest difference as a share of the largest expected value. The floor of 1 turns it into an
// absolute difference for small arrays and avoids a division by zero.
float relative(const Array& got, const Array& want) {
  return tiny35::maxAbsDiff(got, want) / std::max(1.0f, tiny35::maxAbs(want));
}

// The one-kernel recurrence against the token-by-token matrix products it replaces, over shapes
// that exercise partial row blocks, shared key heads and a carried-in state.
TEST(Qwen35GatedDeltaRuleTest, MatchesTheStepByStepRecurrence) {
  struct Case {
    int64_t B, L, Hk, Hv, Dk, Dv;
    bool withState;
  };
  // The cases cover two value heads per key head, three value heads on one key head, one to one
  // with a single token, and no tokens at all. In the last, the output has length 0 and the state
  // must come back as it went in.
  for (const auto& c : {Case{1, 7, 2, 4, 8, 8, false}, Case{2, 5, 1, 3, 12, 20, true}, Case{1, 1, 2, 2, 16, 16, true},
                        Case{1, 0, 1, 1, 4, 4, true}}) {
    SCOPED_TRACE(::testing::Message() << "B" << c.B << " L" << c.L << " Hv" << c.Hv << " Dv" << c.Dv);
    tensor::random::KeyScope scope(11);
    const Array q = tensor::random::normal({c.B, c.L, c.Hk, c.Dk}, tensor::float32, 0.0, 0.3);
    const Array k = tensor::random::normal({c.B, c.L, c.Hk, c.Dk}, tensor::float32, 0.0, 0.3);
    const Array v = tensor::random::normal({c.B, c.L, c.Hv, c.Dv}, tensor::float32, 0.0, 1.0);
    const Array g = tensor::random::uniform({c.B, c.L, c.Hv}, tensor::float32, 0.5, 1.0);
    const Array beta = tensor::random::uniform({c.B, c.L, c.Hv}, tensor::float32, 0.0, 1.0);
    const Array state = c.withState ? tensor::random::normal({c.B, c.Hv, c.Dv, c.Dk}, tensor::float32, 0.0, 0.5)
                                    : tensor::zeros({c.B, c.Hv, c.Dv, c.Dk});
    const auto [out, last] = GatedDeltaRule::run(q, k, v, g, beta, state);
    ASSERT_EQ(out.shape(), (tensor::Shape{c.B, c.L, c.Hv, c.Dv}));

    // Each key head serves `r` neighbouring value heads, so queries and keys are repeated along
    // the head axis: with 2 key and 4 value heads, the order becomes 0, 0, 1, 1.
    const int64_t r = c.Hv / c.Hk;
    const Array qq = tensor::repeat(q, int(r), 2), kk = tensor::repeat(k, int(r), 2);
    Array S = state;
    std::vector<Array> steps;
    // The order within a step matters: decay the state, read it at the key, add the gated error as
    // an outer product with the key, and only then read it at the query. With scalars, a state of
    // 1, g = 0.5, k = 1, v = 2 and beta = 0.5 give 0.5 after the decay, an error of (2 - 0.5) *
    // 0.5 = 0.75, and a new state of 1.25; a query of 2 then reads 2.5.
    for (int64_t t = 0; t < c.L; ++t) {
      auto at = [&](const Array& m) { return tensor::take(m, t, 1); };
      const Array kt = tensor::expandDims(at(kk), -1), qt = tensor::expandDims(at(qq), -1);
      S = S * tensor::reshape(at(g), {c.B, c.Hv, 1, 1});
      const Array d = (at(v) - tensor::squeeze(tensor::matmul(S, kt), -1)) * tensor::expandDims(at(beta), -1);
      S = S + tensor::matmul(tensor::expandDims(d, -1), tensor::swapaxes(kt, 2, 3));
      steps.push_back(tensor::squeeze(tensor::matmul(S, qt), -1));
    }
    // Without tokens there are no steps to stack, so only the state is compared.
    if (c.L > 0) {
      EXPECT_LT(tiny35::maxAbsDiff(out, tensor::stack(steps, 1)), 1e-4f);
    }
    EXPECT_LT(tiny35::maxAbsDiff(last, S), 1e-4f);
  }
}

// Three value heads cannot be shared out evenly over two key heads. The other shapes agree with
// one another, so the head counts are what must be refused.
TEST(Qwen35GatedDeltaRuleTest, RefusesMismatchedShapes) {
  const Array q = tensor::zeros({1, 2, 2, 4}), v = tensor::zeros({1, 2, 3, 4}), g = tensor::zeros({1, 2, 3});
  EXPECT_THROW(GatedDeltaRule::run(q, q, v, g, g, tensor::zeros({1, 3, 4, 4})), tensor::TensorError);
}

// The expected values fit exp(-exp(aLog) * softplus(a + dtBias)). With all inputs at 0, softplus
// gives ln 2 and the decay is 0.5; with aLog = ln 2 and a + dtBias = 0, the exponent doubles and
// the decay is 0.25. The inputs of 200 and -200 check that the extremes settle at 0 (forget all)
// and 1 (keep all) without a NaN.
TEST(Qwen35GatedDeltaNetTest, GatingDecayAtItsFixedPoints) {
  struct Case {
    float aLog, a, dtBias, decay;
  };
  for (const auto& c :
       {Case{0, 0, 0, 0.5f}, Case{0, 200, 0, 0.0f}, Case{0, -200, 0, 1.0f}, Case{std::log(2.0f), 1, -1, 0.25f}}) {
    const Array g = Qwen35GatedDeltaNet::computeGating(Array::fromVector(std::vector<float>{c.aLog}, {1}),
                                                       Array::fromVector(std::vector<float>{c.a}, {1, 1, 1}),
                                                       Array::fromVector(std::vector<float>{c.dtBias}, {1}));
    EXPECT_EQ(g.dtype(), tensor::float32);
    EXPECT_NEAR(tensor::reshape(g, {1}).item<float>(), c.decay, 1e-6f) << c.aLog << " " << c.a;
  }
}

// Loads a new model for each test and gives access to the delta net of layer 0. `spec` must
// therefore keep layer 0 linear, or `net` would have nothing to return. `weights` holds what was
// written, for the reference computation.
class Qwen35LayerFixture : public ::testing::Test {
 protected:
  void SetUp() override { model = writeAndLoad("layer", spec, &weights); }
  const Qwen35GatedDeltaNet& net() const { return *model->model->layers[0]->linear_attn; }
  // Seeded noise in place of embeddings: the same length, batch size and seed give the same values
  // again.
  Array input(int64_t L, int64_t B = 1, uint64_t seed = 3) const {
    tensor::random::KeyScope scope(seed);
    return tensor::random::normal({B, L, spec.hidden}, tensor::float32, 0.0, 1.0);
  }
  tiny35::Spec spec;
  tiny35::Weights weights;
  std::shared_ptr<Qwen35ForConditionalGeneration> model;
};

TEST_F(Qwen35LayerFixture, DeltaNetMatchesADirectComputation) {
  const Array x = input(9, 2);
  // An empty state stands for the start of a sequence; the call fills both parts in.
  Qwen35DeltaState state;
  const Array out = net()(x, Array(), state);
  EXPECT_LT(relative(out, tiny35::referenceDeltaNet(spec, weights, "model.layers.0.linear_attn.", x)), 1e-4f);
  ASSERT_FALSE(state[0].isNull());
  // The first part keeps the last `convKernel - 1` projected frames, which the causal convolution
  // needs to go on with the next frame. The second is the matrix of the recurrence, one per value
  // head.
  EXPECT_EQ(state[0].shape(), (tensor::Shape{2, spec.convKernel - 1, spec.convDim()}));
  EXPECT_EQ(state[1].shape(), (tensor::Shape{2, spec.valueHeads, spec.valueHeadDim, spec.keyHeadDim}));
  EXPECT_EQ(state[1].dtype(), tensor::float32);

  // A mask blanks its frames before the convolution; later frames still see the earlier ones.
  const Array mask =
      Array::fromVector(std::vector<float>{1, 1, 0, 1, 1, 1, 0, 0, 1, 0, 1, 1, 1, 1, 1, 1, 1, 0}, {2, 9});
  // Row 0 blanks frames 2, 6 and 7, and row 1 blanks frames 0 and 8, so gaps inside a sequence and
  // at both of its ends are covered. The state is a new one because the first state would continue
  // the earlier run.
  Qwen35DeltaState masked;
  EXPECT_LT(relative(net()(x, mask, masked),
                     tiny35::referenceDeltaNet(spec, weights, "model.layers.0.linear_attn.", x, mask)),
            1e-4f);
}

TEST_F(Qwen35LayerFixture, DeltaNetSplitCallsEqualOneCall) {
  const Array x = input(8);
  Qwen35DeltaState whole;
  const Array all = net()(x, Array(), whole);
  // First pieces of 1 and 2 frames are shorter than the convolution's history, which then still
  // holds leading zeros; 5 frames fill it.
  for (int64_t first : {1, 2, 5}) {
    SCOPED_TRACE(first);
    Qwen35DeltaState state;
    std::vector<Array> parts{net()(tensor::sliceAxis(x, 1, 0, first), Array(), state)};
    // The same `state` goes into each call, which reads what the last one left and overwrites it.
    for (int64_t t = first; t < 8; ++t) parts.push_back(net()(tensor::sliceAxis(x, 1, t, t + 1), Array(), state));
    EXPECT_LT(relative(tensor::concatenate(parts, 1), all), 1e-5f) << tiny35::maxAbs(all);
    // The states are compared as well, since an error in what is carried over might show only in
    // frames after the last one.
    EXPECT_LT(tiny35::maxAbsDiff(state[0], whole[0]), 1e-6f);
    EXPECT_LT(tiny35::maxAbsDiff(state[1], whole[1]), 1e-5f);
  }
}

TEST_F(Qwen35LayerFixture, DeltaNetShortAndBlankedInputs) {
  // Fewer frames than the convolution history: leading zero frames, then the projected inputs.
  const Array x = input(2);
  Qwen35DeltaState state;
  net()(x, Array(), state);
  const Array projected = tiny35::lin(x, weights.at("model.layers.0.linear_attn.in_proj_qkv.weight"));
  // Two frames fill the last two of three history slots, so slot 0 stays zero and slots 1 and 2
  // hold the projections in order of time.
  EXPECT_EQ(tiny35::maxAbs(tensor::sliceAxis(state[0], 1, 0, 1)), 0.0f);
  EXPECT_LT(tiny35::maxAbsDiff(tensor::sliceAxis(state[0], 1, 1, 3), projected), 1e-5f);

  // Everything blanked: zero queries, keys and values leave the state at zero and the output at zero.
  Qwen35DeltaState blank;
  const Array out = net()(input(5), tensor::zeros({1, 5}), blank);
  EXPECT_EQ(tiny35::maxAbs(blank[0]), 0.0f);
  EXPECT_EQ(tiny35::maxAbs(blank[1]), 0.0f);
  EXPECT_EQ(tiny35::maxAbs(out), 0.0f);
}

TEST(Qwen35ModelTest, LogitsMatchADirectComputation) {
  struct Case {
    const char* name;
    tiny35::Spec spec;
    float tolerance;
  };
  // The default layout has no head of its own, so its logits come from the embedding. The untied
  // case below also stores its keys under a prefix, which the loader has to strip.
  tiny35::Spec tied;
  tiny35::Spec untied;
  untied.tie = false;
  untied.withHead = true;
  untied.keyPrefix = "language_model.";
  tiny35::Spec q8;
  q8.bits = 8;
  // 16-bit weights: the norms return float32, so the residual stream and the activations are
  // float32 from the first norm on; what is left is the first norm's mean square of the 16-bit
  // embeddings (a bf16 stream is off by 7e-2 here).
  tiny35::Spec bf16;
  bf16.bf16 = true;
  for (const auto& c : {Case{"tied", tied, 1e-4f}, Case{"untied, prefixed", untied, 1e-4f}, Case{"8-bit", q8, 1e-2f},
                        Case{"bf16", bf16, 1e-2f}}) {
    SCOPED_TRACE(c.name);
    tiny35::Weights w;
    auto model = writeAndLoad(std::string("logits-") + c.name, c.spec, &w);
    EXPECT_EQ(model->useTiedWeights, c.spec.tie);
    if (c.spec.bits) {
      // Shows that packed weights give packed layers, so that the 8-bit case does not pass on
      // ordinary float ones.
      EXPECT_NE(dynamic_cast<tensor::nn::QuantizedEmbedding*>(model->model->embed_tokens.get()), nullptr);
      EXPECT_NE(dynamic_cast<tensor::nn::QuantizedLinear*>(model->model->layers[0]->linear_attn->in_proj_qkv.get()),
                nullptr);
    }
    const Array input = ids({3, 17, 5, 9, 60, 1, 2, 250, 4, 5, 6, 7}, 2);
    const Array logits = model->forward(input);
    ASSERT_EQ(logits.shape(), (tensor::Shape{2, 6, c.spec.vocab}));
    // Packed weights' products may round x to int8, which this small network amplifies (by a
    // fifth of the logits here): against the direct computation with rounded products, the logits
    // lie within the tolerance beside what rounding moves that computation by.
    const Array expected = tiny35::referenceLogits(c.spec, w, input, Array(), c.spec.bits ? 32 : 0);
    // How far rounding alone moves the reference; it is zero without packed weights, which leaves
    // the plain tolerance.
    const float rounding = c.spec.bits ? relative(expected, tiny35::referenceLogits(c.spec, w, input)) : 0.0f;
    EXPECT_LT(relative(logits, expected), c.tolerance + rounding);
    // A layer fed the embeddings as they are stored hands on a float32 stream.
    const Array embedded = (*model->model->embed_tokens)(input);
    Qwen35DeltaState state;
    EXPECT_EQ((*model->model->layers[0])(embedded, Array(), Array(), nullptr, state).dtype(), tensor::float32);
  }
}

// Runs the same eight tokens in pieces over one cache and expects the logits of the single pass.
// Both kinds of layer have to carry on: the linear ones from their recurrent state, the others
// from their stored keys and values.
TEST(Qwen35ModelTest, CachedDecodingEqualsTheFullPass) {
  tiny35::Spec s;
  auto model = writeAndLoad("cached", s);
  const std::vector<int32_t> tokens{5, 9, 33, 2, 7, 120, 64, 11};
  const Array full = model->forward(ids(tokens));
  for (int64_t prefill : {1, 3, 5}) {
    SCOPED_TRACE(prefill);
    auto cache = model->createCache();
    std::vector<Array> parts;
    // A prefill, a two-token pass over a filled cache, then single tokens.
    int64_t t = 0;
    // A prefill of 5 leaves one single step after the two-token pass, and a prefill of 1 leaves
    // five. The two-token pass is the case that needs a mask reaching over the cached tokens while
    // still hiding the second new token from the first.
    for (int64_t len : {prefill, int64_t(2)}) {
      parts.push_back(model->forward(ids({tokens.begin() + t, tokens.begin() + t + len}), &cache));
      t += len;
    }
    for (; t < int64_t(tokens.size()); ++t) parts.push_back(model->forward(ids({tokens[size_t(t)]}), &cache));
    EXPECT_LT(relative(tensor::concatenate(parts, 1), full), 1e-4f);
    // Both kinds of layer must report all eight tokens, although a linear layer's recurrent state
    // does not grow with the sequence.
    for (size_t i = 0; i < cache.size(); ++i) {
      EXPECT_EQ(cache[i].isLinear, s.isLinear(int(i)));
      EXPECT_EQ(cache[i].offset, int64_t(tokens.size()));
      EXPECT_EQ(cache[i].length(), int64_t(tokens.size()));
    }
  }
  // The next-token logits of a generation step are the last row of the full pass.
  auto cache = model->createCache();
  // The cache is new and gets the whole prompt at once, so the result belongs to position 7. It
  // comes back as a flat vector of vocabulary size, hence the reshape of the reference row.
  const Array next = model->nextTokenLogits(ids(tokens), &cache);
  EXPECT_LT(tiny35::maxAbsDiff(next, tensor::reshape(tensor::sliceAxis(full, 1, 7, 8), {s.vocab})), 1e-5f);
}

TEST(Qwen35ModelTest, InputEmbeddingsStandForTheIds) {
  tiny35::Spec s;
  tiny35::Weights w;
  auto model = writeAndLoad("embeddings", s, &w);
  const Array input = ids({4, 8, 15, 16, 23});
  // Looks the rows up by hand in the stored table, so passing them in must give the same logits as
  // passing the ids.
  const Array embedded = tensor::take(w.at("model.embed_tokens.weight"), input, 0);
  EXPECT_LT(tiny35::maxAbsDiff(model->forward(input, nullptr, embedded), model->forward(input)), 1e-5f);
  // A padding mask is ignored: the model always builds its own causal mask.
  const Array h = (*model->model)(input, Array(), nullptr, tensor::zeros({1, 5}));
  EXPECT_LT(tiny35::maxAbsDiff(h, (*model->model)(input)), 1e-6f);
}

TEST(Qwen35ModelTest, RotaryPositionsAndSlots) {
  // Three tokens from offset 4 on: the first stream counts 4, 5, 6 and the other two stay at 0 for
  // plain text.
  const Array p = Qwen35MRoPE::textOnlyPositionIds(3, 4);
  EXPECT_EQ(p.shape(), (tensor::Shape{3, 1, 3}));
  EXPECT_EQ(p.toVector<int32_t>(), (std::vector<int32_t>{4, 5, 6, 0, 0, 0, 0, 0, 0}));

  // Rows that differ per stream reveal which row drives each slot: 64 rotated features, sections
  // (11, 11, 10); surplus section slots are ignored.
  for (const std::vector<int64_t>& sections : {std::vector<int64_t>{11, 11, 10}, std::vector<int64_t>{11, 20, 20}}) {
    Qwen35MRoPE rope(64, 10000.0f, sections);
    // One token whose three streams sit at positions 1, 2 and 3, so the angle of a slot tells
    // which stream it used.
    const Array positions = Array::fromVector(std::vector<int32_t>{1, 2, 3}, {3, 1, 1}, tensor::int32);
    const auto [cos, sin] = rope.computeCosSin(positions);
    ASSERT_EQ(cos.shape(), (tensor::Shape{1, 1, 64}));
    const auto c = cos.toVector<float>(), sn = sin.toVector<float>();
    const auto inv = rope.invFreq.toVector<float>();
    // The streams take turns over the 32 frequencies: slot 3 uses stream 0 with an angle of 1 *
    // inv[3], slot 4 stream 1 with 2 * inv[4], slot 5 stream 2 with 3 * inv[5]. A slot past its
    // stream's section falls back to stream 0. Both section lists give the same table, since j / 3
    // is at most 10 and sections of 20 never run out.
    for (size_t j = 0; j < 32; ++j) {
      int row = 0;
      if (j % 3 == 1 && int64_t(j / 3) < sections[1]) row = 1;
      if (j % 3 == 2 && int64_t(j / 3) < sections[2]) row = 2;
      const float angle = float(row + 1) * inv[j];
      EXPECT_NEAR(c[j], std::cos(angle), 1e-6f) << j;
      EXPECT_NEAR(sn[j], std::sin(angle), 1e-6f) << j;
      // The second half repeats the first, so features j and j + 32 turn by the same angle.
      EXPECT_EQ(c[j], c[j + 32]);
    }
  }
  EXPECT_TRUE(createCausalMask(1, 4, Array()).isNull());
  const auto mask = createCausalMask(2, 5, Array());
  EXPECT_EQ(mask.shape(), (tensor::Shape{1, 1, 2, 7}));
  const auto m = mask.toVector<float>();
  // Row 0 is the token at position 5: it sees itself at index 5 but not position 6. Index 13 is
  // row 1, column 6, where the last token sees itself.
  EXPECT_EQ(m[5], 0.0f);
  EXPECT_TRUE(std::isinf(m[6]));
  EXPECT_EQ(m[13], 0.0f);
}

TEST(Qwen35ModelTest, LayerKindsFollowTheConfiguration) {
  tiny35::Spec s;
  s.layers = 3;
  auto json = tiny35::configJson(s);
  // The list is shorter than the model and swaps the kinds of the first two layers, so it must win
  // where it has an entry and the interval must decide the rest.
  json["text_config"]["layer_types"] = {"full_attention", "linear_attention"};  // layer 2 by the interval
  const Qwen35Config config = Qwen35Config::fromJson(json);
  // Built from the configuration alone, as the kinds of the layers and caches do not depend on
  // weights.
  Qwen35ForConditionalGeneration model(config);
  const auto cache = model.createCache();
  ASSERT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache[0].isLinear);
  EXPECT_TRUE(cache[1].isLinear);
  EXPECT_TRUE(cache[2].isLinear);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(model.model->layers[i]->isLinear, cache[i].isLinear);
    // Only full-attention layers hold a key/value cache; a linear layer must not have one.
    EXPECT_EQ(cache[i].kvCache.has_value(), !cache[i].isLinear);
  }
}

TEST(Qwen35LoadingTest, KeysVisionTowerAndLastFileRules) {
  // The flag is global and has to be set before the load, whose debug messages are checked below;
  // it is cleared after the capture so that later tests run without it.
  FluxDebug::isEnabled = true;
  tiny35::Spec s;
  tiny35::Weights w;
  // Vision tensors are counted and skipped; a second shard's tensor replaces the first's.
  const auto folder = testfiles::freshTempDir("keys");
  w = tiny35::writeCheckpoint(folder, s, 5,
                              {{"vision_tower.patch_conv.weight", tensor::ones({4, 3})},
                               {"vision_tower.blocks.0.norm.weight", tensor::ones({4})}});
  // Renamed to the first of two shards, so that the file saved next, which repeats
  // `model.norm.weight`, comes after it in name order.
  std::filesystem::rename(folder / "model.safetensors", folder / "model-00001-of-00002.safetensors");
  const Array replaced = tensor::full({s.hidden}, 2.0f);
  tensor::io::saveSafetensors((folder / "model-00002-of-00002.safetensors").string(),
                              {{"model.norm.weight", replaced}});
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto model = Qwen35ForConditionalGeneration::load(folder.string());
  // Joins both streams, so the checks hold whichever of them the messages go to.
  const std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  FluxDebug::isEnabled = false;
  EXPECT_NE(out.find("skipped 2 vision tensors"), std::string::npos) << out;
  EXPECT_NE(out.find("Enabling weight tying"), std::string::npos) << out;
  // An exact match with the constant 2 shows that the norm came from the second shard and not from
  // the seeded weights.
  EXPECT_EQ(tiny35::maxAbsDiff(model->model->norm->weight, replaced), 0.0f);
  // `languageKey` maps a stored key to the model's own parameter name, or to nothing when the
  // tensor is not part of the language model. A prefix is removed and a plain key passes
  // unchanged.
  EXPECT_EQ(Qwen35ForConditionalGeneration::languageKey("vision_tower.x"), std::nullopt);
  EXPECT_EQ(Qwen35ForConditionalGeneration::languageKey("language_model.model.norm.weight"), "model.norm.weight");
  EXPECT_EQ(Qwen35ForConditionalGeneration::languageKey("lm_head.weight"), "lm_head.weight");
  // The makers' layout: the language model one level down, its vision tower and the
  // multi-token-prediction block beside it.
  EXPECT_EQ(Qwen35ForConditionalGeneration::languageKey("model.language_model.norm.weight"), "model.norm.weight");
  EXPECT_EQ(Qwen35ForConditionalGeneration::languageKey("model.visual.blocks.0.attn.qkv.weight"), std::nullopt);
  EXPECT_EQ(Qwen35ForConditionalGeneration::languageKey("mtp.fc.weight"), std::nullopt);
}

TEST(Qwen35LoadingTest, Failures) {
  tiny35::Spec s;
  const auto empty = testfiles::freshTempDir("noweights");
  // The config is complete, so the load gets as far as looking for weights and fails there with
  // its own error kind.
  std::ofstream(empty / "config.json") << tiny35::configJson(s).dump();
  try {
    Qwen35ForConditionalGeneration::load(empty.string());
    FAIL() << "loaded without weights";
  } catch (const FluxEncoderError& e) {
    EXPECT_EQ(e.kind(), FluxEncoderError::Kind::qwen35NoWeightsFound);
    EXPECT_STREQ(e.what(), "No safetensors files found in Qwen3.5 model directory");
  }
  // No config.json, and one without its vision half, fail before any weight is read.
  EXPECT_ANY_THROW(Qwen35ForConditionalGeneration::load(testfiles::freshTempDir("noconfig").string()));
  auto json = tiny35::configJson(s);
  json.erase("vision_config");
  // Truncates the earlier file, so the folder now holds only the config without its vision half.
  std::ofstream(empty / "config.json", std::ios::trunc) << json.dump();
  EXPECT_ANY_THROW(Qwen35ForConditionalGeneration::load(empty.string()));
}

}  // namespace
}  // namespace fluxtext
