// The diffusion transformer: position tables, timestep embedding, one block against a direct
// computation, cancellation questions, captured taps and loading errors.
#include <cmath>

#include "ErnieImage/ErnieError.h"
#include "ErnieImage/ErnieTransformer.h"
#include "tests/ErnieImage/ErnieTestSupport.h"

namespace ernie {
namespace {

using tensor::Array;
namespace t = tensor;

// Two constraints tie these sizes together: heads times headDim gives the hidden width, 2 * 16 =
// 32, and the three rope axes add up to headDim, 4 + 6 + 6 = 16.
ErnieDims::Transformer tinyTransformer() {
  ErnieDims::Transformer d;
  d.hidden = 32;
  d.heads = 2;
  d.headDim = 16;
  d.mlp = 48;
  d.blocks = 6;
  d.latentChannels = 8;
  d.textWidth = 24;
  d.ropeAxes = {4, 6, 6};
  return d;
}

std::map<std::string, Array> transformerWeights(const ErnieDims::Transformer& d) {
  std::map<std::string, Array> w;
  uint64_t seed = 100;
  auto rnd = [&](const t::Shape& s, double scale) { return testing::randomArray(s, seed++, scale); };
  auto lin = [&](const std::string& k, int64_t in, int64_t out, bool bias) {
    // Weights are stored as outputs by inputs. The scale 1 / sqrt(in) keeps the spread of a
    // product close to that of its input, so values do not blow up over the blocks.
    w[k + ".weight"] = rnd({out, in}, 1.0 / std::sqrt(double(in)));
    if (bias) w[k + ".bias"] = rnd({out}, 0.1);
  };
  // The patch projection is stored as a 1 by 1 convolution kernel with the input channels last,
  // not as a plain matrix.
  w["x_embedder.proj.weight"] = rnd({d.hidden, 1, 1, d.latentChannels}, 0.3);
  w["x_embedder.proj.bias"] = rnd({d.hidden}, 0.1);
  lin("text_proj", d.textWidth, d.hidden, true);
  lin("time_embedding.linear_1", d.hidden, d.hidden, true);
  lin("time_embedding.linear_2", d.hidden, d.hidden, true);
  // The output is six times the hidden width, matching the six modulation arrays that a block
  // takes.
  lin("adaln_modulation", d.hidden, 6 * d.hidden, true);
  lin("final_norm.linear", d.hidden, 2 * d.hidden, true);
  lin("final_linear", d.hidden, d.latentChannels, true);
  for (int64_t i = 0; i < d.blocks; ++i) {
    const std::string l = "layers." + std::to_string(i);
    // The two mlp entries widen from hidden to mlp and the attention ones keep the hidden width;
    // none of them has a bias.
    for (const char* n : {".self_attention.to_q", ".self_attention.to_k", ".self_attention.to_v",
                          ".self_attention.to_out.0", ".mlp.gate_proj", ".mlp.up_proj"})
      lin(l + n, d.hidden, std::string(n).find("mlp") != std::string::npos ? d.mlp : d.hidden, false);
    lin(l + ".mlp.linear_fc2", d.mlp, d.hidden, false);
    w[l + ".adaLN_sa_ln.weight"] = t::add(rnd({d.hidden}, 0.1), 1.0f);
    w[l + ".adaLN_mlp_ln.weight"] = t::add(rnd({d.hidden}, 0.1), 1.0f);
    w[l + ".self_attention.norm_q.weight"] = t::add(rnd({d.headDim}, 0.1), 1.0f);
    w[l + ".self_attention.norm_k.weight"] = t::add(rnd({d.headDim}, 0.1), 1.0f);
  }
  return w;
}

// Each test gets its own folder with one complete weight file. The same arrays stay in weights, so
// a test can compute a reference from them or write a changed copy.
struct ErnieTinyTransformer : ::testing::Test {
  void SetUp() override {
    weights = transformerWeights(dims);
    testing::writeTensors(dir / "transformer/model.safetensors", weights);
  }
  testing::ScratchDir dir;
  ErnieDims::Transformer dims = tinyTransformer();
  std::map<std::string, Array> weights;
};

TEST(ErnieTransformerTables, PositionsGiveImageAndTextCoordinates) {
  ErnieDims::Transformer d;  // released layout: axes of 32, 48, 48 dimensions
  // Two rows by three columns give six image tokens, followed by four text tokens, which makes the
  // 10 in the shape below. The axis of size 1 lets one table serve all heads.
  auto p = ErnieTransformer::positions(2, 3, 4, d);
  EXPECT_EQ(p.imageTokens, 6);
  EXPECT_EQ(p.cos.shape(), (t::Shape{1, 10, 1, 128}));
  EXPECT_EQ(p.cos.dtype(), t::bfloat16);
  std::vector<float> c = p.cos.toVector<float>();
  auto at = [&](int64_t token, int64_t dim) { return c[token * 128 + dim]; };
  // The tables are bfloat16, whose neighbouring values just below 1 lie about 0.004 apart, so a
  // tighter tolerance could fail on rounding alone.
  const float tol = 1e-2f;
  // Image token of row 1, column 2 (token 5): coordinates (T, 1, 2) at frequency index 0 of each axis.
  EXPECT_NEAR(at(5, 0), std::cos(4.0f), tol);
  // Each frequency fills two adjacent dimensions, so dimension 1 repeats dimension 0. The row axis
  // begins at dimension 32 and the column axis at 32 + 48 = 80. The first coordinate of an image
  // token is the text length, here 4, one past the last text position 3.
  EXPECT_NEAR(at(5, 1), std::cos(4.0f), tol);
  EXPECT_NEAR(at(5, 32), std::cos(1.0f), tol);
  EXPECT_NEAR(at(5, 80), std::cos(2.0f), tol);
  // Text token 3 (token 9): (3, 0, 0).
  EXPECT_NEAR(at(9, 0), std::cos(3.0f), tol);
  EXPECT_NEAR(at(9, 32), 1.0f, tol);
  EXPECT_NEAR(at(9, 80), 1.0f, tol);
  // Second frequency of axis 0 in dimensions 2 and 3: 256^(-2/32).
  EXPECT_NEAR(at(5, 2), std::cos(4.0f / std::pow(256.0f, 2.0f / 32.0f)), tol);
  // Without text the image tokens' first coordinate is 0.
  auto none = ErnieTransformer::positions(1, 2, 0, d);
  // Index 128 is dimension 0 of the second token; the cosine of 0 is exactly 1 in bfloat16, so
  // plain equality holds.
  EXPECT_EQ(none.cos.toVector<float>()[128 + 0], 1.0f);
}

TEST(ErnieTransformerTables, RotaryPairsDimensionsHalfApartUnderDifferentAngles) {
  ErnieDims::Transformer d;
  auto p = ErnieTransformer::positions(4, 4, 7, d);
  // With a single 1 in dimension 0, the output shows directly where the rotation sends it and
  // which angle it uses. The 23 tokens are 16 for the image and 7 for the text.
  std::vector<float> unit(128, 0.0f);
  unit[0] = 1.0f;
  // Token 5 = row 1, column 1.
  Array u = t::broadcastTo(testing::values(unit, {1, 1, 1, 128}, t::bfloat16), {1, 23, 1, 128});
  std::vector<float> r = ErnieTransformer::applyRotary(u, p.cos, p.sin).toVector<float>();
  std::vector<float> s = p.sin.toVector<float>(), c = p.cos.toVector<float>();
  EXPECT_FLOAT_EQ(r[5 * 128 + 0], c[5 * 128 + 0]);    // dimension 0 keeps angle 0
  EXPECT_FLOAT_EQ(r[5 * 128 + 64], s[5 * 128 + 64]);  // dimension 64 receives it under angle 32
  // The two partners must really have different angles, or the checks above could not tell which
  // one was used. For token 5 they are 7 in dimension 0 and 256^(-32/48), about 0.025, in
  // dimension 64. Changing the table to equal angles per pair would change the output of the
  // network.
  EXPECT_NE(c[5 * 128 + 0], c[5 * 128 + 64]);
}

TEST(ErnieTransformerTables, TimestepEmbeddingIsSineThenCosine) {
  Array e = ErnieTransformer::timestepEmbedding(testing::values({0.5f, 250.0f}, {2}), 8);
  EXPECT_EQ(e.shape(), (t::Shape{2, 8}));
  EXPECT_EQ(e.dtype(), t::float32);
  std::vector<float> v = e.toVector<float>();
  // Width 8 leaves 4 frequencies, and exp(k * j) is 10^(-j): 1, 0.1, 0.01 and 0.001. The sines
  // fill the first half of a row and the cosines the second.
  const float k = float(-std::log(10000.0) / 4.0);
  for (int row = 0; row < 2; ++row) {
    const float tv = row ? 250.0f : 0.5f;
    for (int j = 0; j < 4; ++j) {
      EXPECT_NEAR(v[row * 8 + j], std::sin(tv * std::exp(k * j)), 2e-4f);
      EXPECT_NEAR(v[row * 8 + 4 + j], std::cos(tv * std::exp(k * j)), 2e-4f);
    }
  }
}

// Adding eps under the root keeps an all-zero vector at zero instead of dividing by zero.
Array rms(const Array& x, const Array& w, float eps) {
  return t::multiply(t::multiply(x, t::rsqrt(t::add(t::mean(t::square(x), -1, true), eps))), w);
}

TEST_F(ErnieTinyTransformer, BlockMatchesDirectComputation) {
  ErnieTransformer net(dir / "transformer", dims);
  // The length must equal the tokens of the position table: 2 * 2 for the image plus 3 for the
  // text.
  const int64_t L = 7;
  Array s = testing::randomArray({1, L, dims.hidden}, 1);
  ErnieTransformer::Chunks m;
  // One value per channel is shared by all tokens, since the middle axis of size 1 broadcasts over
  // the sequence.
  for (int i = 0; i < 6; ++i) m[i] = testing::randomArray({1, 1, dims.hidden}, 10 + i, 0.3);
  auto pos = ErnieTransformer::positions(2, 2, 3, dims);
  Array got = ErnieTransformer::block(net.blocks[0], ErnieTransformer::Stream::reference, s, m, pos.cos, pos.sin, dims);

  auto W = [&](const std::string& k) { return weights.at("layers.0." + k); };
  auto lin = [&](const Array& x, const std::string& k) { return t::matmul(x, t::transpose(W(k + ".weight"))); };
  // The reference runs in float32 but starts from the rounded bfloat16 tables the block receives;
  // freshly computed angles would add a difference that is not the block's.
  Array cos = t::astype(pos.cos, t::float32), sin = t::astype(pos.sin, t::float32);
  auto rot = [&](const Array& u) {
    auto halves = t::split(u, 2, -1);
    return t::add(t::multiply(u, cos), t::multiply(t::concatenate({t::negative(halves[1]), halves[0]}, -1), sin));
  };
  // Modulation is (1 + m[1]) * norm + m[0] ahead of attention, and m[2] scales its residual; m[3],
  // m[4] and m[5] play the same parts for the mlp. Zero scale and shift leave the normalized input
  // as it is.
  Array a = t::add(t::multiply(rms(s, W("adaLN_sa_ln.weight"), 1e-6f), t::add(m[1], 1.0f)), m[0]);
  auto heads = [&](const Array& x) { return t::reshape(x, {1, L, dims.heads, dims.headDim}); };
  // Queries and keys are normalized per head over 16 values, then rotated while tokens still come
  // before heads, the layout the tables are made for. The transpose to heads first has to follow.
  Array q = t::transpose(rot(rms(heads(lin(a, "self_attention.to_q")), W("self_attention.norm_q.weight"), 1e-6f)),
                         {0, 2, 1, 3});
  Array k = t::transpose(rot(rms(heads(lin(a, "self_attention.to_k")), W("self_attention.norm_k.weight"), 1e-6f)),
                         {0, 2, 1, 3});
  Array v = t::transpose(heads(lin(a, "self_attention.to_v")), {0, 2, 1, 3});
  // The factor 0.25 is 1 / sqrt(16) for the head width. No mask is added, so image and text tokens
  // all attend to each other.
  Array scores = t::multiply(t::matmul(q, t::transpose(k, {0, 1, 3, 2})), 0.25f);
  Array att = t::reshape(t::transpose(t::matmul(t::softmax(scores, -1), v), {0, 2, 1, 3}), {1, L, dims.hidden});
  Array s1 = t::add(s, t::multiply(m[2], lin(att, "self_attention.to_out.0")));
  Array g = t::add(t::multiply(rms(s1, W("adaLN_mlp_ln.weight"), 1e-6f), t::add(m[4], 1.0f)), m[3]);
  Array gate = lin(g, "mlp.gate_proj");
  // This is the exact GELU, x * (1 + erf(x / sqrt(2))) / 2, not the tanh approximation; here it
  // shapes the gate that multiplies the up projection.
  Array gelu = t::multiply(t::multiply(gate, t::add(t::erf(t::divide(gate, std::sqrt(2.0f))), 1.0f)), 0.5f);
  Array expected = t::add(s1, t::multiply(m[5], lin(t::multiply(lin(g, "mlp.up_proj"), gelu), "mlp.linear_fc2")));
  EXPECT_LT(testing::maxDiff(got, expected), 1e-3f);
}

TEST_F(ErnieTinyTransformer, AsksToStopEveryThirdBlockAndCancels) {
  ErnieTransformer net(dir / "transformer", dims);
  net.materialize();
  Array x = testing::randomArray({1, dims.latentChannels, 2, 3}, 5);
  Array ts = testing::values({500.0f}, {1});
  Array text = testing::randomArray({1, 4, dims.textWidth}, 6);
  auto pos = ErnieTransformer::positions(2, 3, 4, dims);
  int asked = 0;
  Array out = net(x, ts, text, pos, [&] {
    ++asked;
    return false;
  });
  // Six blocks with one question after every third make two questions; a different block count in
  // tinyTransformer changes this number.
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(out.shape(), x.shape());
  asked = 0;
  try {
    net(x, ts, text, pos, [&] {
      ++asked;
      return true;
    });
    FAIL() << "expected cancellation";
  } catch (const ErnieError& e) {
    EXPECT_EQ(e.kind(), ErnieError::Kind::cancelled);
  }
  // The first yes has to end the pass, so the second question is never put.
  EXPECT_EQ(asked, 1);
  // Still usable after a cancellation.
  EXPECT_LT(testing::maxDiff(net(x, ts, text, pos, [] { return false; }), out), 1e-6f);
}

TEST_F(ErnieTinyTransformer, TapsMatchTheCompiledPath) {
  ErnieTransformer net(dir / "transformer", dims);
  Array x = testing::randomArray({1, dims.latentChannels, 2, 2}, 7);
  Array ts = testing::values({900.0f}, {1});
  Array text = testing::randomArray({1, 3, dims.textWidth}, 8);
  auto pos = ErnieTransformer::positions(2, 2, 3, dims);
  for (auto stream :
       {ErnieTransformer::Stream::reference, ErnieTransformer::Stream::bf16Matmuls, ErnieTransformer::Stream::bf16}) {
    net.stream = stream;
    // Blocks compiled for the previous stream are dropped, so that the next call cannot reuse them
    // under the new setting.
    net.compiledBlocks.clear();
    Array compiled = net(x, ts, text, pos, {});
    // Filling the optional turns on capturing, and the second call then has to give the same
    // output as the compiled one before it.
    net.taps.emplace();
    Array direct = net(x, ts, text, pos, {});
    EXPECT_LT(testing::maxDiff(compiled, direct), 1e-5f);
    std::vector<std::string> keys;
    for (const auto& e : *net.taps) keys.push_back(e.first);
    // Of the six blocks only the first, third and last are captured; other block counts in the
    // tiny sizes may need another list here.
    EXPECT_EQ(keys, (std::vector<std::string>{"block0", "block2", "block5", "c", "final_y", "patches", "temb", "x0"}));
    EXPECT_EQ(net.taps->at("patches").shape(), (t::Shape{1, 4, dims.latentChannels}));
    // Without this reset the first call of the next round would capture as well and no longer
    // exercise the compiled path.
    net.taps.reset();
  }
}

TEST_F(ErnieTinyTransformer, LoadingErrorsNameTheKeys) {
  struct Case {
    std::function<void(std::map<std::string, Array>&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {[](auto& w) {
         // Four extra keys go in, zz first, and the message lists only the first three in sorted
         // order.
         w["zz.extra"] = testing::values({1}, {1});
         w["aa.extra"] = w["zz.extra"];
         w["bb.extra"] = w["zz.extra"];
         w["cc.extra"] = w["zz.extra"];
       },
       "bad weights: transformer: unexpected [\"aa.extra\", \"bb.extra\", \"cc.extra\"]"},
      {[](auto& w) { w["layers.3.self_attention.to_k.bias"] = testing::values({0}, {1}); },
       "bad weights: layers.3: projections stored unlike each other"},
      {[](auto& w) { w.erase("layers.2.mlp.linear_fc2.weight"); },
       "bad weights: transformer: no layers.2.mlp.linear_fc2.weight"},
  };
  for (const Case& c : cases) {
    // Every case changes its own copy, so the fixture's weights stay complete for the next one.
    auto w = weights;
    c.change(w);
    // The scratch path depends only on the test and process, so this clears and reuses the
    // fixture's folder, and the constructor below sees just the changed file.
    testing::ScratchDir local;
    testing::writeTensors(local / "transformer/model.safetensors", w);
    try {
      ErnieTransformer net(local / "transformer", dims);
      // A failure is recorded without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "expected " << c.expected;
    } catch (const ErnieError& e) {
      EXPECT_EQ(e.description(), c.expected);
    }
  }
}

}  // namespace
}  // namespace ernie
