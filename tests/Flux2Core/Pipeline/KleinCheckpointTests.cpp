// The pipeline's pre-quantized checkpoint (attempt at load and export) and its LoRA entry points,
// on a copy of the small klein models folder.
#include <gtest/gtest.h>

#include "Flux2Core/Loading/Flux2PrequantizedCheckpoint.h"
#include "Tensor/IO.h"
#include "Tensor/Memory.h"
#include "tests/Flux2Core/Pipeline/KleinModelFixture.h"
#include "tests/Flux2Core/Pipeline/LogCapture.h"

namespace flux2 {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using testing::capturedLog;
using testing::contains;
using testing::expectFlux2Error;
using Kind = Flux2Error::Kind;

// Gives each test its own copy of the models folder, because exports write checkpoints into the
// model's directory and adapters are saved beside it. Without the copy, a checkpoint exported by
// one test would be picked up by the next one's load.
class KleinCheckpoints : public testing::KleinModelTest {
 protected:
  void SetUp() override {
    copy = root / ("copy-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // An earlier run that was cut short may have left a folder of this name, with an exported
    // checkpoint still in it.
    fs::remove_all(copy);
    fs::copy(root / "models", copy, fs::copy_options::recursive);
    // The transformer and VAE lookups and the text-encoder lookup keep separate directories, so
    // both have to be pointed at the copy.
    ModelRegistry::setCustomModelsDirectory(copy);
    fluxtext::TextEncoderModelDownloader::setCustomModelsDirectory(copy);
  }
  void TearDown() override { fs::remove_all(copy); }

  fs::path source8bit() const { return copy / "black-forest-labs" / "FLUX.2-klein-4B-klein4b-8bit"; }

  // An adapter of rank 2 on the first double block's query projection.
  fs::path writeLoRA(const std::string& name) const {
    // The same width serves both factors: B (width x 2) times A (2 x width) is a width x width
    // update, which fits because the projection is square. The fixed random keys give every
    // adapter the same values whatever its file name.
    const int64_t width = written.transformerWeights.at("transformerBlocks.0.attn.toQ.weight").shape(0);
    const fs::path file = copy / (name + ".safetensors");
    tensor::io::saveSafetensors(
        file.string(), {{"transformer.transformer_blocks.0.attn.to_q.lora_A.weight",
                         tensor::random::normal({2, width}, tensor::float32, 0, 0.5, tensor::random::key(1))},
                        {"transformer.transformer_blocks.0.attn.to_q.lora_B.weight",
                         tensor::random::normal({width, 2}, tensor::float32, 0, 0.5, tensor::random::key(2))}});
    return file;
  }

  // Converts to float32 so that weights can be subtracted and compared whatever type the model
  // stores them in.
  static Array toQ(Flux2Transformer2DModel& t) {
    auto q = t.transformerBlocks[0]->attn->toQ;
    return tensor::astype(q->weight, tensor::float32);
  }

  fs::path copy;
};

// A request that runs out of memory gives back the transformer it loaded, except one that carries
// merged LoRAs, whose matrices are gone: its next load would have none.
TEST_F(KleinCheckpoints, ARequestShortOfMemoryKeepsATransformerWithMergedLoRAs) {
  // The unmerged weights are recorded first, then the transformer is unloaded so that the request
  // below has to load its own. Only a transformer loaded by the request is up for release when it
  // fails.
  auto p = pipeline();
  p->loadTransformer();
  const Array base = toQ(*p->transformer_);
  p->unloadTransformer();
  auto params = fast(32, 32, 2);
  // Throwing from the progress callback stands in for a real shortage after a denoising step, when
  // the transformer is already loaded. The caller must be able to catch it as std::bad_alloc.
  params.onProgress = [](int64_t, int64_t) { throw tensor::memory::OutOfMemory(size_t(1) << 30, 0); };
  EXPECT_THROW(p->generateTextToImage("x", params), std::bad_alloc);
  EXPECT_FALSE(p->transformer_);  // no LoRA: what the request loaded is given back

  // No transformer is resident here, so the adapter waits and is merged by the load inside the
  // next request.
  p->loadLoRA(LoRAConfig(writeLoRA("ink").string()));
  EXPECT_THROW(p->generateTextToImage("x", params), std::bad_alloc);
  ASSERT_TRUE(p->transformer_);
  EXPECT_TRUE(p->transformerHasMergedLoRAs());
  // The flag alone could be stale; the changed weights show that the transformer kept is the
  // merged one.
  EXPECT_GT(tensor::max(tensor::abs(toQ(*p->transformer_) - base)).item<float>(), 1e-3f);
}

TEST_F(KleinCheckpoints, ExportOnceThenLoadsSkipTheSourceWeights) {
  // Without quantization there is nothing to store in quantized form, so the request is refused
  // before a checkpoint is written.
  expectFlux2Error([&] { pipeline(TransformerQuantization::bf16)->exportPrequantizedTransformer(); },
                   Kind::invalidConfiguration,
                   "exportPrequantizedTransformer requires a quantized transformer configuration (current: bf16)");

  auto first = pipeline(TransformerQuantization::qint8);
  const fs::path file = first->exportPrequantizedTransformer();
  EXPECT_EQ(file, source8bit() / "mlx-prequantized" / "qint8" / "transformer.safetensors");
  EXPECT_TRUE(Flux2PrequantizedCheckpoint::isValid(source8bit(), TransformerQuantization::qint8, "transformer"));
  // The exporting pipeline still holds the transformer it quantized from the source weights, so
  // its image serves as the reference for the loaded checkpoint.
  EXPECT_FALSE(first->transformerLoadedFromPrequantized());
  const auto image = first->generateTextToImage("x", fast(32, 32, 1));

  auto second = pipeline(TransformerQuantization::qint8);
  const std::string log = capturedLog([&] { second->loadTransformer(); });
  EXPECT_FALSE(contains(log, "Loading transformer weights from disk...")) << log;
  EXPECT_TRUE(contains(log, "Transformer loaded successfully (pre-quantized checkpoint)")) << log;
  EXPECT_TRUE(second->transformerLoadedFromPrequantized());
  // Exact equality is intended: loading the stored quantized weights must give the same pixels as
  // quantizing them again.
  EXPECT_EQ(second->generateTextToImage("x", fast(32, 32, 1)).pixels, image.pixels);

  // A valid checkpoint is confirmed without loading anything.
  auto third = pipeline(TransformerQuantization::qint8);
  // A new pipeline with nothing loaded makes the shortcut visible: the same path comes back and
  // the transformer stays empty.
  const std::string confirmed = capturedLog([&] { EXPECT_EQ(third->exportPrequantizedTransformer(), file); });
  EXPECT_TRUE(contains(confirmed, "Pre-quantized checkpoint already exists and is valid")) << confirmed;
  EXPECT_FALSE(third->transformer_);
  // Forced, a transformer that came from the checkpoint is reloaded from the source weights.
  second->exportPrequantizedTransformer(false, true);
  EXPECT_FALSE(second->transformerLoadedFromPrequantized());
  EXPECT_TRUE(second->transformer_);
}

TEST_F(KleinCheckpoints, LoRAsMergeIntoTheNextTransformerOnce) {
  auto p = pipeline();
  p->loadTransformer();
  const Array base = toQ(*p->transformer_);
  p->unloadTransformer();

  p->loadLoRA(LoRAConfig(writeLoRA("ink").string()));
  EXPECT_TRUE(p->hasLoRA());
  // Registering an adapter with no transformer resident changes no weights; the merge happens in
  // loadTransformer.
  EXPECT_FALSE(p->transformerHasMergedLoRAs());
  p->loadTransformer();
  EXPECT_TRUE(p->transformerHasMergedLoRAs());
  EXPECT_GT(tensor::max(tensor::abs(toQ(*p->transformer_) - base)).item<float>(), 1e-3f);
  // The adapter's matrices were dropped after the merge: a reloaded transformer has no LoRA.
  p->unloadTransformer();
  const std::string log = capturedLog([&] { p->loadTransformer(); }, Flux2Debug::Level::warning);
  EXPECT_TRUE(contains(log, "[LoRA] 1 LoRA(s) registered but their weights were already fused")) << log;
  EXPECT_FALSE(p->transformerHasMergedLoRAs());
  // The difference must be exactly zero, since the reload takes the base weights from disk and
  // adds nothing to them.
  EXPECT_EQ(tensor::max(tensor::abs(toQ(*p->transformer_) - base)).item<float>(), 0.0f);
  // With a resident transformer an adapter merges at once.
  p->loadLoRA(LoRAConfig(writeLoRA("retro").string()));
  EXPECT_TRUE(p->transformerHasMergedLoRAs());
}

TEST_F(KleinCheckpoints, AdapterSigmasReplaceTheSchedule) {
  auto p = pipeline();
  SchedulerOverrides overrides;
  overrides.customSigmas = std::vector<float>{1.0f, 0.6f, 0.3f};
  overrides.numSteps = 3;
  const std::string loaded =
      capturedLog([&] { p->loadLoRA(LoRAConfig(writeLoRA("sigmas").string(), 1.0f, std::nullopt, overrides)); });
  EXPECT_TRUE(contains(loaded, "  - Custom sigmas: 3 values")) << loaded;
  EXPECT_TRUE(contains(loaded, "  - Recommended steps: 3")) << loaded;
  EXPECT_EQ(p->activeSchedulerOverrides(), overrides);
  std::vector<int64_t> totals;
  // Eight steps are requested on purpose, to show that the adapter's schedule wins. Its sigmas run
  // 1.0, 0.6, 0.3 and then 0, which makes three intervals, so the callback reports a total of 3
  // each time.
  auto params = fast(32, 32, 8);
  params.onProgress = [&](int64_t, int64_t n) { totals.push_back(n); };
  p->generateTextToImage("x", params);
  EXPECT_EQ(totals, (std::vector<int64_t>{3, 3, 3}));  // terminal 0 appended: 3 steps whatever `steps` says
  // The adapter is addressed by its file name without the extension. Its overrides go with it, so
  // later requests use the normal schedule again.
  p->unloadLoRA("sigmas");
  EXPECT_FALSE(p->activeSchedulerOverrides());
  EXPECT_FALSE(p->hasLoRA());
  auto fresh = pipeline();
  fresh->unloadAllLoRAs();  // without a manager
  EXPECT_FALSE(fresh->activeSchedulerOverrides());
}

TEST_F(KleinCheckpoints, ExportRefusesMergedAdaptersUnlessAllowed) {
  auto p = pipeline(TransformerQuantization::qint8);
  p->loadLoRA(LoRAConfig(writeLoRA("ink").string()));
  // No transformer has been loaded yet, so the merge takes place during the export's own load. The
  // check must therefore come after loading and before writing.
  expectFlux2Error([&] { p->exportPrequantizedTransformer(); }, Kind::invalidConfiguration,
                   "The loaded transformer contains merged LoRA weights (merges survive unloadLoRA) \u2014 the export "
                   "would bake them into the base checkpoint for every future load. Pass allowLoRABaked: true only if "
                   "that is intended.");
  // The refusal must leave no file behind, or later loads would find a checkpoint with the adapter
  // in it.
  EXPECT_FALSE(Flux2PrequantizedCheckpoint::exists(source8bit(), TransformerQuantization::qint8, "transformer"));
  const fs::path file = p->exportPrequantizedTransformer(true);
  // The metadata entry is what tells such a file apart from a checkpoint of the plain base model.
  EXPECT_EQ(tensor::io::loadSafetensors(file.string()).metadata.at("lora_baked"), "true");
}

}  // namespace
}  // namespace flux2
