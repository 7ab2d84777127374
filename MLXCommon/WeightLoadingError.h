#pragma once
// Errors of checkpoint folders and of the verifying quantized loads.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace mlxcommon {

class WeightLoadingError : public std::runtime_error {
 public:
  enum class Kind { noWeightsFound, incompatibleWeights, missingRequiredWeight };
  static WeightLoadingError noWeightsFound(const std::filesystem::path& folder) {
    return {Kind::noWeightsFound, "No safetensors files found in: " + folder.string()};
  }
  static WeightLoadingError incompatibleWeights(const std::string& text) {
    return {Kind::incompatibleWeights, "Incompatible weights: " + text};
  }
  static WeightLoadingError missingRequiredWeight(const std::string& text) {
    return {Kind::missingRequiredWeight, "Missing required weight: " + text};
  }
  Kind kind() const { return kind_; }

 private:
  WeightLoadingError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind_;
};

class QuantizedWeightMismatch : public std::runtime_error {
 public:
  enum class Kind { missingWeight, missingScales, bits, groupSize, shape };
  static QuantizedWeightMismatch missingWeight(const std::string& tensor);
  static QuantizedWeightMismatch missingScales(const std::string& tensor);
  static QuantizedWeightMismatch bits(const std::string& tensor, int64_t declared, int64_t implied);
  static QuantizedWeightMismatch groupSize(const std::string& tensor, int64_t declared, int64_t implied);
  static QuantizedWeightMismatch shape(const std::string& tensor, const std::vector<int64_t>& expected,
                                       const std::vector<int64_t>& actual);
  Kind kind() const { return kind_; }

 private:
  QuantizedWeightMismatch(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind_;
};

}  // namespace mlxcommon
