#pragma once
// What one generation request carries from its text encoding into the denoising loops.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "Flux2Core/Pipeline/Flux2Pipeline.h"
#include "Flux2Core/Utils/RuntimeBeacon.h"
#include "FluxTextEncoders/Utils/JsonDecoding.h"

namespace flux2 {

struct Flux2Pipeline::PhaseOneResult {
  tensor::Array embeddings;                    // [1, L, D]
  std::optional<tensor::Array> unconditional;  // classical guidance of the base models only
  std::string usedPrompt;
  bool upsampled = false;
};

struct Flux2Pipeline::LoopInputs {
  const Flux2GenerationMode& mode;
  const Flux2GenerationParameters& parameters;
  int64_t height;  // rounded to whole tokens
  int64_t width;
  const PhaseOneResult& text;
  Flux2ProgressCallback progress;  // the request's, with the beacon update in front
  std::shared_ptr<RuntimeBeacon::Session> beacon;
  MemoryConfig::PhaseLimits limits;
};

// Small texts and numbers the request's steps share.
namespace request {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The shortest decimal text that reads back to the same float.
inline std::string floatText(float v) { return fluxtext::json::formatFloat(v); }

inline std::string formatted(const char* pattern, double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, pattern, v);
  return buf;
}

// A strength as the schedule uses it: within [0.01, 1], NaN counting as 1.
inline float clampedStrength(float strength) { return std::isnan(strength) ? 1.0f : std::clamp(strength, 0.01f, 1.0f); }

}  // namespace request

}  // namespace flux2
