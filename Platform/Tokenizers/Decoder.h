#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "Platform/Tokenizers/ComponentContext.h"

namespace platform::tokenizers {

// Turns the tokens of an id list back into text pieces; the pieces are joined at the end.
class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual std::vector<std::string> decode(std::vector<std::string> tokens) const = 0;
};

// The decoder a "decoder" node describes; null for a JSON null (and, in lenient mode, for an
// unsupported type).
std::unique_ptr<Decoder> makeDecoder(const nlohmann::json& node, const ComponentContext& context);

}  // namespace platform::tokenizers
