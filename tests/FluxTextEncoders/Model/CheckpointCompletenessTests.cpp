// The Qwen decoders refuse a checkpoint that leaves one of their parameters unfilled, naming the
// first, whatever layout it comes in; a tied output head is read from the embedding instead.
#include <gtest/gtest.h>

#include <functional>

#include "FluxTextEncoders/Model/Qwen35/Qwen35Model.h"
#include "FluxTextEncoders/Model/Qwen3Model.h"
#include "FluxTextEncoders/Model/Qwen3VLModel.h"
#include "tests/FluxTextEncoders/TestFiles.h"
#include "tests/Support/QwenRelease.h"
#include "tests/Support/TinyDecoder.h"
#include "tests/Support/TinyQwen35.h"

namespace fluxtext {
namespace {

namespace fs = std::filesystem;

void writeQwen3VLRelease(const fs::path& folder) {
  tiny::Spec s;
  auto weights = tiny::makeWeights(s);
  testsupport::qwenrelease::writeQwen3VL(folder, {{"text_config", tiny::configJson(s)}, {"vision_config", {}}},
                                         weights);
}

// A tied release without "lm_head.weight" that states the tying only beside "text_config".
void writeTiedQwen3VLFlaggedOutside(const fs::path& folder) {
  tiny::Spec s;
  auto weights = tiny::makeWeights(s);
  auto text = tiny::configJson(s);
  text.erase("tie_word_embeddings");
  testsupport::qwenrelease::writeQwen3VL(
      folder, {{"text_config", text}, {"tie_word_embeddings", true}, {"vision_config", {}}}, weights);
}

TEST(CheckpointCompleteness, DecodersNameTheFirstTensorTheCheckpointLacks) {
  tiny35::Spec converted, packed;
  converted.keyPrefix = "language_model.";
  packed.bits = 8;
  const auto qwen3 = [](const std::string& path) { Qwen3ForCausalLM::load(path); };
  const auto qwen3vl = [](const std::string& path) { Qwen3VLForCausalLM::load(path); };
  const auto qwen35 = [](const std::string& path) { Qwen35ForConditionalGeneration::load(path); };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> write;
    std::string removed;  // the stored key taken out, or none
    std::function<void(const std::string&)> load;
    std::string message;  // none: the checkpoint loads
  };
  const Case cases[] = {
      {"tied Qwen3", [](const fs::path& f) { tiny::writeCheckpoint(f, tiny::Spec{}); }, "", qwen3, ""},
      {"Qwen3 without a query norm", [](const fs::path& f) { tiny::writeCheckpoint(f, tiny::Spec{}); },
       "model.layers.1.self_attn.k_norm.weight", qwen3,
       "Failed to load Qwen3 model: no tensor filled \"model.layers.1.self_attn.k_norm.weight\""},
      {"tied Qwen3-VL release flagged at the top level", writeTiedQwen3VLFlaggedOutside, "", qwen3vl, ""},
      {"Qwen3-VL release without its final norm", writeQwen3VLRelease, "model.language_model.norm.weight", qwen3vl,
       "Failed to load Qwen3-VL model: no tensor filled \"model.norm.weight\""},
      {"converted Qwen3.5 without a decay", [&](const fs::path& f) { tiny35::writeCheckpoint(f, converted); },
       "language_model.model.layers.0.linear_attn.A_log", qwen35,
       "Failed to load Qwen3.5 model: no tensor filled \"model.layers.0.linear_attn.A_log\""},
      {"8-bit Qwen3.5 without one layer's scales", [&](const fs::path& f) { tiny35::writeCheckpoint(f, packed); },
       "model.layers.2.mlp.up_proj.scales", qwen35,
       "Failed to load Qwen3.5 model: no tensor filled \"model.layers.2.mlp.up_proj.scales\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = testfiles::freshTempDir("complete");
    c.write(folder);
    if (!c.removed.empty()) testsupport::removeTensor(folder, c.removed);
    if (c.message.empty()) {
      EXPECT_NO_THROW(c.load(folder.string()));
      continue;
    }
    try {
      c.load(folder.string());
      ADD_FAILURE() << "loaded";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// A tensor that does not fit its parameter (the makers' order under a converted name, say) is
// refused, not assigned: it would fail later inside a product, or broadcast into nonsense.
TEST(CheckpointCompleteness, ATensorOfAnotherShapeIsRefused) {
  const tiny35::Spec s;
  const fs::path folder = testfiles::freshTempDir("misshapen");
  tiny35::writeCheckpoint(folder, s, 5,
                          {{"model.layers.0.linear_attn.conv1d.weight", tensor::zeros({s.convDim(), 1, s.convKernel})}});
  try {
    Qwen35ForConditionalGeneration::load(folder.string());
    ADD_FAILURE() << "loaded";
  } catch (const tensor::TensorError& e) {
    EXPECT_EQ(e.kind(), tensor::TensorError::Kind::update);
    EXPECT_EQ(
        e.shapeMismatches(),
        std::vector<std::string>{"model.layers.0.linear_attn.conv1d.weight: expected [64, 4, 1], got [64, 1, 4]"});
  }
}

}  // namespace
}  // namespace fluxtext
