/*
 * Holds constant data about training: a version text, a feature list and a memory table. Nothing
 * here changes after it is built, and the lookup is a plain index by two enum values.
 */
#include "Flux2Core/Training/Training.h"

namespace flux2 {

const std::string Training::version = "0.3.0";

const std::vector<std::string>& Training::features() {
  // Built on the first call and kept until the process ends, so the returned reference stays
  // valid.
  static const std::vector<std::string> list = {
      "LoRA training for Flux.2 models",
      "Support for Klein 4B and Klein 9B models",
      "Pelmar-compatible training (no EMA)",
      "Differential Output Preservation (DOP)",
      "Gradient accumulation",
      "Bell-shaped loss weighting",
      "Content/Style/Balanced timestep sampling",
      "Multi-resolution bucketing",
      "Latent and text embedding caching",
      "Checkpoint resume with optimizer state",
      "Pause/Resume with automatic checkpoint",
      "File-based cross-process control (.pause, .stop files)",
      "High-level TrainingSession API for app integration",
      "TrainingObserver protocol for UI updates",
  };
  return list;
}

int64_t Training::recommendedMemoryGB(Flux2Model model, TrainingQuantization quantization) {
  // bf16, int8, int4, nf4.
  static const int64_t table[6][4] = {
      {48, 24, 18, 18},  // dev
      {16, 12, 8, 8},    // klein4B
      {16, 16, 16, 16},  // klein4BBase
      {24, 16, 12, 12},  // klein9B
      {24, 24, 24, 24},  // klein9BBase
      {24, 24, 24, 24},  // klein9BKV
  };
  // The enum values index the table directly, so rows and columns must keep the enums' order; row
  // 1, column 1 gives 12.
  return table[Flux2Model::Value(model)][TrainingQuantization::Value(quantization)];
}

}  // namespace flux2
