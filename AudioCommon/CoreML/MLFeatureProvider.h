#pragma once
// Named model inputs and outputs.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "AudioCommon/CoreML/MLMultiArray.h"

namespace audio::ml {

// One feature: a multi-array (the only kind the recognisers' models take and give).
struct MLFeatureValue {
  std::shared_ptr<MLMultiArray> multiArrayValue;
  static MLFeatureValue featureValueWithMultiArray(std::shared_ptr<MLMultiArray> array) { return {std::move(array)}; }
};

// Answers feature values by name. A prediction reads its inputs afresh from the provider every
// time, so a caller may keep one provider and rewrite its arrays between predictions.
class MLFeatureProvider {
 public:
  virtual ~MLFeatureProvider() = default;
  virtual std::set<std::string> featureNames() const = 0;
  virtual std::optional<MLFeatureValue> featureValueFor(const std::string& name) const = 0;
  // The multi-array under `name`, or null when there is none.
  std::shared_ptr<MLMultiArray> multiArray(const std::string& name) const {
    auto v = featureValueFor(name);
    return v ? v->multiArrayValue : nullptr;
  }
};

// A fixed map from name to value.
class MLDictionaryFeatureProvider : public MLFeatureProvider {
 public:
  MLDictionaryFeatureProvider() = default;
  explicit MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue> values) : values_(std::move(values)) {}
  explicit MLDictionaryFeatureProvider(const std::map<std::string, std::shared_ptr<MLMultiArray>>& arrays) {
    for (const auto& [name, array] : arrays) values_[name] = MLFeatureValue::featureValueWithMultiArray(array);
  }
  std::set<std::string> featureNames() const override {
    std::set<std::string> names;
    for (const auto& [name, value] : values_) names.insert(name);
    return names;
  }
  std::optional<MLFeatureValue> featureValueFor(const std::string& name) const override {
    auto found = values_.find(name);
    if (found == values_.end()) return std::nullopt;
    return found->second;
  }

 private:
  std::map<std::string, MLFeatureValue> values_;
};

}  // namespace audio::ml
