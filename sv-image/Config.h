#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace svimage {

// The engine configuration, given inline on the command line as one JSON object.
struct Config {
  std::string family = "flux2-klein-4b";
  std::string modelsDir;
  std::string transformerQuant = "qint8";
  std::string textQuant = "8bit";
  std::string vae = "small-decoder";
  std::string memoryProfile = "auto";
  bool keepTextEncoder = false;
  std::optional<std::string> textEncoderDir;
  int64_t vaeTile = 0;
  bool freeBetween = false;
  bool vaeHalf = false;
  int64_t steps = 4;
  float guidance = 1.0f;
  std::optional<std::string> devDump;
  std::optional<std::string> devLatents;
  std::optional<std::string> devCompute;
};

// What reading the configuration found to tell, for the engine's own lines on standard error.
struct ConfigNotes {
  std::string problem;                   // why there is no configuration, naming the key and what it takes
  std::vector<std::string> unknownKeys;  // a line for each key it does not take, with the nearest it does
};

// The configuration after the first "--config" argument, or none when it is absent, is not a
// JSON object or names no absolute models_dir. A value of the wrong type gives the default; a key
// not taken is ignored. `notes`, when given, hear why there is none and which keys were not taken.
std::optional<Config> parseConfig(const std::vector<std::string>& arguments, ConfigNotes* notes = nullptr);

}  // namespace svimage
