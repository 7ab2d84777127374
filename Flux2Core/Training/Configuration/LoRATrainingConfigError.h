#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "Flux2Core/Utils/Flux2Error.h"

namespace flux2 {

// The cases of a training configuration refused by validation: each makes a Flux2Error of its
// kind whose description is a fixed text with the offending value in it.
struct LoRATrainingConfigError {
  static Flux2Error datasetNotFound(const std::filesystem::path& path);
  static Flux2Error invalidRank(int64_t rank);
  static Flux2Error invalidAlpha(float alpha);
  static Flux2Error invalidLearningRate(float rate);
  static Flux2Error invalidBatchSize(int64_t size);
  static Flux2Error invalidEpochs(int64_t epochs);
  static Flux2Error invalidImageSize(int64_t size);
  static Flux2Error outputDirectoryNotFound(const std::filesystem::path& path);
  static Flux2Error controlPathNotFound(const std::filesystem::path& path);
};

}  // namespace flux2
