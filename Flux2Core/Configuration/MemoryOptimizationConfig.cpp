/*
 * Picks an evaluation preset from a RAM size and renders a configuration as readable text.
 */
#include "Flux2Core/Configuration/MemoryOptimizationConfig.h"

namespace flux2 {

MemoryOptimizationConfig MemoryOptimizationConfig::recommended(int64_t ramGB) {
  // Upper bounds are exclusive: 31 gives ultraLowMemory, 32 aggressive, 128 disabled.
  if (ramGB < 0) return disabled;
  if (ramGB < 32) return ultraLowMemory;
  if (ramGB < 64) return aggressive;
  if (ramGB < 96) return moderate;
  if (ramGB < 128) return light;
  return disabled;
}

std::string MemoryOptimizationConfig::description() const {
  // clearCacheOnEval is not consulted here, so setting it alone still prints as disabled.
  if (evalFrequency == 0 && !evalBetweenPhases) return "MemoryOptimization(disabled)";
  std::string parts;
  auto add = [&](const std::string& part) {
    if (!parts.empty()) parts += ", ";
    parts += part;
  };
  if (evalFrequency >= 1) add("evalEvery: " + std::to_string(evalFrequency));
  if (clearCacheOnEval) add("clearCache: true");
  if (evalBetweenPhases) add("evalBetweenPhases: true");
  return "MemoryOptimization(" + parts + ")";
}

}  // namespace flux2
