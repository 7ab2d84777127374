/*
 * Renders a generation's counts, speed and time as four lines, rounding the fractional figures
 * first: 12.346 seconds is shown as 12.35s.
 */
#include <cstdio>

#include "FluxTextEncoders/Generation/GenerateParameters.h"

namespace fluxtext {

std::string GenerationResult::summary() const {
  char speed[64], time[64];
  std::snprintf(speed, sizeof speed, "%.1f", tokensPerSecond);
  std::snprintf(time, sizeof time, "%.2f", totalTime);
  return "Prompt: " + std::to_string(promptTokens) + " tokens\nGenerated: " + std::to_string(generatedTokens) +
         " tokens\nSpeed: " + speed + " tokens/s\nTime: " + time + "s";
}

}  // namespace fluxtext
