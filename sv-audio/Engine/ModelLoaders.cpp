#include "sv-audio/Engine/ModelLoaders.h"

#include "sv-audio/Engine/EngineError.h"

namespace svaudio {
namespace {

std::filesystem::path folderOf(const EngineConfig::Model& entry, const char* kind) {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::absolute(entry.dir, ec);
  if (ec || !std::filesystem::exists(dir, ec)) throw EngineError::missingModels(kind);
  return dir;
}

}  // namespace

std::shared_ptr<Hearing> loadHearing(const EngineConfig::Model& entry, const ModelFamilies& families) {
  const auto dir = folderOf(entry, "stt");
  const ModelFamilies::HearingBuilder* builder = nullptr;
  if (entry.family == "parakeet")
    builder = &families.parakeet;
  else if (entry.family == "whisper")
    builder = &families.whisper;
  else
    throw EngineError::missingModels("stt family " + entry.family);
  if (!*builder) throw EngineError::familyUnavailable(entry.family);
  return (*builder)(dir);
}

std::shared_ptr<Speaking> loadSpeaking(const EngineConfig::Model& entry, const ModelFamilies& families) {
  const auto dir = folderOf(entry, "tts");
  if (entry.family != "qwen3-tts") throw EngineError::missingModels("tts family " + entry.family);
  if (!families.qwen3tts) throw EngineError::familyUnavailable(entry.family);
  return families.qwen3tts(dir);
}

}  // namespace svaudio
