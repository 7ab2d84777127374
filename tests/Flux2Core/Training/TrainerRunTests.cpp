/*
 * Exercises the LoRA trainer from its defaults and small helpers up to complete runs on a tiny
 * transformer. Helpers are checked with hand-computed values and gradients with finite
 * differences. Whole runs are compared with each other: same seed, compiled against uncompiled,
 * and interrupted then resumed against uninterrupted. Saved adapters are read back by the trainer
 * and also merged by the inference loader, so both readers must agree with what training wrote.
 * The runs use the fixture's folder, and tests that train repeatedly clear its run directory in
 * between.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <numeric>

#include "Flux2Core/LoRA/LoRAManager.h"
#include "Flux2Core/Loading/Flux2WeightLoader.h"
#include "Flux2Core/Pipeline/LatentUtils.h"
#include "Flux2Core/Training/Model/LoRAInjectedLinear.h"
#include "Flux2Core/Training/Model/LoRATargetBlocks.h"
#include "Flux2Core/Training/Optimizer/ResumableAdamW.h"
#include "Flux2Core/Transformer/Flux2RoPE.h"
#include "Flux2Core/Utils/Flux2Error.h"
#include "Tensor/IO.h"
#include "Tensor/NN/Gradients.h"
#include "tests/Flux2Core/Training/TrainerFixture.h"
#include "tests/Support/ThrownError.h"

namespace flux2 {
namespace {

using tensor::Array;
using testing::maxAbsDiff;
using testing::randomArray;
using testing::tinyTransformer;
using testing::TrainerTest;

TEST(SimpleLoRAConfig, DefaultsAndModeTexts) {
  const SimpleLoRAConfig c("/tmp/out");
  EXPECT_EQ(c.rank, 32);
  EXPECT_EQ(c.alpha, 32.0f);
  EXPECT_EQ(c.optimizerType, OptimizerType::adamw);
  EXPECT_EQ(c.learningRate, 0.0001f);
  EXPECT_EQ(c.weightDecay, 0.0001f);
  EXPECT_EQ(c.maxSteps, 3000);
  EXPECT_EQ(c.timestepSampling, SimpleLoRAConfig::TimestepSamplingMode::balanced);
  EXPECT_EQ(c.lossWeighting, SimpleLoRAConfig::LossWeightingMode::bellShaped);
  EXPECT_TRUE(c.dopEnabled);
  EXPECT_EQ(c.dopPreservationClass, "person");
  EXPECT_EQ(c.saveEveryNSteps, 250);
  EXPECT_EQ(c.validationSeed, 42u);
  EXPECT_EQ(c.vlmScoringMinDelta, 3.0f);
  EXPECT_EQ(c.vlmScoringDegradationThreshold, 15.0f);
  // Mode texts are matched case-sensitively, and an unknown text gives an empty result rather than
  // a default.
  EXPECT_FALSE(SimpleLoRAConfig::TimestepSamplingMode::fromRawValue("Balanced"));
  EXPECT_FALSE(SimpleLoRAConfig::LossWeightingMode::fromRawValue("bellshaped"));
  EXPECT_EQ(SimpleLoRAConfig::LossWeightingMode::fromRawValue("bellShaped"),
            SimpleLoRAConfig::LossWeightingMode::bellShaped);
  SimpleLoRAConfig zero("/tmp/out");
  // Assigning a zero interval is accepted; validate() is what rejects it.
  zero.saveEveryNSteps = 0;
  EXPECT_EQ(testsupport::thrownKind<Flux2Error>([&] { zero.validate(); }), Flux2Error::Kind::invalidConfiguration);
}

TEST(SimpleLoRATrainer, TimestepModesAndPacking) {
  struct Case {
    SimpleLoRAConfig::TimestepSamplingMode mode;
    int lo, hi;
  };
  for (const Case& c : {Case{SimpleLoRAConfig::TimestepSamplingMode::uniform, 0, 999},
                        Case{SimpleLoRAConfig::TimestepSamplingMode::content, 0, 999},
                        Case{SimpleLoRAConfig::TimestepSamplingMode::style, 0, 999},
                        Case{SimpleLoRAConfig::TimestepSamplingMode::balanced, 0, 999}}) {
    SimpleLoRAConfig config("/tmp/out");
    config.timestepSampling = c.mode;
    SimpleLoRATrainer trainer(config, Flux2Model::klein4BBase);
    // The fixed key makes the draw repeatable. With 4000 samples the uniform mean has a standard
    // error of about 289 / √4000 ≈ 4.6, so the margin of 30 below is wide.
    const auto t = trainer.sampleTimesteps(4000, tensor::random::key(3)).toVector<int32_t>();
    const double mean = std::accumulate(t.begin(), t.end(), 0.0) / double(t.size());
    EXPECT_GE(*std::min_element(t.begin(), t.end()), c.lo);
    EXPECT_LE(*std::max_element(t.begin(), t.end()), c.hi);
    // u³ piles up at low noise for content, at high noise for style.
    if (c.mode == SimpleLoRAConfig::TimestepSamplingMode::content) {
      // The mean of u³ is 1/4, about 250 on this scale; the mirrored style mode averages about
      // 750.
      EXPECT_LT(mean, 300);
    }
    if (c.mode == SimpleLoRAConfig::TimestepSamplingMode::style) {
      EXPECT_GT(mean, 700);
    }
    if (c.mode == SimpleLoRAConfig::TimestepSamplingMode::uniform) {
      EXPECT_NEAR(mean, 500, 30);
    }
  }
  // Tokens row by row over the 2 × 2 patches, each holding its channels' patches in row order.
  const Array x = tensor::reshape(tensor::arange(0.0, 32.0), {1, 2, 4, 4});
  const Array packed = SimpleLoRATrainer::packLatentsForTransformer(x, 2);
  EXPECT_EQ(packed.shape(), (tensor::Shape{1, 4, 8}));
  // Picks batch 0, token 1, the upper right patch. Channel 0 holds 2, 3 in its first row and 6, 7
  // in its second; channel 1 starts 16 higher and gives 18, 19, 22, 23.
  EXPECT_EQ(tensor::take(tensor::take(packed, 0, 0), 1, 0).toVector<float>(),
            (std::vector<float>{2, 3, 6, 7, 18, 19, 22, 23}));
  // Training and inference must pack alike, or an adapter would be trained on another token order
  // than it is used with.
  EXPECT_EQ(maxAbsDiff(packed, LatentUtils::packLatents(x, 2)), 0.0f);
}

TEST(SimpleLoRATrainer, FindCaptionAndLoRALayer) {
  const std::map<std::string, CachedEmbeddingEntry> table = {
      {"b.png", {"x", Array()}}, {"c", {"y", Array()}}, {"a", {"z", Array()}}};
  // The full file name is tried first, then the name without folder and extension, then the
  // table's first key. The map is sorted, so that first key is "a" although it was listed last.
  EXPECT_EQ(SimpleLoRATrainer::findCaption("b.png", table), "b.png");
  EXPECT_EQ(SimpleLoRATrainer::findCaption("dir/c.jpg", table), "c");
  EXPECT_EQ(SimpleLoRATrainer::findCaption("zzz.png", table), "a");  // first key of the table
  EXPECT_EQ(SimpleLoRATrainer::findCaption("x", {}), "");

  // Four single-stream blocks are needed because index 3 is looked up below.
  auto model = tinyTransformer(7, 1, 4);
  model->applyLoRA(2, std::nullopt, LoRATargetBlocks::all());
  // Adapter file names use snake case and differ by block type: the output layer is to_out in a
  // single-stream block but to_out.0 in a double-stream one.
  EXPECT_EQ(SimpleLoRATrainer::findLoRALayer(*model, "single_transformer_blocks.3.attn.to_out.lora_B.weight"),
            model->singleTransformerBlocks[3]->attn->toOut.get());
  EXPECT_EQ(SimpleLoRATrainer::findLoRALayer(*model, "transformer_blocks.0.attn.to_out.0.lora_A.weight"),
            model->transformerBlocks[0]->attn->toOut.get());
  EXPECT_EQ(SimpleLoRATrainer::findLoRALayer(*model, "transformer_blocks.0.ff_context.linear_out.lora_A.weight"),
            model->transformerBlocks[0]->ffContext->linearOut.get());
  // An index out of range, a negative index and a layer outside the adapter's targets all give
  // null instead of an exception.
  EXPECT_EQ(SimpleLoRATrainer::findLoRALayer(*model, "transformer_blocks.99.attn.to_q.lora_A.weight"), nullptr);
  EXPECT_EQ(SimpleLoRATrainer::findLoRALayer(*model, "transformer_blocks.-1.attn.to_q.lora_A.weight"), nullptr);
  EXPECT_EQ(SimpleLoRATrainer::findLoRALayer(*model, "proj_out.lora_A.weight"), nullptr);
}

// Gradients of the task loss with respect to LoRA factors against central differences, on one
// double- and one single-stream block.
TEST(SimpleLoRATrainer, LoRAGradientsMatchFiniteDifferences) {
  auto model = tinyTransformer(9, 1, 1);
  model->applyLoRA(2, 4.0f, LoRATargetBlocks::all());
  tensor::nn::Parameters ups;
  uint64_t seed = 500;
  // The gradient of loraA contains loraB as a factor. With loraB at zero, the usual LoRA start,
  // the loraA checks would compare zero with zero, so random values are put in.
  for (const auto& [key, value] : model->trainableParameters())
    if (key.ends_with("loraB")) ups[key] = randomArray(value.shape(), seed++, 0.3);
  model->update(ups);
  // The order matters: everything is frozen first and the adapter is then released, while the
  // reverse would leave nothing to train.
  model->freeze();
  model->unfreezeLoRAParameters();

  SimpleLoRAConfig config("/tmp/unused");
  config.lossWeighting = SimpleLoRAConfig::LossWeightingMode::bellShaped;
  SimpleLoRATrainer trainer(config, Flux2Model::klein4BBase);
  // The loss function reads these by position. The image sequence has 6 tokens to match the 2 x 3
  // position grid, and the text sequence has 3 to match its ids.
  const std::vector<Array> inputs = {randomArray({2, 6, 16}, 1),
                                     randomArray({2, 3, 12}, 2),
                                     Array::fromVector<float>({0.3f, 0.8f}, {2}),
                                     generateImagePositionIDs(2, 3),
                                     generateTextPositionIDs(3),
                                     randomArray({2, 6, 16}, 3),
                                     Array::scalar(0.0, tensor::float32),
                                     Array::scalar(0.0, tensor::int32)};
  auto lossOf = [&](tensor::nn::Module& m, const std::vector<Array>& a) {
    return trainer.lossFunction(static_cast<Flux2Transformer2DModel&>(m), a);
  };
  auto [values, grads] = tensor::nn::valueAndGrad(lossOf)(*model, inputs);
  const std::vector<std::string> keys = {"transformerBlocks.0.attn.toQ.loraA", "transformerBlocks.0.ff.linearOut.loraB",
                                         "singleTransformerBlocks.0.attn.toQkvMlp.loraA",
                                         "singleTransformerBlocks.0.attn.toOut.loraB"};
  for (const std::string& key : keys) {
    ASSERT_TRUE(grads.count(key)) << key;
    const Array original = model->parameters().at(key);
    const auto analytic = grads.at(key).toVector<float>();
    const auto base = original.toVector<float>();
    // First, middle and last element: a sample that catches layout errors without two forward
    // passes for each weight.
    for (size_t i : {size_t(0), base.size() / 2, base.size() - 1}) {
      // The central difference has an error of order h², while a much smaller step would drown in
      // the float rounding of the loss.
      const float h = 1e-2f;
      auto lossAt = [&](float delta) {
        std::vector<float> moved = base;
        moved[i] += delta;
        model->update({{key, Array::fromVector<float>(moved, original.shape())}});
        return trainer.lossFunction(*model, inputs)[0].item<float>();
      };
      const float numeric = (lossAt(h) - lossAt(-h)) / (2 * h);
      // Puts the weight back, so the next difference starts from the point at which the gradients
      // were taken.
      model->update({{key, original}});
      // The margin is absolute plus relative: for a slope of 0.1 it is 0.002 + 0.003 = 0.005. The
      // absolute part covers slopes close to zero.
      EXPECT_NEAR(analytic[i], numeric, 2e-3f + 0.03f * std::abs(numeric)) << key << "[" << i << "]";
    }
  }
}

TEST_F(TrainerTest, LossFallsOverThirtySteps) {
  // Small weights: a smooth model whose loss the adapter can move within 30 steps.
  auto transformer = tinyTransformer(7, 2, 2, 0.05);
  SimpleLoRAConfig c = config(30);
  c.learningRate = 0.05f;
  c.timestepSampling = SimpleLoRAConfig::TimestepSamplingMode::content;  // low noise: a steadier loss
  SimpleLoRATrainer trainer(c, Flux2Model::klein4BBase);
  const std::vector<float> losses = run(trainer, *transformer, {latents[0]}, embeddings);
  ASSERT_EQ(losses.size(), 30u);
  // A single loss depends on that step's random timestep and noise, so the last five are averaged.
  const float last = std::accumulate(losses.end() - 5, losses.end(), 0.0f) / 5;
  std::string all;
  for (float l : losses) all += std::to_string(l) + " ";
  EXPECT_LT(last, losses.front()) << all;
  EXPECT_TRUE(std::filesystem::exists(folder / "run" / "lora_final.safetensors"));
  EXPECT_FALSE(trainer.running());
}

TEST_F(TrainerTest, SameSeedSameLosses) {
  auto a = tinyTransformer(), b = tinyTransformer();
  SimpleLoRATrainer first(config(4), Flux2Model::klein4BBase), second(config(4), Flux2Model::klein4BBase);
  // Exact equality is intended: both transformers are built with the same default arguments, and
  // all randomness in the runs has to come from the seed.
  EXPECT_EQ(run(first, *a, latents, embeddings), run(second, *b, latents, embeddings));
}

// The compiled whole step (loss, gradients, lazy clipping, update in one function) trains as the
// step-by-step path does: the same losses and the same adapter.
TEST_F(TrainerTest, CompiledStepMatchesTheUncompiledStep) {
  std::vector<std::vector<float>> losses;
  std::vector<tensor::nn::Parameters> adapters;
  for (bool compiled : {false, true}) {
    // Keeps files of the uncompiled run out of the compiled one.
    std::filesystem::remove_all(folder / "run");
    auto transformer = tinyTransformer();
    SimpleLoRAConfig c = config(4);
    c.compileTraining = compiled;
    SimpleLoRATrainer trainer(c, Flux2Model::klein4BBase);
    ::testing::internal::CaptureStdout();
    losses.push_back(run(trainer, *transformer, latents, embeddings));
    const std::string log = ::testing::internal::GetCapturedStdout();
    // The log line shows that the compiled path was really taken; otherwise the test could compare
    // the plain path with itself.
    EXPECT_EQ(log.find("Compiled training step: ENABLED") != std::string::npos, compiled) << log;
    EXPECT_FALSE(trainer.compiledTrainingStep);  // it referred to the run's optimizer
    adapters.push_back(transformer->getLoRAParameters());
  }
  ASSERT_EQ(losses[1].size(), 4u);
  // A small tolerance instead of equality, because a compiled graph may evaluate float operations
  // in another order.
  for (size_t i = 0; i < losses[0].size(); ++i) EXPECT_NEAR(losses[1][i], losses[0][i], 1e-5f) << i;
  for (const auto& [key, array] : adapters[0]) EXPECT_LT(maxAbsDiff(adapters[1].at(key), array), 1e-5f) << key;
}

// A run stopped part-way and resumed from its checkpoint gives the uninterrupted run's losses:
// after a checkpoint inside an accumulation window, and after a stop request whose checkpoint
// was taken before its step trained (also before the first step, with no loss recorded yet).
TEST_F(TrainerTest, ResumeEqualsUninterrupted) {
  auto make = [&] {
    SimpleLoRAConfig c = config(6);
    // Windows cover steps 1-2, 3-4 and 5-6, so the checkpoint at step 3 falls in the middle of
    // one. The gradient gathered in step 3 must survive the resume, or the update after step 4
    // would differ.
    c.gradientAccumulationSteps = 2;
    c.saveEveryNSteps = 3;
    return c;
  };
  auto whole = tinyTransformer();
  SimpleLoRATrainer uninterrupted(make(), Flux2Model::klein4BBase);
  const std::vector<float> expected = run(uninterrupted, *whole, latents, embeddings);
  ASSERT_EQ(expected.size(), 6u);

  struct Case {
    const char* name;
    bool stopRequest;  // through the controller's ".stop" file rather than stop()
    int64_t resumeFrom;
    // The checkpoint at 3 is written after step 3 trained, so the resumed run begins with 4. A
    // stop request at 5 saves before step 5 trains, so the resumed run still has to do 5 itself.
    size_t firstResumedStep;
  };
  for (const Case& c : {Case{"after checkpoint 3", false, 3, 4}, Case{"stop request at 5", true, 5, 5},
                        Case{"stop request at 1", true, 1, 1}}) {
    std::filesystem::remove_all(folder / "run");
    auto interrupted = tinyTransformer();
    auto controller = std::make_shared<TrainingController>(folder / "run");
    SimpleLoRATrainer firstPart(make(), Flux2Model::klein4BBase, controller);
    // The callback first fires after step 1, too late to stop before it, so the file has to exist
    // before training starts, and so does its folder.
    if (c.stopRequest && c.resumeFrom == 1) {
      std::filesystem::create_directories(folder / "run");
      std::ofstream(folder / "run" / ".stop");
    }
    run(firstPart, *interrupted, latents, embeddings, 0, [&](int64_t step) {
      // Written in the callback of the step before, so the request is found as the next step
      // begins: for a stop at 5 it appears after step 4.
      if (c.stopRequest && step == c.resumeFrom - 1) std::ofstream(folder / "run" / ".stop");
      if (!c.stopRequest && step == 3) firstPart.stop();
    });
    std::filesystem::remove(folder / "run" / ".stop");
    // Checkpoint folders carry the step padded to six digits; the five literal zeros fit because
    // the steps here have one digit.
    ASSERT_TRUE(std::filesystem::exists(folder / "run" / ("checkpoint_00000" + std::to_string(c.resumeFrom))))
        << c.name;

    // Starts from the same base weights without an adapter, so the trained state can come only
    // from the checkpoint.
    auto fresh = tinyTransformer();
    SimpleLoRATrainer resumed(make(), Flux2Model::klein4BBase);
    const std::vector<float> rest = run(resumed, *fresh, latents, embeddings, c.resumeFrom);
    // Drops the losses before the first resumed step: 4 leaves steps 4 to 6, 5 leaves 5 and 6, and
    // 1 leaves all six.
    const std::vector<float> tail(expected.begin() + long(c.firstResumedStep - 1), expected.end());
    EXPECT_EQ(rest, tail) << c.name;
  }
}

TEST_F(TrainerTest, CheckpointFilesAndAdapterRoundTrip) {
  auto transformer = tinyTransformer();
  SimpleLoRAConfig c = config(2);
  // With rank 4 the scale becomes 4 instead of the fixture's 2, so a reader that ignored the
  // stored alpha would miss the output comparison below.
  c.alpha = 16.0f;
  SimpleLoRATrainer trainer(c, Flux2Model::klein4BBase);
  run(trainer, *transformer, latents, embeddings);
  ResumableAdamW optimizer(0.001f, {0.9f, 0.999f}, 1e-8f, 0.0f, false);
  // Called directly with a step the run never reached, so the folder checked next can come only
  // from this call.
  trainer.saveCheckpoint(7, *transformer, optimizer, true);
  const auto checkpoint = folder / "run" / "checkpoint_000007";
  for (const char* name :
       {"lora.safetensors", "optimizer_state.safetensors", "training_state.json", ".pause_checkpoint"})
    EXPECT_TRUE(std::filesystem::exists(checkpoint / name)) << name;

  const auto file = tensor::io::loadSafetensors((folder / "run" / "lora_final.safetensors").string());
  EXPECT_EQ(file.metadata.at("lora_alpha"), "16.0");
  EXPECT_EQ(file.metadata.at("lora_rank"), "4");
  EXPECT_EQ(file.metadata.at("target_model"), "klein-4b-base");
  EXPECT_EQ(file.metadata.at("software"), "veltrane");
  EXPECT_EQ(file.arrays.size(), transformer->getLoRAParameters().size());

  // Loaded back into fresh wrappers: every matrix exactly.
  auto reloaded = tinyTransformer();
  // The wrappers must exist before loading, as the matrices are copied into them; rank and alpha
  // repeat those of the training run.
  reloaded->applyLoRA(4, 16.0f, LoRATargetBlocks::all());
  SimpleLoRATrainer::loadLoRACheckpoint(*reloaded, checkpoint / "lora.safetensors");
  const auto before = transformer->getLoRAParameters(), after = reloaded->getLoRAParameters();
  for (const auto& [key, array] : before) EXPECT_EQ(maxAbsDiff(after.at(key), array), 0.0f) << key;

  // The inference loader's merge gives the trained adapter's output.
  const Array img = randomArray({1, 6, 16}, 11), txt = randomArray({1, 3, 12}, 12);
  const Array t = Array::fromVector<float>({0.4f}, {1});
  auto forward = [&](Flux2Transformer2DModel& m) {
    return m(img, txt, t, Array(), generateImagePositionIDs(2, 3), generateTextPositionIDs(3));
  };
  auto base = tinyTransformer();
  // Taken before the merge, which changes the weights of this same model.
  const Array plain = forward(*base);
  LoRAManager manager;
  manager.loadLoRA(LoRAConfig((folder / "run" / "lora_final.safetensors").string()));
  Flux2WeightLoader::mergeLoRAWeights(manager, *base);
  // Shows first that the adapter changes the output noticeably. Without this, a merge that did
  // nothing could pass the next check with an adapter that does nothing.
  EXPECT_GT(maxAbsDiff(forward(*transformer), plain), 1e-4f);
  EXPECT_LT(maxAbsDiff(forward(*base), forward(*transformer)), 1e-4f);
}

TEST_F(TrainerTest, RefusesEmptyInputs) {
  auto transformer = tinyTransformer();
  SimpleLoRATrainer trainer(config(2), Flux2Model::klein4BBase);
  EXPECT_EQ(testsupport::thrownKind<Flux2Error>([&] { trainer.train(*transformer, {}, embeddings); }),
            Flux2Error::Kind::noLatents);
  EXPECT_EQ(testsupport::thrownKind<Flux2Error>([&] { trainer.train(*transformer, latents, {}); }),
            Flux2Error::Kind::noEmbeddings);
  // A refused call must not leave the trainer marked as running.
  EXPECT_FALSE(trainer.running());
  std::optional<tensor::nn::Parameters> none;
  ResumableAdamW optimizer(0.001f, {0.9f, 0.999f}, 1e-8f, 0.0f, false);
  try {
    // Calls the step without a train() that got as far as preparing position ids, so the lookup
    // for 32x48 has to fail with an error naming that size.
    trainer.trainStep(latents[0].latent, embeddings.begin()->second.embedding, std::nullopt, std::nullopt, 32, 48,
                      *transformer, optimizer, none, true);
    ADD_FAILURE();
  } catch (const Flux2Error& e) {
    EXPECT_EQ(e.kind(), Flux2Error::Kind::noPositionIds);
    EXPECT_STREQ(e.what(), "No position IDs cached for resolution: 32x48");
  }
}

}  // namespace
}  // namespace flux2
