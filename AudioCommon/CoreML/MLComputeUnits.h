#pragma once
// The hardware a compiled model is asked to run on. Every value runs on the CPU here; the units stay
// a placement hint that loaders pass, log and fall back over.
#include <cstdint>

namespace audio::ml {

enum class MLComputeUnits : int64_t { cpuOnly = 0, cpuAndGPU = 1, all = 2, cpuAndNeuralEngine = 3 };

}  // namespace audio::ml
