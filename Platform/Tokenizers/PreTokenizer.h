#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "Platform/Tokenizers/ComponentContext.h"

namespace platform::tokenizers {

// One piece of text on its way to the model; atStart marks the piece that begins the input.
struct PreToken {
  std::string text;
  bool atStart = false;
};

// Cuts pieces into smaller ones (words) and may rewrite them.
class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  virtual void apply(std::vector<PreToken>& pieces) const = 0;
};

// The pre-tokenizer a "pre_tokenizer" node describes; null for a JSON null (and, in lenient mode,
// for an unsupported type).
std::unique_ptr<PreTokenizer> makePreTokenizer(const nlohmann::json& node, const ComponentContext& context);

}  // namespace platform::tokenizers
