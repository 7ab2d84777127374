/*
 * Builds the errors for a refused configuration, pairing an error kind with a readable sentence
 * that quotes the offending value. The functions return the error and leave throwing to the
 * caller, as validate does. The limits named in the texts are plain words, separate from the
 * comparisons in validate, so both places must change together.
 */
#include "Flux2Core/Training/Configuration/LoRATrainingConfigError.h"

#include "Flux2Core/Training/FloatText.h"

namespace flux2 {

using E = LoRATrainingConfigError;

Flux2Error E::datasetNotFound(const std::filesystem::path& path) {
  return {Flux2Error::Kind::datasetNotFound, "Dataset directory not found: " + path.string()};
}
Flux2Error E::invalidRank(int64_t rank) {
  return {Flux2Error::Kind::invalidRank, "Invalid LoRA rank " + std::to_string(rank) + ". Must be between 1 and 256."};
}
// FloatText is used because std::to_string prints six decimals, which would show 1e-8 as 0.000000.
Flux2Error E::invalidAlpha(float alpha) {
  return {Flux2Error::Kind::invalidAlpha, "Invalid LoRA alpha " + FloatText::describe(alpha) + ". Must be positive."};
}
// Both ends are excluded by validate: 0 and 1 are refused themselves.
Flux2Error E::invalidLearningRate(float rate) {
  return {Flux2Error::Kind::invalidLearningRate,
          "Invalid learning rate " + FloatText::describe(rate) + ". Must be between 0 and 1."};
}
Flux2Error E::invalidBatchSize(int64_t size) {
  return {Flux2Error::Kind::invalidBatchSize, "Invalid batch size " + std::to_string(size) + ". Must be at least 1."};
}
Flux2Error E::invalidEpochs(int64_t epochs) {
  return {Flux2Error::Kind::invalidEpochs, "Invalid epochs " + std::to_string(epochs) + ". Must be at least 1."};
}
Flux2Error E::invalidImageSize(int64_t size) {
  return {Flux2Error::Kind::invalidImageSize,
          "Invalid image size " + std::to_string(size) + ". Must be between 256 and 2048."};
}
Flux2Error E::outputDirectoryNotFound(const std::filesystem::path& path) {
  return {Flux2Error::Kind::outputDirectoryNotFound, "Output directory not found: " + path.string()};
}
Flux2Error E::controlPathNotFound(const std::filesystem::path& path) {
  return {Flux2Error::Kind::controlPathNotFound, "Control images directory not found: " + path.string()};
}

}  // namespace flux2
