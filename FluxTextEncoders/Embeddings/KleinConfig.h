#pragma once

#include <map>
#include <string>
#include <vector>

namespace fluxtext {

// The klein prompt vocabulary: the sequence length and the system texts of its three modes.
struct KleinConfig {
  enum class Mode { embeddings, upsamplingT2I, upsamplingI2I };

  static constexpr int maxSequenceLength = 512;
  static const std::string systemMessage;
  static const std::string systemMessageUpsamplingT2I;
  static const std::string systemMessageUpsamplingI2I;

  static const std::string& systemMessageFor(Mode mode);
  // {"role": "system", "content": the mode's text}, then {"role": "user", "content": prompt}.
  static std::vector<std::map<std::string, std::string>> buildMessages(const std::string& prompt, Mode mode);
};

}  // namespace fluxtext
