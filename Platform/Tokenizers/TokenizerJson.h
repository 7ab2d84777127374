#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::tokenizers {

// A "tokenizer.json" read in one pass. The model's vocabulary and merges (nearly all of the file)
// are taken straight into flat lists instead of a JSON tree; in the tree they are left null.
struct TokenizerJson {
  nlohmann::json root;
  std::optional<std::vector<std::pair<std::string, int64_t>>> vocab;
  std::optional<std::vector<std::pair<std::string, std::string>>> merges;
  // The first entry of either list that has the wrong shape, for the error message.
  std::optional<std::string> malformedEntry;

  // Throws TokenizerError (missingFile, malformedJson) naming the file.
  static TokenizerJson read(const std::filesystem::path& path);
  static TokenizerJson parse(const std::string& content, const std::string& name);
};

}  // namespace platform::tokenizers
