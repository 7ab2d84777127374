#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "sv-audio/Engine/EngineConfig.h"
#include "sv-audio/Engine/Hearing.h"
#include "sv-audio/Engine/Speaking.h"

namespace svaudio {

// The model wrappers this build can make, one builder per known family; an empty builder means
// the family's models are not part of the build (a request that needs it fails).
struct ModelFamilies {
  using HearingBuilder = std::function<std::shared_ptr<Hearing>(const std::filesystem::path& dir)>;
  using SpeakingBuilder = std::function<std::shared_ptr<Speaking>(const std::filesystem::path& dir)>;
  HearingBuilder whisper;
  HearingBuilder parakeet;
  SpeakingBuilder qwen3tts;
};

// Turn one configured entry into a loaded wrapper. A missing folder fails with missingModels
// ("stt" / "tts"), an unknown family with missingModels ("stt family <f>" / "tts family <f>");
// a builder's own error passes through.
std::shared_ptr<Hearing> loadHearing(const EngineConfig::Model& entry, const ModelFamilies& families);
std::shared_ptr<Speaking> loadSpeaking(const EngineConfig::Model& entry, const ModelFamilies& families);

}  // namespace svaudio
