#include "sv-image/Engine.h"
#include "sv-image/EngineError.h"

namespace svimage {

// The FLUX.2 klein pipeline is not part of this build yet; its set-up replaces this.
std::unique_ptr<FamilyPipeline> Engine::klein(const Config& cfg) {
  throw EngineError::config("family " + cfg.family + " is not available in this build yet");
}

}  // namespace svimage
