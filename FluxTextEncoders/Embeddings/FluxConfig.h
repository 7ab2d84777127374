#pragma once

#include <string>
#include <vector>

#include "FluxTextEncoders/Embeddings/KleinConfig.h"
#include "Platform/Tokenizers/Tokenizer.h"

namespace fluxtext {

// The FLUX.2 dev text encoding with Mistral: the three system texts (the klein ones), the
// sequence length and the hidden layers whose states are joined.
struct FluxConfig {
  using Mode = KleinConfig::Mode;

  static constexpr int maxSequenceLength = 512;
  static constexpr int maxImageSizeUpsampling = 768;
  static constexpr int maxImageSizeReference = 512;
  static inline const std::vector<int> hiddenStateLayers{10, 20, 30};

  static const std::string& systemMessage() { return KleinConfig::systemMessage; }
  static const std::string& systemMessageUpsamplingT2I() { return KleinConfig::systemMessageUpsamplingT2I; }
  static const std::string& systemMessageUpsamplingI2I() { return KleinConfig::systemMessageUpsamplingI2I; }
  static const std::string& systemMessageFor(Mode mode) { return KleinConfig::systemMessageFor(mode); }
  // The system message of the mode, then the prompt unchanged as the user message.
  static std::vector<platform::tokenizers::ChatMessage> buildMessages(const std::string& prompt, Mode mode) {
    return KleinConfig::buildMessages(prompt, mode);
  }
};

}  // namespace fluxtext
