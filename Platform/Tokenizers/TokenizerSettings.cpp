/*
 * Collects special token texts, framing flags and the chat template from a tokenizer folder.
 * Sources are read from weakest to strongest, and a later one replaces a value only where it has
 * one of its own. Wrongly typed tokens and flags throw invalidContent, whereas an unusable
 * "chat_template" value counts as absent.
 */
#include "Platform/Tokenizers/TokenizerSettings.h"

#include "Platform/Files/InputFile.h"
#include "Platform/Tokenizers/JsonFile.h"
#include "Platform/Tokenizers/TokenizerError.h"

namespace platform::tokenizers {

namespace {

// A special token is written as its text or as an object with a "content" text.
std::optional<std::string> tokenText(const nlohmann::json& node, const char* key, const std::string& file) {
  // An explicit null counts as absent, so it does not erase a value read earlier.
  if (!node.contains(key) || node[key].is_null()) return std::nullopt;
  const auto& value = node[key];
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object() && value.contains("content") && value["content"].is_string())
    return value["content"].get<std::string>();
  throw TokenizerError(TokenizerErrorKind::invalidContent,
                       file + ": \"" + key + "\" is neither a text nor a token object");
}

std::optional<bool> flag(const nlohmann::json& node, const char* key, const std::string& file) {
  // Unset stays distinct from false, leaving the default to the caller. Numbers and texts such as
  // 1 or "true" are refused, not converted.
  if (!node.contains(key) || node[key].is_null()) return std::nullopt;
  if (!node[key].is_boolean())
    throw TokenizerError(TokenizerErrorKind::invalidContent, file + ": \"" + key + "\" is not a boolean");
  return node[key].get<bool>();
}

void readTokens(TokenizerSettings& settings, const nlohmann::json& node, const std::string& file) {
  if (!node.is_object()) throw TokenizerError(TokenizerErrorKind::invalidContent, file + ": not a JSON object");
  // Assigns only what was found: if the map gives "<s>" and the configuration has no "bos_token",
  // "<s>" stays.
  if (auto t = tokenText(node, "bos_token", file)) settings.bosToken = t;
  if (auto t = tokenText(node, "eos_token", file)) settings.eosToken = t;
  if (auto t = tokenText(node, "pad_token", file)) settings.padToken = t;
}

// A template is a text, or a list of named templates of which "default" is the one used.
std::optional<std::string> chatTemplateOf(const nlohmann::json& node) {
  if (!node.contains("chat_template")) return std::nullopt;
  const auto& value = node["chat_template"];
  if (value.is_string()) return value.get<std::string>();
  // The first usable "default" wins; a list without one yields nothing, which lets fromFolder try
  // the separate template file.
  if (value.is_array())
    for (const auto& named : value)
      if (named.is_object() && named.contains("name") && named["name"] == "default" && named.contains("template") &&
          named["template"].is_string())
        return named["template"].get<std::string>();
  return std::nullopt;
}

}  // namespace

TokenizerSettings TokenizerSettings::fromFolder(const std::filesystem::path& folder, bool strict) {
  TokenizerSettings settings;
  const auto mapPath = folder / "special_tokens_map.json";
  std::error_code error;
  // The error_code overload reports a failed check as false instead of throwing, so an
  // inaccessible map is treated like a missing one. The map must be read before the configuration,
  // which overrides it.
  if (std::filesystem::exists(mapPath, error)) readTokens(settings, readJsonFile(mapPath), mapPath.string());

  const auto configPath = folder / "tokenizer_config.json";
  // A lenient load ends here with the map's tokens alone; a strict one goes on to readJsonFile
  // even though the file is absent.
  if (!strict && !std::filesystem::exists(configPath, error)) return settings;
  const auto config = readJsonFile(configPath);
  readTokens(settings, config, configPath.string());
  settings.addBosToken = flag(config, "add_bos_token", configPath.string());
  settings.addEosToken = flag(config, "add_eos_token", configPath.string());
  settings.chatTemplate = chatTemplateOf(config);
  // Newer folders keep the template in a file of its own.
  const auto templatePath = folder / "chat_template.jinja";
  if (!settings.chatTemplate && std::filesystem::is_regular_file(templatePath, error)) {
    settings.chatTemplate = files::InputFile::tryReadText(templatePath.string());
    // The file was found just above, so failing to read it is an error and not a missing template.
    if (!settings.chatTemplate)
      throw TokenizerError(TokenizerErrorKind::missingFile, templatePath.string() + ": cannot be read");
  }
  return settings;
}

}  // namespace platform::tokenizers
