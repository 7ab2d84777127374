/*
 * Loads and saves a LoRA configuration as a JSON document. Numbers are read as double and narrowed
 * to float with a range check; on the way out each float takes its shortest decimal text, so
 * values stay readable and survive a round trip. Optional fields keep their absence in both
 * directions. Saving builds the whole text first and opens the file afterwards.
 */
#include "Flux2Core/LoRA/LoRAConfig.h"

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "FluxTextEncoders/Utils/JsonDecoding.h"

namespace flux2 {

namespace json = fluxtext::json;
using fluxtext::DecodingError;

namespace {

// Converting a finite double beyond the float range is undefined in C++, so 1e39 is refused here
// instead of being cast. Tiny values are let through and may become 0.
float narrowed(double value, const std::string& key) {
  if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max())
    throw DecodingError::dataCorrupted(
        key, "Parsed JSON number <" + json::formatDouble(value) + "> does not fit in Float for \"" + key + "\"");
  return static_cast<float>(value);
}

std::optional<float> decodeFloat(const nlohmann::json& object, const std::string& key) {
  auto value = json::decodeDouble(object, key);
  if (!value) return std::nullopt;
  return narrowed(*value, key);
}

// The shortest decimal text of a float, so that 1.1f is written as 1.1.
nlohmann::json number(float value, const std::string& key) {
  // JSON has no text for NaN or infinity, so they are refused. A direct cast of 1.1f to double
  // would print as 1.10000002384..., which the detour through text avoids.
  if (!std::isfinite(value)) throw std::invalid_argument("LoRA configuration: \"" + key + "\" is not a finite number");
  return std::stod(json::formatFloat(value));
}

}  // namespace

std::string LoRAConfig::name() const {
  const std::string last = std::filesystem::path(filePath).filename().string();
  const size_t dot = last.rfind('.');
  // A leading dot does not count as an extension: ".style" stays whole, as does a name without a
  // dot.
  return dot == std::string::npos || dot == 0 ? last : last.substr(0, dot);
}

LoRAConfig LoRAConfig::load(const std::string& path) {
  // Kept in a named local so that the references and pointers taken from it below stay valid.
  const nlohmann::json document = json::readFile(path);
  const auto& o = json::requireObject(document);
  LoRAConfig c(json::requireString(o, "filePath"));
  c.scale = decodeFloat(o, "scale");
  c.activationKeyword = json::decodeString(o, "activationKeyword");
  if (const nlohmann::json* overrides = json::decodeObject(o, "schedulerOverrides")) {
    const auto& so = json::requireObject(*overrides, "schedulerOverrides");
    SchedulerOverrides s;
    // A missing or null list leaves customSigmas absent, while an empty array makes it present and
    // empty.
    if (auto it = so.find("customSigmas"); it != so.end() && !it->is_null()) {
      if (!it->is_array()) throw DecodingError::typeMismatch("customSigmas", "Expected an array for \"customSigmas\"");
      std::vector<float> sigmas;
      for (const auto& v : *it) sigmas.push_back(narrowed(json::toDouble(v, "customSigmas"), "customSigmas"));
      s.customSigmas = std::move(sigmas);
    }
    s.numSteps = json::decodeInt(so, "numSteps");
    s.guidance = decodeFloat(so, "guidance");
    // Set even when the object held none of the three keys, so "{}" loads as present overrides and
    // save writes "{}" again.
    c.schedulerOverrides = std::move(s);
  }
  return c;
}

void LoRAConfig::save(const std::string& path) const {
  nlohmann::json o = nlohmann::json::object();  // keys sorted
  o["filePath"] = filePath;
  if (scale) o["scale"] = number(*scale, "scale");
  if (activationKeyword) o["activationKeyword"] = *activationKeyword;
  if (schedulerOverrides) {
    nlohmann::json so = nlohmann::json::object();
    if (schedulerOverrides->customSigmas) {
      so["customSigmas"] = nlohmann::json::array();
      for (float s : *schedulerOverrides->customSigmas) so["customSigmas"].push_back(number(s, "customSigmas"));
    }
    if (schedulerOverrides->numSteps) so["numSteps"] = *schedulerOverrides->numSteps;
    if (schedulerOverrides->guidance) so["guidance"] = number(*schedulerOverrides->guidance, "guidance");
    o["schedulerOverrides"] = so;
  }
  // Opening with trunc empties an existing file, so everything that can throw over the content,
  // number() included, has to run before that.
  const std::string text = o.dump(2);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out << text;
  // The stream reports failure without a cause, so errno supplies the code, and EIO stands in when
  // errno is zero.
  if (!out)
    throw std::filesystem::filesystem_error("cannot write LoRA configuration", path,
                                            std::error_code(errno ? errno : EIO, std::generic_category()));
}

}  // namespace flux2
