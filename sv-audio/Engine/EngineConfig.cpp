/*
 * Parses the configuration text and checks it strictly, from the whole object down to each entry's
 * strings. The helpers throw a Refusal at the first fault, and decode() turns it into nullopt plus
 * the problem text, so no partly filled configuration gets out. Unknown keys are collected along
 * the way and refuse nothing.
 */
#include "sv-audio/Engine/EngineConfig.h"

#include <nlohmann/json.hpp>

#include "Platform/Json/JsonFields.h"
#include "Platform/Json/UnknownKeys.h"

namespace svaudio {
namespace {

using nlohmann::json;
using platform::JsonFields;

// What a configuration is refused for: the key and what it takes.
struct Refusal {
  std::string text;
};

// Tells a missing key from one of the wrong type, so that the message fits. An empty string
// passes, since only the JSON type is checked.
std::string decodeText(const json& entry, const std::string& where, const char* key, const std::string& takes) {
  const auto found = entry.find(key);
  if (found == entry.end()) throw Refusal{where + " has no \"" + key + "\"; it takes " + takes};
  if (!found->is_string())
    throw Refusal{where + "." + key + " is " + JsonFields::kindOf(*found) + "; it takes " + takes};
  return found->get<std::string>();
}

std::vector<EngineConfig::Model> decodeModels(const json& object, const char* key, const std::string& families,
                                              std::vector<std::string>* unknownKeys) {
  const std::string list = std::string("a list (possibly empty) of {\"family\", \"dir\"} entries, family ") + families;
  const auto found = object.find(key);
  if (found == object.end()) throw Refusal{std::string("the configuration has no \"") + key + "\"; it takes " + list};
  if (!found->is_array())
    throw Refusal{std::string("\"") + key + "\" is " + JsonFields::kindOf(*found) + "; it takes " + list};
  std::vector<EngineConfig::Model> models;
  // Entries keep their order, and repeated families are kept too. The index goes into the
  // messages: a second entry without a folder gives stt[1] has no "dir".
  for (size_t i = 0; i < found->size(); ++i) {
    const json& entry = (*found)[i];
    const std::string where = std::string(key) + "[" + std::to_string(i) + "]";
    if (!entry.is_object())
      throw Refusal{where + " is " + JsonFields::kindOf(entry) + "; it takes an object {\"family\", \"dir\"}"};
    // Runs before the entry's required keys are checked, so a misspelt key is reported even when
    // its absence under the right name then refuses the entry.
    platform::UnknownKeys::firstMentions(entry, std::string("an entry of \"") + key + "\"", {"family", "dir"},
                                         unknownKeys);
    // The family names serve the message only: any string is accepted here as a family.
    std::string family = decodeText(entry, where, "family", "a string: " + families);
    std::string dir = decodeText(entry, where, "dir", "a string: the path of the model's folder");
    models.push_back({std::move(family), std::move(dir)});
  }
  return models;
}

}  // namespace

std::optional<EngineConfig> EngineConfig::decode(const std::string& text, std::string* problem,
                                                 std::vector<std::string>* unknownKeys) {
  try {
    json object;
    try {
      object = json::parse(text);
    } catch (const json::parse_error& e) {
      throw Refusal{"the configuration is not JSON (it breaks off at byte " + std::to_string(e.byte) +
                    "); it takes an object such as {\"stt\":[],\"tts\":[]}"};
    }
    if (!object.is_object())
      throw Refusal{"the configuration is " + JsonFields::kindOf(object) +
                    "; it takes an object such as {\"stt\":[],\"tts\":[]}"};
    platform::UnknownKeys::firstMentions(object, "the configuration", {"stt", "tts"}, unknownKeys);
    // "stt" is decoded first, so when both lists are wrong the problem names "stt".
    auto stt = decodeModels(object, "stt", "\"whisper\" or \"parakeet\"", unknownKeys);
    auto tts = decodeModels(object, "tts", "\"qwen3-tts\"", unknownKeys);
    return EngineConfig{std::move(stt), std::move(tts)};
  } catch (const Refusal& refusal) {
    if (problem) *problem = refusal.text;
    return std::nullopt;
  }
}

}  // namespace svaudio
