/*
 * Checks the record of a run's progress: how losses, scores and checkpoints update it, how its
 * configuration is hashed, and how it is saved as JSON, read back and found again among checkpoint
 * folders. The record tests work in memory, while the file tests write under the fixture's root.
 * One fully filled state is saved, and its JSON then serves as the base for the older and the
 * broken variants.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Flux2Core/Training/Control/TrainingState.h"
#include "Flux2Core/Training/TrainingJson.h"
#include "tests/Flux2Core/Training/TrainingTestFolder.h"

namespace flux2::testing {
namespace {

using Json = nlohmann::json;

// Step 0 of 1000 by default; the hash is the one that hashConfig gives for klein-4b in the hash
// test below.
TrainingState newState(int64_t step = 0) {
  return TrainingState(step, 1000, 0, 1, 42, "cf317aed7d63425a", "klein-4b", 16, 16.0f);
}

TEST(TrainingStateRecordTest, NewStateAndLossHistory) {
  auto s = newState();
  EXPECT_TRUE(s.recentLosses.empty());
  EXPECT_TRUE(std::isinf(s.bestLoss));
  EXPECT_FALSE(s.lastCheckpointAt);
  EXPECT_FALSE(s.optimizerStatePath);
  // With no losses and no finished steps, both figures are 0 and not the result of a division by
  // zero.
  EXPECT_EQ(s.averageLoss(), 0);
  EXPECT_EQ(s.estimatedTimeRemaining(), 0);

  // The second argument is the history limit: the fourth loss pushes out 1.0, the oldest.
  for (float loss : {1.0f, 0.9f, 0.8f, 0.7f}) s.recordLoss(loss, 3);
  EXPECT_EQ(s.recentLosses, (std::vector<float>{0.9f, 0.8f, 0.7f}));
  // A list longer than the limit shrinks one entry per call.
  s.recordLoss(0.6f, 1);
  EXPECT_EQ(s.recentLosses.size(), 3u);

  auto zero = newState();
  // A limit of 0 keeps no history, yet the best loss is still updated.
  zero.recordLoss(0.5f, 0);
  EXPECT_TRUE(zero.recentLosses.empty());
  EXPECT_EQ(zero.bestLoss, 0.5f);

  auto best = newState(10);
  best.recordLoss(0.5f, 100);
  best.currentStep = 20;
  // An equal loss does not replace the best one, so the best step stays 10, and NaN must not
  // replace it either.
  best.recordLoss(0.5f, 100);
  best.recordLoss(std::nanf(""), 100);
  EXPECT_EQ(best.bestLossStep, 10);
  EXPECT_EQ(best.bestLoss, 0.5f);

  auto timing = newState(100);
  timing.totalTrainingTime = 50;
  // 100 steps took 50 seconds, so each took 0.5, and the 900 steps left need 450.
  EXPECT_DOUBLE_EQ(timing.estimatedTimeRemaining(), 450);
}

TEST(TrainingStateRecordTest, ScoresAndCheckpoints) {
  auto s = newState();
  // A score of 0 does not beat the initial best of 0, so the best step stays 0, though the entry
  // still joins the history.
  s.recordVLMScore({100, {}, 0.0f, {}, {}});
  EXPECT_EQ(s.bestVLMScore, 0);
  EXPECT_EQ(s.bestVLMStep, 0);
  s.recordVLMScore({500, {}, 61.5f, {}, {}});
  EXPECT_EQ(s.bestVLMScore, 61.5f);
  EXPECT_EQ(s.bestVLMStep, 500);
  EXPECT_EQ(s.vlmScoreHistory.size(), 2u);
  s.recordCheckpoint(500);
  s.recordCheckpoint(500);
  // Recording the same step twice keeps both entries.
  EXPECT_EQ(s.checkpointSteps, (std::vector<int64_t>{500, 500}));
  EXPECT_TRUE(s.lastCheckpointAt);
}

TEST(TrainingStateHashTest, TextAndDigits) {
  EXPECT_EQ(TrainingState::hashConfig("klein-4b", 16, 16, 0.0001f, "/tmp/run"), "cf317aed7d63425a");
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", (unsigned long long)TrainingState::djb2(""));
  EXPECT_STREQ(digits, "0000000000001505");
  // Each step multiplies by 33 and adds the byte: 5381 becomes 177670 after a, 5863208 after b and
  // 193485963 after c, which is 0xb885c8b.
  EXPECT_EQ(TrainingState::djb2("abc"), 0xb885c8bull);
  // The learning rate enters as its float text: 5e-05, not 0.00005.
  EXPECT_EQ(TrainingState::hashConfig("dev", -1, 0.5f, 5e-5f, ""), [] {
    // Sixteen hex digits and the terminating zero; the fields are joined by a vertical bar before
    // hashing.
    char d[17];
    std::snprintf(d, sizeof d, "%016llx", (unsigned long long)TrainingState::djb2("dev|-1|0.5|5e-05|"));
    return std::string(d);
  }());
}

class TrainingStateFileTest : public TrainingFolderTest {};

TEST_F(TrainingStateFileTest, SaveLoadAndReadingRules) {
  // A run stopped before its first loss: the unset best loss survives the file as +infinity,
  // and the next loss still becomes the best.
  auto fresh = newState();
  fresh.save(root / "fresh.json");
  // JSON has no infinity and the library would write one as null, so the file must hold a number
  // that load turns back into infinity.
  EXPECT_TRUE(Json::parse(readText(root / "fresh.json"))["bestLoss"].is_number());
  auto reread = TrainingState::load(root / "fresh.json");
  EXPECT_EQ(reread.bestLoss, std::numeric_limits<float>::infinity());
  reread.recordLoss(1e30f, 100);
  EXPECT_EQ(reread.bestLoss, 1e30f);

  auto diverged = newState();
  diverged.recordLoss(std::numeric_limits<float>::infinity(), 100);
  EXPECT_TRUE(failsOnTrainingFile([&] { diverged.save(root / "s.json"); }));  // an infinite loss in the history
  // A refused save must not leave a file behind.
  EXPECT_FALSE(std::filesystem::exists(root / "s.json"));

  auto s = newState(200);
  s.recordLoss(0.25f, 100);
  s.recordLoss(0.1f, 100);
  s.totalTrainingTime = 12.345678901234;
  // The largest 64-bit value, which would not survive a detour through a signed integer or a
  // double.
  s.rngSeed = 18446744073709551615ull;
  s.optimizerStatePath = "optimizer_state.safetensors";
  s.recordCheckpoint(200);
  s.recordVLMScore({200, {{0, 70, 60, "scene", "style", 50, {}, false}}, 65.0f, 55.0f, 10.0f});
  s.save(root / "s.json");
  auto back = TrainingState::load(root / "s.json");
  // The file keeps whole seconds, so the start is compared rounded down. Both times are then
  // copied over, so that == can check all the other fields.
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(back.startedAt),
            std::chrono::floor<std::chrono::seconds>(s.startedAt));
  back.startedAt = s.startedAt;
  back.lastCheckpointAt = s.lastCheckpointAt;
  EXPECT_EQ(back, s);

  const Json j = Json::parse(readText(root / "s.json"));
  EXPECT_EQ(j.size(), 20u);
  EXPECT_TRUE(j["startedAt"].get<std::string>().ends_with("Z"));
  // A form such as 2026-01-31T09:05:00Z has exactly 20 characters, which leaves no room for a
  // fraction.
  EXPECT_EQ(j["startedAt"].get<std::string>().size(), 20u);
  // An unset optional score is left out of the file and not written as null.
  EXPECT_FALSE(j["vlmScoreHistory"][0]["promptScores"][0].contains("baselineStyleScore"));

  // Older files: no score keys, no optional keys, no isTriggered.
  Json old = j;
  for (const char* key : {"vlmScoreHistory", "bestVLMScore", "bestVLMStep", "lastCheckpointAt", "optimizerStatePath"})
    old.erase(key);
  writeText(root / "old.json", old.dump());
  const auto o = TrainingState::load(root / "old.json");
  EXPECT_TRUE(o.vlmScoreHistory.empty());
  EXPECT_EQ(o.bestVLMScore, 0);
  EXPECT_FALSE(o.lastCheckpointAt);
  EXPECT_FALSE(o.optimizerStatePath);
  Json untriggered = j;
  untriggered["vlmScoreHistory"][0]["promptScores"][0].erase("isTriggered");
  writeText(root / "t.json", untriggered.dump());
  // The saved value was false, so true can come only from the default for a missing key.
  EXPECT_TRUE(TrainingState::load(root / "t.json").vlmScoreHistory[0].promptScores[0].isTriggered);

  const std::pair<const char*, std::function<void(Json&)>> broken[] = {
      {"no checkpointSteps", [](Json& b) { b.erase("checkpointSteps"); }},
      {"date with fraction", [](Json& b) { b["startedAt"] = "2026-01-31T09:05:00.5Z"; }},
      {"date with offset", [](Json& b) { b["startedAt"] = "2026-01-31T09:05:00+01:00"; }},
      {"text step", [](Json& b) { b["currentStep"] = "200"; }},
  };
  for (const auto& [name, edit] : broken) {
    // Starts from the good file each time, so the edit is the one thing that can make loading
    // fail.
    Json b = j;
    edit(b);
    writeText(root / "b.json", b.dump());
    EXPECT_TRUE(failsOnTrainingFile([&] { TrainingState::load(root / "b.json"); })) << name;
  }
}

TEST_F(TrainingStateFileTest, DiscoveryOverCheckpointFolders) {
  // A missing output folder means that there is no checkpoint; it is not an error.
  EXPECT_FALSE(TrainingState::findLatestCheckpoint(root / "missing"));
  std::filesystem::create_directories(root / "best_checkpoint");
  std::filesystem::create_directories(root / "baseline");
  writeText(root / "best_checkpoint" / "training_state.json", "{}");
  // A state file is not enough: best_checkpoint lacks the checkpoint_ prefix and is passed over.
  EXPECT_FALSE(TrainingState::findLatestCheckpoint(root));

  writeText(root / "checkpoint_000100" / "training_state.json", "{}");
  writeText(root / "checkpoint_000200" / "training_state.json", "{}");
  std::filesystem::create_directories(root / "checkpoint_000300");  // no state file
  writeText(root / "checkpoint_abc" / "training_state.json", "{}");
  writeText(root / "Checkpoint_000900" / "training_state.json", "{}");
  // The state files hold empty objects that load would refuse, so discovery goes by folder name
  // and file presence. Of the five new folders just 100 and 200 qualify, because the others lack a
  // state file, a number or the exact lower-case prefix.
  auto found = TrainingState::findLatestCheckpoint(root);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, 200);
  EXPECT_EQ(found->second, root / "checkpoint_000200" / "training_state.json");

  writeText(root / "checkpoint_final_700" / "training_state.json", "{}");
  // The step is taken from the text after the last underscore, so checkpoint_final_700 counts as
  // 700.
  EXPECT_EQ(TrainingState::findLatestCheckpoint(root)->first, 700);
  writeText(root / "checkpoint_99999999999999999999" / "training_state.json", "{}");  // beyond 64 bits
  // A number too large to hold is ignored; it neither throws nor wraps round to some other step.
  EXPECT_EQ(TrainingState::findLatestCheckpoint(root)->first, 700);
}

}  // namespace
}  // namespace flux2::testing
