/*
 * Converts feature descriptions between JSON and structs, builds them for folder writers, and
 * decides whether an array's shape is accepted. Ranges have two forms: JSON and the builders use
 * inclusive [lo, hi] with -1 for unbounded, while the structs hold a first size and the count of
 * further sizes. Reading, writing and rangeFeature must keep to the same conversion, since refusal
 * works on the struct form alone.
 */
#include "AudioCommon/CoreML/MLModelDescription.h"

#include <limits>
#include <stdexcept>

namespace audio::ml {
namespace {

// The largest accepted size of an unbounded dimension. Its stored length is this minus the
// location, so location plus length comes to exactly this value and does not overflow.
constexpr int64_t kUnbounded = std::numeric_limits<int64_t>::max();

const char* constraintName(MLMultiArrayShapeConstraintType type) {
  switch (type) {
    case MLMultiArrayShapeConstraintType::unspecified:
      return "unspecified";
    case MLMultiArrayShapeConstraintType::enumerated:
      return "enumerated";
    case MLMultiArrayShapeConstraintType::range:
      return "range";
  }
  return "unspecified";
}

// An empty list is refused, so a feature read from JSON has at least one dimension. A size of zero
// is allowed. The text in what names the entry in the error.
std::vector<int64_t> readShape(const nlohmann::json& j, const std::string& what) {
  if (!j.is_array() || j.empty()) throw std::invalid_argument(what + " is not a list of dimensions");
  std::vector<int64_t> shape;
  for (const auto& d : j) {
    if (!d.is_number_integer() || d.get<int64_t>() < 0) throw std::invalid_argument(what + " has a bad dimension");
    shape.push_back(d.get<int64_t>());
  }
  return shape;
}

// Reads the name first so that later errors can quote it. The data type and default shape are
// required, while a missing shape_constraint means only the default shape is accepted.
MLFeatureDescription readFeature(const nlohmann::json& j) {
  if (!j.is_object() || !j.contains("name") || !j["name"].is_string())
    throw std::invalid_argument("a feature without a name");
  MLFeatureDescription f;
  f.name = j["name"].get<std::string>();
  MLMultiArrayConstraint c;
  // A missing, non-string or unrecognised type all end as an empty optional and share one error.
  const auto type = j.contains("data_type") && j["data_type"].is_string()
                        ? dataTypeFromName(j["data_type"].get<std::string>())
                        : std::nullopt;
  if (!type) throw std::invalid_argument("feature '" + f.name + "' has no known data_type");
  c.dataType = *type;
  // A missing shape becomes a JSON null, which readShape refuses as not being a list.
  c.shape = readShape(j.value("shape", nlohmann::json()), "shape of feature '" + f.name + "'");
  const nlohmann::json sc = j.value("shape_constraint", nlohmann::json::object());
  const std::string kind = sc.value("type", "unspecified");
  if (kind == "unspecified") {
    c.shapeConstraint.type = MLMultiArrayShapeConstraintType::unspecified;
  } else if (kind == "enumerated") {
    c.shapeConstraint.type = MLMultiArrayShapeConstraintType::enumerated;
    for (const auto& s : sc.value("shapes", nlohmann::json::array()))
      c.shapeConstraint.enumeratedShapes.push_back(readShape(s, "enumerated shape of '" + f.name + "'"));
    // An empty list would make refusal turn down every shape. Whether the default shape is among
    // those listed is not checked.
    if (c.shapeConstraint.enumeratedShapes.empty())
      throw std::invalid_argument("feature '" + f.name + "' enumerates no shapes");
  } else if (kind == "range") {
    c.shapeConstraint.type = MLMultiArrayShapeConstraintType::range;
    for (const auto& r : sc.value("ranges", nlohmann::json::array())) {
      if (!r.is_array() || r.size() != 2 || !r[0].is_number_integer() || !r[1].is_number_integer())
        throw std::invalid_argument("feature '" + f.name + "' has a bad range");
      const int64_t lo = r[0].get<int64_t>(), hi = r[1].get<int64_t>();
      // The only negative number let through is -1 as the upper bound; lo equal to hi is valid and
      // fixes the dimension.
      if (lo < 0 || (hi != -1 && hi < lo)) throw std::invalid_argument("feature '" + f.name + "' has a bad range");
      // [1, 512] is stored as (1, 511) and [1, -1] as (1, INT64_MAX - 1).
      c.shapeConstraint.sizeRangeForDimension.emplace_back(lo, hi == -1 ? kUnbounded - lo : hi - lo);
    }
    // Refusal takes the expected number of dimensions from the ranges, so they must agree with the
    // default shape.
    if (c.shapeConstraint.sizeRangeForDimension.size() != c.shape.size())
      throw std::invalid_argument("feature '" + f.name + "' needs one range per dimension");
  } else {
    throw std::invalid_argument("feature '" + f.name + "' has an unknown shape constraint '" + kind + "'");
  }
  f.multiArrayConstraint = c;
  return f;
}

// Writes the form readFeature takes. A feature without a constraint is written with its name
// alone, and readFeature would refuse that for want of a data_type.
nlohmann::json writeFeature(const MLFeatureDescription& f) {
  nlohmann::json j{{"name", f.name}};
  if (!f.multiArrayConstraint) return j;
  const auto& c = *f.multiArrayConstraint;
  j["data_type"] = dataTypeName(c.dataType);
  j["shape"] = c.shape;
  nlohmann::json sc{{"type", constraintName(c.shapeConstraint.type)}};
  if (c.shapeConstraint.type == MLMultiArrayShapeConstraintType::enumerated)
    sc["shapes"] = c.shapeConstraint.enumeratedShapes;
  if (c.shapeConstraint.type == MLMultiArrayShapeConstraintType::range) {
    nlohmann::json ranges = nlohmann::json::array();
    // Undoes the stored form: (1, 511) becomes [1, 512], and (1, INT64_MAX - 1) becomes [1, -1].
    // An upper bound given as INT64_MAX itself is stored the same way as unbounded, so it also
    // comes back as -1.
    for (auto [location, length] : c.shapeConstraint.sizeRangeForDimension)
      ranges.push_back({location, length == kUnbounded - location ? -1 : location + length});
    sc["ranges"] = ranges;
  }
  j["shape_constraint"] = sc;
  return j;
}

std::vector<MLFeatureDescription> readFeatures(const nlohmann::json& j, const char* what) {
  if (!j.is_array()) throw std::invalid_argument(std::string("\"") + what + "\" is not a list of features");
  std::vector<MLFeatureDescription> out;
  for (const auto& f : j) out.push_back(readFeature(f));
  return out;
}

// Returns the first match, or null when there is none. The pointer refers into the list, so it is
// valid only while the description lives and that vector is not changed.
const MLFeatureDescription* findIn(const std::vector<MLFeatureDescription>& list, const std::string& name) {
  for (const auto& f : list)
    if (f.name == name) return &f;
  return nullptr;
}

}  // namespace

// An empty result means the shape is accepted; otherwise the text is the reason, which
// MLModel::prediction puts in its error.
std::optional<std::string> MLMultiArrayConstraint::refusal(const std::vector<int64_t>& candidate) const {
  const auto& sc = shapeConstraint;
  switch (sc.type) {
    case MLMultiArrayShapeConstraintType::unspecified:
      if (candidate != shape) return "shape " + shapeText(candidate) + " is not " + shapeText(shape);
      return std::nullopt;
    case MLMultiArrayShapeConstraintType::enumerated:
      for (const auto& s : sc.enumeratedShapes)
        if (s == candidate) return std::nullopt;
      return "shape " + shapeText(candidate) + " is not one of the enumerated shapes";
    case MLMultiArrayShapeConstraintType::range:
      // Must come before the loop, which indexes the ranges by the candidate's dimensions.
      if (candidate.size() != sc.sizeRangeForDimension.size())
        return "shape " + shapeText(candidate) + " has " + std::to_string(candidate.size()) + " dimensions, not " +
               std::to_string(sc.sizeRangeForDimension.size());
      for (size_t i = 0; i < candidate.size(); ++i) {
        const auto [location, length] = sc.sizeRangeForDimension[i];
        // With (1, 511), size 512 gives 511 and passes, 513 gives 512 and is refused, and 0 fails
        // the first test. An unbounded dimension needs no case of its own, as no int64 size
        // exceeds its length.
        if (candidate[i] < location || candidate[i] - location > length)
          return "dimension " + std::to_string(i) + " of shape " + shapeText(candidate) + " is outside its range";
      }
      return std::nullopt;
  }
  return std::nullopt;
}

const MLFeatureDescription* MLModelDescription::input(const std::string& name) const { return findIn(inputs, name); }
const MLFeatureDescription* MLModelDescription::output(const std::string& name) const { return findIn(outputs, name); }

// Both feature lists must be present, though either may be empty: a missing one reads as null and
// is refused as not a list. Metadata is optional, and entries that are not strings are skipped.
MLModelDescription MLModelDescription::fromJson(const nlohmann::json& json) {
  MLModelDescription d;
  d.inputs = readFeatures(json.value("inputs", nlohmann::json()), "inputs");
  d.outputs = readFeatures(json.value("outputs", nlohmann::json()), "outputs");
  if (json.contains("metadata") && json["metadata"].is_object())
    for (const auto& [k, v] : json["metadata"].items())
      if (v.is_string()) d.metadata[k] = v.get<std::string>();
  return d;
}

nlohmann::json MLModelDescription::toJson() const {
  nlohmann::json in = nlohmann::json::array(), out = nlohmann::json::array();
  for (const auto& f : inputs) in.push_back(writeFeature(f));
  for (const auto& f : outputs) out.push_back(writeFeature(f));
  nlohmann::json j{{"inputs", in}, {"outputs", out}};
  // Left out when empty, which fromJson reads back as no metadata.
  if (!metadata.empty()) j["metadata"] = metadata;
  return j;
}

// The constraint type keeps its default, unspecified, so exactly this shape is accepted.
MLFeatureDescription fixedFeature(const std::string& name, MLMultiArrayDataType type, std::vector<int64_t> shape) {
  MLMultiArrayConstraint c;
  c.dataType = type;
  c.shape = std::move(shape);
  return {name, c};
}

MLFeatureDescription enumeratedFeature(const std::string& name, MLMultiArrayDataType type,
                                       std::vector<std::vector<int64_t>> shapes) {
  MLMultiArrayConstraint c;
  c.dataType = type;
  // The last listed shape becomes the default, and it has to be copied before the list is moved
  // away below. An empty list gives an empty default shape, which readFeature would refuse after a
  // round trip.
  c.shape = shapes.empty() ? std::vector<int64_t>{} : shapes.back();
  c.shapeConstraint.type = MLMultiArrayShapeConstraintType::enumerated;
  c.shapeConstraint.enumeratedShapes = std::move(shapes);
  return {name, c};
}

// For ranges {1, 1}, {80, 80}, {1, -1} the default shape is {1, 80, 1} and the stored pairs are
// (1, 0), (80, 0) and (1, INT64_MAX - 1). The bounds are taken as given; the checks on them are
// made in readFeature.
MLFeatureDescription rangeFeature(const std::string& name, MLMultiArrayDataType type,
                                  const std::vector<std::pair<int64_t, int64_t>>& ranges) {
  MLMultiArrayConstraint c;
  c.dataType = type;
  c.shapeConstraint.type = MLMultiArrayShapeConstraintType::range;
  for (auto [lo, hi] : ranges) {
    c.shape.push_back(hi == -1 ? lo : hi);
    c.shapeConstraint.sizeRangeForDimension.emplace_back(lo, hi == -1 ? kUnbounded - lo : hi - lo);
  }
  return {name, c};
}

}  // namespace audio::ml
