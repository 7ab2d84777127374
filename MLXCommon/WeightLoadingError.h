/*
 * Defines one exception that carries a machine-readable kind beside its text. Its constructor is
 * private, so errors come from the named factories here or from the befriended struct, which keeps
 * each kind tied to its own message. Callers can branch on kind() and show what().
 */
#pragma once
// The one error type of checkpoint folders and of the verifying quantized loads.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace mlxcommon {

class WeightLoadingError : public std::runtime_error {
 public:
  enum class Kind {
    noWeightsFound,
    incompatibleWeights,
    missingRequiredWeight,
    // QuantizedWeightMismatch's cases (missingWeight, missingScales, bits, groupSize, shape).
    quantizedWeightMissing,
    quantizedScalesMissing,
    bitsMismatch,
    groupSizeMismatch,
    shapeMismatch,
  };
  // The braced return needs the two-argument constructor to stay non-explicit; the same holds for
  // the other factories.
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
  // Gives the struct below access to the private constructor; this declaration also introduces its
  // name ahead of the definition.
  friend struct QuantizedWeightMismatch;
  WeightLoadingError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  // Has no default, so an error cannot be built without stating its kind.
  Kind kind_;
};

// The verifying quantized loads' cases: each makes a WeightLoadingError of its kind.
struct QuantizedWeightMismatch {
  static WeightLoadingError missingWeight(const std::string& tensor);
  static WeightLoadingError missingScales(const std::string& tensor);
  static WeightLoadingError bits(const std::string& tensor, int64_t declared, int64_t implied);
  static WeightLoadingError groupSize(const std::string& tensor, int64_t declared, int64_t implied);
  static WeightLoadingError shape(const std::string& tensor, const std::vector<int64_t>& expected,
                                  const std::vector<int64_t>& actual);
};

}  // namespace mlxcommon
