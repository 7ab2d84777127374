// The trainer against the whole small klein model folder: validation images rendered through the
// generation pipeline with a checkpoint's adapter, and a run from a captioned image folder to an
// adapter file that changes what the pipeline generates.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>

#include "Flux2Core/Loading/Flux2WeightLoader.h"
#include "Flux2Core/Loading/KleinTextEncoder.h"
#include "Flux2Core/Loading/TrainingTextEncoder.h"
#include "Flux2Core/Training/Data/CaptionParser.h"
#include "Flux2Core/Training/LoRATrainingHelper.h"
#include "Flux2Core/Training/Loop/SimpleLoRATrainer.h"
#include "Flux2Core/Training/Model/LoRATargetBlocks.h"
#include "Platform/Image/PngCodec.h"
#include "tests/Flux2Core/Pipeline/KleinModelFixture.h"
#include "tests/Flux2Core/Training/TrainingTestSupport.h"

namespace flux2::testing {
namespace {

namespace fs = std::filesystem;

// Mean absolute difference of two images' bytes (255 when their sizes differ).
double meanPixelDifference(const platform::RgbImage& a, const platform::RgbImage& b) {
  if (a.width != b.width || a.height != b.height) return 255;
  double sum = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) sum += std::abs(int(a.pixels[i]) - int(b.pixels[i]));
  return sum / double(a.pixels.size());
}

// A gradient image whose blue channel tells the images apart.
void writePng(const fs::path& path, int width, int height, uint8_t blue) {
  platform::RgbImage image(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = image.pixel(x, y);
      p[0] = uint8_t(x);
      p[1] = uint8_t(y);
      p[2] = blue;
    }
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_TRUE(file && platform::PngCodec::write(image, file));
  std::fclose(file);
}

platform::RgbImage readPng(const fs::path& path) {
  auto image = platform::PngCodec::read(path.string());
  EXPECT_TRUE(image) << path;
  return image.value_or(platform::RgbImage());
}

class TrainingEndToEndTest : public KleinModelTest {
 protected:
  void SetUp() override {
    KleinModelTest::SetUp();
    folder = fs::temp_directory_path() / ("training-e2e-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  void TearDown() override { fs::remove_all(folder); }

  // The folder's bf16 transformer, as a run adapts it.
  static std::shared_ptr<Flux2Transformer2DModel> trainingTransformer() {
    auto transformer = std::make_shared<Flux2Transformer2DModel>(
        Flux2TransformerConfig::load((written.transformerBf16 / "config.json").string()),
        MemoryOptimizationConfig::disabled);
    auto weights = Flux2WeightLoader::loadWeights(written.transformerBf16);
    Flux2WeightLoader::applyTransformerWeights(weights, *transformer);
    return transformer;
  }

  SimpleLoRAConfig config() const {
    SimpleLoRAConfig c(folder / "run");
    c.rank = 4;
    c.alpha = 4.0f;
    c.dopEnabled = false;
    c.generateLearningCurve = false;
    c.validationSteps = 2;
    return c;
  }

  fs::path folder;
};

// The network a run adapts takes the sizes of the base download's own configuration, as the
// pipeline's does, and every weight of it.
TEST_F(TrainingEndToEndTest, TheTrainingTransformerHasTheSizesOfItsConfiguration) {
  const auto transformer = LoRATrainingHelper::loadTransformerForTraining(Flux2Model::klein4B, written.transformerBf16);
  const auto loaded = transformer->parameters();
  EXPECT_EQ(loaded.size(), written.transformerWeights.size());
  for (const auto& [path, expected] : written.transformerWeights) {
    const auto it = loaded.find(path);
    ASSERT_NE(it, loaded.end()) << path;
    EXPECT_TRUE(tensor::allClose(it->second, expected, 0, 0).item<bool>()) << path;
  }
}

TEST_F(TrainingEndToEndTest, ValidationImagesCarryTheCheckpointAdapter) {
  SimpleLoRAConfig c = config();
  c.validationPrompts = {{"a small red house", true, false, false, std::nullopt, std::nullopt, false}};
  SimpleLoRATrainer trainer(c, Flux2Model::klein4B);
  trainer.releaseWait = std::chrono::milliseconds(0);

  auto transformer = trainingTransformer();
  transformer->applyLoRA(4, 4.0f, LoRATargetBlocks::all());
  const fs::path fresh = folder / "fresh.safetensors", moved = folder / "moved.safetensors";
  trainer.saveLoRAWeights(*transformer, fresh);  // up matrices still zero: no change yet
  tensor::nn::Parameters ups;
  uint64_t seed = 900;
  for (const auto& [key, value] : transformer->trainableParameters())
    if (key.ends_with("loraB")) ups[key] = randomArray(value.shape(), seed++, 0.5);
  transformer->update(ups);
  trainer.saveLoRAWeights(*transformer, moved);

  trainer.generateBaselineImages();
  const std::string name = "prompt_0_notrigger_512x512.png";
  const platform::RgbImage baseline = readPng(folder / "run" / "baseline" / name);
  ASSERT_EQ(baseline.width, 512);
  auto difference = [&](const fs::path& adapter) {
    const fs::path checkpoint = folder / "run" / adapter.stem();
    fs::create_directories(checkpoint);
    trainer.generateValidationImages(adapter, checkpoint, 1);
    return meanPixelDifference(readPng(checkpoint / name), baseline);
  };
  const double changed = difference(moved);
  EXPECT_GT(changed, 0.2);
  // Only the re-quantization of the merged weights (which the products' int8 rounding of x carries
  // on a little); a changed image is more than an order above.
  EXPECT_LT(difference(fresh), changed / 10);
}

// A captioned image folder, prepared through the VAE and the text encoder, trained for a few
// steps through the session; the exported adapter loads into the pipeline and changes its image.
TEST_F(TrainingEndToEndTest, DataFolderToAdapterToGeneration) {
  const fs::path data = folder / "data";
  fs::create_directories(data);
  const char* captions[] = {"sks toy on a table", "sks toy in the grass", "sks toy at night"};
  for (int i = 0; i < 3; ++i) {
    const std::string stem = "toy" + std::to_string(i);
    std::ofstream(data / (stem + ".txt")) << captions[i];
    writePng(data / (stem + ".png"), 256, 256, uint8_t(60 + 70 * i));
  }
  const auto samples = CaptionParser{}.parseTextDataset(data);
  ASSERT_EQ(samples.size(), 3u);
  std::vector<std::pair<fs::path, std::string>> files;
  for (const auto& [file, caption] : samples) files.emplace_back(data / file, caption);

  auto vaePipeline = pipeline(TransformerQuantization::bf16, ModelRegistry::VAEVariant::standard);
  vaePipeline->ensureVAELoaded();
  const std::shared_ptr<AutoencoderKLFlux2> vae = vaePipeline->vaeForChains();
  auto textEncoder = TrainingTextEncoder::klein(
      std::make_shared<KleinTextEncoder>(fluxtext::KleinVariant::klein4B, MistralQuantization::mlx8bit));
  const auto prepared = LoRATrainingHelper::prepareTrainingData(files, *vae, *textEncoder);
  textEncoder->unload();
  ASSERT_EQ(prepared.latents.size(), 3u);
  ASSERT_EQ(prepared.embeddings.size(), 3u);

  SimpleLoRAConfig c = config();
  c.maxSteps = 6;
  c.learningRate = 0.01f;
  c.saveEveryNSteps = 1000;
  auto transformer = trainingTransformer();
  TrainingSession session(c.outputDir);
  session.start(c, Flux2Model::klein4B, ResumeMode::fresh(), *transformer, prepared.latents, prepared.embeddings, vae,
                SimpleLoRATrainer::TextEncoderFunction());
  EXPECT_EQ(session.status(), TrainingStatus::completed);
  const fs::path adapter = c.outputDir / "lora_final.safetensors";
  ASSERT_TRUE(fs::exists(adapter));

  const Flux2GenerationParameters parameters = small(64, 64, 2);
  const platform::RgbImage base = pipeline()->generateTextToImage("sks toy", parameters);
  auto adapted = pipeline();
  adapted->loadLoRA(LoRAConfig(adapter.string(), 1.0f));
  const platform::RgbImage withAdapter = adapted->generateTextToImage("sks toy", parameters);
  EXPECT_TRUE(adapted->transformerHasMergedLoRAs());
  EXPECT_GT(meanPixelDifference(withAdapter, base), 0.2);
}

}  // namespace
}  // namespace flux2::testing
