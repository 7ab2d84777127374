#include "Flux2Core/Training/Configuration/LoRATrainingConfigError.h"

#include "Flux2Core/Training/FloatText.h"

namespace flux2 {

using E = LoRATrainingConfigError;

E E::datasetNotFound(const std::filesystem::path& path) {
  return {Kind::datasetNotFound, "Dataset directory not found: " + path.string()};
}
E E::invalidRank(int64_t rank) {
  return {Kind::invalidRank, "Invalid LoRA rank " + std::to_string(rank) + ". Must be between 1 and 256."};
}
E E::invalidAlpha(float alpha) {
  return {Kind::invalidAlpha, "Invalid LoRA alpha " + FloatText::describe(alpha) + ". Must be positive."};
}
E E::invalidLearningRate(float rate) {
  return {Kind::invalidLearningRate,
          "Invalid learning rate " + FloatText::describe(rate) + ". Must be between 0 and 1."};
}
E E::invalidBatchSize(int64_t size) {
  return {Kind::invalidBatchSize, "Invalid batch size " + std::to_string(size) + ". Must be at least 1."};
}
E E::invalidEpochs(int64_t epochs) {
  return {Kind::invalidEpochs, "Invalid epochs " + std::to_string(epochs) + ". Must be at least 1."};
}
E E::invalidImageSize(int64_t size) {
  return {Kind::invalidImageSize, "Invalid image size " + std::to_string(size) + ". Must be between 256 and 2048."};
}
E E::outputDirectoryNotFound(const std::filesystem::path& path) {
  return {Kind::outputDirectoryNotFound, "Output directory not found: " + path.string()};
}
E E::controlPathNotFound(const std::filesystem::path& path) {
  return {Kind::controlPathNotFound, "Control images directory not found: " + path.string()};
}

}  // namespace flux2
