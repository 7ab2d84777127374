#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Flux2Core/Configuration/Flux2Model.h"
#include "Flux2Core/Training/Configuration/TrainingEnums.h"

namespace flux2 {

// Fixed facts about the training stack for hosts to show or plan with.
struct Training {
  static const std::string version;  // "0.3.0"
  static const std::vector<std::string>& features();
  // Machine memory in GB recommended to train the model at the precision; the base models need
  // their full size whatever the precision.
  static int64_t recommendedMemoryGB(Flux2Model model, TrainingQuantization quantization);
};

}  // namespace flux2
