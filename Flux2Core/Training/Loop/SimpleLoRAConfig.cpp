/*
 * Converts the two mode settings to and from their text names and checks the numeric limits of a
 * configuration. Unknown names yield an empty optional, whereas a bad number throws. Settings are
 * plain fields that can be assigned freely, so limits are enforced only when validate is called.
 */
#include "Flux2Core/Training/Loop/SimpleLoRAConfig.h"

#include <utility>

#include "Flux2Core/Utils/Flux2Error.h"

namespace flux2 {

std::optional<SimpleLoRAConfig::TimestepSamplingMode> SimpleLoRAConfig::TimestepSamplingMode::fromRawValue(
    const std::string& raw) {
  // Compares against rawValue, so each spelling is written once; a new mode must be added to this
  // list as well as to the switch.
  for (Value v : {uniform, content, style, balanced})
    if (TimestepSamplingMode(v).rawValue() == raw) return TimestepSamplingMode(v);
  return std::nullopt;
}

std::string SimpleLoRAConfig::TimestepSamplingMode::rawValue() const {
  switch (value_) {
    case uniform:
      return "uniform";
    case content:
      return "content";
    case style:
      return "style";
    case balanced:
      return "balanced";
  }
  // Reached only if the value is none of the enumerators.
  return "";
}

std::optional<SimpleLoRAConfig::LossWeightingMode> SimpleLoRAConfig::LossWeightingMode::fromRawValue(
    const std::string& raw) {
  if (raw == "none") return LossWeightingMode(none);
  if (raw == "bellShaped") return LossWeightingMode(bellShaped);
  return std::nullopt;
}

std::string SimpleLoRAConfig::LossWeightingMode::rawValue() const { return value_ == none ? "none" : "bellShaped"; }

void SimpleLoRAConfig::validate() const {
  const std::pair<const char*, int64_t> atLeastOne[] = {
      {"rank", rank},
      {"saveEveryNSteps", saveEveryNSteps},
      {"logEveryNSteps", logEveryNSteps},
      {"dopEveryNSteps", dopEveryNSteps},
      {"gradientAccumulationSteps", gradientAccumulationSteps},
      {"validationEveryNSteps", validationEveryNSteps},
      {"learningCurveSmoothingWindow", learningCurveSmoothingWindow},
      {"vlmScoringMaxReferences", vlmScoringMaxReferences},
  };
  // Checks run in table order and stop at the first failure, so rank 0 is reported before a bad
  // interval.
  for (const auto& [name, value] : atLeastOne)
    if (value < 1) throw Flux2Error::invalidConfiguration(std::string(name) + " must be at least 1");
  // Unlike the settings above, a patience of 0 is accepted.
  if (vlmScoringPatience < 0) throw Flux2Error::invalidConfiguration("vlmScoringPatience must not be negative");
}

}  // namespace flux2
