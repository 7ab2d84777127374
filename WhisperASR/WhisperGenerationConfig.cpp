/*
 * Reads the token ids that steer decoding from "generation_config.json" and looks up the token for
 * a language hint. The helpers throw plain runtime errors, which load turns into one error type
 * with the file's path. load stores language codes in lower case without their markers, and
 * languageToken brings hints into the same form before its lookup.
 */
#include "WhisperASR/WhisperGenerationConfig.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "AudioCommon/AudioModelError.h"
#include "Platform/Files/InputFile.h"

namespace whisper {
namespace {

std::optional<int64_t> optionalInteger(const nlohmann::json& j, const char* key) {
  if (!j.contains(key) || j[key].is_null()) return std::nullopt;
  if (!j[key].is_number_integer()) throw std::runtime_error(std::string("'") + key + "' is not an integer");
  return j[key].get<int64_t>();
}

std::optional<std::set<int64_t>> optionalIntegers(const nlohmann::json& j, const char* key) {
  if (!j.contains(key) || j[key].is_null()) return std::nullopt;
  if (!j[key].is_array()) throw std::runtime_error(std::string("'") + key + "' is not a list of integers");
  std::set<int64_t> out;
  for (const auto& v : j[key]) {
    if (!v.is_number_integer()) throw std::runtime_error(std::string("'") + key + "' is not a list of integers");
    out.insert(v.get<int64_t>());
  }
  return out;
}

// Checks each value up front, so load can read the ids without testing them again. The result
// refers into j, which must outlive it.
const nlohmann::json& table(const nlohmann::json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_object()) throw std::runtime_error(std::string("key '") + key + "' not found");
  for (const auto& [k, v] : j[key].items())
    if (!v.is_number_integer())
      throw std::runtime_error(std::string("'") + key + "' holds a value that is not an integer");
  return j[key];
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which bytes above 127 can be where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The text to remove must not be empty: find would then match at 0 forever and the loop would not
// end.
std::string removeAll(std::string s, const std::string& what) {
  for (size_t at; (at = s.find(what)) != std::string::npos;) s.erase(at, what.size());
  return s;
}

}  // namespace

WhisperGenerationConfig WhisperGenerationConfig::load(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / "generation_config.json";
  try {
    const auto contents = platform::files::InputFile::tryReadText(file);
    if (!contents) throw std::runtime_error("cannot read the file");
    const nlohmann::json j = nlohmann::json::parse(*contents, nullptr, false);
    if (j.is_discarded() || !j.is_object()) throw std::runtime_error("not a JSON object");
    WhisperGenerationConfig c;
    optionalIntegers(j, "suppress_tokens");  // checked, without effect
    const nlohmann::json& languages = table(j, "lang_to_id");
    const nlohmann::json& tasks = table(j, "task_to_id");
    for (const auto& [key, id] : languages.items()) {
      // A key "<|EN|>" becomes "en".
      const std::string code = lower(removeAll(removeAll(key, "<|"), "|>"));
      c.languageTokensByCode[code] = id.get<int64_t>();
    }
    // If two codes share an id, the one later in alphabetical order is kept, as the map is walked
    // in key order.
    for (const auto& [code, id] : c.languageTokensByCode) c.languageCodesByToken[id] = code;
    c.startOfTranscriptToken = optionalInteger(j, "decoder_start_token_id").value_or(50258);
    c.endToken = optionalInteger(j, "eos_token_id").value_or(50257);
    c.noTimestampsToken = optionalInteger(j, "no_timestamps_token_id").value_or(50364);
    // The table itself is required, but without a "transcribe" entry the default token stays.
    if (tasks.contains("transcribe")) c.transcribeToken = tasks["transcribe"].get<int64_t>();
    if (auto en = c.languageTokensByCode.find("en"); en != c.languageTokensByCode.end()) c.englishToken = en->second;
    // The fallback uses endToken, so that must already have been read; the same holds for
    // specialTokenBegin below.
    c.beginSuppressTokens = optionalIntegers(j, "begin_suppress_tokens").value_or(std::set<int64_t>{220, c.endToken});
    c.specialTokenBegin = c.endToken;
    return c;
  } catch (const std::exception& e) {
    throw audio::AudioModelError::weightLoadingFailed(file.string(), std::string(e.what()));
  }
}

std::optional<int64_t> WhisperGenerationConfig::languageToken(const std::string& hint) const {
  const size_t a = hint.find_first_not_of(" \t\n\r");
  if (a == std::string::npos) return std::nullopt;
  // Cuts the blanks off both ends: for " EN-us " a is 1, and the code becomes "en-us".
  std::string code = lower(hint.substr(a, hint.find_last_not_of(" \t\n\r") - a + 1));
  size_t begin = 0;
  while (begin < code.size() && code[begin] == '-') ++begin;
  // Keeps the part up to the next hyphen, so "en-us" gives "en". Without one, as in "--fr", the
  // length is larger than the rest of the string and substr stops at its end, giving "fr".
  code = code.substr(begin, code.find('-', begin) - begin);
  if (code.empty()) return std::nullopt;
  auto found = languageTokensByCode.find(code);
  if (found == languageTokensByCode.end()) return std::nullopt;
  return found->second;
}

}  // namespace whisper
