#include "sv-audio/Engine/LanguageCode.h"

#include "Platform/Text/UnicodeScalars.h"
#include "Platform/Text/UserCharacters.h"

namespace svaudio {

std::string languageCode(const std::string& lang) {
  const auto chars = platform::text::userCharacters(lang);
  std::string code;
  for (size_t i = 0; i < chars.size() && i < 2; ++i) code += chars[i];
  return platform::text::lowercased(code);
}

}  // namespace svaudio
