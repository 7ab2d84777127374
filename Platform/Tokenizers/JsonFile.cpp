#include "Platform/Tokenizers/JsonFile.h"

#include <fstream>
#include <iterator>

#include "Platform/Tokenizers/TokenizerError.h"

namespace platform::tokenizers {

nlohmann::json readJsonFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::error_code error;
  if (!file || std::filesystem::is_directory(path, error))
    throw TokenizerError(TokenizerErrorKind::missingFile, path.string() + ": cannot be read");
  std::string content;
  file.seekg(0, std::ios::end);
  const auto size = file.tellg();
  file.seekg(0, std::ios::beg);
  if (size > 0) content.resize(static_cast<size_t>(size));
  file.read(content.data(), static_cast<std::streamsize>(content.size()));
  if (!file) throw TokenizerError(TokenizerErrorKind::missingFile, path.string() + ": cannot be read");
  try {
    return nlohmann::json::parse(content);
  } catch (const nlohmann::json::parse_error& parseError) {
    throw TokenizerError(TokenizerErrorKind::malformedJson, path.string() + ": " + parseError.what());
  }
}

}  // namespace platform::tokenizers
