#pragma once
// The fixed token ids of the codec and text vocabularies, the speaker and language tables a bundle
// may declare, streaming chunk sizes and the known model repositories.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qwen3tts {

struct CodecTokens {
  static constexpr int32_t codecPad = 2148;
  static constexpr int32_t codecBos = 2149;
  static constexpr int32_t codecEos = 2150;
  static constexpr int32_t codecThink = 2154;
  static constexpr int32_t codecNothink = 2155;
  static constexpr int32_t codecThinkBos = 2156;
  static constexpr int32_t codecThinkEos = 2157;
  static constexpr int32_t ttsPad = 151671;
  static constexpr int32_t ttsBos = 151672;
  static constexpr int32_t ttsEos = 151673;

  static constexpr int32_t languageEnglish = 2050;
  static constexpr int32_t languageGerman = 2053;
  static constexpr int32_t languageSpanish = 2054;
  static constexpr int32_t languageChinese = 2055;
  static constexpr int32_t languageJapanese = 2058;
  static constexpr int32_t languageFrench = 2061;
  static constexpr int32_t languageSichuanDialect = 2062;
  static constexpr int32_t languageKorean = 2064;
  static constexpr int32_t languageRussian = 2069;
  static constexpr int32_t languageItalian = 2070;
  static constexpr int32_t languagePortuguese = 2071;
  static constexpr int32_t languageBeijingDialect = 2074;

  // The codec language id of a language name or two-letter code (lower-cased, not trimmed).
  static std::optional<int32_t> languageId(const std::string& language);
};

struct SpeakerConfig {
  std::map<std::string, int64_t> speakerIds;
  std::map<std::string, std::string> speakerDialects;
  std::map<std::string, int64_t> codecLanguageIds;
  std::vector<std::string> availableSpeakers() const;  // ascending
};

struct StreamingConfig {
  int64_t firstChunkFrames = 3;
  int64_t chunkFrames = 25;
  int64_t decoderLeftContext = 10;
  static StreamingConfig defaultConfig() { return {3, 25, 10}; }
  static StreamingConfig lowLatency() { return {1, 15, 10}; }
  static StreamingConfig noChunking() { return {500, 500, 0}; }
  bool operator==(const StreamingConfig&) const = default;
};

enum class TTSModelVariant { base, base17B8bit, base17Bbf16, customVoice };
struct TTSModelVariants {
  static const std::vector<TTSModelVariant>& allCases();
  static std::string rawValue(TTSModelVariant v);
  // Exact, case-sensitive match of a repository id.
  static std::optional<TTSModelVariant> fromRawValue(const std::string& id);
};

}  // namespace qwen3tts
