/*
 * Tests the language half of a vision-language checkpoint, from its rotary positions to its
 * loading. The first tests pin down position ids, the rotation by sections and the renaming of
 * stored keys, each without a model. The later ones write small checkpoints, load them and compare
 * hidden states and logits with a reference, with stepwise decoding, and between two storage
 * layouts. The reference borrows the model's own rotary object, so the rotation itself is proven
 * only by the direct test of its formula.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "FluxTextEncoders/Model/Qwen3VLModel.h"
#include "FluxTextEncoders/Model/Qwen3VLModelError.h"
#include "Tensor/Random.h"
#include "tests/FluxTextEncoders/TestFiles.h"
#include "tests/Support/QwenRelease.h"
#include "tests/Support/TinyDecoder.h"

namespace fluxtext {
namespace {

using tensor::Array;

// The arguments are the length and the starting offset. Length 3 from 5 gives the first row 5, 6,
// 7, while the other two rows stay zero for plain text.
TEST(Qwen3VLMRoPETest, TextOnlyPositionIds) {
  const Array p = Qwen3VLMRoPE::textOnlyPositionIds(3, 5);
  EXPECT_EQ(p.dtype(), tensor::int32);
  EXPECT_EQ(p.shape(), (tensor::Shape{3, 3}));
  EXPECT_EQ(p.toVector<int32_t>(), (std::vector<int32_t>{5, 6, 7, 0, 0, 0, 0, 0, 0}));
}

// Eight features make four pairs. Sections {2, 1} give pairs 0 and 1 to the first row of positions
// and pair 2 to the second row; pair 3 belongs to no section. The third row of positions, 9 and 9,
// has no section here and must not affect the result.
TEST(Qwen3VLMRoPETest, SectionsRotateAdjacentPairsOfTheirOwnBlock) {
  const float base = 100.0f;
  Qwen3VLMRoPE rope({2, 1}, base);
  tensor::random::KeyScope scope(3);
  const Array x = tensor::random::normal({1, 1, 2, 8});
  const std::vector<int32_t> rows{3, 7, 2, 5, 9, 9};  // section 0: 3, 7; section 1: 2, 5
  const auto got = rope(x, Array::fromVector(rows, {3, 2})).toVector<float>();
  const auto in = x.toVector<float>();
  for (int l = 0; l < 2; ++l) {
    // (feature pair, position, frequency)
    const struct {
      int pair;
      double pos, freq;
    } pairs[] = {{0, double(rows[l]), 1.0}, {1, double(rows[l]), std::pow(base, -0.5)}, {2, double(rows[2 + l]), 1.0}};
    // Frequencies start again at 1 in each section. For token 0, pair 1 turns by 3 * 100^-0.5 =
    // 0.3, while pair 2 turns by its own row's position 2 at frequency 1.
    for (const auto& p : pairs) {
      const double a = in[l * 8 + 2 * p.pair], b = in[l * 8 + 2 * p.pair + 1], t = p.pos * p.freq;
      EXPECT_NEAR(got[l * 8 + 2 * p.pair], a * std::cos(t) - b * std::sin(t), 1e-5);
      EXPECT_NEAR(got[l * 8 + 2 * p.pair + 1], b * std::cos(t) + a * std::sin(t), 1e-5);
    }
    // Features past the last section are passed through, so exact equality is required here
    // instead of a tolerance.
    for (int f = 6; f < 8; ++f) EXPECT_EQ(got[l * 8 + f], in[l * 8 + f]);
  }
  // A row of zeros leaves its section as it was.
  const auto still = rope(x, Array::fromVector<int32_t>({0, 0, 4, 4, 0, 0}, {3, 2})).toVector<float>();
  // Only features 0 to 3 are compared: the second section was given position 4 and does turn.
  for (int l = 0; l < 2; ++l)
    for (int f = 0; f < 4; ++f) EXPECT_NEAR(still[l * 8 + f], in[l * 8 + f], 1e-6);
}

// An empty result means the tensor is not loaded. Vision and cross-attention keys are dropped even
// below the language prefix, and the prefix is removed whether it leads the key or sits after
// "model.".
TEST(Qwen3VLModelTest, LanguageKeysOfAVisionLanguageCheckpoint) {
  const struct {
    const char* key;
    std::optional<std::string> stored;
  } cases[] = {
      {"visual.blocks.0.attn.qkv.weight", std::nullopt},
      {"vision_tower.patch_embed.weight", std::nullopt},
      {"language_model.model.layers.0.cross_attn.q_proj.weight", std::nullopt},
      {"language_model.model.norm.weight", "model.norm.weight"},
      {"lm_head.weight", "lm_head.weight"},
      {"model.embed_tokens.weight", "model.embed_tokens.weight"},
      // The makers' layout.
      {"model.language_model.layers.0.mlp.up_proj.weight", "model.layers.0.mlp.up_proj.weight"},
      {"model.visual.deepstack_merger_list.0.linear_fc1.weight", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Qwen3VLForCausalLM::languageKey(c.key), c.stored) << c.key;
}

// The vision tensor added to the file must be passed over for the load to succeed. After loading,
// the reference, the full pass and the cached steps are compared in turn.
TEST(Qwen3VLModelTest, LoadsTheLanguageHalfAndDecodesStepByStep) {
  const auto folder = testfiles::freshTempDir("qwen3vl");
  tiny::Spec s;
  s.keyPrefix = "language_model.";
  const auto extra = tiny::Weights{{"visual.blocks.0.attn.qkv.weight", tensor::ones({4, 4})}};
  const auto w = tiny::writeCheckpoint(folder, s, 11, extra);
  // The language settings nested under "text_config", with rotary sections over the head of 8.
  auto text = tiny::configJson(s);
  // The sections count feature pairs: 2 + 1 + 1 = 4 pairs cover the 8 features of a head.
  text["rope_scaling"] = {{"mrope_section", {2, 1, 1}}};
  std::ofstream(folder / "config.json") << nlohmann::json{{"text_config", text}, {"vision_config", {}}}.dump();

  auto model = Qwen3VLForCausalLM::load(folder.string());
  EXPECT_EQ(model->config.mropeSectionSizes, (std::vector<int64_t>{2, 1, 1}));
  EXPECT_TRUE(model->useTiedWeights);
  const std::vector<int32_t> tokens{4, 8, 15, 16, 23, 42};
  const Array input = Array::fromVector(tokens, {1, 6});
  const Array positions = Qwen3VLMRoPE::textOnlyPositionIds(6, 0);
  // Casting to a reference throws std::bad_cast if the layer holds another kind of rotary object,
  // which fails the test at once.
  const auto& rope = dynamic_cast<const Qwen3VLMRoPE&>(*model->model->layers[0]->selfAttn->rope);
  const auto expected = tiny::referenceStates(s, w, input, Array(), [&](const Array& x) { return rope(x, positions); });
  const auto states = model->model->forwardWithHiddenStates(input, {1, 2}, positions);
  for (int k : {1, 2}) {
    // The tolerance grows with the largest reference value but never falls below that for 1: a
    // maximum of 5 allows 1e-2, a maximum of 0.3 still allows 2e-3.
    const float scale = std::max(1.0f, tensor::max(tensor::abs(expected[k])).item<float>());
    EXPECT_LT(tiny::maxAbsDiff(states.at(k), expected[k]), 2e-3f * scale) << k;
  }

  const Array full = model->forward(input);
  auto cache = model->createCache();
  // The first call fills the cache with three tokens and the next three add one each. Joined along
  // axis 1, the pieces of length 3, 1, 1 and 1 line up with the six positions of the full pass,
  // which holds only if positions continue from the cache.
  std::vector<Array> steps{model->forward(Array::fromVector<int32_t>({4, 8, 15}, {1, 3}), &cache)};
  for (size_t i = 3; i < tokens.size(); ++i)
    steps.push_back(model->forward(Array::fromVector<int32_t>({tokens[i]}, {1, 1}), &cache));
  EXPECT_LT(tiny::maxAbsDiff(tensor::concatenate(steps, 1), full), 1e-3f);

  // The configuration stays in place, so the refusal is about the weights alone.
  std::filesystem::remove(folder / "model.safetensors");
  try {
    Qwen3VLForCausalLM::load(folder.string());
    FAIL() << "loaded without weights";
  } catch (const FluxEncoderError& e) {
    EXPECT_EQ(e.kind(), FluxEncoderError::Kind::qwen3VLNoWeightsFound);
    EXPECT_STREQ(e.what(), "No safetensors files found in Qwen3-VL model directory");
  }
}

// The makers' release (two shards, "model.language_model." and "model.visual.", the head as
// "lm_head.weight") and the array framework's copy of the same weights are one model.
TEST(Qwen3VLModelTest, TheMakersLayoutLoadsAsTheConvertedCopy) {
  tiny::Spec s;
  // An untied model with a stored head makes the test cover where each layout keeps the head,
  // besides the decoder layers.
  s.tie = false;
  s.withHead = true;
  auto text = tiny::configJson(s);
  text["rope_scaling"] = {{"mrope_section", {2, 1, 1}}};
  const nlohmann::json config{{"text_config", text}, {"vision_config", {}}};
  // One set of weights is written in both layouts, so a difference between the two models can come
  // only from how they were stored or loaded.
  auto weights = tiny::makeWeights(s, 11);
  const auto release = testfiles::freshTempDir("qwen3vl-release");
  testsupport::qwenrelease::writeQwen3VL(release, config, weights);
  const auto converted = testfiles::freshTempDir("qwen3vl-converted");
  testsupport::CheckpointStorage storage;
  storage.keyPrefix = "language_model.";
  testsupport::writeCheckpoint(converted, config, weights, storage, [](const std::string&) { return false; });

  auto a = Qwen3VLForCausalLM::load(release.string());
  auto b = Qwen3VLForCausalLM::load(converted.string());
  EXPECT_FALSE(a->useTiedWeights);
  const Array input = Array::fromVector<int32_t>({4, 8, 15, 16, 23, 42}, {1, 6});
  const auto sa = a->model->forwardWithHiddenStates(input, {1, 2});
  const auto sb = b->model->forwardWithHiddenStates(input, {1, 2});
  // The limit is relative to the largest value in the converted model's state, so it does not
  // depend on the scale of the weights.
  for (int k : {1, 2}) EXPECT_LT(tiny::maxAbsDiff(sa.at(k), sb.at(k)), 1e-5f * testsupport::maxAbs(sb.at(k))) << k;
  const Array logits = b->forward(input);
  EXPECT_LT(tiny::maxAbsDiff(a->forward(input), logits), 1e-5f * testsupport::maxAbs(logits));
}

}  // namespace
}  // namespace fluxtext
