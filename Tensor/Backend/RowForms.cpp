// Which level's form of each few-row kernel runs on which processors, from what the forms section
// of tensor-kernels-bench measured on each class (its figures are in bench/README.md): a level
// keeps its own lanes unless a narrower level's form streamed the weight faster on that class.
// Two forms sum in different orders, so the choice is a table fixed per processor design rather
// than a timing taken at start-up, which could choose differently from one run to the next on a
// busy machine and change the results with it.
#include "Tensor/Backend/Dispatch.h"

namespace tensor::backend {

namespace {

// Per row kernel, for a caller at avx512 and at avx512_bf16, one digit per row count from 1 to
// kFormRows: the level whose form runs (0 avx2, 1 avx512, 2 avx512_bf16). A caller at avx2 always
// runs its own.
using Forms = const char* [kRowKernels][2];

struct Measured {
  const char* name;  // the class, as bench/README.md's sections name it
  bool (*matches)(const ProcessorModel&);
  Forms forms;
};

// Processors not measured: one row of int8 x against 8- or 4-bit codes in 32-byte lanes, which a
// Zen 5 read faster than 64-byte ones at 6 threads (68 against 60 GB/s of 8-bit codes, 59 against
// 49 of 4-bit), everything else in the level's own.
constexpr Forms kUnmeasured = {{"01111111", "02222222"},   // Integer8
                               {"01111111", "02222222"},   // Integer4
                               {"11111111", "22222222"},   // QuantizedFloats
                               {"11111111", "22222222"}};  // Dense

// Figures: bench/README.md, "AVX-512 with AMX (Intel Xeon, 16-core VM)".
constexpr Measured kMeasured[] = {
    // avx512_bf16: one row of 8- and 4-bit codes in its own VNNI lanes (one core in cache 40 against
    // 21-23 GB/s of 8-bit codes, 25 against 21 of 4-bit, and ahead or level from memory at 6 threads);
    // from two rows on, the float rows without the bf16 dot products, which streamed from memory
    // at 0.6-0.8 of their rate (3-8 rows); two rows of a bf16 weight in float lanes (5 of 5 runs).
    // avx512: 4-bit integer rows in its own lanes from one row on.
    {"AVX-512 with AMX (Intel Xeon)",
     [](const ProcessorModel& p) { return p.vendor == Vendor::Intel && p.amx; },
     {{"01111111", "22222222"},    // Integer8
      {"11111111", "22222222"},    // Integer4
      {"11111111", "21111111"},    // QuantizedFloats
      {"11111111", "21222222"}}},  // Dense
};

const Measured* measured(const ProcessorModel& processor) {
  for (const Measured& m : kMeasured)
    if (m.matches(processor)) return &m;
  return nullptr;
}

}  // namespace

const char* formClass(const ProcessorModel& processor) {
  const Measured* m = measured(processor);
  return m ? m->name : nullptr;
}

KernelLevel formLevel(const ProcessorModel& processor, RowKernel kernel, int64_t rows, KernelLevel caller) {
  if (caller == KernelLevel::Avx2 || rows < 1 || rows > kFormRows) return caller;
  const Measured* m = measured(processor);
  const Forms& forms = m ? m->forms : kUnmeasured;
  const char digit = forms[static_cast<int>(kernel)][static_cast<int>(caller) - 1][rows - 1];
  const auto level = static_cast<KernelLevel>(digit - '0');
  return level < caller ? level : caller;
}

}  // namespace tensor::backend
