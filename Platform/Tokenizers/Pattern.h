#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "Platform/Tokenizers/ComponentContext.h"
#include "Platform/Tokenizers/UnicodeRegex.h"

namespace platform::tokenizers {

// The "pattern" of Split, Replace and the like: {"String": literal} or {"Regex": expression}.
using Pattern = UnicodeRegex;

Pattern patternOf(const nlohmann::json& node, const ComponentContext& context);

}  // namespace platform::tokenizers
