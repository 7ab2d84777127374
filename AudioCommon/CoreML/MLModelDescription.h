#pragma once
// What a compiled model takes and gives: each feature's name, element type, default shape and the
// shapes it accepts.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "AudioCommon/CoreML/MLMultiArray.h"

namespace audio::ml {

enum class MLMultiArrayShapeConstraintType { unspecified, enumerated, range };

struct MLMultiArrayShapeConstraint {
  MLMultiArrayShapeConstraintType type = MLMultiArrayShapeConstraintType::unspecified;
  std::vector<std::vector<int64_t>> enumeratedShapes;  // enumerated
  // range: per dimension the first accepted size (location) and how many more follow (length);
  // an unbounded dimension has length INT64_MAX - location.
  std::vector<std::pair<int64_t, int64_t>> sizeRangeForDimension;
};

struct MLMultiArrayConstraint {
  std::vector<int64_t> shape;  // the default shape (the one shape when unspecified)
  MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
  MLMultiArrayShapeConstraint shapeConstraint;

  // Whether a shape is one this feature accepts; the reason when it is not.
  std::optional<std::string> refusal(const std::vector<int64_t>& candidate) const;
};

struct MLFeatureDescription {
  std::string name;
  std::optional<MLMultiArrayConstraint> multiArrayConstraint;
};

struct MLModelDescription {
  std::vector<MLFeatureDescription> inputs;  // in declared order
  std::vector<MLFeatureDescription> outputs;
  std::map<std::string, std::string> metadata;

  const MLFeatureDescription* input(const std::string& name) const;
  const MLFeatureDescription* output(const std::string& name) const;

  // The "inputs" / "outputs" / "metadata" members of a model folder's description, and back.
  // Reading throws std::invalid_argument naming the faulty entry.
  static MLModelDescription fromJson(const nlohmann::json& json);
  nlohmann::json toJson() const;
};

// The JSON of one feature, as the folder writers build it:
// {"name", "data_type", "shape", "shape_constraint": {"type": "unspecified" | "enumerated" |
//  "range", "shapes": [[...]], "ranges": [[lo, hi], ...] (hi -1: unbounded)}}.
MLFeatureDescription fixedFeature(const std::string& name, MLMultiArrayDataType type, std::vector<int64_t> shape);
MLFeatureDescription enumeratedFeature(const std::string& name, MLMultiArrayDataType type,
                                       std::vector<std::vector<int64_t>> shapes);
// Ranges are [lo, hi] inclusive per dimension, hi -1 for unbounded; the default shape takes each hi
// (lo when unbounded).
MLFeatureDescription rangeFeature(const std::string& name, MLMultiArrayDataType type,
                                  const std::vector<std::pair<int64_t, int64_t>>& ranges);

}  // namespace audio::ml
