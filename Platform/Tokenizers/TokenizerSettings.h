#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform::tokenizers {

// What "tokenizer_config.json" (and "special_tokens_map.json") say about the special tokens and the
// chat layout; the token texts are resolved to ids by the tokenizer.
struct TokenizerSettings {
  std::optional<std::string> bosToken;
  std::optional<std::string> eosToken;
  std::optional<std::string> padToken;
  std::optional<bool> addBosToken;
  std::optional<bool> addEosToken;
  std::optional<std::string> chatTemplate;

  // Reads the folder's files; the configuration wins over the special-tokens map, and a template
  // in the configuration over one in "chat_template.jinja". Strict mode
  // requires "tokenizer_config.json"; malformed JSON in either file always fails.
  static TokenizerSettings fromFolder(const std::filesystem::path& folder, bool strict);
};

}  // namespace platform::tokenizers
