#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "Platform/Tokenizers/ComponentContext.h"

namespace platform::tokenizers {

// Rewrites a piece of text before pre-tokenization (Unicode forms, case, replacements).
class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual void normalize(std::string& text) const = 0;
};

// The normalizer a "normalizer" node describes; null for a JSON null (and, in lenient mode, for an
// unsupported type).
std::unique_ptr<Normalizer> makeNormalizer(const nlohmann::json& node, const ComponentContext& context);

}  // namespace platform::tokenizers
