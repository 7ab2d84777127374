#include "sv-audio/Engine/ModelLoaders.h"

#include <new>

#include "sv-audio/Engine/EngineError.h"
#include "sv-audio/Engine/UnconvertedModels.h"

namespace svaudio {
namespace {

std::filesystem::path folderOf(const EngineConfig::Model& entry, const char* kind) {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::absolute(entry.dir, ec);
  if (ec || !std::filesystem::exists(dir, ec))
    throw EngineError::missingModels(kind, std::string("the ") + kind + " folder " + entry.dir + " does not exist");
  return dir;
}

// A download given where a converted model belongs, or another family's converted model, fails
// to load with a reason about a missing file; the failure then says what the folder is and which
// converter makes a model of it, or which family's entry takes it.
template <typename Builder>
auto build(const Builder& builder, const EngineConfig::Model& entry, const std::filesystem::path& dir) {
  try {
    return builder(dir);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    if (const auto advice = unconvertedModel(dir)) throw EngineError::notConverted(*advice);
    if (const auto advice = otherFamilysModel(dir, entry.dir, entry.family)) throw EngineError::wrongFamily(*advice);
    throw;
  }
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
    throw EngineError::missingModels("stt family " + entry.family,
                                     "unknown stt family " + entry.family + " (whisper or parakeet)");
  if (!*builder) throw EngineError::familyUnavailable(entry.family);
  return build(*builder, entry, dir);
}

std::shared_ptr<Speaking> loadSpeaking(const EngineConfig::Model& entry, const ModelFamilies& families) {
  const auto dir = folderOf(entry, "tts");
  if (entry.family != "qwen3-tts")
    throw EngineError::missingModels("tts family " + entry.family,
                                     "unknown tts family " + entry.family + " (qwen3-tts)");
  if (!families.qwen3tts) throw EngineError::familyUnavailable(entry.family);
  return build(families.qwen3tts, entry, dir);
}

}  // namespace svaudio
