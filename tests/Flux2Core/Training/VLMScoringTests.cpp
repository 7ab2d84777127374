/*
 * These tests drive the trainer's image scoring, best-checkpoint saving, early stopping and
 * reference picking without a real vision model. A scripted provider is registered for the length
 * of each test; scoring requests take its replies in order, so the expected numbers also fix the
 * order of the requests. Scoring tests read images from checkpoint folders built on disk. The
 * stop-rule tests skip the model and put composites straight into the trainer's training state,
 * which has to be filled in before any score is recorded.
 */
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <nlohmann/json.hpp>

#include "FluxTextEncoders/VLM/FluxVLMProvider.h"
#include "tests/Flux2Core/Training/TrainerFixture.h"

namespace flux2 {
namespace {

using testing::TrainerTest;

// Answers with scripted replies, one per request, and records what it was asked.
class ScriptedProvider : public fluxtext::FluxVLMProvider {
 public:
  std::string displayName() const override { return "scripted"; }
  bool isLoaded() const override { return loaded; }
  void ensureLoaded() override { loaded = true; }
  void unload() override {
    loaded = false;
    // Counted rather than flagged, so that a test can tell one release from none or several.
    ++unloads;
  }
  std::string generateText(const std::vector<platform::RgbImage>& images, const std::string& prompt,
                           const std::optional<std::string>& systemPrompt, bool, int64_t maxTokens, float) override {
    // These are EXPECT and not ASSERT checks because a fatal gtest assertion needs a function
    // returning void. A wrong request is therefore reported, but still gets its reply.
    EXPECT_EQ(images.size(), 2u);
    EXPECT_EQ(prompt, "Compare these two images for LoRA training evaluation.");
    EXPECT_EQ(systemPrompt, SimpleLoRATrainer::vlmScoringSystemPrompt());
    EXPECT_EQ(maxTokens, 300);
    // An empty queue doubles as the failing model, and it also catches one request too many.
    if (replies.empty()) throw std::runtime_error("out of replies");
    // Copied out first, since pop_front destroys the element that front refers to.
    std::string reply = replies.front();
    replies.pop_front();
    return reply;
  }
  std::deque<std::string> replies;
  bool loaded = false;
  int unloads = 0;
};

// Leaves out both reasons, so only the two numbers reach the parser.
std::string reply(int scene, int style) {
  return "{\"scene_score\": " + std::to_string(scene) + ", \"style_score\": " + std::to_string(style) + "}";
}

class VLMScoringTest : public TrainerTest {
 protected:
  void SetUp() override {
    TrainerTest::SetUp();
    provider = std::make_shared<ScriptedProvider>();
    // The fixture keeps its own pointer to the provider, so a test can set replies and read the
    // counters while the trainer uses the same object.
    fluxtext::FluxVLM::registerProvider(provider);
    std::filesystem::create_directories(folder / "run" / "baseline");
    writePng(folder / "ref0.png");
    writePng(folder / "ref1.png");
  }
  void TearDown() override {
    // The registration is not tied to the fixture, so it is cleared here to keep one test's
    // provider from reaching the next.
    fluxtext::FluxVLM::registerProvider(nullptr);
    TrainerTest::TearDown();
  }
  static void writePng(const std::filesystem::path& path) {
    platform::RgbImage image(4, 4);
    SimpleLoRATrainer::saveImage(image, path);
  }
  SimpleLoRAConfig scoringConfig() const {
    SimpleLoRAConfig c = config(10);
    c.vlmScoringEnabled = true;
    c.vlmScoringEarlyStopping = true;
    // The unscored prompt sits between the two scored ones, so that a prompt's place in this list
    // differs from its place among the scores: "a dog" is the second score but has index 2.
    c.validationPrompts = {{"a cat", true, false, true, std::nullopt, std::nullopt, true},
                           {"unscored", true, false, true, std::nullopt, std::nullopt, false},
                           {"a dog", true, false, false, std::nullopt, std::nullopt, true}};
    return c;
  }
  // A checkpoint folder with the two scored images and an adapter file.
  std::filesystem::path checkpoint(int64_t step) const {
    char name[32];
    // Pads the step to six digits, so step 100 gives checkpoint_000100. The cast makes the
    // argument match %lld whatever type int64_t stands for.
    std::snprintf(name, sizeof name, "checkpoint_%06lld", static_cast<long long>(step));
    const auto dir = folder / "run" / name;
    std::filesystem::create_directories(dir);
    // The indices in the names are places in validationPrompts, hence 0 and 2. The images are 4 ×
    // 4 whatever size the name gives.
    writePng(dir / "prompt_0_trigger_512x512.png");
    writePng(dir / "prompt_2_notrigger_512x512.png");
    // The text names its step, so a copied adapter shows which checkpoint it came from.
    std::ofstream(dir / "lora.safetensors") << "adapter of step " << step;
    return dir;
  }
  std::shared_ptr<ScriptedProvider> provider;
};

TEST_F(VLMScoringTest, CompositeBaselineAndReferencesByPromptIndex) {
  SimpleLoRATrainer trainer(scoringConfig(), Flux2Model::klein4BBase);
  trainer.releaseWait = std::chrono::milliseconds(0);
  trainer.vlmReferenceImages = {folder / "ref0.png", folder / "ref1.png"};
  writePng(folder / "run" / "baseline" / "prompt_0_trigger_512x512.png");  // only prompt 0 has a twin
  // Used in the order prompt 0, its baseline twin, prompt 2. The scene mean is then (80 + 70) / 2
  // = 75 and the style mean (60 + 50) / 2 = 55. Any other order would change the composite.
  provider->replies = {reply(80, 60), reply(50, 40), reply(70, 50)};
  const auto record = trainer.scoreValidationImagesWithVLM(checkpoint(100), 100);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->step, 100);
  ASSERT_EQ(record->promptScores.size(), 2u);
  EXPECT_EQ(record->promptScores[1].promptIndex, 2);
  EXPECT_FALSE(record->promptScores[1].isTriggered);
  EXPECT_FLOAT_EQ(record->compositeScore, 65.0f);  // 0.5 × 75 + 0.5 × 55
  // Only prompt 0 has a baseline: 0.5 × 50 + 0.5 × 40 = 45. The improvement is taken from the
  // composite over both prompts, 65 − 45 = 20.
  EXPECT_FLOAT_EQ(*record->baselineComposite, 45.0f);
  EXPECT_FLOAT_EQ(*record->improvement, 20.0f);
  EXPECT_EQ(provider->unloads, 1);
}

TEST_F(VLMScoringTest, NothingToScoreOrAFailingModelGivesNoRecord) {
  SimpleLoRAConfig c = scoringConfig();
  // Clears the flag on both scored prompts; prompt 1 never had it, so none is left to score.
  c.validationPrompts[0].isVLMGenerated = c.validationPrompts[2].isVLMGenerated = false;
  SimpleLoRATrainer none(c, Flux2Model::klein4BBase);
  none.vlmReferenceImages = {folder / "ref0.png"};
  EXPECT_FALSE(none.scoreValidationImagesWithVLM(checkpoint(1), 1));
  // With nothing to score, the call has to return before it loads the model.
  EXPECT_FALSE(provider->loaded);

  SimpleLoRATrainer failing(scoringConfig(), Flux2Model::klein4BBase);
  failing.releaseWait = std::chrono::milliseconds(0);
  failing.vlmReferenceImages = {folder / "ref0.png"};
  provider->replies.clear();  // the first request throws
  EXPECT_FALSE(failing.scoreValidationImagesWithVLM(checkpoint(2), 2));
  // The exception ends as an empty result, and the model is still released. The count covers both
  // trainers, so the first one released nothing.
  EXPECT_EQ(provider->unloads, 1);
}

// Scripted composites 70, 72, 60: the best checkpoint follows the highest (ties included) and
// the drop of 12 below the peak stops the run with a threshold of 10.
TEST_F(VLMScoringTest, BestCheckpointAndEarlyStopOnScriptedScores) {
  SimpleLoRAConfig c = scoringConfig();
  c.vlmScoringDegradationThreshold = 10.0f;
  // Longer than the four scores recorded below, which leaves the drop from the peak as the only
  // reason to stop.
  c.vlmScoringPatience = 5;
  SimpleLoRATrainer trainer(c, Flux2Model::klein4BBase);
  trainer.trainingState.emplace(0, 10, 0, 1, 42, "hash", "klein-4b-base", 4, 8.0f);
  struct Step {
    int64_t step;
    float composite;
    bool best;
    bool stop;
  };
  // The last step falls 72 − 60 = 12 below the peak, more than the threshold of 10. The tie at 300
  // is neither a drop nor a reason to keep the older checkpoint.
  const Step steps[] = {{100, 70, true, false}, {200, 72, true, false}, {300, 72, true, false}, {400, 60, false, true}};
  for (const Step& s : steps) {
    VLMScoreRecord record;
    record.step = s.step;
    record.compositeScore = s.composite;
    trainer.trainingState->currentStep = s.step;
    trainer.trainingState->recordVLMScore(record);
    trainer.logVLMScores(record);
    const auto dir = checkpoint(s.step);
    // With >= a tie saves again, so 300 replaces 200, while 60 against a best of 72 leaves the
    // folder alone.
    if (record.compositeScore >= trainer.trainingState->bestVLMScore) trainer.saveBestCheckpoint(dir);
    std::ifstream info(folder / "run" / "best_checkpoint" / "best_info.json");
    const auto json = nlohmann::json::parse(info);
    if (s.best) {
      EXPECT_EQ(json.at("step"), s.step);
    }
    EXPECT_EQ(trainer.shouldEarlyStopOnVLM(), s.stop) << s.step;
  }
  std::ifstream adapter(folder / "run" / "best_checkpoint" / "lora.safetensors");
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(adapter)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "adapter of step 300");  // the tie at 300 replaced 200
}

TEST_F(VLMScoringTest, StagnationNeedsAFullPatienceWindow) {
  SimpleLoRAConfig c = scoringConfig();
  c.vlmScoringPatience = 3;
  c.vlmScoringMinDelta = 1.0f;
  SimpleLoRATrainer trainer(c, Flux2Model::klein4BBase);
  trainer.trainingState.emplace(0, 10, 0, 1, 42, "hash", "klein-4b-base", 4, 8.0f);
  // All three lie within 0.4 of each other, under the minimum gain of 1.0. The stop still waits
  // for the third score, because two do not fill a window of 3.
  const float composites[] = {70.0f, 70.4f, 70.2f};
  const bool stops[] = {false, false, true};
  for (size_t i = 0; i < 3; ++i) {
    VLMScoreRecord record;
    record.step = int64_t(i + 1);
    record.compositeScore = composites[i];
    trainer.trainingState->recordVLMScore(record);
    EXPECT_EQ(trainer.shouldEarlyStopOnVLM(), stops[i]) << i;
  }
}

TEST_F(VLMScoringTest, ReferenceSelection) {
  const auto dataset = folder / "dataset";
  std::filesystem::create_directories(dataset);
  // The files hold no image data, so the choice can rest only on names: the upper-case JPG and the
  // webp count, the bmp and the text file do not.
  for (const char* name : {"A.JPG", "b.webp", "c.bmp", "notes.txt"}) std::ofstream(dataset / name) << "x";
  SimpleLoRAConfig c = scoringConfig();
  c.vlmScoringDatasetPath = dataset;
  // The only configured reference does not exist, which makes the selection fall back to the
  // dataset folder.
  c.vlmScoringReferenceImages = {folder / "missing.png"};
  const auto picked = SimpleLoRATrainer(c, Flux2Model::klein4BBase).selectVLMReferenceImages();
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[0].filename(), "A.JPG");
  EXPECT_EQ(picked[1].filename(), "b.webp");

  for (int i = 0; i < 10; ++i) std::ofstream(dataset / ("img" + std::to_string(i) + ".png")) << "x";
  c.vlmScoringReferenceImages.clear();
  c.vlmScoringMaxReferences = 3;
  // A.JPG, b.webp, img0 … img9 sorted: 12 names, every fourth.
  const auto thinned = SimpleLoRATrainer(c, Flux2Model::klein4BBase).selectVLMReferenceImages();
  // 12 names for 3 places give a stride of 4, so the picks are entries 0, 4 and 8 of the sorted
  // list.
  ASSERT_EQ(thinned.size(), 3u);
  EXPECT_EQ(thinned[0].filename(), "A.JPG");
  EXPECT_EQ(thinned[1].filename(), "img2.png");
  EXPECT_EQ(thinned[2].filename(), "img6.png");

  // Configured files that exist win over the dataset and keep their given order, ref1 before ref0;
  // the missing one is dropped.
  c.vlmScoringReferenceImages = {folder / "ref1.png", folder / "missing.png", folder / "ref0.png"};
  const auto configured = SimpleLoRATrainer(c, Flux2Model::klein4BBase).selectVLMReferenceImages();
  ASSERT_EQ(configured.size(), 2u);
  EXPECT_EQ(configured[0].filename(), "ref1.png");
}

}  // namespace
}  // namespace flux2
