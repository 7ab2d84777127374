/*
 * Checks how checkpoint files become transformer parameters, for two naming layouts and each
 * quantization. One set of random weights is written to disk in both layouts; the tests load it by
 * the separate steps or by the single load call and compare forward results or parameters with a
 * network filled directly. Others bound the memory a load may take, show that refused files change
 * nothing, and pin the warnings for unknown keys. Folder and weights are made once for the suite
 * and shared, so tests work on copies.
 */
#include <gtest/gtest.h>

#include "Flux2Core/Loading/QuantizationMode.h"
#include "Tensor/NN/Quantize.h"
#include "tests/Flux2Core/Loading/LoadingTest.h"
#include "tests/Flux2Core/Transformer/NetworkTestSupport.h"
#include "tests/Support/ThrownError.h"

namespace flux2::loadingtest {
namespace {

// The two naming schemes a checkpoint can come in; the loader tells them apart by the keys alone.
enum class Layout { diffusers, bfl };

// A tiny transformer with random weights, its checkpoints on disk, and a fixed input.
class TransformerLoadingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = testing::freshDir("transformer");
    auto source = testing::tinyTransformer();
    // Kept in memory under the network's own parameter names; the files hold the same values under
    // each layout's names.
    weights_ = testing::randomWeights(*source, 100, tensor::bfloat16);
    testing::writeSafetensors(dir_ / "diffusers" / "diffusion_pytorch_model.safetensors",
                              testing::diffusersCheckpoint(weights_));
    testing::writeSafetensors(dir_ / "bfl" / "flux-2-klein-4b.safetensors", testing::bflCheckpoint(weights_));
  }

  static std::filesystem::path folder(Layout layout) { return dir_ / (layout == Layout::bfl ? "bfl" : "diffusers"); }

  // The weights as the layout delivers them: the BFL mapping turns bfloat16 into float16.
  static std::shared_ptr<Flux2Transformer2DModel> direct(Layout layout) {
    auto m = testing::tinyTransformer();
    Weights w = weights_;
    if (layout == Layout::bfl)
      for (auto& [k, v] : w) v = tensor::astype(v, tensor::float16);
    // Strict update: a missing or surplus name fails here, so the reference network has no
    // parameter left at its initial value.
    m->update(w, tensor::nn::Verify::All);
    return m;
  }

  // The inputs come from fixed seeds, so two runs differ only through the weights. The sizes go
  // together: 4 image tokens for the 2 by 2 position grid and 3 text tokens for 3 text positions.
  static Array run(Flux2Transformer2DModel& m) {
    Array img = testing::randomArray({1, 4, 64}, 1), txt = testing::randomArray({1, 3, 32}, 2);
    Array t = Array::fromVector<float>({0.6f}, {1});
    return m(img, txt, t, Array(), generateImagePositionIDs(2, 2), generateTextPositionIDs(3));
  }

  static inline std::filesystem::path dir_;
  static inline Weights weights_;
};

TEST_F(TransformerLoadingTest, EachLayoutGivesTheForwardOfTheWeightsSetDirectly) {
  for (Layout layout : {Layout::diffusers, Layout::bfl}) {
    SCOPED_TRACE(layout == Layout::bfl ? "bfl" : "diffusers");
    auto expected = run(*direct(layout));
    auto viaApply = testing::tinyTransformer();
    Weights w = Flux2WeightLoader::loadWeights(folder(layout));
    Flux2WeightLoader::applyTransformerWeights(w, *viaApply);
    // Applying empties the caller's dictionary, so it cannot be used a second time, and its arrays
    // are not kept alive by it.
    EXPECT_TRUE(w.empty());
    // Exact equality is asked for, since renaming and splitting tensors involves no rounding
    // beyond the float16 conversion that direct() makes as well.
    EXPECT_EQ(testing::maxAbsDiff(run(*viaApply), expected), 0.0f);

    auto viaLoad = testing::tinyTransformer();
    Flux2WeightLoader::loadTransformer(folder(layout), *viaLoad, TransformerQuantization::bf16);
    testing::expectSameParameters(*viaLoad, *viaApply);
  }
}

// The block-by-block load ends where the whole-dictionary steps and the library's module
// quantization end, for every quantization and both layouts.
TEST_F(TransformerLoadingTest, QuantizingLoadEqualsApplyThenModuleQuantization) {
  for (Layout layout : {Layout::diffusers, Layout::bfl}) {
    for (auto q : TransformerQuantization::allCases()) {
      // The unquantized load is covered by the test above.
      if (q == TransformerQuantization::bf16) continue;
      SCOPED_TRACE(q.rawValue() + (layout == Layout::bfl ? " bfl" : " diffusers"));
      auto expected = testing::tinyTransformer();
      Weights w = Flux2WeightLoader::loadWeights(folder(layout));
      Flux2WeightLoader::applyTransformerWeights(w, *expected);
      // Quantizes after all weights are in place, with the same group size, bits and mode, and so
      // gives the result that the block-by-block road has to reach.
      tensor::nn::quantize(*expected, static_cast<int>(q.groupSize()), static_cast<int>(q.bits()), quantizationMode(q));

      auto loaded = testing::tinyTransformer();
      Flux2WeightLoader::loadTransformer(folder(layout), *loaded, q);
      testing::expectSameParameters(*loaded, *expected);
      // The cast gives null if the layer was left a plain linear one, so this also proves that
      // quantization reached the single blocks.
      auto qkv = std::dynamic_pointer_cast<tensor::nn::QuantizedLinear>(
          loaded->child("singleTransformerBlocks.1.attn.toQkvMlp"));
      ASSERT_TRUE(qkv);
      EXPECT_EQ(qkv->bits, q.bits());
      // The 32-wide text embedder takes only the 32- and 16-wide groups.
      const bool textQuantized =
          std::dynamic_pointer_cast<tensor::nn::QuantizedLinear>(loaded->contextEmbedder) != nullptr;
      EXPECT_EQ(textQuantized, q.groupSize() <= 32);
    }
  }
}

TEST_F(TransformerLoadingTest, Bf16LoadKeepsTheFileDataAndQuantizingLoadsWorkBlockByBlock) {
  // A larger network, so that one block is a small part of the whole.
  auto dir = testing::freshDir("memory");
  auto source = testing::tinyTransformer(4, 8);
  auto weights = testing::randomWeights(*source, 7, tensor::bfloat16);
  testing::writeSafetensors(dir / "d" / "model.safetensors", testing::diffusersCheckpoint(weights));
  testing::writeSafetensors(dir / "b" / "model.safetensors", testing::bflCheckpoint(weights));
  // Counted from the tensors in memory, which are bfloat16 as in the files; it is the yardstick
  // for both limits below.
  size_t fileBytes = 0;
  for (const auto& [k, v] : weights) fileBytes += v.nbytes();

  // Returns the starting level for a measurement. The cache is emptied and the peak reset first,
  // so that leftovers of earlier work are not charged to the load. The network is built before
  // this call for the same reason.
  auto settle = [] {
    tensor::memory::clearCache();
    tensor::memory::resetPeakMemory();
    return tensor::memory::activeMemory();
  };
  {
    auto m = testing::tinyTransformer(4, 8);
    const size_t before = settle();
    Flux2WeightLoader::loadTransformer(dir / "d", *m, TransformerQuantization::bf16);
    // Mapped data is not the allocator's: nothing of the file's size was copied.
    EXPECT_LT(tensor::memory::peakMemory() - before, fileBytes / 10);
  }
  for (const char* layout : {"d", "b"}) {
    SCOPED_TRACE(layout);
    auto m = testing::tinyTransformer(4, 8);
    const size_t before = settle();
    Flux2WeightLoader::loadTransformer(dir / layout, *m, TransformerQuantization::qint8);
    // What stays allocated after the load, which is the packed weights.
    const size_t kept = tensor::memory::activeMemory() - before;
    // Packed weights (about half the bfloat16 size) plus one block's conversions at a time; a load
    // that converted everything before quantizing would hold the whole float16 copy as well.
    EXPECT_LT(tensor::memory::peakMemory() - before, kept + fileBytes / 3);
  }
}

TEST_F(TransformerLoadingTest, RefusedFilesLeaveTheTransformerAsItWas) {
  auto dir = testing::freshDir("refused");
  Weights wrongShape = testing::diffusersCheckpoint(weights_);
  // One column short, in a single tensor of the second block: the blocks before it must not have
  // been changed when it is found.
  wrongShape["transformer_blocks.1.attn.to_q.weight"] = tensor::zeros({64, 63}, tensor::bfloat16);
  Weights wrongType = testing::diffusersCheckpoint(weights_);
  // The shape is right here, so only the type can be the reason.
  wrongType["proj_out.weight"] = tensor::zeros({64, 64}, tensor::uint8);
  Weights foreign = {{"model.layers.0.self_attn.q_proj.weight", tensor::zeros({4, 4})},
                     {"lm_head.weight", tensor::zeros({4, 4})}};
  Weights incomplete = testing::diffusersCheckpoint(weights_);
  // Everything that is present is valid; the fault can be found only by asking which parameters
  // got nothing.
  incomplete.erase("transformer_blocks.1.attn.to_q.weight");
  testing::writeSafetensors(dir / "shape" / "model.safetensors", wrongShape);
  testing::writeSafetensors(dir / "type" / "model.safetensors", wrongType);
  testing::writeSafetensors(dir / "foreign" / "model.safetensors", foreign);
  testing::writeSafetensors(dir / "incomplete" / "model.safetensors", incomplete);
  auto truncated =
      testing::writeSafetensors(dir / "truncated" / "model.safetensors", testing::diffusersCheckpoint(weights_));
  // The header still declares the full length, so the last 100 bytes of tensor data are missing.
  std::filesystem::resize_file(truncated, std::filesystem::file_size(truncated) - 100);

  for (auto q : {TransformerQuantization::bf16, TransformerQuantization::qint8}) {
    // One network goes through all five refusals, each measured against the same starting
    // parameters. Both roads are tried, as the quantizing one works in blocks and could stop
    // halfway.
    auto m = testing::tinyTransformer();
    const Weights before = m->parameters();
    auto unchanged = [&] {
      auto after = m->parameters();
      ASSERT_EQ(after.size(), before.size());
      // Identities are compared, so a parameter replaced by an equal array would count as a
      // change.
      for (const auto& [k, v] : before) EXPECT_EQ(after.at(k).id(), v.id()) << k;
    };
    try {
      Flux2WeightLoader::loadTransformer(dir / "shape", *m, q);
      FAIL();
    } catch (const tensor::TensorError& e) {
      EXPECT_EQ(e.kind(), tensor::TensorError::Kind::update);
      // The message uses the network's own parameter name and not the file's, with the expected
      // shape first.
      EXPECT_EQ(e.shapeMismatches(),
                std::vector<std::string>{"transformerBlocks.1.attn.toQ.weight: expected [64, 64], got [64, 63]"});
    }
    unchanged();
    try {
      Flux2WeightLoader::loadTransformer(dir / "type", *m, q);
      FAIL();
    } catch (const Flux2Error& e) {
      EXPECT_EQ(e.kind(), Flux2Error::Kind::weightMismatch);
      EXPECT_EQ(e.description(),
                "Weight mismatch: projOut.weight holds uint8 values where floating-point weights are expected");
    }
    unchanged();
    try {
      Flux2WeightLoader::loadTransformer(dir / "foreign", *m, q);
      FAIL();
    } catch (const Flux2Error& e) {
      // No key matches at all, which is reported as the wrong model instead of as a long list of
      // unknown names.
      EXPECT_EQ(e.description(),
                "Model component not loaded: None of the 2 loaded tensors match the transformer — the weight files "
                "belong to a different model or component");
    }
    unchanged();
    // A file that lacks a tensor would leave that parameter drawing noise.
    try {
      Flux2WeightLoader::loadTransformer(dir / "incomplete", *m, q);
      FAIL();
    } catch (const Flux2Error& e) {
      EXPECT_EQ(e.description(),
                "Failed to load weights: the transformer weights leave a parameter unfilled: no tensor filled "
                "\"transformerBlocks.1.attn.toQ.weight\"");
    }
    unchanged();
    EXPECT_EQ(testsupport::thrownKind<tensor::TensorError>(
                  [&] { Flux2WeightLoader::loadTransformer(dir / "truncated", *m, q); }),
              tensor::TensorError::Kind::file);
    unchanged();
  }
  // An empty dictionary takes the same road as a foreign file, with a count of 0.
  Weights empty;
  auto m = testing::tinyTransformer();
  try {
    Flux2WeightLoader::applyTransformerWeights(empty, *m);
    FAIL();
  } catch (const Flux2Error& e) {
    EXPECT_EQ(e.kind(), Flux2Error::Kind::modelNotLoaded);
    EXPECT_NE(e.description().find("None of the 0 loaded tensors"), std::string::npos);
  }
}

TEST_F(TransformerLoadingTest, UnknownKeysAreWarnedAboutTenAtMost) {
  // Ten is the limit, so 10 extra keys are each named, and the eleventh appears only as "1 more".
  for (int extra : {10, 11}) {
    // Built anew in each round, because applying empties it.
    Weights w = testing::diffusersCheckpoint(weights_);
    for (int i = 0; i < extra; ++i) w["unknown_" + std::to_string(100 + i) + ".weight"] = tensor::zeros({1});
    auto m = testing::tinyTransformer();
    auto lines = logLines([&] { Flux2WeightLoader::applyTransformerWeights(w, *m); });
    EXPECT_EQ(countWith(lines, "Warning: No parameter found for key: unknown_"), 10u);
    EXPECT_EQ(hasLine(lines, "[Flux2] ... and 1 more missing parameters"), extra == 11);
    EXPECT_EQ(countWith(lines, "[Flux2]   Weight "), 10u);
    // The totals are not capped: with 11 extra keys the line says 11 not found. Unknown keys alone
    // do not fail the load.
    EXPECT_TRUE(hasLine(lines, "[Flux2] Applied " + std::to_string(weights_.size()) + " weights to transformer (" +
                                   std::to_string(extra) + " not found)"));
    EXPECT_TRUE(hasLine(lines, "[Flux2] Detected Diffusers format weights"));
  }
  // A key of the BFL layout decides the layout even among Diffusers names, which then fill
  // nothing: the transformer is refused.
  Weights mixed = testing::diffusersCheckpoint(weights_);
  mixed["single_blocks.0.linear2.weight"] = weights_.at("singleTransformerBlocks.0.attn.toOut.weight");
  auto m = testing::tinyTransformer();
  bool refused = false;
  // The error is caught inside the block: if it escaped, logLines would pass it on and the
  // captured lines would be lost.
  auto lines = logLines([&] {
    try {
      Flux2WeightLoader::applyTransformerWeights(mixed, *m);
    } catch (const Flux2Error& e) {
      refused = e.kind() == Flux2Error::Kind::weightLoadingFailed;
    }
  });
  EXPECT_TRUE(hasLine(lines, "[Flux2] Detected BFL native format weights"));
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace flux2::loadingtest
