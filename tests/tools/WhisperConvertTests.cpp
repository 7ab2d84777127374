// The Whisper checkpoint converter's refusals: every checkpoint it cannot place or verify is
// named in the error, never half converted.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "Tensor/Ops.h"
#include "tests/AudioCommon/MediaFixtures.h"
#include "tests/WhisperASR/TinyWhisper.h"
#include "tools/WhisperConvert/Conversion/HfWhisper.h"

namespace fs = std::filesystem;
using whisper::convert::ConversionError;

namespace {

using Weights = std::map<std::string, tensor::Array>;

std::string refusal(const nlohmann::json& config, const Weights& weights) {
  try {
    whisper::convert::convertWhisper(config, weights);
  } catch (const ConversionError& e) {
    return e.what();
  }
  return "(converted)";
}

}  // namespace

TEST(WhisperConvert, RefusesCheckpointsThatDoNotMatchTheirConfiguration) {
  const testwhisper::TinyCheckpoint c = testwhisper::tinyCheckpoint();
  const nlohmann::json config = nlohmann::json::parse(c.config);
  ASSERT_EQ(refusal(config, c.weights), "(converted)");
  const struct {
    const char* name;
    std::function<void(nlohmann::json&, Weights&)> change;
    const char* expected;
  } cases[] = {
      {"size missing", [](nlohmann::json& j, Weights&) { j.erase("d_model"); }, "config.json has no integer 'd_model'"},
      {"size not an integer", [](nlohmann::json& j, Weights&) { j["decoder_layers"] = "2"; },
       "config.json has no integer 'decoder_layers'"},
      {"tensor of another model",
       [](nlohmann::json&, Weights& w) {
         w["model.adapter.weight"] = tensor::zeros({2, 2}, tensor::float32);
       },
       "checkpoint tensor model.adapter.weight has no place in the runtime's networks"},
      {"flat convolution",
       [](nlohmann::json&, Weights& w) {
         w["model.encoder.conv1.weight"] = tensor::zeros({64, 240}, tensor::float32);
       },
       "model.encoder.conv1.weight is not a 1-d convolution weight"},
      {"tensor missing", [](nlohmann::json&, Weights& w) { w.erase("model.decoder.layer_norm.weight"); },
       "the checkpoint's decoder does not match its configuration: missing layer_norm.weight"},
      {"more layers than weights", [](nlohmann::json& j, Weights&) { j["encoder_layers"] = 3; },
       "the checkpoint's encoder does not match its configuration: missing"},
      {"another width", [](nlohmann::json& j, Weights&) { j["decoder_ffn_dim"] = 96; },
       "the checkpoint's decoder does not match its configuration:"},
  };
  for (const auto& t : cases) {
    nlohmann::json j = config;
    Weights w = c.weights;
    t.change(j, w);
    EXPECT_EQ(refusal(j, w).rfind(t.expected, 0), 0u) << t.name << ": " << refusal(j, w);
  }
}

TEST(WhisperConvert, RefusesFoldersWithoutWeightsOrTokenizer) {
  fixtures::TempDir dir;
  const fs::path checkpoint = dir.path() / "checkpoint";
  testwhisper::writeCheckpoint(checkpoint, testwhisper::tinyCheckpoint());
  const auto refusalOf = [&](const fs::path& folder) -> std::string {
    try {
      whisper::convert::convertFolder(folder, dir.path() / "out");
    } catch (const ConversionError& e) {
      return e.what();
    }
    return "(converted)";
  };
  fs::remove(checkpoint / "tokenizer.json");
  EXPECT_EQ(refusalOf(checkpoint), "the checkpoint folder has no tokenizer.json");
  std::ofstream(checkpoint / "config.json") << "{ not json";
  EXPECT_EQ(refusalOf(checkpoint), (checkpoint / "config.json").string() + " is not JSON");
  fs::create_directories(dir.path() / "empty");
  std::ofstream(dir.path() / "empty" / "config.json") << "{}";
  EXPECT_EQ(refusalOf(dir.path() / "empty"), "no .safetensors weights in " + (dir.path() / "empty").string());
  EXPECT_FALSE(fs::exists(dir.path() / "out"));
}
