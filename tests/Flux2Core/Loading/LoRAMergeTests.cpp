/*
 * Checks that merging LoRA adapters into the transformer's weights gives base + scale * (up x
 * down), for plain and quantized layers, and that layers which can't be merged are reported and
 * left alone. The fixture builds a small random network and two adapter files. A test loads these
 * into a LoRAManager, merges, and compares the network's weights or outputs with values computed
 * directly. Merging changes the network, so reference weights must be read beforehand.
 */
#include <gtest/gtest.h>

#include "Flux2Core/LoRA/LoRALinear.h"
#include "Flux2Core/LoRA/LoRAManager.h"
#include "Flux2Core/Loading/Flux2WeightLoader.h"
#include "Tensor/NN/Quantize.h"
#include "tests/Flux2Core/Loading/CheckpointWriters.h"
#include "tests/Flux2Core/Loading/LogLines.h"
#include "tests/Flux2Core/Transformer/NetworkTestSupport.h"

namespace flux2 {
namespace {

using tensor::Array;
using testing::hasLine;
using testing::logLines;
using testing::LoRAPair;
using testing::maxAbsDiff;

// Module paths of the two layers the adapters target. The files written in SetUp use the
// checkpoint names for the same layers, so loading also depends on the name mapping.
const std::string kQ = "transformerBlocks.0.attn.toQ";
const std::string kOut = "singleTransformerBlocks.1.attn.toOut";

// Both adapters touch toQ, with different ranks, so their updates have to add up; toOut is changed
// by the first alone and isn't square, which would expose swapped factors.
class LoRAMergeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::freshDir("lora-merge");
    model = testing::tinyTransformer();
    model->update(testing::randomWeights(*model, 40, tensor::bfloat16), tensor::nn::Verify::All);
    q1 = testing::randomLoRA(64, 64, 4, 1);
    q2 = testing::randomLoRA(64, 64, 2, 3);
    out = testing::randomLoRA(64, 256, 4, 5);
    first = testing::writeLoRA(dir / "first.safetensors", {{"transformer_blocks.0.attn.to_q", q1},
                                                           {"single_transformer_blocks.1.attn.to_out", out}})
                .string();
    second = testing::writeLoRA(dir / "second.safetensors", {{"transformer_blocks.0.attn.to_q", q2}}).string();
  }
  Array weight(const std::string& path) const { return model->parameters().at(path + ".weight"); }
  // The update a merge should add, worked out without the loader: up x down has the shape of the
  // weight, then the adapter's scale is applied.
  static Array delta(const LoRAPair& p, float s) { return tensor::matmul(p.up, p.down) * s; }

  std::filesystem::path dir;
  std::shared_ptr<Flux2Transformer2DModel> model;
  LoRAPair q1, q2, out;
  std::string first, second;
};

TEST_F(LoRAMergeTest, MergedWeightIsTheBasePlusEveryScaledUpdate) {
  // Taken in float32 before the merge, so the expected sum carries no rounding of its own.
  const Array w = tensor::astype(weight(kQ), tensor::float32), wOut = tensor::astype(weight(kOut), tensor::float32);
  const Array before = weight("transformerBlocks.0.attn.toK");
  LoRAManager manager;
  manager.loadLoRA({first, 0.5f});
  manager.loadLoRA({second, 1.0f});
  auto lines = logLines([&] { Flux2WeightLoader::mergeLoRAWeights(manager, *model); });
  // Rounded once to bfloat16 at the end of each adapter: two roundings of values around 1.
  Array expected = w + delta(q1, 0.5f) + delta(q2, 1.0f);
  EXPECT_EQ(weight(kQ).dtype(), tensor::bfloat16);
  // bfloat16 values between 1 and 2 lie 1/128, about 0.008, apart, so 0.05 leaves room for the
  // repeated rounding but not for a lost update.
  EXPECT_LE(maxAbsDiff(weight(kQ), expected), 0.05f);
  EXPECT_LE(maxAbsDiff(weight(kOut), wOut + delta(out, 0.5f)), 0.05f);
  // The same array id means that an untargeted layer was not even rewritten, let alone rounded
  // again.
  EXPECT_EQ(weight("transformerBlocks.0.attn.toK").id(), before.id());
  // toQ counts once although two adapters change it; the two layers sit in different blocks, hence
  // two batches.
  EXPECT_TRUE(hasLine(lines, "[Flux2] [LoRA] Processing 2 layers in 2 batches"));
  EXPECT_TRUE(hasLine(lines, "[Flux2] [LoRA] dtypes - original: bfloat16, loraA: float32, loraB: float32"));
  EXPECT_TRUE(hasLine(lines, "[Flux2] [LoRA] Merged 2 layers (0 not found)"));
}

// The run-time layer and the merged network compute the same layer output.
TEST_F(LoRAMergeTest, RuntimeLayerMatchesTheMergedWeight) {
  for (bool quantized : {false, true}) {
    SCOPED_TRACE(quantized ? "quantized" : "plain");
    // The second pass needs a fresh network, because the first one has already merged the adapter
    // into its weights.
    SetUp();
    if (quantized) tensor::nn::quantize(*model, 64, 8);
    // Fetched after quantize(), which swaps the layers for quantized ones; an earlier pointer
    // would still refer to the plain layer.
    auto base = std::dynamic_pointer_cast<tensor::nn::Linear>(model->child(kQ));
    LoRAManager manager;
    manager.loadLoRA({first, 0.75f});
    LoRALinear runtime(base, q1.down, q1.up, 0.75f);
    Array x = testing::randomArray({1, 5, 64}, 9);
    // Both run-time outputs are computed before the merge. Since base is the network's own layer,
    // computing them later could count the update twice.
    Array viaRuntime = runtime(x), viaManager = manager.applyLoRA((*base)(x), x, kQ);
    EXPECT_LE(maxAbsDiff(viaRuntime, viaManager), 1e-5f);

    auto lines = logLines([&] { Flux2WeightLoader::mergeLoRAWeights(manager, *model); });
    auto merged = std::dynamic_pointer_cast<tensor::nn::Linear>(model->child(kQ));
    const float tolerance = quantized ? 0.1f : 0.05f;  // 8-bit requantization, or bfloat16 rounding
    // The tolerance is relative to the largest output: with a peak of 20, the quantized case may
    // differ by 2 and the plain one by 1.
    EXPECT_LE(maxAbsDiff((*merged)(x), viaRuntime), tolerance * tensor::max(tensor::abs(viaRuntime)).item<float>());
    if (quantized) {
      // The layer must still be quantized after the merge, not left behind in its dequantized
      // form.
      EXPECT_TRUE(std::dynamic_pointer_cast<tensor::nn::QuantizedLinear>(model->child(kQ)));
      EXPECT_TRUE(
          hasLine(lines, "[Flux2] [LoRA] Detected QuantizedLinear model — will use dequant→merge→requant path"));
      EXPECT_TRUE(hasLine(lines, "[Flux2] [LoRA] dtypes - dequantized: float16, loraA: float32, loraB: float32"));
    }
  }
}

TEST_F(LoRAMergeTest, MergeThenUnmergeRestoresTheBaseWeights) {
  const Array w = tensor::astype(weight(kQ), tensor::float32);
  LoRAManager manager;
  manager.loadLoRA({first, 1.0f});
  Flux2WeightLoader::mergeLoRAWeights(manager, *model);
  // Makes sure the first merge had a visible effect; otherwise the final comparison would pass
  // even if nothing had ever been merged.
  EXPECT_GT(maxAbsDiff(weight(kQ), w), 0.1f);
  // The adapter is addressed by its file name without the extension. Merging again at scale -1
  // adds the negated update, which cancels the first one up to bfloat16 rounding.
  manager.setScale("first", -1.0f);
  Flux2WeightLoader::mergeLoRAWeights(manager, *model);
  EXPECT_LE(maxAbsDiff(weight(kQ), w), 0.03f);
}

TEST_F(LoRAMergeTest, LayersThatDoNotFitAreCountedOrSkipped) {
  std::map<std::string, LoRAPair> missing;
  // Twelve absent layers exceed the ten that get a warning of their own, so the last two are
  // folded into the "2 more" line.
  for (int i = 0; i < 12; ++i) missing["transformer_blocks.9.attn.to_q" + std::to_string(i)] = q1;
  missing["transformer_blocks.1.attn.to_k"] = testing::randomLoRA(64, 32, 4, 7);  // [64, 32] into [64, 64]
  auto file = testing::writeLoRA(dir / "stray.safetensors", missing);
  const Array k = weight("transformerBlocks.1.attn.toK");
  LoRAManager manager;
  manager.loadLoRA({file.string()});
  auto lines = logLines([&] { Flux2WeightLoader::mergeLoRAWeights(manager, *model); });
  EXPECT_EQ(testing::countWith(lines, "[LoRA] Warning: No weight found for layer: "), 10u);
  EXPECT_TRUE(hasLine(lines, "[Flux2] [LoRA] ... and 2 more layers not found"));
  EXPECT_TRUE(hasLine(lines, "[Flux2] [LoRA] Merged 0 layers (12 not found)"));
  // A layer that exists but has another shape is reported separately. It is counted neither as
  // merged nor as not found, which is why the summary still says 12.
  EXPECT_EQ(testing::countWith(lines, "does not fit layer transformerBlocks.1.attn.toK"), 1u);
  EXPECT_EQ(weight("transformerBlocks.1.attn.toK").id(), k.id());

  // Merging with no adapters loaded is allowed: it prints the usual three lines with zero counts.
  LoRAManager none;
  auto quiet = logLines([&] { Flux2WeightLoader::mergeLoRAWeights(none, *model); });
  EXPECT_EQ(quiet, (std::vector<std::string>{"[Flux2] [LoRA] Merging weights into transformer...",
                                             "[Flux2] [LoRA] Processing 0 layers in 0 batches",
                                             "[Flux2] [LoRA] Merged 0 layers (0 not found)"}));
}

TEST(LoRAMergeBatches, OneBatchPerBlockInOrderOfFirstAppearance) {
  using Batches = std::vector<std::pair<std::string, std::vector<std::string>>>;
  EXPECT_EQ(Flux2WeightLoader::groupLoRALayersByBlock({"transformerBlocks.0.attn.toQ", "transformerBlocks.0.attn.toK",
                                                       "transformerBlocks.1.ff.linearOut", "xEmbedder"}),
            (Batches{{"transformerBlocks.0", {"transformerBlocks.0.attn.toQ", "transformerBlocks.0.attn.toK"}},
                     {"transformerBlocks.1", {"transformerBlocks.1.ff.linearOut"}},
                     {"xEmbedder", {"xEmbedder"}}}));
  // Batches keep the order of the input and are not sorted, neither as numbers nor as text: block
  // 10 was listed first, so it stays ahead of block 2.
  EXPECT_EQ(Flux2WeightLoader::groupLoRALayersByBlock({"transformerBlocks.10.a", "transformerBlocks.2.a"})[0].first,
            "transformerBlocks.10");
  // The prefix is the first name plus the next part if that is a number, so "transformerBlocks.x"
  // is cut back to its first name. Empty parts from leading dots are skipped, and an empty path
  // gives an empty prefix.
  const std::pair<const char*, const char*> prefixes[] = {
      {"singleTransformerBlocks.17.attn.toQkvMlp", "singleTransformerBlocks.17"},
      {"timeGuidanceEmbed.timestepEmbedder.linear1", "timeGuidanceEmbed"},
      {"transformerBlocks.x.attn", "transformerBlocks"},
      {"..a.b", "a"},
      {"", ""},
  };
  for (const auto& [path, prefix] : prefixes) EXPECT_EQ(Flux2WeightLoader::blockPrefix(path), prefix) << path;
}

}  // namespace
}  // namespace flux2
