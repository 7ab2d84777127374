/*
 * Gives the trainer tests a ready dataset, a quiet configuration and a scratch folder, so a test
 * only has to build a transformer and a trainer. SetUp fills the latents and embeddings, config()
 * derives settings that write under the folder, and run() trains and collects the losses through
 * the progress callback. TearDown deletes whatever the run wrote.
 */
#pragma once
// A tiny transformer, one or two cached latents and captions, and a trainer writing into a
// temporary folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "Flux2Core/Training/Loop/SimpleLoRATrainer.h"
#include "tests/Flux2Core/Training/TrainingTestSupport.h"

namespace flux2::testing {

class TrainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = std::filesystem::temp_directory_path() / ("trainer-" + std::to_string(::getpid()) + "-" +
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears leftovers of an aborted run, whose checkpoints could otherwise satisfy a file check.
    std::filesystem::remove_all(folder);
    // 64 × 64 images: 8 × 8 latents of 4 channels, 16 tokens once packed.
    latents = {{"cat.png", randomArray({4, 8, 8}, 41), 64, 64, std::nullopt},
               {"dog.png", randomArray({4, 8, 8}, 42), 64, 64, std::nullopt}};
    // The keys equal the image names without extension, which is how a latent finds its caption.
    embeddings = {{"cat", {"a photo of sks cat", randomArray({3, 12}, 43)}},
                  {"dog", {"a photo of sks dog", randomArray({3, 12}, 44)}}};
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  SimpleLoRAConfig config(int64_t steps) const {
    SimpleLoRAConfig c(folder / "run");
    c.rank = 4;
    // Alpha over rank gives an adapter scale of 8 / 4 = 2.
    c.alpha = 8.0f;
    c.learningRate = 0.005f;
    c.maxSteps = steps;
    // Far above the step counts used, so periodic checkpoints appear only where a test lowers it.
    c.saveEveryNSteps = 1000;
    c.generateLearningCurve = false;
    c.dopEnabled = false;
    return c;
  }

  // Trains and returns every step's loss.
  static std::vector<float> run(SimpleLoRATrainer& trainer, Flux2Transformer2DModel& transformer,
                                const std::vector<CachedLatentEntry>& latents,
                                const std::map<std::string, CachedEmbeddingEntry>& embeddings, int64_t startStep = 0,
                                std::function<void(int64_t)> afterStep = nullptr) {
    std::vector<float> losses;
    // The callback refers to this call's local vector and is meant for the train() call below;
    // another run() installs its own.
    trainer.setProgressCallback([&](int64_t step, int64_t, float loss) {
      losses.push_back(loss);
      if (afterStep) afterStep(step);
    });
    trainer.train(transformer, latents, embeddings, nullptr, nullptr, startStep);
    return losses;
  }

  std::filesystem::path folder;
  std::vector<CachedLatentEntry> latents;
  std::map<std::string, CachedEmbeddingEntry> embeddings;
};

}  // namespace flux2::testing
