#include "sv-image/Config.h"

#include "Platform/Json/JsonFields.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace svimage {

std::optional<Config> parseConfig(const std::vector<std::string>& arguments) {
  const auto option = std::find(arguments.begin(), arguments.end(), "--config");
  if (option == arguments.end() || option + 1 == arguments.end()) return std::nullopt;

  const auto object = nlohmann::json::parse(*(option + 1), nullptr, /*allow_exceptions=*/false);
  if (!object.is_object()) return std::nullopt;  // parse failure (discarded), array or bare value

  Config cfg;
  const auto text = [&](const char* key, std::string& field) {
    if (auto value = platform::JsonFields::text(object, key)) field = std::move(*value);
  };
  const auto boolean = [&](const char* key, bool& field) {
    if (auto value = platform::JsonFields::boolean(object, key)) field = *value;
  };
  const auto whole = [&](const char* key, int64_t& field) {
    if (auto value = platform::JsonFields::wholeNumber(object, key)) field = *value;
  };
  text("family", cfg.family);
  text("models_dir", cfg.modelsDir);
  text("transformer_quant", cfg.transformerQuant);
  text("text_quant", cfg.textQuant);
  text("vae", cfg.vae);
  text("memory_profile", cfg.memoryProfile);
  boolean("keep_text_encoder", cfg.keepTextEncoder);
  cfg.textEncoderDir = platform::JsonFields::text(object, "text_encoder_dir");
  whole("vae_tile", cfg.vaeTile);
  boolean("free_between", cfg.freeBetween);
  boolean("vae_half", cfg.vaeHalf);
  whole("steps", cfg.steps);
  if (auto guidance = platform::JsonFields::float32(object, "guidance")) cfg.guidance = *guidance;
  cfg.devDump = platform::JsonFields::text(object, "dev_dump");
  cfg.devLatents = platform::JsonFields::text(object, "dev_latents");
  cfg.devCompute = platform::JsonFields::text(object, "compute");
  if (!cfg.devCompute) cfg.devCompute = platform::JsonFields::text(object, "dev_compute");

  if (cfg.modelsDir.empty() || cfg.modelsDir.front() != '/') return std::nullopt;
  return cfg;
}

}  // namespace svimage
