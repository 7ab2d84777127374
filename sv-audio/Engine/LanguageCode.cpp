/*
 * Shortens a language tag to a two-character code and checks codes against a fixed table. The two
 * steps are independent: shortening does not validate, so "German" becomes "ge", which
 * isLanguageCode() then rejects.
 */
#include "sv-audio/Engine/LanguageCode.h"

#include <algorithm>
#include <string_view>

#include "Platform/Text/UnicodeScalars.h"
#include "Platform/Text/UserCharacters.h"

namespace svaudio {

std::string languageCode(const std::string& lang) {
  const auto chars = platform::text::userCharacters(lang);
  std::string code;
  // Counts user-perceived characters, not bytes, so a multi-byte character is not split. An empty
  // tag gives an empty code and a single character stays single.
  for (size_t i = 0; i < chars.size() && i < 2; ++i) code += chars[i];
  return platform::text::lowercased(code);
}

bool isLanguageCode(const std::string& code) {
  // ISO 639-1, in order.
  static constexpr std::string_view kCodes[] = {
      "aa", "ab", "ae", "af", "ak", "am", "an", "ar", "as", "av", "ay", "az", "ba", "be", "bg", "bh", "bi", "bm", "bn",
      "bo", "br", "bs", "ca", "ce", "ch", "co", "cr", "cs", "cu", "cv", "cy", "da", "de", "dv", "dz", "ee", "el", "en",
      "eo", "es", "et", "eu", "fa", "ff", "fi", "fj", "fo", "fr", "fy", "ga", "gd", "gl", "gn", "gu", "gv", "ha", "he",
      "hi", "ho", "hr", "ht", "hu", "hy", "hz", "ia", "id", "ie", "ig", "ii", "ik", "io", "is", "it", "iu", "ja", "jv",
      "ka", "kg", "ki", "kj", "kk", "kl", "km", "kn", "ko", "kr", "ks", "ku", "kv", "kw", "ky", "la", "lb", "lg", "li",
      "ln", "lo", "lt", "lu", "lv", "mg", "mh", "mi", "mk", "ml", "mn", "mr", "ms", "mt", "my", "na", "nb", "nd", "ne",
      "ng", "nl", "nn", "no", "nr", "nv", "ny", "oc", "oj", "om", "or", "os", "pa", "pi", "pl", "ps", "pt", "qu", "rm",
      "rn", "ro", "ru", "rw", "sa", "sc", "sd", "se", "sg", "si", "sk", "sl", "sm", "sn", "so", "sq", "sr", "ss", "st",
      "su", "sv", "sw", "ta", "te", "tg", "th", "ti", "tk", "tl", "tn", "to", "tr", "ts", "tt", "tw", "ty", "ug", "uk",
      "ur", "uz", "ve", "vi", "vo", "wa", "wo", "xh", "yi", "yo", "za", "zh", "zu"};
  // Binary search relies on the table being sorted: a code added out of order could be missed, or
  // hide others. The match is exact, so "DE" and "deu" are not found; lowercase the code first.
  return std::binary_search(std::begin(kCodes), std::end(kCodes), std::string_view(code));
}

}  // namespace svaudio
