/*
 * Asks CLD2 for the language of the whole text first and, when it answers unknown, lets byScript
 * decide from the writing systems ICU finds in the characters. No state is kept between calls.
 */
#include "Platform/Language/LanguageRecognizer.h"

#include <unicode/uscript.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdio>  // the detector's header uses FILE without including it
#include <map>

#include <cld2/public/compact_lang_det.h>

namespace platform::language {
namespace {

std::optional<std::string> byScript(const std::string& utf8) {
  std::map<UScriptCode, int> counts;
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(utf8.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(utf8.data(), i, n, c);
    // U8_NEXT gives a negative value for ill-formed bytes and has already moved i past them, so
    // the loop still advances.
    if (c < 0) continue;
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(c, &status);
    if (U_SUCCESS(status) && script != USCRIPT_COMMON && script != USCRIPT_INHERITED) ++counts[script];
  }
  // Kana decides before any counting, because Japanese mixes it with Han: ten Han characters and
  // one hiragana give "ja".
  if (counts.count(USCRIPT_HIRAGANA) || counts.count(USCRIPT_KATAKANA)) return "ja";
  if (counts.count(USCRIPT_HANGUL)) return "ko";
  UScriptCode top = USCRIPT_INVALID_CODE;
  int best = 0;
  for (auto [script, count] : counts)
    if (count > best) top = script, best = count;
  if (top == USCRIPT_CYRILLIC) return "ru";
  if (top == USCRIPT_HAN) return "zh-Hans";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> dominantLanguage(const std::string& utf8) {
  if (utf8.empty()) return std::nullopt;
  CLD2::Language top3[3];
  int percent3[3];
  double scores3[3];
  int textBytes = 0;
  bool reliable = false;
  const CLD2::Language found =
      CLD2::ExtDetectLanguageSummary(utf8.data(), static_cast<int>(utf8.size()), true, nullptr, 0, top3, percent3,
                                     scores3, nullptr, &textBytes, &reliable);
  if (found == CLD2::UNKNOWN_LANGUAGE || found == CLD2::TG_UNKNOWN_LANGUAGE) return byScript(utf8);
  // Both Chinese results are mapped by hand so that the tag names the script, in the same form
  // byScript uses.
  if (found == CLD2::CHINESE) return "zh-Hans";
  if (found == CLD2::CHINESE_T) return "zh-Hant";
  return std::string(CLD2::LanguageCode(found));
}

}  // namespace platform::language
