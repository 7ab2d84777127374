#pragma once

#include <optional>
#include <string>
#include <vector>

#include "FluxTextEncoders/Configuration/KleinVariant.h"

namespace fluxtext {

// How each chosen hidden state is reduced over the sequence axis.
class PoolingStrategy {
 public:
  enum Value { none, lastToken, mean, max, cls };
  constexpr PoolingStrategy(Value v) : value_(v) {}
  constexpr operator Value() const { return value_; }

  std::string rawValue() const {
    switch (value_) {
      case none:
        return "none";
      case lastToken:
        return "lastToken";
      case mean:
        return "mean";
      case max:
        return "max";
      case cls:
        return "cls";
    }
    return "none";
  }
  static std::optional<PoolingStrategy> fromRawValue(const std::string& raw) {
    for (Value v : {none, lastToken, mean, max, cls}) {
      if (PoolingStrategy(v).rawValue() == raw) return PoolingStrategy(v);
    }
    return std::nullopt;
  }

 private:
  Value value_;
};

// Which entries of a language model's hidden-state list make a prompt embedding (a negative
// index counts from the end) and how they are combined.
struct HiddenStatesConfig {
  std::vector<int> layerIndices;
  bool concatenate = true;
  bool normalize = false;
  PoolingStrategy pooling = PoolingStrategy::none;

  static HiddenStatesConfig custom(std::vector<int> layers, bool concatenate, bool normalize, PoolingStrategy pooling) {
    return {std::move(layers), concatenate, normalize, pooling};
  }

  static HiddenStatesConfig plainDefault() { return {{10, 20, 30}, true, false, PoolingStrategy::none}; }
  static HiddenStatesConfig lastLayerOnly() { return {{-1}, false, false, PoolingStrategy::lastToken}; }
  static HiddenStatesConfig middleLayer() { return {{20}, false, false, PoolingStrategy::lastToken}; }
  static HiddenStatesConfig allLayers() {
    HiddenStatesConfig c{{}, false, false, PoolingStrategy::none};
    for (int i = 0; i < 40; ++i) c.layerIndices.push_back(i);
    return c;
  }
  // The klein recipe: layers 9, 18 and 27 joined along the features.
  static HiddenStatesConfig klein4B() { return {{9, 18, 27}, true, false, PoolingStrategy::none}; }
  static HiddenStatesConfig klein9B() { return {{9, 18, 27}, true, false, PoolingStrategy::none}; }
  static HiddenStatesConfig klein(KleinVariant variant) {
    return variant == KleinVariant::klein9B ? klein9B() : klein4B();
  }
};

}  // namespace fluxtext
