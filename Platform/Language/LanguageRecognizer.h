#pragma once
// Identifies the dominant language of a text.
#include <optional>
#include <string>

namespace platform::language {

// The language most of the text is written in, as a BCP 47 tag ("en", "de", "zh-Hans", "zh-Hant",
// "ja", ...). A text too short for the statistics is decided by its writing system when only one
// language of the table uses it (Cyrillic: "ru", kana: "ja", Hangul: "ko", Han alone: "zh-Hans");
// none when the text gives no clear answer (empty, digits only, a short Latin text).
std::optional<std::string> dominantLanguage(const std::string& utf8);

}  // namespace platform::language
