#include "sv-audio/Engine/EngineConfig.h"

#include <nlohmann/json.hpp>

namespace svaudio {
namespace {

std::optional<std::vector<EngineConfig::Model>> decodeModels(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_array()) return std::nullopt;
  std::vector<EngineConfig::Model> models;
  for (const auto& entry : *found) {
    if (!entry.is_object()) return std::nullopt;
    auto family = entry.find("family");
    auto dir = entry.find("dir");
    if (family == entry.end() || !family->is_string() || dir == entry.end() || !dir->is_string()) return std::nullopt;
    models.push_back({family->get<std::string>(), dir->get<std::string>()});
  }
  return models;
}

}  // namespace

std::optional<EngineConfig> EngineConfig::decode(const std::string& json) {
  nlohmann::json object;
  try {
    object = nlohmann::json::parse(json);
  } catch (...) {
    return std::nullopt;
  }
  if (!object.is_object()) return std::nullopt;
  auto stt = decodeModels(object, "stt");
  auto tts = decodeModels(object, "tts");
  if (!stt || !tts) return std::nullopt;
  return EngineConfig{std::move(*stt), std::move(*tts)};
}

}  // namespace svaudio
