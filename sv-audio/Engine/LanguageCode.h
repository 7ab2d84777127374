#pragma once

#include <string>

namespace svaudio {

// The first two user-perceived characters of a language tag, lowercased ("PT-br" gives "pt").
std::string languageCode(const std::string& lang);

// Whether `code` is a language's two-letter code of ISO 639-1 ("de", not "ge").
bool isLanguageCode(const std::string& code);

}  // namespace svaudio
