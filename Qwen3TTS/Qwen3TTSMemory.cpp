// The speech-generation and memory interfaces of the model.
#include "MLXCommon/ModuleMemory.h"
#include "Platform/Text/UnicodeScalars.h"
#include "Qwen3TTS/Qwen3TTSModel.h"

namespace qwen3tts {

std::optional<std::string> Qwen3TTSModel::speakerForLanguage(const std::string& language) const {
  if (!speakerConfig) return std::nullopt;
  const std::string lower = platform::text::lowercased(language);
  // The checkpoint's speakers: for Chinese, Japanese and Korean the first one whose own language is
  // that one, for every other language the default speaker, else the first English one.
  auto speakerOf = [&](const std::string& wanted) -> std::optional<std::string> {
    // parseSpeakerConfig fills the ids from a std::map, so "first" means first in name order. It
    // also lowercases the languages, which is why `wanted` must be lowercase.
    for (const auto& [name, id] : speakerConfig->speakerIds) {
      const auto own = speakerConfig->speakerDialects.find(name);
      if (own != speakerConfig->speakerDialects.end() && own->second == wanted) return name;
    }
    return std::nullopt;
  };
  // Without a speaker of that language, the choice falls through to the default speaker below.
  if (lower == "chinese" || lower == "japanese" || lower == "korean")
    if (auto s = speakerOf(lower)) return s;
  if (defaultSpeaker) return defaultSpeaker;
  if (auto s = speakerOf("english")) return s;
  // Reached with no default and no English speaker: any speaker is better than none.
  const auto names = availableSpeakers();
  if (names.empty()) return std::nullopt;
  return names.front();
}

std::vector<float> Qwen3TTSModel::generate(const std::string& text, const std::optional<std::string>& language) {
  // A missing language counts as English both for the synthesis and for the choice of speaker.
  const std::string lang = language.value_or("english");
  return synthesizeCheckingCancellation(text, lang, speakerForLanguage(lang), std::nullopt,
                                        SamplingConfig::defaultConfig(), false, {});
}

std::shared_ptr<audio::AudioChunkStream> Qwen3TTSModel::generateStream(const std::string& text,
                                                                       const std::optional<std::string>& language) {
  const std::string lang = language.value_or("english");
  return synthesizeStream(text, lang, speakerForLanguage(lang), std::nullopt, SamplingConfig::defaultConfig(),
                          defaultStreamingConfig, false);
}

// Clears the four networks' parameters in place and keeps the module objects, tokenizer and
// configuration. A second call does nothing.
void Qwen3TTSModel::unload() {
  if (!_isLoaded) return;
  mlxcommon::clearParameters(*talker);
  mlxcommon::clearParameters(*codePredictor);
  mlxcommon::clearParameters(*codecDecoder);
  mlxcommon::clearParameters(*speakerEncoder);
  // Gives back the cache-limit lease that the constructor took.
  mlxCacheLimitLease.reset();
  _isLoaded = false;
}

// Sums the parameters of the same four networks that unload() clears, and reports 0 once they are
// gone.
int64_t Qwen3TTSModel::memoryFootprint() const {
  if (!_isLoaded) return 0;
  return mlxcommon::parameterMemoryBytes(*talker) + mlxcommon::parameterMemoryBytes(*codePredictor) +
         mlxcommon::parameterMemoryBytes(*codecDecoder) + mlxcommon::parameterMemoryBytes(*speakerEncoder);
}

}  // namespace qwen3tts
