/*
 * Builds the errors a quantized load reports, pairing each kind with a message that names the
 * tensor and, where there are any, both conflicting values. These functions return the error and
 * throw nothing themselves, so the caller has to throw the result.
 */
#include "MLXCommon/WeightLoadingError.h"

namespace mlxcommon {
namespace {

// Formats a shape for a message: {2, 3} gives "[2, 3]" and an empty list gives "[]".
std::string listText(const std::vector<int64_t>& values) {
  std::string s = "[";
  for (size_t i = 0; i < values.size(); ++i) s += (i ? ", " : "") + std::to_string(values[i]);
  return s + "]";
}

}  // namespace

// `tensor` is the name without its suffix, since ".weight" is appended here.
WeightLoadingError QuantizedWeightMismatch::missingWeight(const std::string& tensor) {
  return {WeightLoadingError::Kind::quantizedWeightMissing,
          "Quantized weight missing from checkpoint: " + tensor + ".weight"};
}

WeightLoadingError QuantizedWeightMismatch::missingScales(const std::string& tensor) {
  return {WeightLoadingError::Kind::quantizedScalesMissing,
          "Quantized weight " + tensor + ".weight has no matching " + tensor + ".scales"};
}

// `declared` is the config's value and `implied` the one the checkpoint's data points to; swapping
// them would make the message blame the wrong side.
WeightLoadingError QuantizedWeightMismatch::bits(const std::string& tensor, int64_t declared, int64_t implied) {
  return {WeightLoadingError::Kind::bitsMismatch,
          "Quantization mismatch at " + tensor + ": config declares " + std::to_string(declared) +
              "-bit weights but the checkpoint is packed " + std::to_string(implied) +
              "-bit. Fix the model config's quantization_bits rather than loading it as " + std::to_string(declared) +
              "-bit."};
}

WeightLoadingError QuantizedWeightMismatch::groupSize(const std::string& tensor, int64_t declared, int64_t implied) {
  return {WeightLoadingError::Kind::groupSizeMismatch,
          "Quantization mismatch at " + tensor + ": config declares group size " + std::to_string(declared) +
              " but the checkpoint's scales imply " + std::to_string(implied) +
              ". Fix the model config's quantization_group_size."};
}

// Both shapes are printed in full, so a difference in rank shows as well as one in a single
// dimension.
WeightLoadingError QuantizedWeightMismatch::shape(const std::string& tensor, const std::vector<int64_t>& expected,
                                                  const std::vector<int64_t>& actual) {
  return {WeightLoadingError::Kind::shapeMismatch,
          "Weight shape mismatch at " + tensor + ": expected " + listText(expected) + ", got " + listText(actual)};
}

}  // namespace mlxcommon
