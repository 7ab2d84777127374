/*
 * Saves small real safetensors files, loads them with TextEncoderWeightLoader and checks which
 * tensors survive, what is reported and how keys are renamed. The fixture supplies an empty folder
 * before a test and switches the global debug flag off after it. That flag decides whether the
 * loader's messages are printed, so tests that read them turn it on before the call they capture.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "FluxTextEncoders/Loading/TextEncoderWeightLoader.h"
#include "FluxTextEncoders/Utils/FluxDebug.h"
#include "Tensor/IO.h"
#include "Tensor/Ops.h"
#include "tests/Support/ThrownError.h"

namespace fs = std::filesystem;
using fluxtext::FluxDebug;
using fluxtext::FluxEncoderError;
using fluxtext::TextEncoderWeightLoader;
using fluxtext::WeightMap;

namespace {

class WeightLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart; clearing the folder removes
    // what an earlier test in this process left.
    dir = fs::path(::testing::TempDir()) / ("te-weights-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  // Runs after a failed test too, so one that turned messages on cannot change the output seen by
  // the next.
  void TearDown() override { FluxDebug::isEnabled = false; }

  void save(const std::string& name, const WeightMap& arrays) {
    tensor::io::saveSafetensors((dir / name).string(), arrays);
  }
  static tensor::Array filled(const tensor::Shape& shape, double value) { return tensor::full(shape, value); }

  fs::path dir;
};

}  // namespace

// The two files hold different keys, so the one key left shows that the shard was not merged in.
TEST_F(WeightLoaderTest, SingleFileWinsOverShards) {
  save("model.safetensors", {{"a", filled({2}, 1)}});
  save("model-00001-of-00001.safetensors", {{"b", filled({2}, 2)}});
  auto w = TextEncoderWeightLoader::loadWeights(dir.string());
  EXPECT_EQ(w.size(), 1u);
  EXPECT_TRUE(w.count("a"));
}

// Shard 3 is absent, and loading goes ahead. Both files carry lm_head.weight with different
// shapes, so shape {3} proves that the second replaced the first.
TEST_F(WeightLoaderTest, IncompleteSeriesLoadsWhatIsThereLaterFileWins) {
  save("model-00001-of-00003.safetensors", {{"lm_head.weight", filled({2}, 1)}, {"x", filled({1}, 0)}});
  save("model-00002-of-00003.safetensors", {{"lm_head.weight", filled({3}, 2)}});
  FluxDebug::isEnabled = true;
  testing::internal::CaptureStdout();
  auto w = TextEncoderWeightLoader::loadWeights(dir.string());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(w.size(), 2u);
  EXPECT_EQ(w.at("lm_head.weight").shape(), (tensor::Shape{3}));
  // The search starts at the closing bracket, leaving the text before it open.
  EXPECT_NE(out.find("] Found 2 safetensor files\n"), std::string::npos) << out;
  // The count is that of the file itself: both tensors are reported, though one is replaced later.
  EXPECT_NE(out.find("] Loaded 2 tensors from model-00001-of-00003.safetensors\n"), std::string::npos) << out;
}

TEST_F(WeightLoaderTest, EmptyFolderAndBadFile) {
  try {
    TextEncoderWeightLoader::loadWeights(dir.string());
    ADD_FAILURE();
  } catch (const FluxEncoderError& e) {
    EXPECT_EQ(e.kind(), FluxEncoderError::Kind::noWeightsFound);
    EXPECT_STREQ(e.what(), "No safetensors files found in model directory");
  }
  std::ofstream(dir / "model.safetensors") << "not a safetensors file";
  // A file that cannot be parsed surfaces as the tensor library's own error, not as the
  // FluxEncoderError used for an empty folder.
  EXPECT_EQ(testsupport::thrownKind<tensor::TensorError>([&] { TextEncoderWeightLoader::loadWeights(dir.string()); }),
            tensor::TensorError::Kind::file);
}

// Conversion strips one leading "model." and nothing more: "model.model.x" becomes "model.x", and
// the same word further inside a key stays.
TEST_F(WeightLoaderTest, KeyConversionAndSummary) {
  WeightMap w = {{"model.layers.0.mlp.up_proj.weight", filled({2, 3}, 1)},
                 {"lm_head.weight", filled({4}, 1)},
                 {"language_model.model.norm.weight", filled({1}, 1)}};
  auto converted = TextEncoderWeightLoader::convertWeightKeys(w);
  EXPECT_TRUE(converted.count("layers.0.mlp.up_proj.weight"));
  EXPECT_TRUE(converted.count("lm_head.weight"));
  EXPECT_TRUE(converted.count("language_model.model.norm.weight"));
  EXPECT_TRUE(TextEncoderWeightLoader::convertWeightKeys({{"model.model.x", filled({1}, 1)}}).count("model.x"));

  WeightMap small = {{"a", filled({2, 3}, 1)}, {"b", filled({4}, 1)}};
  // The flag is still off here, so the summary must print nothing at all.
  testing::internal::CaptureStdout();
  TextEncoderWeightLoader::summarizeWeights(small);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  FluxDebug::isEnabled = true;
  testing::internal::CaptureStdout();
  TextEncoderWeightLoader::summarizeWeights(small);
  std::string out = testing::internal::GetCapturedStdout();
  // Parameters are the product of the shape, 2 * 3 = 6 and 4, which add up to the total of 10.
  EXPECT_NE(out.find("]   a: [2, 3] (6 params)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("]   b: [4] (4 params)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("] Total parameters: 10\n"), std::string::npos) << out;
}
