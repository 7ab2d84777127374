#pragma once

#include <optional>
#include <string>
#include <vector>

namespace svaudio {

// What the engine is started with: its recognition and synthesis models, in the order given.
struct EngineConfig {
  struct Model {
    std::string family;
    std::string dir;
  };
  std::vector<Model> stt;
  std::vector<Model> tts;

  // Strict decoding: both lists and both keys of every entry are required, of the right JSON
  // types; other keys are ignored. Returns nullopt when the text is not such a configuration;
  // `problem`, when given, then says what is wrong, naming the key and what it takes.
  // `unknownKeys`, when given, gets a line for each key not taken (UnknownKeys::firstMentions),
  // also of a configuration then refused.
  static std::optional<EngineConfig> decode(const std::string& json, std::string* problem = nullptr,
                                            std::vector<std::string>* unknownKeys = nullptr);
};

}  // namespace svaudio
