#pragma once

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "sv-audio/Engine/EngineConfig.h"
#include "sv-audio/Engine/Hearing.h"
#include "sv-audio/Engine/ModelLoaders.h"
#include "sv-audio/Engine/Request.h"
#include "sv-audio/Engine/Speaking.h"

namespace svaudio {

inline constexpr const char* kVersion = "sv-audio 1";

// The engine's configuration and its caches of loaded models (one per family). Used by one
// request at a time.
class Engine {
 public:
  Engine(EngineConfig config, ModelFamilies families) : config_(std::move(config)), families_(std::move(families)) {}

  // Runs one request to its one "done" or "error" event.
  void handle(const Request& request);

  // The operations; each returns the "done" event's result keys or throws.
  nlohmann::json transcribe(const Request& request);
  nlohmann::json speak(const Request& request);
  nlohmann::json join(const Request& request);
  nlohmann::json warm();
  nlohmann::json unload(const Request& request);

  std::shared_ptr<Hearing> hearModel(const std::optional<std::string>& model);
  std::shared_ptr<Speaking> speakModel(const std::optional<std::string>& model);

  const EngineConfig& config() const { return config_; }
  size_t loadedHearing() const { return hearing_.size(); }
  size_t loadedSpeaking() const { return speaking_.size(); }

  // The event code of a failure: cancelled, the engine's and media codes, else "failed".
  static std::string codeOf(std::exception_ptr error);

 private:
  std::shared_ptr<Hearing> hearingFor(const EngineConfig::Model& entry);
  void dropModels();
  // A failed request: the array library's caches given back when it could not get its memory,
  // and the reason logged. Never throws.
  static void noteFailure(const std::string& op, const std::string& code, std::exception_ptr error);

  EngineConfig config_;
  ModelFamilies families_;
  std::map<std::string, std::shared_ptr<Hearing>> hearing_;
  std::map<std::string, std::shared_ptr<Speaking>> speaking_;
};

}  // namespace svaudio
