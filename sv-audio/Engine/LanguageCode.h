#pragma once

#include <string>

namespace svaudio {

// The first two user-perceived characters of a language tag, lowercased ("PT-br" gives "pt").
std::string languageCode(const std::string& lang);

}  // namespace svaudio
