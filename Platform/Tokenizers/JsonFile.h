#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>

namespace platform::tokenizers {

// The whole file parsed; throws TokenizerError (missingFile, malformedJson) naming the file.
nlohmann::json readJsonFile(const std::filesystem::path& path);

}  // namespace platform::tokenizers
