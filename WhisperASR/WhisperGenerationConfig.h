#pragma once
// The special token ids that steer Whisper decoding, read from a bundle's
// "generation_config.json".
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace whisper {

struct WhisperGenerationConfig {
  int64_t startOfTranscriptToken = 50258;
  int64_t endToken = 50257;
  int64_t englishToken = 50259;
  int64_t transcribeToken = 50360;
  int64_t noTimestampsToken = 50364;
  int64_t specialTokenBegin = 50257;  // always endToken: ids from here up are special
  std::set<int64_t> beginSuppressTokens{220, 50257};
  std::set<int64_t> suppressTokens;  // always empty
  std::map<std::string, int64_t> languageTokensByCode;
  std::map<int64_t, std::string> languageCodesByToken;

  // "lang_to_id" and "task_to_id" are required; the other keys fall back to the defaults (null
  // counts as absent; a present value of the wrong type fails). Throws AudioModelError
  // weightLoadingFailed with the file's path.
  static WhisperGenerationConfig load(const std::filesystem::path& folder);
  // The token of a language hint ("EN-us", " en " and "en" alike), or none.
  std::optional<int64_t> languageToken(const std::string& hint) const;
};

}  // namespace whisper
