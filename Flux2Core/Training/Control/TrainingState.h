#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace flux2 {

// One validation prompt's rating at one scoring by the vision-language model.
struct VLMPromptScore {
  int64_t promptIndex = 0;
  int64_t sceneScore = 0;
  int64_t styleScore = 0;
  std::string sceneReason;
  std::string styleReason;
  std::optional<int64_t> baselineSceneScore;
  std::optional<int64_t> baselineStyleScore;
  bool isTriggered = true;

  bool operator==(const VLMPromptScore&) const = default;
  nlohmann::json toJson() const;
  static VLMPromptScore fromJson(const nlohmann::json& json);
};

// One scoring at one step.
struct VLMScoreRecord {
  int64_t step = 0;
  std::vector<VLMPromptScore> promptScores;
  float compositeScore = 0;
  std::optional<float> baselineComposite;
  std::optional<float> improvement;

  bool operator==(const VLMScoreRecord&) const = default;
  nlohmann::json toJson() const;
  static VLMScoreRecord fromJson(const nlohmann::json& json);
};

// The progress of one training run, saved as "training_state.json" in every checkpoint folder.
// A plain value; the training loop owns it and hands copies to the controller.
struct TrainingState {
  using Clock = std::chrono::system_clock;

  int64_t currentStep;
  int64_t totalSteps;
  int64_t currentEpoch;
  int64_t totalEpochs;
  std::vector<float> recentLosses;
  float bestLoss;
  int64_t bestLossStep = 0;
  Clock::time_point startedAt;
  std::optional<Clock::time_point> lastCheckpointAt;
  double totalTrainingTime = 0;
  uint64_t rngSeed;
  std::string configHash;
  std::string modelType;
  int64_t loraRank;
  float loraAlpha;
  std::optional<std::string> optimizerStatePath;
  std::vector<int64_t> checkpointSteps;
  std::vector<VLMScoreRecord> vlmScoreHistory;
  float bestVLMScore = 0;
  int64_t bestVLMStep = 0;

  // A new run's state: no losses, best loss +infinity, started now.
  TrainingState(int64_t currentStep, int64_t totalSteps, int64_t currentEpoch, int64_t totalEpochs, uint64_t rngSeed,
                std::string configHash, std::string modelType, int64_t loraRank, float loraAlpha);

  // Appends the loss, dropping the oldest one when the history already held maxHistory entries;
  // a loss strictly below the best becomes the best, at the current step.
  void recordLoss(float loss, int64_t maxHistory);
  void recordVLMScore(const VLMScoreRecord& record);
  void recordCheckpoint(int64_t step);

  float averageLoss() const;
  // Seconds, extrapolated from the time per step so far.
  double estimatedTimeRemaining() const;

  // An unset best loss (+infinity) is stored as the largest finite float and reads back as
  // +infinity. Throws Flux2Error (trainingFileFailed) for another value JSON cannot hold before
  // anything is written, and the file system's error for a failed write. The file goes through a temporary
  // file and a rename, so a crash leaves the previous one whole.
  void save(const std::filesystem::path& to) const;
  static TrainingState load(const std::filesystem::path& from);
  nlohmann::json toJson() const;
  static TrainingState fromJson(const nlohmann::json& json);

  // The name of the checkpoint folder of a step: "checkpoint_" and the step in at least six digits.
  static std::string checkpointFolderName(int64_t step);
  // The newest checkpoint folder "checkpoint_<step>" below the output folder that holds a
  // training_state.json: its step (the number after the last "_") and the state file.
  static std::optional<std::pair<int64_t, std::filesystem::path>> findLatestCheckpoint(const std::filesystem::path& in);

  // 16 hexadecimal digits identifying a run's settings: djb2 over "model|rank|alpha|rate|path".
  static std::string hashConfig(const std::string& modelType, int64_t rank, float alpha, float learningRate,
                                const std::string& datasetPath);
  // The 64-bit djb2 hash of the text's bytes (start 5381; times 33 plus the byte).
  static uint64_t djb2(const std::string& text);

  bool operator==(const TrainingState&) const = default;
};

}  // namespace flux2
