/*
 * Answers lookups by name: a language to its codec id, a speaker map to its list of names, and a
 * model variant to its repository id and back. The fixed tables are function-local statics, built
 * on first use and only read afterwards. A lookup that finds nothing returns an empty optional and
 * does not throw.
 */
#include "Qwen3TTS/CodecTokens.h"

#include "Platform/Text/UnicodeScalars.h"

namespace qwen3tts {

std::optional<int32_t> CodecTokens::languageId(const std::string& language) {
  static const std::vector<std::pair<std::vector<std::string>, int32_t>> table = {
      {{"english", "en"}, languageEnglish},
      {{"german", "de"}, languageGerman},
      {{"chinese", "zh"}, languageChinese},
      {{"japanese", "ja"}, languageJapanese},
      {{"spanish", "es"}, languageSpanish},
      {{"french", "fr"}, languageFrench},
      {{"korean", "ko"}, languageKorean},
      {{"russian", "ru"}, languageRussian},
      {{"italian", "it"}, languageItalian},
      {{"portuguese", "pt"}, languagePortuguese},
      {{"beijing_dialect"}, languageBeijingDialect},
      {{"sichuan_dialect"}, languageSichuanDialect}};
  // The table holds lower-case names only, so the input is folded once and then compared exactly.
  const std::string lower = platform::text::lowercased(language);
  for (const auto& [names, id] : table)
    for (const auto& name : names)
      if (name == lower) return id;
  return std::nullopt;
}

std::vector<std::string> SpeakerConfig::availableSpeakers() const {
  std::vector<std::string> names;
  // A std::map iterates in key order, which gives the ascending list without a sort.
  for (const auto& [name, id] : speakerIds) names.push_back(name);
  return names;
}

const std::vector<TTSModelVariant>& TTSModelVariants::allCases() {
  // fromRawValue searches this list, so a new variant must be added here as well as to the switch
  // in rawValue.
  static const std::vector<TTSModelVariant> all = {TTSModelVariant::base, TTSModelVariant::base17B8bit,
                                                   TTSModelVariant::base17Bbf16, TTSModelVariant::customVoice};
  return all;
}

std::string TTSModelVariants::rawValue(TTSModelVariant v) {
  switch (v) {
    case TTSModelVariant::base:
      return "orvelle/Qwen3-TTS-12Hz-0.6B-Base-MLX-8bit";
    case TTSModelVariant::base17B8bit:
      return "orvelle/Qwen3-TTS-12Hz-1.7B-Base-MLX-8bit";
    case TTSModelVariant::base17Bbf16:
      return "orvelle/Qwen3-TTS-12Hz-1.7B-Base-MLX-bf16";
    case TTSModelVariant::customVoice:
      return "orvelle/Qwen3-TTS-12Hz-0.6B-CustomVoice-MLX-bf16";
  }
  // Reached only by a value that is none of the enumerators.
  return {};
}

std::optional<TTSModelVariant> TTSModelVariants::fromRawValue(const std::string& id) {
  for (auto v : allCases())
    if (rawValue(v) == id) return v;
  return std::nullopt;
}

}  // namespace qwen3tts
