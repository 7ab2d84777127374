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

// The few-row kernels whose form runs at a level's own width or a narrower level's (KernelTable.h's
// RowForms): the integer rows of 8- and 4-bit codes, the float rows of 8-bit codes and of narrower
// ones (measured at 4 bits), the rows of a bfloat16 or float16 weight.
enum class RowKernel : uint8_t { Integer8, Integer4, QuantizedFloats8, QuantizedFloats4, Dense };
inline constexpr int kRowKernels = 5;
inline constexpr int64_t kFormRows = 8;  // the row counts the forms serve: 1 to kFewRows
// The level whose form of `kernel` a kernel at level `caller` runs `rows` rows (1..kFormRows) in on
// a processor of this model: the caller's own or a narrower level's. Fixed for a model, as
// tensor-kernels-bench (its forms section) measured processors of its class (RowForms.cpp): forms
// round their sums in different orders, so the choice must not change between runs of one machine.
KernelLevel formLevel(const ProcessorModel& processor, RowKernel kernel, int64_t rows, KernelLevel caller);
// The name of the processor class whose measured forms formLevel takes for this model, or null
// where the model has not been measured (the forms then follow a default).
const char* formClass(const ProcessorModel& processor);
// The forms a kernel at level `caller` runs `rows` rows of `kernel` in on this processor: the table
// of formLevel's level.
const RowForms& rowForm(RowKernel kernel, int64_t rows, KernelLevel caller);

}  // namespace tensor::backend
