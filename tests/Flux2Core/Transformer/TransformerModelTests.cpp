/*
 * Checks the whole transformer on a tiny configuration: parameter layout, forward pass, evaluation
 * schedule, gradients and the passes that store and reuse reference keys and values. The fixture
 * builds a seeded model and fixed inputs for each test, and run() is the plain pass that other
 * variants are compared with. Memory and checkpointing settings may change when work is evaluated
 * or recomputed but must not change the numbers beyond rounding. In the cached tests
 * forwardKVExtract has to run first, because it produces the cache that forwardKVCached reads.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "Flux2Core/Transformer/Flux2Transformer2DModel.h"
#include "Flux2Core/Utils/Flux2Debug.h"
#include "Flux2Core/Utils/Flux2Error.h"
#include "Tensor/Tensor.h"
#include "tests/Flux2Core/Transformer/NetworkTestSupport.h"
#include "tests/Support/TinyCheckpoint.h"

namespace flux2 {
namespace {

using tensor::Array;
using testing::maxAbsDiff;
using testing::randomArray;

// Two heads of width 8 give an inner width of 16, and the rotary axes must add up to the head
// width, 2 + 2 + 2 + 2 = 8. Input, output and text widths all differ, so a mix-up shows as a shape
// mismatch.
Flux2TransformerConfig tinyConfig(int64_t doubles, int64_t singles, bool guidance) {
  Flux2TransformerConfig c = Flux2TransformerConfig::klein4B();
  c.inChannels = 4;
  c.outChannels = 5;
  c.numLayers = doubles;
  c.numSingleLayers = singles;
  c.attentionHeadDim = 8;
  c.numAttentionHeads = 2;
  c.jointAttentionDim = 6;
  c.guidanceEmbeds = guidance;
  c.axesDimsRope = {2, 2, 2, 2};
  return c;
}

// Random weights everywhere, norm weights near one.
void randomize(tensor::nn::Module& m, uint64_t seed) {
  m.update(testsupport::randomParameters(m, seed), tensor::nn::Verify::All);
}

class TransformerFixture : public ::testing::Test {
 protected:
  // Runs before each test and builds a new model from the same seed, so a test may change settings
  // or freeze layers without restoring them for the next one.
  void SetUp() override {
    model = std::make_shared<Flux2Transformer2DModel>(tinyConfig(2, 2, false), MemoryOptimizationConfig::disabled);
    randomize(*model, 1000);
  }
  // The null array in the fourth place means that no guidance is given.
  Array run(Flux2Transformer2DModel& m) { return m(img, txt, t, Array(), imgIds, txtIds); }

  std::shared_ptr<Flux2Transformer2DModel> model;
  Array img = randomArray({1, 6, 4}, 1);
  Array txt = randomArray({1, 3, 6}, 2);
  Array t = Array::fromVector<float>({0.7f}, {1});
  // A 2 × 3 grid gives six ids, one for each of img's six tokens; the three text ids match txt in
  // the same way.
  Array imgIds = generateImagePositionIDs(2, 3);
  Array txtIds = generateTextPositionIDs(3);
};

TEST(Flux2TransformerKeys, ParameterPathsAndShapesFollowTheCheckpointLayout) {
  Flux2Transformer2DModel m(tinyConfig(1, 1, true), MemoryOptimizationConfig::disabled);
  // The feed-forward width is 3 × 16 = 48. Gated projections produce twice that, 96, and the gate
  // halves it again, which is why toOut takes 16 + 48 = 64 inputs.
  const int64_t inner = 16, mlp = 48;
  // Shapes are [out, in]. Double-stream modulation needs two sets of shift, scale and gate, hence
  // 6 × 16 = 96 rows, while the single stream needs one set, 48 rows.
  std::map<std::string, tensor::Shape> expected = {
      {"xEmbedder.weight", {inner, 4}},
      {"contextEmbedder.weight", {inner, 6}},
      {"timeGuidanceEmbed.timestepEmbedder.linear1.weight", {inner, 256}},
      {"timeGuidanceEmbed.timestepEmbedder.linear2.weight", {inner, inner}},
      {"timeGuidanceEmbed.guidanceEmbedder.linear1.weight", {inner, 256}},
      {"timeGuidanceEmbed.guidanceEmbedder.linear2.weight", {inner, inner}},
      {"doubleStreamModulationImg.linear.weight", {6 * inner, inner}},
      {"doubleStreamModulationTxt.linear.weight", {6 * inner, inner}},
      {"singleStreamModulation.linear.weight", {3 * inner, inner}},
      {"singleTransformerBlocks.0.attn.toQkvMlp.weight", {3 * inner + 2 * mlp, inner}},
      {"singleTransformerBlocks.0.attn.normQ.weight", {8}},
      {"singleTransformerBlocks.0.attn.normK.weight", {8}},
      {"singleTransformerBlocks.0.attn.toOut.weight", {inner, inner + mlp}},
      {"normOut.linear.weight", {2 * inner, inner}},
      {"projOut.weight", {5, inner}},
      {"transformerBlocks.0.ff.activation.proj.weight", {2 * mlp, inner}},
      {"transformerBlocks.0.ffContext.activation.proj.weight", {2 * mlp, inner}},
      {"transformerBlocks.0.ff.linearOut.weight", {inner, mlp}},
      {"transformerBlocks.0.ffContext.linearOut.weight", {inner, mlp}},
  };
  for (const char* p : {"toQ", "toK", "toV", "addQProj", "addKProj", "addVProj", "toOut", "toAddOut"}) {
    expected[std::string("transformerBlocks.0.attn.") + p + ".weight"] = {inner, inner};
  }
  // These norms have the width of one head, 8, not the inner width of 16.
  for (const char* p : {"normQ", "normK", "normAddedQ", "normAddedK"}) {
    expected[std::string("transformerBlocks.0.attn.") + p + ".weight"] = {8};
  }
  auto params = m.parameters();
  std::map<std::string, tensor::Shape> actual;
  for (const auto& [k, v] : params) actual[k] = v.shape();
  // The complete maps are compared, so an additional parameter, such as a bias, fails just as a
  // missing one does.
  EXPECT_EQ(actual, expected);

  Flux2Transformer2DModel klein(tinyConfig(1, 1, false), MemoryOptimizationConfig::disabled);
  EXPECT_EQ(klein.parameters().count("timeGuidanceEmbed.guidanceEmbedder.linear1.weight"), 0u);
  // Without guidance, the two weights of the guidance embedder are the whole difference.
  EXPECT_EQ(klein.parameters().size(), expected.size() - 2);

  std::set<std::string> leaves;
  // Linear layers must be reachable by path, including those inside numbered blocks, and setChild
  // below must accept a replacement under its name.
  for (const auto& [path, module] : m.namedModules()) {
    if (std::dynamic_pointer_cast<tensor::nn::Linear>(module)) leaves.insert(path);
  }
  EXPECT_TRUE(leaves.count("singleTransformerBlocks.0.attn.toQkvMlp"));
  EXPECT_TRUE(leaves.count("transformerBlocks.0.attn.toAddOut"));
  EXPECT_TRUE(m.setChild("projOut", std::make_shared<tensor::nn::Linear>(16, 5, false)));
}

TEST_F(TransformerFixture, ForwardComposesEmbeddingsBlocksAndOutputNorm) {
  Array out = run(*model);
  ASSERT_EQ(out.shape(), (tensor::Shape{1, 6, 5}));

  auto& m = *model;
  // The model takes timesteps as fractions and scales them itself: 0.7 becomes 700 before the
  // embedding.
  Array temb = (*m.timeGuidanceEmbed)(t * 1000.0f);
  // Text ids come first because the joint sequence below puts text tokens before image tokens. The
  // other order would rotate tokens with the wrong positions.
  RotaryTables rope = (*m.posEmbed)(tensor::concatenate({txtIds, imgIds}, 0));
  auto imgMod = (*m.doubleStreamModulationImg)(temb), txtMod = (*m.doubleStreamModulationTxt)(temb);
  Array i = (*m.xEmbedder)(img), x = (*m.contextEmbedder)(txt);
  for (const auto& b : m.transformerBlocks) {
    // The result is held in s until both streams have been computed, so each block sees image and
    // text from the same step. The modulation sets are computed once and shared by the blocks.
    auto s = (*b)(i, x, temb, rope, imgMod, txtMod);
    i = s.img;
    x = s.txt;
  }
  Array joint = tensor::concatenate({x, i}, 1);
  for (const auto& b : m.singleTransformerBlocks)
    joint = (*b)(joint, Array(), temb, rope, (*m.singleStreamModulation)(temb));
  // The joint sequence has 3 + 6 = 9 tokens; positions 3 to 8 are the image, and the text is
  // dropped before the output norm.
  Array expected = (*m.projOut)((*m.normOut)(tensor::sliceAxis(joint, 1, 3, 9), temb));
  EXPECT_LE(maxAbsDiff(out, expected), 1e-5f);

  // This overload takes the grid height and width in place of ids, and must arrive at the same
  // positions as the fixture.
  EXPECT_LE(maxAbsDiff(m.forward(img, txt, t, Array(), 2, 3), out), 1e-6f);
}

TEST_F(TransformerFixture, EvaluationCadenceDoesNotChangeTheResult) {
  // Taken before the loop changes the settings, so it reflects the fixture's disabled
  // configuration.
  Array reference = run(*model);
  const std::vector<MemoryOptimizationConfig> cadences = {
      MemoryOptimizationConfig(1, false, false), MemoryOptimizationConfig::aggressive,
      MemoryOptimizationConfig::ultraLowMemory, MemoryOptimizationConfig(3, true, true)};
  for (const auto& c : cadences) {
    model->memoryOptimization = c;
    EXPECT_LE(maxAbsDiff(run(*model), reference), 1e-6f) << c.evalFrequency;
  }
  // The last cadence of the loop is still set, so this covers checkpointing together with
  // evaluation settings.
  model->gradientCheckpointing = true;
  EXPECT_LE(maxAbsDiff(run(*model), reference), 1e-6f);
}

// Training differentiates the forward pass over the trainable parameters; checkpointed blocks are
// recomputed during the backward pass and must give the same gradients as kept intermediates.
TEST_F(TransformerFixture, CheckpointedBlocksGiveTheSameGradients) {
  // Only the blocks stay trainable, as in LoRA training where the rest is frozen.
  model->freeze();
  // Within the blocks, just the attention layers are unfrozen, so the gradients compared below
  // belong to attention weights and not to feed-forwards.
  for (auto& b : model->transformerBlocks) b->attn->unfreeze();
  for (auto& b : model->singleTransformerBlocks) b->attn->unfreeze();
  // The sum of squares turns the output into the single scalar that differentiation needs, with
  // each output element contributing. The cast is valid because vg is called with this model.
  auto vg = tensor::nn::valueAndGrad([&](tensor::nn::Module& m, const std::vector<Array>& in) {
    Array out = static_cast<Flux2Transformer2DModel&>(m)(in[0], txt, t, Array(), imgIds, txtIds);
    return std::vector<Array>{tensor::sum(tensor::square(out))};
  });
  auto [plainLoss, plain] = vg(*model, {img});
  model->gradientCheckpointing = true;
  auto [savedLoss, saved] = vg(*model, {img});
  model->gradientCheckpointing = false;
  // Recomputation may sum in another order: compared to within float32 rounding of the sums.
  const float loss = plainLoss[0].item<float>();
  // The bound is relative to the loss and a little over three times the float32 epsilon of
  // 1.19e-7.
  EXPECT_NEAR(savedLoss[0].item<float>(), loss, 4e-7f * std::abs(loss));
  // Equal sizes, together with the lookup of each key below, show that the two key sets are the
  // same. The emptiness check keeps the loop from passing without comparing anything.
  ASSERT_EQ(saved.size(), plain.size());
  ASSERT_FALSE(plain.empty());
  for (const auto& [key, g] : plain) {
    ASSERT_TRUE(saved.count(key)) << key;
    const float largest = tensor::max(tensor::abs(g)).item<float>();
    // The allowed error scales with the gradient's largest entry: if that is 100, elements may
    // differ by 1e-3. The next check rules out an all-zero gradient, for which agreement would
    // mean little.
    EXPECT_LE(maxAbsDiff(saved[key], g), 1e-5f * largest) << key << " largest " << largest;
    EXPECT_GT(largest, 0.0f) << key;
  }
}

// The evaluation lines of the verbose log show where the pass evaluated.
std::vector<std::string> evalLines(const std::function<void()>& pass) {
  // Both logging settings are process-wide, so they are saved here and put back after the capture
  // to leave other tests unaffected.
  auto savedLevel = Flux2Debug::minLevel.load();
  bool savedEnabled = Flux2Debug::enabled.load();
  Flux2Debug::enabled = true;
  Flux2Debug::minLevel = Flux2Debug::Level::verbose;
  ::testing::internal::CaptureStdout();
  pass();
  std::string out = ::testing::internal::GetCapturedStdout();
  Flux2Debug::minLevel = savedLevel;
  Flux2Debug::enabled = savedEnabled;
  std::vector<std::string> lines;
  size_t pos = 0;
  // Each entry runs from "Eval " to the end of its line, which drops whatever the logger wrote
  // before it. If the last line has no newline, end is npos: substr takes the rest, and the next
  // search finds nothing.
  while ((pos = out.find("Eval ", pos)) != std::string::npos) {
    size_t end = out.find('\n', pos);
    lines.push_back(out.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

TEST_F(TransformerFixture, EvaluationScheduleFollowsTheCadence) {
  const std::string between = "Eval between double/single stream phases";
  struct Case {
    MemoryOptimizationConfig memory;
    bool checkpointing;
    std::vector<std::string> expected;
  };
  // Frequency 1 logs after each block, and frequency 2 at index 1 of both streams, the second
  // block. In the last case checkpointing suppresses the block evaluations despite frequency 1,
  // while the one between the phases stays.
  const std::vector<Case> cases = {
      {MemoryOptimizationConfig::disabled, false, {}},
      {MemoryOptimizationConfig(1, false, false),
       false,
       {"Eval at double-stream block 0", "Eval at double-stream block 1", "Eval at single-stream block 0",
        "Eval at single-stream block 1"}},
      {MemoryOptimizationConfig(2, true, true),
       false,
       {"Eval at double-stream block 1", between, "Eval at single-stream block 1"}},
      {MemoryOptimizationConfig::aggressive, false, {between}},
      {MemoryOptimizationConfig(1, false, true), true, {between}},
  };
  for (const auto& c : cases) {
    model->memoryOptimization = c.memory;
    model->gradientCheckpointing = c.checkpointing;
    EXPECT_EQ(evalLines([&] { run(*model); }), c.expected) << c.memory.evalFrequency;
  }
  model->gradientCheckpointing = false;
  // With this configuration a plain pass would log at its blocks, so an empty list says something
  // about the reference pass itself.
  model->memoryOptimization = MemoryOptimizationConfig(1, true, true);
  // The reference passes evaluate without log lines.
  EXPECT_TRUE(evalLines([&] {
                model->forwardKVExtract(img, randomArray({1, 1, 4}, 9), txt, t, Array(), imgIds, txtIds,
                                        Array::fromVector<int32_t>({1, 0, 0, 0}, {1, 4}));
              }).empty());
}

TEST_F(TransformerFixture, GuidanceCountsOnlyForModelsWithAGuidanceEmbedder) {
  Array g = Array::fromVector<float>({4.0f}, {1});
  // The model has no guidance embedder, so the value must be ignored completely and the difference
  // is exactly zero.
  EXPECT_EQ(maxAbsDiff((*model)(img, txt, t, g, imgIds, txtIds), run(*model)), 0.0f);

  Flux2Transformer2DModel guided(tinyConfig(1, 1, true), MemoryOptimizationConfig::disabled);
  randomize(guided, 2000);
  // run() passes no guidance, so this also shows that a model with the embedder accepts a call
  // without it.
  Array without = run(guided);
  EXPECT_GT(maxAbsDiff(guided(img, txt, t, g, imgIds, txtIds), without), 1e-4f);
}

TEST_F(TransformerFixture, ReferencePassesAgreeWithThePlainPass) {
  model->memoryOptimization = MemoryOptimizationConfig::aggressive;
  // Zero reference tokens are allowed: the token array is [1, 0, 4] and the ids [0, 4]. The output
  // must then match the plain pass.
  auto [noRefs, emptyCache] = model->forwardKVExtract(img, tensor::zeros({1, 0, 4}), txt, t, Array(), imgIds, txtIds,
                                                      tensor::zeros({0, 4}, tensor::int32));
  EXPECT_LE(maxAbsDiff(noRefs, run(*model)), 1e-5f);
  // Each of the 2 + 2 blocks still gets an entry when there are no references; its token axis
  // simply has length 0.
  EXPECT_EQ(emptyCache.layerCount(), 4);
  EXPECT_EQ(emptyCache.doubleStreamEntry(1)->keys.shape(), (tensor::Shape{1, 2, 0, 8}));

  Array refs = randomArray({1, 2, 4}, 3);
  // The first id column is 1 here and 0 in the image ids, which keeps reference tokens apart from
  // image tokens at the same grid place.
  Array refIds = Array::fromVector<int32_t>({1, 0, 0, 0, 1, 0, 1, 0}, {2, 4});
  auto [extracted, cache] = model->forwardKVExtract(img, refs, txt, t, Array(), imgIds, txtIds, refIds);
  // The output covers the six image tokens; the two reference tokens are not part of it.
  ASSERT_EQ(extracted.shape(), (tensor::Shape{1, 6, 5}));
  EXPECT_EQ(cache.referenceTokenCount, 2);
  EXPECT_EQ(cache.singleStreamEntry(0)->values.shape(), (tensor::Shape{1, 2, 2, 8}));
  // The references must really influence the output, or the agreement checked next would hold even
  // with an unused cache.
  EXPECT_GT(maxAbsDiff(extracted, run(*model)), 1e-4f);
  // No reference tokens are passed here. Their influence comes from the stored keys and values
  // alone, and the result must still match the pass that computed them.
  Array cached = model->forwardKVCached(img, txt, t, Array(), imgIds, txtIds, cache);
  EXPECT_LE(maxAbsDiff(cached, extracted), 1e-5f);
}

TEST_F(TransformerFixture, CachedPassNamesTheMissingBlock) {
  auto [out, cache] = model->forwardKVExtract(img, randomArray({1, 1, 4}, 4), txt, t, Array(), imgIds, txtIds,
                                              Array::fromVector<int32_t>({1, 0, 0, 0}, {1, 4}));
  // ADD_FAILURE is reached when the call returns without throwing. Otherwise the message has to
  // contain the text, so the words around it are free to change.
  auto expectMessage = [&](const TransformerKVCache& c, const std::string& text) {
    try {
      model->forwardKVCached(img, txt, t, Array(), imgIds, txtIds, c);
      ADD_FAILURE() << "no error for " << text;
    } catch (const Flux2Error& e) {
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
  };
  // Entries are erased from copies, so each case lacks exactly one block. Erasing from cache
  // itself would leave double-stream block 1 missing in the second case as well.
  TransformerKVCache noDouble = cache;
  noDouble.doubleStreamEntries.erase(1);
  expectMessage(noDouble, "Missing KV cache for double-stream block 1");
  TransformerKVCache noSingle = cache;
  noSingle.singleStreamEntries.erase(0);
  expectMessage(noSingle, "Missing KV cache for single-stream block 0");
  // clear() drops the entries of both streams but leaves the reference token count at 1.
  cache.clear();
  EXPECT_EQ(cache.layerCount(), 0);
  EXPECT_EQ(cache.referenceTokenCount, 1);
}

}  // namespace
}  // namespace flux2
