#pragma once
// Internal to the backend: the one place the process's kernel level is chosen, and the levels'
// tables for tests and benchmarks that compare the levels in one process.
#include "Tensor/Backend/KernelTable.h"
#include "Tensor/Backend/Processor.h"

namespace tensor::backend {

// The level a processor at `best` runs at under SV_CPU_ISA = cap: the lower of the named level and
// `best`; null, empty and "native" mean `best`. Throws std::invalid_argument for other values.
KernelLevel cappedLevel(KernelLevel best, const char* cap);
// The process's level: the processor's, capped by SV_CPU_ISA, chosen at the first call.
KernelLevel chosenLevel();
// The level the kernels run at now (chosenLevel() unless useLevel said otherwise).
KernelLevel activeLevel();
// A level's table, or null above chosenLevel() (the processor lacks it, or the cap holds it back).
const KernelTable* levelTable(KernelLevel level);
// Runs the kernels at `level` from now on (at most chosenLevel(); throws std::invalid_argument
// above it). For tests and benchmarks that compare the levels in one process: oneDNN's own
// instruction set stays what the process started with.
void useLevel(KernelLevel level);

}  // namespace tensor::backend
