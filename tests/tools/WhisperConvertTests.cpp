// The Whisper checkpoint converter's refusals: every checkpoint it cannot place or verify is
// named in the error, never half converted.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "Tensor/IO.h"
#include "Tensor/Ops.h"
#include "tests/AudioCommon/MediaFixtures.h"
#include "tests/Support/ThrownError.h"
#include "tests/Support/TinyCheckpoint.h"
#include "tests/Tensor/Core/ManyTensors.h"
#include "tests/WhisperASR/TinyWhisper.h"
#include "tests/tools/HostileCheckpoints.h"
#include "tools/WhisperConvert/Conversion/HfWhisper.h"

namespace fs = std::filesystem;
using whisper::convert::ConversionError;

namespace {

using Weights = std::map<std::string, tensor::Array>;

std::string refusal(const nlohmann::json& config, const Weights& weights) {
  try {
    whisper::convert::convertWhisper(config, weights);
  } catch (const ConversionError& e) {
    EXPECT_EQ(e.kind(), ConversionError::Kind::refused);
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
      {"a name of 200000 bytes",
       [](nlohmann::json&, Weights& w) {
         w["model.encoder." + std::string(200'000, 'a')] = tensor::zeros({2}, tensor::float32);
       },
       "checkpoint has a tensor name of 200014 bytes (names of at most 1024 are read)"},
      {"flat convolution",
       [](nlohmann::json&, Weights& w) {
         w["model.encoder.conv1.weight"] = tensor::zeros({64, 240}, tensor::float32);
       },
       "model.encoder.conv1.weight is not a 1-d convolution weight"},
      // Stored channels-last, told as the checkpoint holds it.
      {"convolution of another width",
       [](nlohmann::json&, Weights& w) {
         w["model.encoder.conv1.weight"] = tensor::zeros({64, 79, 3}, tensor::float32);
       },
       "the checkpoint's encoder does not match its configuration: model.encoder.conv1.weight: expected [64, 80, 3], "
       "got [64, 79, 3]"},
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
    const std::string text = refusal(j, w);
    EXPECT_EQ(text.rfind(t.expected, 0), 0u) << t.name << ": " << text;
    // The problems are joined, not each closed: nothing dangles at the end.
    EXPECT_NE(text.back(), ';') << t.name << ": " << text;
  }
  // A wrong width misshapes nearly every tensor: the first five are named, then the count.
  nlohmann::json wide = config;
  wide["d_model"] = 96;
  const std::string text = refusal(wide, c.weights);
  EXPECT_EQ(std::count(text.begin(), text.end(), ';'), 5) << text;
  EXPECT_NE(text.find(" tensors in all)"), std::string::npos) << text;
}

// The runtime takes the output projection from the token embedding: a checkpoint that stores its
// own converts only when it is that embedding.
TEST(WhisperConvert, AnOutputProjectionMustBeTheTokenEmbedding) {
  const testwhisper::TinyCheckpoint c = testwhisper::tinyCheckpoint();
  const nlohmann::json config = nlohmann::json::parse(c.config);
  Weights tied = c.weights;
  tied["proj_out.weight"] = tensor::copy(c.weights.at("model.decoder.embed_tokens.weight"));
  EXPECT_EQ(refusal(config, tied), "(converted)");
  Weights untied = tied;
  untied["proj_out.weight"] = tensor::multiply(untied["proj_out.weight"], 2.0f);
  EXPECT_EQ(refusal(config, untied),
            "proj_out.weight differs from model.decoder.embed_tokens.weight: the runtime's decoder takes its output "
            "projection from the token embedding, so a checkpoint with its own cannot be converted");
}

// The output folder is replaced whole at the end: a conversion that fails while writing leaves the
// earlier model as it was, and what a killed conversion left beside it is removed by the next.
TEST(WhisperConvert, TheOutputFolderIsReplacedWholeOrNotAtAll) {
  fixtures::TempDir dir;
  const fs::path first = dir.path() / "first", second = dir.path() / "second", out = dir.path() / "models" / "whisper";
  testwhisper::writeCheckpoint(first, testwhisper::tinyCheckpoint(11));
  testwhisper::writeCheckpoint(second, testwhisper::tinyCheckpoint(12));
  whisper::convert::convertFolder(first, out);
  const auto bytes = [](const fs::path& file) { return fixtures::readBytes(file.string()); };
  const auto encoder = bytes(out / "AudioEncoder.mlmodelc" / "weights.safetensors");
  ASSERT_FALSE(encoder.empty());

  // The second checkpoint's generation configuration cannot be copied: the run fails after its
  // networks are written.
  fs::remove(second / "generation_config.json");
  fs::create_directories(second / "generation_config.json");
  EXPECT_EQ(testsupport::thrownKind<ConversionError>([&] { whisper::convert::convertFolder(second, out); }),
            ConversionError::Kind::refused);
  EXPECT_EQ(bytes(out / "AudioEncoder.mlmodelc" / "weights.safetensors"), encoder);
  EXPECT_TRUE(fs::is_regular_file(out / "generation_config.json"));
  const auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out.parent_path())) names.push_back(e.path().filename().string());
    return names;
  };
  EXPECT_EQ(entries(), std::vector<std::string>{"whisper"});

  // A run killed midway left its hidden folder; the next run removes it and replaces the model.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  fs::create_directories(out.parent_path() / (".whisper.partial-" + std::to_string(ended) + "-0"));
  fs::remove_all(second / "generation_config.json");
  testwhisper::writeCheckpoint(second, testwhisper::tinyCheckpoint(12));
  whisper::convert::convertFolder(second, out);
  EXPECT_NE(bytes(out / "AudioEncoder.mlmodelc" / "weights.safetensors"), encoder);
  EXPECT_EQ(entries(), std::vector<std::string>{"whisper"});
}

TEST(WhisperConvert, RefusesFoldersWithoutWeightsOrTokenizer) {
  fixtures::TempDir dir;
  const fs::path checkpoint = dir.path() / "checkpoint";
  testwhisper::writeCheckpoint(checkpoint, testwhisper::tinyCheckpoint());
  const auto refusalOf = [&](const fs::path& folder) -> std::string {
    try {
      whisper::convert::convertFolder(folder, dir.path() / "out");
    } catch (const ConversionError& e) {
      EXPECT_EQ(e.kind(), ConversionError::Kind::refused);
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
  // Two weight files that are neither a single file of the known names nor one complete series.
  const fs::path two = dir.path() / "two";
  testwhisper::writeCheckpoint(two, testwhisper::tinyCheckpoint());
  fs::rename(two / "model.safetensors", two / "model-00001-of-00002.safetensors");
  fs::copy_file(two / "model-00001-of-00002.safetensors", two / "whisper.safetensors");
  EXPECT_EQ(refusalOf(two), "cannot tell which weights of " + two.string() +
                                " to read: no model.safetensors.index.json, no model.safetensors and no complete "
                                "-NNNNN-of-NNNNN series among model-00001-of-00002.safetensors, whisper.safetensors");
  EXPECT_FALSE(fs::exists(dir.path() / "out"));
}

// A whole download of large-v3 holds its tensors twice, in F16 and as a float32 series; other
// repositories ship a series with its index. Exactly one set is read, whatever order the file
// system lists the files in (each layout is written forwards and backwards), and the summary says
// which.
TEST(WhisperConvert, ReadsExactlyOneSetOfWeightsOfADownload) {
  const testwhisper::TinyCheckpoint c = testwhisper::tinyCheckpoint();
  Weights f32;
  for (const auto& [key, a] : c.weights) f32[key] = tensor::astype(a, tensor::float32);
  using Step = std::function<void(const fs::path&)>;
  const Step single = [&](const fs::path& f) { testsupport::saveWeights(f / "model.safetensors", c.weights); };
  const Step fp32Series = [&](const fs::path& f) {
    testsupport::saveShardSeries(f, f32, "model.fp32", 2, "model.safetensors.index.fp32.json");
  };
  const Step sharded = [&](const fs::path& f) {
    testsupport::saveShardSeries(f, c.weights, "model", 2, "model.safetensors.index.json");
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::string read, notRead;  // the summary's lines ("" for none)
    tensor::Dtype dtype;
  } layouts[] = {
      {"whole large-v3 download",
       {single, fp32Series},
       "model.safetensors",
       "model.fp32-00001-of-00002.safetensors, model.fp32-00002-of-00002.safetensors",
       tensor::float16},
      {"float32 series alone",
       {fp32Series},
       "model.fp32-00001-of-00002.safetensors, model.fp32-00002-of-00002.safetensors (one complete series)",
       "",
       tensor::float32},
      {"series with its index",
       {sharded},
       "model-00001-of-00002.safetensors, model-00002-of-00002.safetensors (named by model.safetensors.index.json)",
       "",
       tensor::float16},
  };
  fixtures::TempDir dir;
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    std::vector<std::vector<unsigned char>> outputs;
    for (const bool backwards : {false, true}) {
      const fs::path checkpoint = dir.path() / "checkpoint", out = dir.path() / "out";
      fs::remove_all(checkpoint);
      testwhisper::writeCheckpoint(checkpoint, c);
      fs::remove(checkpoint / "model.safetensors");
      std::vector<Step> steps = layout.steps;
      if (backwards) std::reverse(steps.begin(), steps.end());
      for (const Step& step : steps) step(checkpoint);

      const whisper::convert::Conversion conversion = whisper::convert::convertFolder(checkpoint, out);
      const std::string text = whisper::convert::summary(conversion);
      EXPECT_NE(text.find("weights read: " + layout.read + "\n"), std::string::npos) << text;
      EXPECT_EQ(text.find("weight files not read: ") != std::string::npos, !layout.notRead.empty()) << text;
      if (!layout.notRead.empty()) {
        EXPECT_NE(text.find("weight files not read: " + layout.notRead + "\n"), std::string::npos) << text;
      }
      for (const char* network : {"AudioEncoder.mlmodelc", "TextDecoder.mlmodelc"})
        for (const auto& t : tensor::io::readSafetensorsHeader((out / network / "weights.safetensors").string()).tensors)
          EXPECT_EQ(t.dtype, layout.dtype) << network << " " << t.name;
      std::vector<unsigned char> bytes =
          fixtures::readBytes((out / "AudioEncoder.mlmodelc/weights.safetensors").string());
      const auto decoder = fixtures::readBytes((out / "TextDecoder.mlmodelc/weights.safetensors").string());
      bytes.insert(bytes.end(), decoder.begin(), decoder.end());
      outputs.push_back(std::move(bytes));
    }
    EXPECT_EQ(outputs[0], outputs[1]);
  }
}

// A weight file whose header is the largest allowed, half a million empty tensors of 64
// dimensions, took the conversion past a gigabyte before it named a tensor it cannot place. Its
// entries are refused as the header is read, naming the file, within a few hundred megabytes (the
// conversion runs in a child with capped memory), and the earlier model stays as it was.
TEST(WhisperConvert, AWeightFileOfHalfAMillionTensorsIsRefusedNamingIt) {
  fixtures::TempDir dir;
  const fs::path checkpoint = dir.path() / "checkpoint", out = dir.path() / "out";
  testwhisper::writeCheckpoint(checkpoint, testwhisper::tinyCheckpoint());
  whisper::convert::convertFolder(checkpoint, out);
  const auto encoder = fixtures::readBytes((out / "AudioEncoder.mlmodelc" / "weights.safetensors").string());
  const fs::path weights = checkpoint / "model.safetensors";
  manytensors::write(weights.string(), 500'000, 64);
  const int verdict = hostilecheckpoints::inChild([&] {
    try {
      whisper::convert::convertFolder(checkpoint, out);
      return 1;
    } catch (const std::exception& e) {
      return std::string(e.what()) == "safetensors file " + weights.string() + ": more than 65536 tensors" ? 0 : 2;
    }
  });
  EXPECT_EQ(verdict, 0) << "1: converted, 2: another message, above 128: a signal";
  EXPECT_EQ(fixtures::readBytes((out / "AudioEncoder.mlmodelc" / "weights.safetensors").string()), encoder);
}
