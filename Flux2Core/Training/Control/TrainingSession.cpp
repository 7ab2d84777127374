/*
 * Decides where a training run starts and refuses a checkpoint that does not fit it. The resume
 * mode selects a state file, whose model type, rank and alpha must match the new run; the result
 * carries the step and, if the file exists, the optimiser state. A default ResumePoint, step 0
 * without optimiser state, stands for a fresh start.
 */
#include "Flux2Core/Training/Control/TrainingSession.h"

#include "Flux2Core/Training/FloatText.h"

namespace flux2 {

namespace fs = std::filesystem;
using E = Flux2Error;

namespace {

// Alpha is compared exactly, without tolerance, so the saved value has to read back as the same
// float.
void checkCompatible(const TrainingState& state, const std::string& modelName, int64_t rank, float alpha) {
  if (state.modelType != modelName)
    throw E::incompatibleCheckpoint("Model type mismatch: checkpoint=" + state.modelType + ", config=" + modelName);
  if (state.loraRank != rank)
    throw E::incompatibleCheckpoint("LoRA rank mismatch: checkpoint=" + std::to_string(state.loraRank) +
                                    ", config=" + std::to_string(rank));
  if (state.loraAlpha != alpha)
    throw E::incompatibleCheckpoint("LoRA alpha mismatch: checkpoint=" + FloatText::describe(state.loraAlpha) +
                                    ", config=" + FloatText::describe(alpha));
}

// A missing file is not an error: the run still resumes at its step, with no optimiser state to
// restore.
std::optional<fs::path> optimizerStateIn(const fs::path& folder) {
  const fs::path file = folder / "optimizer_state.safetensors";
  std::error_code ignored;
  if (fs::exists(file, ignored)) return file;
  return std::nullopt;
}

}  // namespace

ResumePoint ResumePoint::resolve(const ResumeMode& mode, const fs::path& outputDir, const std::string& modelName,
                                 int64_t rank, float alpha) {
  if (const auto* from = std::get_if<ResumeMode::FromStep>(&mode.value)) {
    // The folder name follows from the requested step, so step 500 looks in checkpoint_000500.
    const fs::path folder = outputDir / TrainingState::checkpointFolderName(from->step);
    std::error_code ignored;
    if (!fs::exists(folder / "training_state.json", ignored)) throw E::noCheckpointFound();
    checkCompatible(TrainingState::load(folder / "training_state.json"), modelName, rank, alpha);
    std::cout << "Resuming from checkpoint at step " << from->step << std::endl;
    return {from->step, optimizerStateIn(folder)};
  }
  if (std::holds_alternative<ResumeMode::Fresh>(mode.value)) {
    if (const auto found = TrainingState::findLatestCheckpoint(outputDir))
      throw E::invalidTrainingState("Checkpoint exists at step " + std::to_string(found->first) +
                            ". Use .autoResume or .forceFresh");
    return {};
  }
  if (std::holds_alternative<ResumeMode::AutoResume>(mode.value)) {
    const auto found = TrainingState::findLatestCheckpoint(outputDir);
    if (!found) {
      std::cout << "No checkpoint found, starting fresh" << std::endl;
      return {};
    }
    checkCompatible(TrainingState::load(found->second), modelName, rank, alpha);
    std::cout << "Resuming from checkpoint at step " << found->first << std::endl;
    // found->second is the path of training_state.json, so its parent is the checkpoint folder.
    return {found->first, optimizerStateIn(found->second.parent_path())};
  }
  // ForceFresh is the mode left over; the folder is not examined for it.
  return {};
}

}  // namespace flux2
