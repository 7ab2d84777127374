/*
 * Applies diffusers-style VAE checkpoints to a tiny autoencoder and checks what the model ends up
 * holding. The fixture takes random weights from a throwaway model, keeps them once under the
 * module's own names and once under the names used in files, and adds batch norm statistics to the
 * second set. Each test then passes that checkpoint, whole or altered, through applyVAEWeights to
 * a new model. Results are judged by decoded output, by array ids that show whether a tensor was
 * replaced, by log lines, or by the error thrown.
 */
#include <gtest/gtest.h>

#include "tests/Flux2Core/Loading/LoadingTest.h"
#include "tests/Flux2Core/Transformer/NetworkTestSupport.h"
#include "tests/Support/ThrownError.h"

namespace flux2::loadingtest {
namespace {

class VAELoadingTest : public ::testing::Test {
 protected:
  // The batch norm entries go into checkpoint and not into params, because the model holds them
  // apart from its parameters. A variance of 1.5 differs from a default of ones, so a model that
  // skipped the statistics would decode differently.
  void SetUp() override {
    auto source = std::make_shared<AutoencoderKLFlux2>(testing::tinyVAEConfig());
    params = testing::randomWeights(*source, 50);
    checkpoint = testing::diffusersVAECheckpoint(params);
    checkpoint["bn.running_mean"] = testing::randomArray({16}, 1);
    checkpoint["bn.running_var"] = tensor::ones({16}) + 0.5f;
    // The model has no slot for this counter. It is the one key that a complete checkpoint still
    // reports as not found.
    checkpoint["bn.num_batches_tracked"] = Array(3.0f);
  }
  static std::shared_ptr<AutoencoderKLFlux2> fresh() {
    return std::make_shared<AutoencoderKLFlux2>(testing::tinyVAEConfig());
  }
  Weights params, checkpoint;
};

TEST_F(VAELoadingTest, CheckpointDecodesLikeTheWeightsSetDirectly) {
  auto file = testing::writeSafetensors(testing::freshDir("vae") / "diffusion_pytorch_model.safetensors", checkpoint);
  auto loaded = fresh();
  auto lines = logLines([&] { Flux2WeightLoader::applyVAEWeights(Flux2WeightLoader::loadWeights(file), *loaded); });
  // The warning gives the key after conversion to module naming, not as bn.num_batches_tracked.
  // The applied total below equals params.size(), so the mean and variance are not counted in it.
  EXPECT_TRUE(hasLine(lines, "[Flux2] VAE Warning: No parameter found for key: latentBatchNorm.numBatchesTracked"));
  EXPECT_TRUE(hasLine(lines, "[Flux2] Applied " + std::to_string(params.size()) + " weights to VAE (1 not found)"));

  auto direct = fresh();
  // This model bypasses key conversion and layout changes, which makes it the reference for the
  // loader. The statistics need their own call because params lacks them.
  direct->update(params, tensor::nn::Verify::All);
  direct->loadBatchNormStats(checkpoint.at("bn.running_mean"), checkpoint.at("bn.running_var"));
  Array z = testing::randomArray({1, 4, 2, 2}, 9);
  // The difference must be exactly zero: both models should hold identical values and run the same
  // decode, so any tolerance would hide a misplaced weight.
  EXPECT_EQ(testing::maxAbsDiff(loaded->decode(z), direct->decode(z)), 0.0f);
  EXPECT_EQ(testing::maxAbsDiff(loaded->batchNormRunningVar(), checkpoint.at("bn.running_var")), 0.0f);
}

// Covers statistics without parameters, then one statistic without its partner. In the first case
// the load throws because no parameter matched, yet the model already holds the given mean. In the
// second the lone mean is not stored.
TEST_F(VAELoadingTest, BatchNormStatisticsNeedBothHalves) {
  auto vae = fresh();
  const Array mean0 = vae->batchNormRunningMean();
  try {
    Flux2WeightLoader::applyVAEWeights(
        {{"bn.running_mean", checkpoint.at("bn.running_mean")}, {"bn.running_var", checkpoint.at("bn.running_var")}},
        *vae);
    FAIL();
  } catch (const Flux2Error& e) {
    EXPECT_EQ(e.description(),
              "Model component not loaded: None of the 2 loaded tensors match the VAE — the weight files belong to a "
              "different model or component");
  }
  // Comparing ids asks whether it is the same array, which is stricter than comparing values.
  EXPECT_EQ(vae->batchNormRunningMean().id(), checkpoint.at("bn.running_mean").id());

  auto other = fresh();
  const Array before = other->batchNormRunningMean();
  Weights half = {{"bn.running_mean", checkpoint.at("bn.running_mean")}, {"quant_conv.bias", tensor::zeros({8})}};
  auto lines = logLines([&] {
    EXPECT_EQ(testsupport::thrownKind<Flux2Error>([&] { Flux2WeightLoader::applyVAEWeights(half, *other); }),
              Flux2Error::Kind::weightLoadingFailed);
  });
  EXPECT_EQ(other->batchNormRunningMean().id(), before.id());
  // No warning means both keys were recognised, so the refusal comes from what the set lacks and
  // not from an unknown name.
  EXPECT_EQ(countWith(lines, "No parameter found"), 0u);
}

// Every parameter and both statistics must come from the file: a VAE on its start values, or
// normalising latents with zeros and ones, decodes noise.
TEST_F(VAELoadingTest, AFileThatLacksATensorIsRefusedByName) {
  struct Case {
    const char* removed;
    std::string named;
  };
  // A missing parameter is named in module form (convIn), while a missing statistic keeps its key
  // from the checkpoint.
  for (const auto& c :
       {Case{"decoder.conv_in.bias", "decoder.convIn.bias"}, Case{"bn.running_var", "bn.running_var"}}) {
    SCOPED_TRACE(c.removed);
    Weights partial = checkpoint;
    partial.erase(c.removed);
    auto vae = fresh();
    try {
      Flux2WeightLoader::applyVAEWeights(partial, *vae);
      FAIL();
    } catch (const Flux2Error& e) {
      EXPECT_EQ(
          e.description(),
          "Failed to load weights: the VAE weights leave a parameter unfilled: no tensor filled \"" + c.named + "\"");
    }
  }
}

// A wrong shape in a parameter or in a statistic must be found before anything is stored. If
// tensors were assigned one by one, those handled before the bad one would have new ids, and the
// comparison with the earlier snapshot would fail.
TEST_F(VAELoadingTest, RefusedFilesStoreNothing) {
  for (const char* key : {"decoder.conv_in.weight", "bn.running_var"}) {
    SCOPED_TRACE(key);
    Weights bad = checkpoint;
    bad[key] = tensor::zeros({3, 3});
    auto vae = fresh();
    const Weights before = vae->parameters();
    const Array mean = vae->batchNormRunningMean();
    EXPECT_EQ(testsupport::thrownKind<tensor::TensorError>([&] { Flux2WeightLoader::applyVAEWeights(bad, *vae); }),
              tensor::TensorError::Kind::update);
    for (const auto& [k, v] : vae->parameters()) EXPECT_EQ(v.id(), before.at(k).id()) << k;
    EXPECT_EQ(vae->batchNormRunningMean().id(), mean.id());
  }
}

// The loader keeps convolutions channels-last; a refusal tells them as the file holds them.
TEST_F(VAELoadingTest, MisshapenConvolutionsAreToldInTheFilesOrder) {
  const tensor::Shape file = checkpoint.at("decoder.conv_in.weight").shape();  // [out, in, kh, kw]
  ASSERT_EQ(file.size(), 4u);
  Weights bad = checkpoint;
  // One extra input channel makes the expected and actual shapes differ in the second number. A
  // message in channels-last order would put that number at the end and not match.
  bad["decoder.conv_in.weight"] = tensor::zeros({file[0], file[1] + 1, file[2], file[3]});
  const auto dims = [&](int64_t in) {
    return "[" + std::to_string(file[0]) + ", " + std::to_string(in) + ", " + std::to_string(file[2]) + ", " +
           std::to_string(file[3]) + "]";
  };
  try {
    Flux2WeightLoader::applyVAEWeights(bad, *fresh());
    FAIL();
  } catch (const tensor::TensorError& e) {
    EXPECT_EQ(e.kind(), tensor::TensorError::Kind::update);
    EXPECT_EQ(e.shapeMismatches(), std::vector<std::string>{"decoder.conv_in.weight: expected " + dims(file[1]) +
                                                            ", got " + dims(file[1] + 1)});
  }
}

TEST_F(VAELoadingTest, UnknownKeysAreWarnedAboutTenAtMost) {
  Weights w = checkpoint;
  // Eleven extra keys plus the batch counter make 12 unknown ones: ten are listed and the other
  // two are summed up in the closing line.
  for (int i = 0; i < 11; ++i) w["extra." + std::to_string(i)] = tensor::zeros({1});
  auto vae = fresh();
  auto lines = logLines([&] { Flux2WeightLoader::applyVAEWeights(w, *vae); });
  EXPECT_EQ(countWith(lines, "VAE Warning: No parameter found for key: "), 10u);
  EXPECT_TRUE(hasLine(lines, "[Flux2] ... and 2 more missing VAE parameters"));
}

}  // namespace
}  // namespace flux2::loadingtest
