/*
 * Tests the manager that holds several loaded adapters and combines them per layer, and the linear
 * layer that carries one adapter of its own. Adapters are added from files written by the fixture,
 * then queried by layer path, applied to a base output, rescaled, unloaded by name or stripped of
 * their matrices. Applied results are compared with the same sum computed through reference
 * helpers. Order matters throughout: names, scales and prompt keywords follow the order of
 * loading.
 */
#include <gtest/gtest.h>

#include "Flux2Core/LoRA/LoRALinear.h"
#include "Flux2Core/LoRA/LoRALoaderError.h"
#include "Flux2Core/LoRA/LoRAManager.h"
#include "tests/Flux2Core/Loading/CheckpointWriters.h"
#include "tests/Flux2Core/Loading/LogLines.h"
#include "tests/Flux2Core/Transformer/NetworkTestSupport.h"
#include "tests/Support/ThrownError.h"

namespace flux2 {
namespace {

using tensor::Array;
using testing::logLines;

// Module paths that the fixture's to_q and to_k entries map to. The ink adapter covers both, retro
// just the first.
const char* kQ = "transformerBlocks.0.attn.toQ";
const char* kK = "transformerBlocks.0.attn.toK";

class LoRAManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::freshDir("lora-manager");
    // Its metadata gives a scale of 1 / 2 = 0.5, while retro is written without metadata and so
    // starts from 1.0.
    ink = testing::writeLoRA(dir / "ink.safetensors",
                             {{"transformer_blocks.0.attn.to_q", testing::randomLoRA(8, 6, 2, 1)},
                              {"transformer_blocks.0.attn.to_k", testing::randomLoRA(8, 6, 2, 3)}},
                             {{"lora_alpha", "1"}, {"lora_rank", "2"}})
              .string();
    retro = testing::writeLoRA(dir / "retro.safetensors",
                               {{"transformer_blocks.0.attn.to_q", testing::randomLoRA(8, 6, 2, 5)}})
                .string();
  }
  std::filesystem::path dir;
  std::string ink, retro;
};

TEST_F(LoRAManagerTest, EmptyManager) {
  LoRAManager m;
  EXPECT_EQ(m.count(), 0u);
  EXPECT_TRUE(m.loadedNames().empty() && m.loadedLayerPaths().empty() && m.activationKeywords().empty());
  EXPECT_EQ(m.enhancePrompt("a cat"), "a cat");
  Array base = tensor::ones({1, 8});
  // With no adapter for the layer the base array itself is returned, which the equal ids show, and
  // not a recomputed copy.
  EXPECT_EQ(m.applyLoRA(base, tensor::ones({1, 6}), kQ).id(), base.id());
  EXPECT_FALSE(m.hasWeightsInMemory());
  EXPECT_EQ(logLines([&] { m.clearWeightsAfterFusion(); }),
            std::vector<std::string>{"[Flux2] [LoRA] Total memory freed after fusion: ~0.0 MB"});
}

TEST_F(LoRAManagerTest, AdaptersOfOneLayerAddUpInLoadOrder) {
  LoRAManager m;
  auto lines = logLines([&] { m.loadLoRA({ink, std::nullopt, "inkstyle"}); });
  // The adapter's name is its file name without the extension.
  EXPECT_EQ(lines.back(), "[Flux2] [LoRA] Registered ink with 2 layers");
  m.loadLoRA({retro, 2.0f, "retro"});
  // Loading the same file again adds a separate adapter with its own strength. Its keyword is
  // empty but present, so it still takes a place in the prompt, seen below as two commas in a row.
  m.loadLoRA({ink, 0.0f, ""});
  EXPECT_EQ(m.count(), 3u);
  EXPECT_EQ(m.loadedNames(), (std::vector<std::string>{"ink", "retro", "ink"}));
  // Paths are sorted and listed once each, however many adapters touch the layer.
  EXPECT_EQ(m.loadedLayerPaths(), (std::vector<std::string>{kK, kQ}));
  EXPECT_EQ(m.enhancePrompt("a cat"), "inkstyle, retro, , a cat");

  auto triples = m.getLoRAPairs(kQ);
  ASSERT_EQ(triples.size(), 3u);
  EXPECT_EQ(triples[0].scale, 0.5f);  // metadata 1/2 × strength 1
  EXPECT_EQ(triples[1].scale, 2.0f);  // no metadata × 2
  EXPECT_EQ(triples[2].scale, 0.0f);
  EXPECT_TRUE(m.getLoRAPairs("nowhere").empty());

  Array x = testing::randomArray({3, 6}, 11), base = testing::randomArray({3, 8}, 12);
  // Each adapter reads the same input x and adds its scaled update to the base; no adapter sees
  // the output of another.
  Array expected = base;
  for (const auto& t : triples)
    expected = expected + testing::refLinear(testing::refLinear(x, t.loraA), t.loraB) * t.scale;
  EXPECT_LE(testing::maxAbsDiff(m.applyLoRA(base, x, kQ), expected), 1e-5f);

  // The new strength replaces the old 2.0 instead of multiplying it, which would give 0.5.
  m.setScale("retro", 0.25f);
  EXPECT_EQ(m.getLoRAPairs(kQ)[1].scale, 0.25f);

  // Unloading by name removes every adapter of that name.
  m.unloadLoRA("ink");
  EXPECT_EQ(m.loadedNames(), std::vector<std::string>{"retro"});
  // The key projection was covered by ink alone, so its path disappears with it.
  EXPECT_EQ(m.loadedLayerPaths(), std::vector<std::string>{kQ});
  EXPECT_EQ(m.getLoRAPairs(kQ).size(), 1u);
  m.unloadLoRA("nothing");
  EXPECT_EQ(m.count(), 1u);
  m.unloadLoRA("retro");
  EXPECT_TRUE(m.loadedLayerPaths().empty());
}

TEST_F(LoRAManagerTest, FailedLoadsRegisterNothing) {
  LoRAManager m;
  m.loadLoRA({ink});
  EXPECT_EQ(testsupport::thrownKind<Flux2Error>([&] { m.loadLoRA({(dir / "none.safetensors").string()}); }),
            Flux2Error::Kind::loraFileNotFound);
  // The pair is complete but consists of scalars, so the file is found and read and then refused.
  // The checks below show that to_v was not registered and ink is intact.
  auto bad =
      testing::writeLoRA(dir / "bad.safetensors", {{"transformer_blocks.0.attn.to_v", {Array(1.0f), Array(1.0f)}}});
  EXPECT_EQ(testsupport::thrownKind<Flux2Error>([&] { m.loadLoRA({bad.string()}); }), Flux2Error::Kind::invalidFormat);
  EXPECT_EQ(m.count(), 1u);
  EXPECT_EQ(m.loadedLayerPaths(), (std::vector<std::string>{kK, kQ}));
}

TEST_F(LoRAManagerTest, ClearingAfterFusionKeepsTheAdaptersButNotTheirMatrices) {
  LoRAManager m;
  m.loadLoRA({ink, 1.0f, "inkstyle"});
  EXPECT_TRUE(m.hasWeightsInMemory());
  auto lines = logLines([&] { m.clearWeightsAfterFusion(); });
  EXPECT_EQ(lines, (std::vector<std::string>{"[Flux2] [LoRA] Cleared weights after fusion, freed ~0.0 MB",
                                             "[Flux2] [LoRA] Total memory freed after fusion: ~0.0 MB"}));
  EXPECT_EQ(m.count(), 1u);
  EXPECT_FALSE(m.hasWeightsInMemory());
  // The adapter still counts as loaded, but without matrices it no longer applies to any layer.
  // Its keyword remains in use because the fused weights still carry the style.
  EXPECT_FALSE(m.hasLoRA(kQ));
  EXPECT_TRUE(m.getLoRAPairs(kQ).empty());
  EXPECT_EQ(m.enhancePrompt("a cat"), "inkstyle, a cat");
  // The second call finds no matrices to free, so just the total line is logged.
  EXPECT_EQ(logLines([&] { m.clearWeightsAfterFusion(); }).size(), 1u);
  // A later adapter comes with its matrices; the cleared one stays without.
  m.loadLoRA({retro});
  // Unloading an unknown name must not bring back the cleared layers: the key projection, which
  // ink alone covered, stays out of the list.
  m.unloadLoRA("nothing");
  EXPECT_EQ(m.loadedLayerPaths(), std::vector<std::string>{kQ});
  EXPECT_EQ(m.getLoRAPairs(kQ).size(), 1u);
}

TEST(LoRALinearLayer, AddsTheAdapterToThePlainOrQuantizedBase) {
  auto plain = std::make_shared<tensor::nn::Linear>(64, 8, true);
  auto pair = testing::randomLoRA(8, 64, 4, 21);
  Array x = testing::randomArray({2, 3, 64}, 22);
  for (bool quantized : {false, true}) {
    std::shared_ptr<tensor::nn::Linear> base = plain;
    if (quantized) base = tensor::nn::QuantizedLinear::fromLinear(*plain, 64, 8);
    LoRALinear layer(base, pair.down, pair.up, 0.75f);
    // The expected value starts from the base layer's own output, so quantization error is on both
    // sides and the tight tolerance holds for both bases.
    Array expected = (*base)(x) + testing::refLinear(testing::refLinear(x, pair.down), pair.up) * 0.75f;
    EXPECT_LE(testing::maxAbsDiff(layer(x), expected), 1e-5f);
    // The same as the full update matrix folded into the weight.
    if (!quantized) {
      // Up is 8 by 4 and down 4 by 64, so their product has the weight's shape, 8 by 64. The
      // tolerance is looser because the sums are rounded in a different order.
      Array merged = plain->weight + tensor::matmul(pair.up, pair.down) * 0.75f;
      EXPECT_LE(testing::maxAbsDiff(layer(x), testing::refLinear(x, merged) + plain->bias), 1e-4f);
    }
    // The scale is read on each call, so changing it takes effect at once; at zero the output
    // equals the base exactly.
    layer.scale = 0.0f;
    EXPECT_LE(testing::maxAbsDiff(layer(x), (*base)(x)), 0.0f);
  }
  LoRALinear layer(plain, pair.down, pair.up, 1.0f);
  EXPECT_EQ(layer.parameters().count("loraA"), 1u);
  EXPECT_EQ(layer.parameters().count("base.weight"), 1u);
}

}  // namespace
}  // namespace flux2
