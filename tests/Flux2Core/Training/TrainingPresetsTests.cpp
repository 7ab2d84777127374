/*
 * Checks the ready-made LoRA training configurations, the memory estimate worked out from a
 * configuration, and the validation of its fields and paths. The preset tests pass folder names as
 * plain text, change fields and compare the estimate, the fit test and the hints that go with it.
 * The validation tests need real paths, so they work under the fixture's root folder and look at
 * the error thrown and at what is on disk afterwards. Expected estimates are fixed numbers, so a
 * changed term in the formula must be carried over here.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Flux2Core/Training/Configuration/LoRATrainingConfig.h"
#include "Flux2Core/Training/Configuration/LoRATrainingConfigError.h"
#include "tests/Flux2Core/Training/TrainingTestFolder.h"
#include "tests/Support/ThrownError.h"

namespace flux2::testing {
namespace {

using C = LoRATrainingConfig;
using Kind = Flux2Error::Kind;

// Seven size fields of the two larger presets are overwritten with the smallest preset's values,
// after which == must hold. A preset that starts to differ in another compared field fails here.
TEST(TrainingPresetsTest, PresetsDifferOnlyInTheirSizes) {
  const auto a = C::minimal8GB("/d", "/o", "ohwx");
  auto b = C::balanced16GB("/d", "/o", "ohwx");
  auto q = C::quality32GB("/d", "/o", "ohwx");
  EXPECT_EQ(a.triggerWord, "ohwx");
  EXPECT_EQ(a.quantization, TrainingQuantization::nf4);
  EXPECT_EQ(b.quantization, TrainingQuantization::int8);
  EXPECT_EQ(q.imageSize, 1024);
  EXPECT_EQ(q.targetLayers, LoRATargetLayers::attentionFFN);
  for (C* c : {&b, &q}) {
    c->imageSize = a.imageSize;
    c->rank = a.rank;
    c->alpha = a.alpha;
    c->targetLayers = a.targetLayers;
    c->batchSize = a.batchSize;
    c->gradientAccumulationSteps = a.gradientAccumulationSteps;
    c->quantization = a.quantization;
    EXPECT_EQ(*c, a);
  }
  EXPECT_EQ(a.bucketResolutions, (std::vector<int64_t>{512, 768, 1024}));
  EXPECT_EQ(a.adamEpsilon, 1e-8f);
  EXPECT_FALSE(a.maxSteps);
}

TEST(TrainingPresetsTest, MemoryEstimatesOfThePresets) {
  const struct {
    C config;
    float klein4B, klein9B, dev;
  } cases[] = {{C::minimal8GB("/d", "/o"), 5.348f, 7.348f, 14.348f},
               {C::balanced16GB("/d", "/o"), 7.396f, 11.396f, 19.396f},
               {C::quality32GB("/d", "/o"), 20.592f, 25.592f, 40.592f}};
  for (const auto& c : cases) {
    EXPECT_NEAR(c.config.estimateMemoryGB(Flux2Model::klein4B), c.klein4B, 1e-4);
    // The Base and KV variants must give exactly the estimate of their plain model, while the
    // decimal literals get a tolerance for float rounding.
    EXPECT_EQ(c.config.estimateMemoryGB(Flux2Model::klein4BBase), c.config.estimateMemoryGB(Flux2Model::klein4B));
    EXPECT_NEAR(c.config.estimateMemoryGB(Flux2Model::klein9B), c.klein9B, 1e-4);
    EXPECT_EQ(c.config.estimateMemoryGB(Flux2Model::klein9BKV), c.config.estimateMemoryGB(Flux2Model::klein9B));
    EXPECT_NEAR(c.config.estimateMemoryGB(Flux2Model::dev), c.dev, 1e-4);
  }
}

TEST(TrainingPresetsTest, EstimateTermsAndHints) {
  auto c = C::balanced16GB("/d", "/o");
  // Quantization, image size, checkpointing and both caches are changed together, so the one
  // expected sum covers all of these terms.
  c.quantization = TrainingQuantization::bf16;
  c.imageSize = 1024;
  c.gradientCheckpointing = false;
  c.cacheLatents = false;
  c.cacheTextEmbeddings = false;
  EXPECT_NEAR(c.estimateMemoryGB(Flux2Model::klein4B), 25.096f, 1e-4);
  const float adamw = c.estimateMemoryGB(Flux2Model::klein4B);
  // With nothing but the optimizer changed, the difference isolates its share: lion needs 0.032
  // less than the preset's optimizer.
  c.optimizerType = OptimizerType::lion;
  EXPECT_NEAR(adamw - c.estimateMemoryGB(Flux2Model::klein4B), 0.032f, 1e-5);
  c.quantization = TrainingQuantization::int4;
  const float int4 = c.estimateMemoryGB(Flux2Model::klein9B);
  c.quantization = TrainingQuantization::nf4;
  EXPECT_EQ(c.estimateMemoryGB(Flux2Model::klein9B), int4);

  const auto q = C::quality32GB("/d", "/o");
  EXPECT_FALSE(q.canFitInMemory(Flux2Model::dev, 32));
  // Vector equality also fixes the order of the hints. The estimate for dev is 40.592, so a limit
  // of 32 yields these five, while 41 fits and yields none.
  EXPECT_EQ(q.suggestAdjustments(Flux2Model::dev, 32),
            (std::vector<std::string>{"Use int8 or int4 quantization", "Reduce batch size to 1",
                                      "Reduce image size to 512x512", "Reduce LoRA rank to 16 or 8",
                                      "Target only attention layers"}));
  EXPECT_TRUE(q.canFitInMemory(Flux2Model::dev, 41));
  EXPECT_TRUE(q.suggestAdjustments(Flux2Model::dev, 41).empty());
  // Too big, yet nothing left to suggest.
  EXPECT_FALSE(C::minimal8GB("/d", "/o").canFitInMemory(Flux2Model::dev, 8));
  EXPECT_TRUE(C::minimal8GB("/d", "/o").suggestAdjustments(Flux2Model::dev, 8).empty());

  // Exactly 8.0: 6 + 0.5 + 1.0 + 0.5.
  auto exact = C::minimal8GB("/d", "/o");
  // A sum that floats hold exactly lets the test sit right on the limit: 8.0 against 8 fits, so
  // the comparison is inclusive, and 7 does not.
  exact.quantization = TrainingQuantization::int8;
  exact.rank = 250;
  exact.imageSize = 256;
  exact.gradientCheckpointing = false;
  EXPECT_EQ(exact.estimateMemoryGB(Flux2Model::klein4B), 8.0f);
  EXPECT_TRUE(exact.canFitInMemory(Flux2Model::klein4B, 8));
  EXPECT_TRUE(exact.suggestAdjustments(Flux2Model::klein4B, 8).empty());
  EXPECT_FALSE(exact.canFitInMemory(Flux2Model::klein4B, 7));
  // Checkpointing was turned off above, so its hint leads the list. Rank 250 brings the rank hint,
  // while the 256 image brings no size hint.
  EXPECT_EQ(exact.suggestAdjustments(Flux2Model::klein4B, 7),
            (std::vector<std::string>{"Enable gradient checkpointing (saves ~30% memory)",
                                      "Use int4 or nf4 quantization", "Reduce LoRA rank to 16 or 8"}));
}

class TrainingValidationTest : public TrainingFolderTest {};

TEST_F(TrainingValidationTest, ChecksInOrderWithTheirTexts) {
  std::filesystem::create_directories(root / "data");
  const C valid = C::minimal8GB(root / "data", root / "out");
  // Limits are probed from both sides: rank 1 and 256 pass, 0 and 257 fail, and the learning rate
  // excludes both 0 and 1. NaN needs its own case because ordered comparisons with it are false,
  // so a plain alpha <= 0 would let it through. The last case breaks two rules and expects the
  // dataset error, which fixes that check ahead of the rank check.
  const struct {
    const char* name;
    std::function<void(C&)> edit;
    // Empty when the edited configuration must pass.
    std::optional<Kind> kind;
    std::string text;
  } cases[] = {
      {"rank 0", [](C& c) { c.rank = 0; }, Kind::invalidRank, "Invalid LoRA rank 0. Must be between 1 and 256."},
      {"rank 257", [](C& c) { c.rank = 257; }, Kind::invalidRank, "Invalid LoRA rank 257. Must be between 1 and 256."},
      {"rank 1", [](C& c) { c.rank = 1; }, {}, ""},
      {"rank 256", [](C& c) { c.rank = 256; }, {}, ""},
      {"alpha 0", [](C& c) { c.alpha = 0; }, Kind::invalidAlpha, "Invalid LoRA alpha 0.0. Must be positive."},
      {"alpha -1", [](C& c) { c.alpha = -1; }, Kind::invalidAlpha, "Invalid LoRA alpha -1.0. Must be positive."},
      {"alpha NaN", [](C& c) { c.alpha = std::nanf(""); }, Kind::invalidAlpha,
       "Invalid LoRA alpha nan. Must be positive."},
      {"rate 0", [](C& c) { c.learningRate = 0; }, Kind::invalidLearningRate,
       "Invalid learning rate 0.0. Must be between 0 and 1."},
      {"rate 1", [](C& c) { c.learningRate = 1; }, Kind::invalidLearningRate,
       "Invalid learning rate 1.0. Must be between 0 and 1."},
      {"rate 0.5", [](C& c) { c.learningRate = 0.5f; }, {}, ""},
      {"batch 0", [](C& c) { c.batchSize = 0; }, Kind::invalidBatchSize, "Invalid batch size 0. Must be at least 1."},
      {"epochs 0", [](C& c) { c.epochs = 0; }, Kind::invalidEpochs, "Invalid epochs 0. Must be at least 1."},
      {"size 255", [](C& c) { c.imageSize = 255; }, Kind::invalidImageSize,
       "Invalid image size 255. Must be between 256 and 2048."},
      {"size 2049", [](C& c) { c.imageSize = 2049; }, Kind::invalidImageSize,
       "Invalid image size 2049. Must be between 256 and 2048."},
      {"size 256", [](C& c) { c.imageSize = 256; }, {}, ""},
      {"size 2048", [](C& c) { c.imageSize = 2048; }, {}, ""},
      {"missing control folder", [this](C& c) { c.controlPath = root / "control"; }, Kind::controlPathNotFound,
       "Control images directory not found: " + (root / "control").string()},
      {"missing dataset before rank", [this](C& c) { c.datasetPath = root / "none", c.rank = 0; },
       Kind::datasetNotFound, "Dataset directory not found: " + (root / "none").string()},
  };
  for (const auto& c : cases) {
    // Each case edits its own copy, so one case's broken field cannot leak into the next.
    C config = valid;
    c.edit(config);
    try {
      config.validate();
      EXPECT_FALSE(c.kind) << c.name << " passed";
    } catch (const Flux2Error& e) {
      // An empty optional equals no kind, so an error thrown in a case that should pass fails here
      // too.
      EXPECT_EQ(e.kind(), c.kind) << c.name;
      EXPECT_EQ(e.description(), c.text) << c.name;
    }
  }
}

TEST_F(TrainingValidationTest, FileDatasetPassesAndOutputFolderIsMadeOnlyAfterTheChecks) {
  writeText(root / "data.txt", "x");
  C config = C::minimal8GB(root / "data.txt", root / "a" / "b");
  config.rank = 0;
  // The dataset is checked before the rank, so getting invalidRank shows that a plain file was
  // accepted as the dataset.
  EXPECT_EQ(testsupport::thrownKind<Flux2Error>([&] { config.validate(); }), Kind::invalidRank);
  // Not even the parent folder may appear after a refused validation. Once the rank is valid,
  // validate creates both missing levels.
  EXPECT_FALSE(std::filesystem::exists(root / "a"));
  config.rank = 8;
  config.validate();
  EXPECT_TRUE(std::filesystem::is_directory(root / "a" / "b"));
}

}  // namespace
}  // namespace flux2::testing
