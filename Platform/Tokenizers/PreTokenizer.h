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

// Cuts only before each space, line feed and tab that is a user-perceived character of its own (a
// space followed by a combining mark, or a line feed after a carriage return, is not a cut), the
// blank staying at the front of its word, then writes every word in the byte-level alphabet.
std::unique_ptr<PreTokenizer> makeBlankSplit();

}  // namespace platform::tokenizers
