/*
 * Reads a whole file as text and parses it as JSON, reporting an unreadable file and a syntax
 * error as different TokenizerError kinds.
 */
#include "Platform/Tokenizers/JsonFile.h"

#include "Platform/Files/InputFile.h"
#include "Platform/Tokenizers/TokenizerError.h"

namespace platform::tokenizers {

nlohmann::json readJsonFile(const std::filesystem::path& path) {
  const auto content = files::InputFile::tryReadText(path.string());
  if (!content) throw TokenizerError(TokenizerErrorKind::missingFile, path.string() + ": cannot be read");
  try {
    return nlohmann::json::parse(*content);
  } catch (const nlohmann::json::parse_error& parseError) {
    // The library's message is kept because it gives the position of the error.
    throw TokenizerError(TokenizerErrorKind::malformedJson, path.string() + ": " + parseError.what());
  }
}

}  // namespace platform::tokenizers
