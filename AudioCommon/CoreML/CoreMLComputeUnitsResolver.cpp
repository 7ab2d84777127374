/*
 * Turns the text of an environment variable into a compute-unit choice, and a choice back into a
 * short name. Text that is not an accepted name counts as if the variable were unset.
 */
#include "AudioCommon/CoreML/CoreMLComputeUnitsResolver.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace audio {

using ml::MLComputeUnits;

std::optional<MLComputeUnits> CoreMLComputeUnitsResolver::parse(const std::string& value) {
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  auto first = std::find_if_not(value.begin(), value.end(), blank);
  // base() turns the reverse hit into a one-past-the-end position: " gpu " gives first 1 and last
  // 4. For all-blank text first is the end and last the beginning, so the test below yields an
  // empty string.
  auto last = std::find_if_not(value.rbegin(), value.rend(), blank).base();
  std::string v = first < last ? std::string(first, last) : std::string();
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (v == "ane" || v == "neuralengine" || v == "cpuandneuralengine") return MLComputeUnits::cpuAndNeuralEngine;
  if (v == "gpu" || v == "cpuandgpu") return MLComputeUnits::cpuAndGPU;
  if (v == "cpu" || v == "cpuonly") return MLComputeUnits::cpuOnly;
  if (v == "all") return MLComputeUnits::all;
  return std::nullopt;
}

std::string CoreMLComputeUnitsResolver::shortName(MLComputeUnits units) {
  switch (units) {
    case MLComputeUnits::cpuOnly:
      return "cpu";
    case MLComputeUnits::cpuAndGPU:
      return "gpu";
    case MLComputeUnits::all:
      return "all";
    case MLComputeUnits::cpuAndNeuralEngine:
      return "ane";
  }
  // Reached only by a raw value outside the enumerators.
  return "unknown(" + std::to_string(static_cast<int64_t>(units)) + ")";
}

MLComputeUnits CoreMLComputeUnitsResolver::resolved(MLComputeUnits fallback) {
  const char* value = std::getenv(envKey);
  if (!value) return fallback;
  return parse(value).value_or(fallback);
}

}  // namespace audio
