/*
 * Turns the "pattern" member of a JSON node into a UnicodeRegex, from a literal string or an
 * expression; "String" wins when both are present.
 */
#include "Platform/Tokenizers/Pattern.h"

#include <stdexcept>

namespace platform::tokenizers {

Pattern patternOf(const nlohmann::json& node, const ComponentContext& context) {
  if (!node.contains("pattern") || !node["pattern"].is_object()) context.invalid("\"pattern\" is not an object");
  const auto& pattern = node["pattern"];
  try {
    if (pattern.contains("String") && pattern["String"].is_string())
      return UnicodeRegex::literal(pattern["String"].get<std::string>());
    if (pattern.contains("Regex") && pattern["Regex"].is_string())
      return UnicodeRegex(pattern["Regex"].get<std::string>());
  } catch (const std::invalid_argument& error) {
    // Reports an expression that UnicodeRegex rejects the same way as a malformed node.
    context.invalid(error.what());
  }
  context.invalid("\"pattern\" holds neither \"String\" nor \"Regex\"");
}

}  // namespace platform::tokenizers
