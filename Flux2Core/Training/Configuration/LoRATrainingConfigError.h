#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>

namespace flux2 {

// A training configuration refused by validation. The description is a fixed text with the
// offending value in it.
class LoRATrainingConfigError : public std::exception {
 public:
  enum class Kind {
    datasetNotFound,
    invalidRank,
    invalidAlpha,
    invalidLearningRate,
    invalidBatchSize,
    invalidEpochs,
    invalidImageSize,
    outputDirectoryNotFound,
    controlPathNotFound,
  };

  static LoRATrainingConfigError datasetNotFound(const std::filesystem::path& path);
  static LoRATrainingConfigError invalidRank(int64_t rank);
  static LoRATrainingConfigError invalidAlpha(float alpha);
  static LoRATrainingConfigError invalidLearningRate(float rate);
  static LoRATrainingConfigError invalidBatchSize(int64_t size);
  static LoRATrainingConfigError invalidEpochs(int64_t epochs);
  static LoRATrainingConfigError invalidImageSize(int64_t size);
  static LoRATrainingConfigError outputDirectoryNotFound(const std::filesystem::path& path);
  static LoRATrainingConfigError controlPathNotFound(const std::filesystem::path& path);

  Kind kind() const { return kind_; }
  const std::string& errorDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  LoRATrainingConfigError(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}
  Kind kind_;
  std::string description_;
};

}  // namespace flux2
