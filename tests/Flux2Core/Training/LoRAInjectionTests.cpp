/*
 * Exercises LoRA layers from a single wrapped linear layer up to a tiny transformer and an
 * exported adapter file. The layer tests check scale, weight sharing and refusals; the transformer
 * tests inject adapters into a small model, then look at which layers were wrapped, how they are
 * named and shaped on export, and what is trainable. Injection changes the model in place, so
 * reference outputs are taken before it and layer pointers after it. The last test joins the
 * steps: inject, perturb, export, load, merge and compare outputs.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "Flux2Core/LoRA/LoRAManager.h"
#include "Flux2Core/Loading/Flux2WeightLoader.h"
#include "Flux2Core/Training/Configuration/TrainingEnums.h"
#include "Flux2Core/Training/Model/LoRAInjectedLinear.h"
#include "Flux2Core/Training/Model/LoRATargetBlocks.h"
#include "Flux2Core/Transformer/Flux2RoPE.h"
#include "Flux2Core/Utils/Flux2Error.h"
#include "Tensor/IO.h"
#include "tests/Flux2Core/Training/TrainingTestSupport.h"
#include "tests/Support/ThrownError.h"

namespace flux2 {
namespace {

using tensor::Array;
using testing::maxAbsDiff;
using testing::randomArray;
using testing::tinyTransformer;

// One fixed set of model inputs. The random arrays use constant seeds, so outputs from different
// models or moments can be compared directly. The sizes must agree: 6 image tokens match the 2 by
// 3 position grid, and 3 text tokens match the 3 text positions.
struct Inputs {
  Array img = randomArray({1, 6, 16}, 11);
  Array txt = randomArray({1, 3, 12}, 12);
  Array t = Array::fromVector<float>({0.4f}, {1});
  Array imgIds = generateImagePositionIDs(2, 3);
  Array txtIds = generateTextPositionIDs(3);
  Array run(Flux2Transformer2DModel& m) const { return m(img, txt, t, Array(), imgIds, txtIds); }
};

// Every loraB of the model set to small random values, so the adapter changes the output.
void randomizeUpMatrices(Flux2Transformer2DModel& model, uint64_t seed) {
  tensor::nn::Parameters p;
  // The seed advances for each matrix so that no two get the same noise. Only loraB entries go
  // into the update, since loraB starts at zero and cancels whatever loraA holds.
  for (const auto& [key, value] : model.trainableParameters())
    if (key.ends_with("loraB")) p[key] = randomArray(value.shape(), seed++, 0.2);
  model.update(p);
}

TEST(LoRAInjectedLinear, ScaleIsAlphaOverRank) {
  struct Case {
    int64_t rank;
    std::optional<float> alpha;
    float scale;
  };
  tensor::nn::Linear base(8, 5);
  // Without an alpha the scale is 1. Otherwise it is alpha / rank: 32 / 16 = 2 and 16 / 32 = 0.5.
  for (const Case& c : {Case{4, std::nullopt, 1.0f}, Case{16, 32.0f, 2.0f}, Case{32, 16.0f, 0.5f}}) {
    auto layer = LoRAInjectedLinear::from(base, c.rank, c.alpha);
    EXPECT_EQ(layer->loraScale, c.scale) << c.rank;
    EXPECT_EQ(layer->originalLoraScale, c.scale);
  }
}

TEST(LoRAInjectedLinear, SharesTheBaseWeightsAndStartsAsTheWrappedLayer) {
  tensor::nn::Linear base(64, 24, true, tensor::bfloat16);
  auto layer = LoRAInjectedLinear::from(base, 16, 32.0f);
  // Equal ids mean the wrapper holds the very same arrays as the base layer, not copies of them.
  EXPECT_EQ(layer->weight.id(), base.weight.id());
  EXPECT_EQ(layer->bias.id(), base.bias.id());
  // For a layer from 64 inputs to 24 outputs at rank 16, loraA is input by rank and loraB is rank
  // by output. Export uses the transposed layout.
  EXPECT_EQ(layer->loraA.shape(), (tensor::Shape{64, 16}));
  EXPECT_EQ(layer->loraB.shape(), (tensor::Shape{16, 24}));
  EXPECT_EQ(layer->loraA.dtype(), tensor::bfloat16);
  EXPECT_EQ(layer->loraB.dtype(), tensor::bfloat16);
  EXPECT_LE(tensor::max(tensor::abs(tensor::astype(layer->loraA, tensor::float32))).item<float>(), 0.125f);
  EXPECT_EQ(tensor::max(tensor::abs(tensor::astype(layer->loraB, tensor::float32))).item<float>(), 0.0f);
  Array x = tensor::astype(randomArray({3, 64}, 5), tensor::bfloat16);
  // A zero loraB makes the added product zero, so the outputs must match exactly, with no
  // tolerance.
  EXPECT_EQ(maxAbsDiff((*layer)(x), base(x)), 0.0f);
  // Weight, bias, loraA and loraB.
  EXPECT_EQ(layer->parameters().size(), 4u);
}

TEST(LoRAInjectedLinear, RefusesLayersItCannotWrap) {
  tensor::nn::Linear plain(64, 8);
  // Rank 0 would leave no matrices to train and a division by zero in alpha / rank.
  EXPECT_EQ(testsupport::thrownKind<Flux2Error>([&] { LoRAInjectedLinear::from(plain, 0); }),
            Flux2Error::Kind::invalidConfiguration);
  auto quantized = tensor::nn::QuantizedLinear::fromLinear(plain, 64, 8);
  EXPECT_EQ(testsupport::thrownKind<Flux2Error>([&] { LoRAInjectedLinear::from(*quantized, 4); }),
            Flux2Error::Kind::invalidConfiguration);
}

TEST(TransformerLoRA, FreshInjectionKeepsTheOutput) {
  auto model = tinyTransformer();
  Inputs in;
  // Must run before applyLoRA, which modifies this same model.
  Array before = in.run(*model);
  model->applyLoRA(4, 8.0f, LoRATargetBlocks::all());
  EXPECT_EQ(maxAbsDiff(in.run(*model), before), 0.0f);
}

TEST(TransformerLoRA, TargetsChooseBlocksAndLayerKinds) {
  // Entries are blocks * wrapped layers * 2 matrices. A double block has 6 attention inputs, 2
  // attention outputs and 4 feed-forward layers; a single block has one fused input and one
  // output. All targets give 3 * 12 * 2 + 2 * 2 * 2 = 80. In the third case index 9 names no block
  // and is ignored, leaving 2 * 6 * 2 + 2 * 1 * 2 = 28. An unset index list selects every block of
  // that kind.
  struct Case {
    LoRATargetBlocks targets;
    size_t entries;
    bool hasOutput;
    bool hasFFN;
  };
  // 3 double and 2 single blocks.
  const Case cases[] = {
      {LoRATargetBlocks::all(), 3 * 12 * 2 + 2 * 2 * 2, true, true},
      {LoRATargetBlocks::attentionOnly(), 3 * 8 * 2 + 2 * 2 * 2, true, false},
      {{std::vector<int64_t>{0, 2, 9}, std::nullopt, false, false}, 2 * 6 * 2 + 2 * 1 * 2, false, false},
      {{std::nullopt, std::vector<int64_t>{1}, false, true}, 3 * 10 * 2 + 1 * 2, false, true},
  };
  for (const Case& c : cases) {
    auto model = tinyTransformer(7, 3, 2);
    EXPECT_EQ(model->loraParameterCount(), 0);
    EXPECT_TRUE(model->getLoRAParameters().empty());
    model->applyLoRA(4, std::nullopt, c.targets);
    const auto params = model->getLoRAParameters();
    EXPECT_EQ(params.size(), c.entries);
    bool output = false, ffn = false;
    int64_t elements = 0;
    for (const auto& [key, array] : params) {
      // Both names are searched because "to_add_out" does not contain "to_out".
      output |= key.find("to_out") != std::string::npos || key.find("to_add_out") != std::string::npos;
      ffn |= key.find(".ff") != std::string::npos;
      elements += array.size();
    }
    EXPECT_EQ(output, c.hasOutput);
    EXPECT_EQ(ffn, c.hasFFN);
    // loraParameterCount counts single numbers, whereas the map size above counts matrices.
    EXPECT_EQ(model->loraParameterCount(), elements);
  }
}

// The training configuration's choice of layers: attention with its outputs, plus the
// feed-forward layers for the two wider cases.
TEST(TransformerLoRA, ConfigurationTargetLayersMapToBlocks) {
  const std::pair<LoRATargetLayers::Value, bool> cases[] = {{LoRATargetLayers::attention, false},
                                                            {LoRATargetLayers::attentionOutput, false},
                                                            {LoRATargetLayers::attentionFFN, true},
                                                            {LoRATargetLayers::all, true}};
  for (const auto& [layers, ffn] : cases) {
    const LoRATargetBlocks blocks = LoRATargetLayers(layers).toTargetBlocks();
    EXPECT_FALSE(blocks.doubleBlockIndices);
    EXPECT_FALSE(blocks.singleBlockIndices);
    EXPECT_TRUE(blocks.includesOutputProjections);
    EXPECT_EQ(blocks.includesFFN, ffn) << LoRATargetLayers(layers).rawValue();
  }
}

TEST(TransformerLoRA, ExportKeysAndShapes) {
  auto model = tinyTransformer(7, 2, 2);
  model->applyLoRA(4, std::nullopt, LoRATargetBlocks::all());
  const auto params = model->getLoRAParameters();
  const int64_t inner = 16, mlp = 48;
  // Exported lora_A is rank by input and lora_B is output by rank. With inner 16 and mlp 48, the
  // fused single-block layer puts out 3 * 16 + 2 * 48 = 144 values, so its lora_B is {144, 4}.
  const std::map<std::string, tensor::Shape> expected = {
      {"transformer_blocks.0.attn.to_q.lora_A.weight", {4, inner}},
      {"transformer_blocks.1.attn.to_out.0.lora_B.weight", {inner, 4}},
      {"transformer_blocks.0.attn.to_add_out.lora_A.weight", {4, inner}},
      {"transformer_blocks.1.ff.activation.proj.lora_B.weight", {2 * mlp, 4}},
      {"transformer_blocks.0.ff_context.linear_out.lora_A.weight", {4, mlp}},
      {"single_transformer_blocks.1.attn.to_qkv_mlp.lora_B.weight", {3 * inner + 2 * mlp, 4}},
      {"single_transformer_blocks.0.attn.to_out.lora_A.weight", {4, inner + mlp}},
  };
  for (const auto& [key, shape] : expected) {
    ASSERT_TRUE(params.count(key)) << key;
    EXPECT_EQ(params.at(key).shape(), shape) << key;
  }
}

TEST(TransformerLoRA, ScalesReachTheAttentionWrappersOnly) {
  auto model = tinyTransformer();
  model->applyLoRA(4, 8.0f, LoRATargetBlocks::all());
  model->setAllLoRAScales(0.0f);
  // Each cast gives null if the layer was not replaced by a wrapper, which the assertion below
  // catches before any pointer is used.
  auto* toQ = dynamic_cast<LoRAInjectedLinear*>(model->transformerBlocks[0]->attn->toQ.get());
  auto* ffOut = dynamic_cast<LoRAInjectedLinear*>(model->transformerBlocks[0]->ff->linearOut.get());
  auto* fused = dynamic_cast<LoRAInjectedLinear*>(model->singleTransformerBlocks[1]->attn->toQkvMlp.get());
  ASSERT_TRUE(toQ && ffOut && fused);
  EXPECT_EQ(toQ->loraScale, 0.0f);
  EXPECT_EQ(fused->loraScale, 0.0f);
  // The feed-forward wrapper keeps 8 / 4 = 2, as setAllLoRAScales does not reach it.
  EXPECT_EQ(ffOut->loraScale, 2.0f);
  model->restoreLoRAScales();
  EXPECT_EQ(toQ->loraScale, 2.0f);
  EXPECT_EQ(fused->loraScale, 2.0f);
}

TEST(TransformerLoRA, FreezingThenUnfreezingLeavesOnlyTheLoRAMatrices) {
  auto model = tinyTransformer();
  model->applyLoRA(4, std::nullopt, LoRATargetBlocks::all());
  model->freeze();
  model->unfreezeLoRAParameters();
  const auto trainable = model->trainableParameters();
  // The equal count shows that no LoRA matrix stayed frozen; the loop then shows that nothing else
  // was released.
  EXPECT_EQ(trainable.size(), model->getLoRAParameters().size());
  for (const auto& [key, array] : trainable) EXPECT_TRUE(key.ends_with("loraA") || key.ends_with("loraB")) << key;
}

// The inference side's loader reads the exported file and its merge reproduces the trained
// adapter's output on a fresh copy of the base model.
TEST(TransformerLoRA, ExportedAdapterLoadsBackThroughTheLoRALoader) {
  // The process id keeps runs going on at the same time out of each other's folder.
  const auto folder = std::filesystem::temp_directory_path() / ("lora-export-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string file = (folder / "adapter.safetensors").string();
  Inputs in;

  // The model loaded further down is built with the same argument, so both start from equal base
  // weights. Otherwise the final comparison would mean nothing.
  auto trained = tinyTransformer(7);
  const Array base = in.run(*trained);
  trained->applyLoRA(4, 8.0f, LoRATargetBlocks::all());
  randomizeUpMatrices(*trained, 300);
  const Array adapted = in.run(*trained);
  // Guards the final check: if the adapter changed nothing, a merge that did nothing would pass
  // too.
  ASSERT_GT(maxAbsDiff(adapted, base), 1e-3f);
  // The rank and alpha written here must agree with the applyLoRA call above.
  tensor::io::saveSafetensors(file, trained->getLoRAParameters(),
                              {{"lora_rank", "4"}, {"lora_alpha", "8.0"}, {"format", "diffusers"}});

  auto fresh = tinyTransformer(7);
  LoRAManager manager;
  manager.loadLoRA(LoRAConfig(file));
  Flux2WeightLoader::mergeLoRAWeights(manager, *fresh);
  // Merging folds the product into the weights, while the trained model adds it at run time, so
  // rounding differs and exact equality cannot be expected.
  EXPECT_LT(maxAbsDiff(in.run(*fresh), adapted), 1e-4f);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace flux2
