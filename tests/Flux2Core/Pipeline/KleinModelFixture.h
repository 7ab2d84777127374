#pragma once
// A small klein models folder written once per test binary, the catalogues pointed at it, and a
// pipeline whose protected parts the tests can reach.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "Flux2Core/Configuration/ModelRegistry.h"
#include "Flux2Core/Pipeline/Flux2Pipeline.h"
#include "Flux2Core/Utils/Flux2Error.h"
#include "FluxTextEncoders/FluxTextEncoders.h"
#include "FluxTextEncoders/Loading/TextEncoderModelDownloader.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "tools/KleinDemoModel/KleinDemoModel.h"

namespace flux2::testing {

struct TestPipeline : Flux2Pipeline {
  using Flux2Pipeline::encodeReferenceImages;
  using Flux2Pipeline::Flux2Pipeline;
  using Flux2Pipeline::loadTextEncoder;
  using Flux2Pipeline::loadTransformer;
  using Flux2Pipeline::loadVAE;
  using Flux2Pipeline::postprocessVAEOutput;
  using Flux2Pipeline::transformer_;
  using Flux2Pipeline::unloadTransformer;
  using Flux2Pipeline::vae_;
};

// The folder is written on first use and removed when the test binary ends.
class KleinModelFolder : public ::testing::Environment {
 public:
  static KleinModelFolder& shared() {
    static KleinModelFolder* folder = [] {
      auto* f = new KleinModelFolder;
      ::testing::AddGlobalTestEnvironment(f);  // owned by the framework from here on
      f->root = std::filesystem::temp_directory_path() / ("klein-pipeline-" + std::to_string(::getpid()));
      std::filesystem::remove_all(f->root);
      f->model = demo::writeKleinDemoModel(f->root / "models");
      return f;
    }();
    return *folder;
  }
  void TearDown() override {
    fluxtext::FluxTextEncoders::shared().unloadKleinModel();
    ModelRegistry::setCustomModelsDirectory(std::nullopt);
    fluxtext::TextEncoderModelDownloader::setCustomModelsDirectory(std::nullopt);
    std::filesystem::remove_all(root);
  }

  std::filesystem::path root;
  demo::KleinDemoModel model;
};

class KleinModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root = KleinModelFolder::shared().root;
    written = KleinModelFolder::shared().model;
  }
  void SetUp() override {
    ModelRegistry::setCustomModelsDirectory(root / "models");
    fluxtext::TextEncoderModelDownloader::setCustomModelsDirectory(root / "models");
  }

  static std::unique_ptr<TestPipeline> pipeline(TransformerQuantization quantization = TransformerQuantization::bf16,
                                                ModelRegistry::VAEVariant vae = ModelRegistry::VAEVariant::smallDecoder,
                                                Flux2Model model = Flux2Model::klein4B,
                                                std::optional<std::filesystem::path> textEncoder = std::nullopt) {
    return std::make_unique<TestPipeline>(model, Flux2QuantizationConfig{MistralQuantization::mlx8bit, quantization},
                                          MemoryOptimizationConfig::disabled, vae, std::nullopt, textEncoder);
  }

  static Flux2GenerationParameters small(int64_t height = 64, int64_t width = 64, int64_t steps = 2) {
    Flux2GenerationParameters p;
    p.height = height;
    p.width = width;
    p.steps = steps;
    p.seed = 7;
    return p;
  }
  // The same with fixed text embeddings in place of the text encoder, for tests of the loops.
  static Flux2GenerationParameters fast(int64_t height = 64, int64_t width = 64, int64_t steps = 2) {
    Flux2GenerationParameters p = small(height, width, steps);
    p.precomputedEmbeddings = tensor::random::normal({1, 16, 3 * demo::KleinDemoModelSpec{}.textHidden},
                                                     tensor::float32, 0, 1, tensor::random::key(11));
    return p;
  }

  static inline std::filesystem::path root;
  static inline demo::KleinDemoModel written;
};

// Expects a Flux2Error of the given kind whose payload is the given text.
template <class F>
void expectFlux2Error(F&& f, Flux2Error::Kind kind, const std::string& text) {
  try {
    f();
    ADD_FAILURE() << "no error, expected " << text;
  } catch (const Flux2Error& e) {
    EXPECT_EQ(e.kind(), kind) << e.caseText();
    EXPECT_EQ(e.detail(), text);
  }
}

}  // namespace flux2::testing
