/*
 * Checks the Mistral decoder on tiny checkpoints written to fresh folders, loaded through
 * `MistralForCausalLM::load` and compared with the direct computation of the test support code.
 * `mistralSpec` sets the layout the model tests start from, and each test changes only what it is
 * about: packed weights, key prefixes, padding or a broken folder. The shared checks of
 * DecoderChecks.h do the comparing of hidden states, of cached steps with a full pass, and of load
 * errors.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "FluxTextEncoders/Model/MistralModel.h"
#include "FluxTextEncoders/Model/MistralModelError.h"
#include "Tensor/NN/Layers.h"
#include "tests/FluxTextEncoders/Model/DecoderChecks.h"
#include "tests/FluxTextEncoders/TestFiles.h"
#include "tests/Support/TinyDecoder.h"

namespace fluxtext {
namespace {

using tensor::Array;
using tiny::ids;

// The Mistral layout: no query/key norms, an untied head, queries from position 3 on scaled.
tiny::Spec mistralSpec() {
  tiny::Spec s;
  s.queryKeyNorms = false;
  s.tie = false;
  s.withHead = true;
  // A limit of 3 lets sequences of only a few tokens reach the scaled bands: positions 0-2 keep a
  // factor of 1, and positions 3-5 get 1 + 0.5 * ln 2, about 1.35.
  s.originalMaxPositions = 3;
  s.scalingBeta = 0.5f;
  return s;
}

// The factor is 1 + beta * ln(1 + floor(position / limit)), one row per position, with the end
// position excluded. It is constant within a band and steps up at each multiple of the limit.
TEST(MistralModelTest, Llama4AttentionScaleByPositionBand) {
  const Array first = getLlama4AttentionScale(0, 4, 0.1f, 16384);
  EXPECT_EQ(first.shape(), (tensor::Shape{4, 1}));
  EXPECT_EQ(first.toVector<float>(), (std::vector<float>{1, 1, 1, 1}));
  for (float f : getLlama4AttentionScale(16384, 16388, 0.1f, 16384).toVector<float>())
    EXPECT_FLOAT_EQ(f, 1.0f + 0.1f * std::log(2.0f));
  // Positions 2 to 6 with a limit of 2 have the quotients 1, 1, 2, 2, 3, hence ln 2 twice, ln 3
  // twice and ln 4 once.
  const auto bands = getLlama4AttentionScale(2, 7, 0.5f, 2).toVector<float>();
  const std::vector<float> want{1 + 0.5f * std::log(2.0f), 1 + 0.5f * std::log(2.0f), 1 + 0.5f * std::log(3.0f),
                                1 + 0.5f * std::log(3.0f), 1 + 0.5f * std::log(4.0f)};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_FLOAT_EQ(bands[i], want[i]) << i;
}

TEST(MistralModelTest, HiddenStatesMatchADirectComputation) {
  struct Case {
    const char* name;
    std::optional<int> bits;
    std::string keyPrefix;
    float tolerance;
  };
  for (const auto& c : {Case{"bf16", {}, "", 5e-3f}, Case{"8-bit", 8, "", 1e-2f},
                        Case{"vision-language keys", {}, "language_model.", 5e-3f}}) {
    SCOPED_TRACE(c.name);
    tiny::Spec s = mistralSpec();
    s.bits = c.bits;
    s.keyPrefix = c.keyPrefix;
    const auto folder = testfiles::freshTempDir(std::string("mistral-states-") + (c.bits ? "q" : "") + c.keyPrefix);
    // A tensor the text model has no parameter for; the load must go through in spite of it.
    const tiny::Weights extra{{"vision_tower.patch_conv.weight", tensor::ones({2, 2})}};
    const auto w = tiny::writeCheckpoint(folder, s, 5, extra);
    auto model = MistralForCausalLM::load(folder.string());
    EXPECT_EQ(model->model->layers[0]->selfAttn->qNorm, nullptr);
    if (c.bits) {
      EXPECT_NE(dynamic_cast<tensor::nn::QuantizedEmbedding*>(model->model->embed_tokens.get()), nullptr);
      EXPECT_NE(dynamic_cast<tensor::nn::QuantizedLinear*>(model->lm_head.get()), nullptr);
    }
    // Two rows of six tokens, so positions 3-5 of both rows pass through the scaled queries.
    const Array input = ids({3, 17, 5, 9, 60, 1, 2, 3, 4, 5, 6, 7}, 2);
    const auto out = (*model)(input, nullptr, true);
    ASSERT_NO_FATAL_FAILURE(decodertest::expectReferenceStates(out, s, w, input, c.tolerance));
    const Array head = tensor::matmul(out.lastHiddenState, tensor::transpose(tiny::f32(w.at("lm_head.weight"))));
    // The reference multiplies by the head in float32, so a packed head is allowed a wider
    // difference.
    EXPECT_LT(tiny::maxAbsDiff(out.logits, head), c.bits ? 6e-2f : 2e-2f);

    // The chosen states use the same numbering as the full list, in which 0 is the embeddings.
    const auto chosen = model->model->forwardWithHiddenStates(input, {1, 2});
    for (int k : {1, 2}) EXPECT_LT(tiny::maxAbsDiff(chosen.at(k), (*out.hiddenStates)[k]), 1e-5f) << k;
  }
}

TEST(MistralModelTest, CachedStepsEqualOneFullPass) {
  // A single-token step must take its position from the cache: counted from 0 within the step, the
  // query scale would stay at 1 and the rotation would not advance, and the steps would part from
  // the full pass.
  for (bool quantized : {false, true}) {
    SCOPED_TRACE(quantized);
    tiny::Spec s = mistralSpec();
    if (quantized) s.bits = 8;
    const auto folder = testfiles::freshTempDir(quantized ? "mistral-cache-q" : "mistral-cache");
    tiny::writeCheckpoint(folder, s);
    auto model = MistralForCausalLM::load(folder.string());
    // Steps after the prompt cross two scale bands (positions 3-5 and 6-7).
    decodertest::expectCachedStepsEqualOneFullPass(*model, {5, 9, 2, 40, 7, 11, 30, 8}, 2, s.layers);
  }
}

TEST(MistralModelTest, PaddedKeysAreMasked) {
  tiny::Spec s = mistralSpec();
  const auto folder = testfiles::freshTempDir("mistral-padding");
  const auto w = tiny::writeCheckpoint(folder, s);
  auto model = MistralForCausalLM::load(folder.string());
  // Left padding, as the dev prompt recipe pads.
  const Array input = ids({0, 0, 4, 8, 15});
  // The mask hides the two leading tokens as keys but does not shift positions: the first real
  // token, 4, is rotated as position 2 in the reference too.
  const Array mask = Array::fromVector<int32_t>({0, 0, 1, 1, 1}, {1, 5});
  const auto out = (*model)(input, nullptr, true, mask);
  const auto ref =
      tiny::referenceStates(s, w, input, mask, [&](const Array& x) { return tiny::ropeHalves(x, 0, s.ropeTheta); });
  // State 0 is left out because the embeddings come before any attention and so cannot show the
  // mask.
  for (int k = 1; k <= s.layers; ++k) EXPECT_LT(tiny::maxAbsDiff((*out.hiddenStates)[k], ref[k]), 1e-2f) << k;
}

TEST(MistralModelTest, LoadingRulesAndErrors) {
  const tiny::Spec s = mistralSpec();
  const auto empty = testfiles::freshTempDir("mistral-no-weights");
  // With a valid config in place, the missing weights are the only thing left to refuse.
  std::ofstream(empty / "config.json") << tiny::configJson(s).dump();
  decodertest::expectRefused<FluxEncoderError>(
      [&] { MistralForCausalLM::load(empty.string()); }, FluxEncoderError::Kind::mistralNoWeightsFound,
      "No safetensors files found in model directory", "loaded without weights");

  // Hyper-parameters under "text_config", and a quantization object without bits: unquantized.
  const auto nested = testfiles::freshTempDir("mistral-nested");
  tiny::writeCheckpoint(nested, s);
  nlohmann::json config = {{"text_config", tiny::configJson(s)}, {"quantization", {{"group_size", 64}}}};
  // Replaces the flat config that `writeCheckpoint` left beside the weights.
  std::ofstream(nested / "config.json") << config.dump();
  auto model = MistralForCausalLM::load(nested.string());
  EXPECT_EQ(model->config.hiddenSize, s.hidden);
  EXPECT_EQ(model->config.originalMaxPositionEmbeddings, 3);
  EXPECT_EQ(dynamic_cast<tensor::nn::QuantizedLinear*>(model->model->layers[0]->mlp->upProj.get()), nullptr);

  // A checkpoint that lacks a tensor is refused, naming it: the model would run on its start values.
  tiny::Spec noHead = s;
  // With tying off, the embedding does not stand in for the missing head, so the load has to fail
  // on it.
  noHead.withHead = false;
  const auto partial = testfiles::freshTempDir("mistral-partial");
  tiny::writeCheckpoint(partial, noHead);
  std::ofstream(partial / "config.json") << tiny::configJson(s).dump();
  decodertest::expectRefused<FluxEncoderError>(
      [&] { MistralForCausalLM::load(partial.string()); }, FluxEncoderError::Kind::mistralLoadError,
      "Failed to load model: no tensor filled \"lm_head.weight\"", "loaded without an output head");
}

}  // namespace
}  // namespace fluxtext
