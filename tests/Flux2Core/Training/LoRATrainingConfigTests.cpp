/*
 * Checks that a training configuration survives the trip to a JSON file and back, and that faulty
 * files are refused. The fixture works in a test folder: it builds a well-filled record, saves it,
 * and hands the parsed JSON to tests that edit it, write it out again and load it. Further tests
 * cover the enumerations' raw values, the values derived from a configuration, and the text form
 * of floats, which needs no files.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Flux2Core/Training/Configuration/LoRATrainingConfig.h"
#include "Flux2Core/Training/Configuration/LoRATrainingConfigError.h"
#include "Flux2Core/Training/FloatText.h"
#include "Flux2Core/Training/TrainingJson.h"
#include "tests/Flux2Core/Training/TrainingTestFolder.h"

namespace flux2::testing {
namespace {

using Json = nlohmann::json;

class LoRATrainingConfigTest : public TrainingFolderTest {
 protected:
  // Values are picked to be hard to carry through JSON: a path with a space, the largest 64-bit
  // unsigned seed, an alpha that binary floats cannot hold exactly, resolutions out of order, and
  // one prompt with every optional set beside one with none.
  LoRATrainingConfig sample() const {
    auto c = LoRATrainingConfig::balanced16GB(root / "data set", root / "out", "ohwx");
    c.controlPath = root / "control";
    c.maxSteps = 1200;
    c.validationSeed = 18446744073709551615ull;
    c.alpha = 0.1f;
    c.bucketResolutions = {1024, 512, 768};
    c.validationPrompts = {{"a cat", false, true, false, 7, root / "ref.png", true}, {"b", true, false, true, {}, {}}};
    c.vlmScoringReferenceImages = {root / "z.png", root / "a.png"};
    return c;
  }
  // Overwrites config.json in the test folder, so a test that still needs an earlier version must
  // read it first.
  Json savedJson(const LoRATrainingConfig& c) {
    c.save(root / "config.json");
    return Json::parse(readText(root / "config.json"));
  }
};

TEST_F(LoRATrainingConfigTest, SavedRecordLoadsBackFieldByField) {
  const auto c = sample();
  c.save(root / "config.json");
  EXPECT_EQ(LoRATrainingConfig::load(root / "config.json"), c);

  const Json j = Json::parse(readText(root / "config.json"));
  // Absent: validationDatasetPath, diffOutputPreservationClass, validationPrompt, resumeFromCheckpoint.
  EXPECT_EQ(j.size(), 82u - 4u);
  EXPECT_FALSE(j.contains("validationDatasetPath"));
  // Paths are stored as file URLs, so the space in "data set" is written as %20.
  EXPECT_EQ(j["datasetPath"], "file://" + (root / "data%20set").string());
  EXPECT_EQ(j["targetLayers"], "attention_output");
  // Widening 0.1f to double would print 0.10000000149011612; the file must hold the short form of
  // the float.
  EXPECT_EQ(j["alpha"].dump(), "0.1");
  // This is 2^64 - 1. Passing it through a double or a signed integer would change it.
  EXPECT_EQ(j["validationSeed"].get<uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(j["validationPrompts"][1].size(), 5u);  // no seed, no reference image
  // Pretty-printed with keys in order.
  const std::string text = readText(root / "config.json");
  EXPECT_NE(text.find("\n  \"adamBeta1\""), std::string::npos);
  EXPECT_LT(text.find("\"adamBeta1\""), text.find("\"alpha\""));
}

TEST_F(LoRATrainingConfigTest, ReadingRules) {
  Json base = savedJson(sample());
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    bool loads;
  };
  // Null is refused for a required key but accepted for an optional one. Enumerations match only
  // their exact raw value, so neither the case name nor another capitalization loads, while
  // unknown keys are ignored.
  const Case cases[] = {
      {"missing required key", [](Json& j) { j.erase("verbose"); }, false},
      {"required key null", [](Json& j) { j["rank"] = nullptr; }, false},
      {"wrong type", [](Json& j) { j["verbose"] = "yes"; }, false},
      {"case name instead of raw value", [](Json& j) { j["targetLayers"] = "attentionOutput"; }, false},
      {"enumeration in other case", [](Json& j) { j["targetLayers"] = "Attention"; }, false},
      {"not a file URL", [](Json& j) { j["outputPath"] = "https://host/out"; }, false},
      {"prompt without text", [](Json& j) { j["validationPrompts"][0].erase("prompt"); }, false},
      {"unknown key", [](Json& j) { j["someday"] = 1; }, true},
      {"optional null", [](Json& j) { j["maxSteps"] = nullptr; }, true},
      {"plain path", [](Json& j) { j["datasetPath"] = "/tmp/plain"; }, true},
  };
  for (const auto& c : cases) {
    // Each case edits its own copy, so one edit cannot affect the next case.
    Json j = base;
    c.edit(j);
    writeText(root / "edited.json", j.dump());
    if (c.loads)
      EXPECT_NO_THROW(LoRATrainingConfig::load(root / "edited.json")) << c.name;
    else
      EXPECT_TRUE(failsOnTrainingFile([&] { LoRATrainingConfig::load(root / "edited.json"); })) << c.name;
  }
  // A missing file and JSON cut off midway must fail with the same kind of error as bad content.
  EXPECT_TRUE(failsOnTrainingFile([&] { LoRATrainingConfig::load(root / "missing.json"); }));
  writeText(root / "broken.json", "{\"rank\": ");
  EXPECT_TRUE(failsOnTrainingFile([&] { LoRATrainingConfig::load(root / "broken.json"); }));
}

TEST_F(LoRATrainingConfigTest, AbsentOptionalsAndPromptDefaults) {
  Json j = savedJson(sample());
  // Null here and the erased key below are the two ways to leave an optional unset; both must load
  // as empty.
  j["maxSteps"] = nullptr;
  j.erase("validationSeed");
  j["validationPrompts"] = Json::array({{{"prompt", "only"}}});
  writeText(root / "c.json", j.dump());
  const auto c = LoRATrainingConfig::load(root / "c.json");
  EXPECT_FALSE(c.maxSteps);
  EXPECT_FALSE(c.validationSeed);
  ASSERT_EQ(c.validationPrompts.size(), 1u);
  EXPECT_EQ(c.validationPrompts[0],
            (LoRATrainingConfig::ValidationPromptConfig{"only", true, false, true, {}, {}, false}));

  // Saving normalizes the record: the null maxSteps disappears, and the defaults filled in for the
  // prompt are written out explicitly.
  const Json again = savedJson(c);
  EXPECT_FALSE(again.contains("maxSteps"));
  EXPECT_EQ(again["validationPrompts"][0], (Json{{"prompt", "only"},
                                                 {"is_512", true},
                                                 {"is_1024", false},
                                                 {"apply_trigger", true},
                                                 {"is_vlm_generated", false}}));
}

TEST_F(LoRATrainingConfigTest, NonFiniteValueFailsAndLeavesTheFileAlone) {
  auto c = sample();
  c.save(root / "config.json");
  const std::string before = readText(root / "config.json");
  // JSON has no form for NaN, so save must fail, and it must do so without having truncated or
  // replaced the existing file.
  c.alpha = std::nanf("");
  EXPECT_TRUE(failsOnTrainingFile([&] { c.save(root / "config.json"); }));
  EXPECT_EQ(readText(root / "config.json"), before);
}

TEST(TrainingEnumsTest, RawValuesAndFacts) {
  EXPECT_EQ(LossWeighting::fromRawValue("bell_shaped"), LossWeighting(LossWeighting::bellShaped));
  EXPECT_EQ(LossWeighting(LossWeighting::bellShaped).displayName(), "Bell-shaped (Pelmar weighted)");
  // The raw value is "attention_output"; the case name yields an empty optional.
  EXPECT_FALSE(LoRATargetLayers::fromRawValue("attentionOutput"));
  EXPECT_FALSE(LoRATargetLayers(LoRATargetLayers::attentionOutput).includesFFN());
  EXPECT_TRUE(LoRATargetLayers(LoRATargetLayers::all).includesFFN());
  EXPECT_EQ(TrainingQuantization(TrainingQuantization::int4).bits(), 4);
  EXPECT_EQ(TrainingQuantization(TrainingQuantization::nf4).bits(), 4);
  EXPECT_EQ(TrainingQuantization(TrainingQuantization::int8).bits(), 8);
  EXPECT_EQ(OptimizerType(OptimizerType::lion).stateArraysPerParam(), 1);
  EXPECT_EQ(OptimizerType(OptimizerType::lion).defaultLearningRate(), 0.00003f);
  // The text is valid for LRSchedulerType, as checked next, but each enumeration accepts only its
  // own raw values.
  EXPECT_EQ(TimestepSampling::fromRawValue("cosine_with_restarts"), std::nullopt);
  EXPECT_EQ(LRSchedulerType::fromRawValue("cosine_with_restarts"),
            LRSchedulerType(LRSchedulerType::cosineWithRestarts));
  // Going through allCases means a newly listed case is checked for its round trip without editing
  // this test.
  for (auto sampling : TimestepSampling::allCases())
    EXPECT_EQ(TimestepSampling::fromRawValue(sampling.rawValue()), sampling);
}

TEST_F(LoRATrainingConfigTest, DerivedValues) {
  auto c = LoRATrainingConfig::minimal8GB(root, root);
  EXPECT_FALSE(c.isImageToImage());
  // Setting the path is enough; whether anything exists there does not matter.
  c.controlPath = root / "does-not-exist";
  EXPECT_TRUE(c.isImageToImage());
  // The scale is alpha / rank, for example 16 / 32 = 0.5. Rank 0 is not refused here: the division
  // is done in floating point and gives infinity.
  const struct {
    int64_t rank;
    float alpha;
    float scale;
  } scales[] = {{16, 16, 1.0f}, {32, 16, 0.5f}, {0, 8, std::numeric_limits<float>::infinity()}};
  for (const auto& s : scales) {
    c.rank = s.rank;
    c.alpha = s.alpha;
    EXPECT_EQ(c.scale(), s.scale) << s.rank;
  }
  c.batchSize = 2;
  c.gradientAccumulationSteps = 2;
  // Batch size times accumulation steps, 2 * 2 = 4.
  EXPECT_EQ(c.effectiveBatchSize(), 4);
}

TEST(FloatTextTest, ShortestFormsAroundTheNotationSwitch) {
  // Plain notation runs from 0.0001 up to 16777216, which is 2^24, and whole numbers keep a ".0".
  // The next float above, 16777218, switches to an exponent, as do values below 0.0001. Exponents
  // have at least two digits, so 1e-5 reads "1e-05".
  const std::pair<float, const char*> cases[] = {
      {16.0f, "16.0"},
      {0.5f, "0.5"},
      {0.0001f, "0.0001"},
      {1e-4f, "0.0001"},
      {1e-5f, "1e-05"},
      {5e-5f, "5e-05"},
      {3.5e-6f, "3.5e-06"},
      {16777218.0f, "1.6777218e+07"},
      {16777216.0f, "16777216.0"},
      {0.0f, "0.0"},
      {-1.0f, "-1.0"},
      {123.25f, "123.25"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
      {std::nanf(""), "nan"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(FloatText::describe(value), text);
}

}  // namespace
}  // namespace flux2::testing
