#pragma once

#include "sv-image/Config.h"
#include "sv-image/Families.h"
#include "sv-image/FamilyPipeline.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace svimage {

// The one object behind the request loop: the configuration and the pipeline of the configured
// family. Requests reach it one at a time; only setCancelRequested comes from another thread.
class Engine {
 public:
  // Fails with EngineError (unknown or unavailable family, missing model items) or with the
  // family's own errors (its maker's, a model item refused as it is looked for).
  explicit Engine(Config cfg, const FamilyMakers& makers = FamilyMakers::builtIn());

  // Runs one gen request and reports it through events; never fails towards its caller. A
  // request cancelled before it started is checked and then reported as cancelled.
  void generate(const nlohmann::json& request, bool cancelledBeforeStart = false);

  // The largest accepted image side and step count; above them (or below 1) a gen is a
  // bad_request.
  static constexpr int64_t maxSide = 4096;
  static constexpr int64_t maxSteps = 1000;

  // Prepares the active pipeline's models; throws the pipeline's failure.
  void load();

  // Frees the active pipeline's model memory.
  void clearAll();

  // Sets or clears the cancel flags of whichever pipelines exist.
  void setCancelRequested(bool requested);

  // The message of a failed request of this engine (the failure's display text, cut), once the
  // array library's caches are given back when the request could not get its memory.
  std::string failed(const std::exception& error) const;

  // The klein family's set-up: the configured FLUX.2 klein pipeline, or EngineError.
  static std::unique_ptr<FamilyPipeline> klein(const Config& cfg);

  const Config& config() const { return cfg; }

 private:
  FamilyPipeline* active() const;
  void dropChangedModels();

  Config cfg;
  std::unique_ptr<FamilyPipeline> pipeline;  // "flux2-klein-4b"
  std::unique_ptr<FamilyPipeline> ernie;     // "ernie-image-turbo"
};

}  // namespace svimage
