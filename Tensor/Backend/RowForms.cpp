// Which level's form of each few-row kernel runs on which processors, from what the forms section
// of tensor-kernels-bench measured on each class (its figures are in bench/README.md): a level
// keeps its own lanes unless a narrower level's form streamed the weight from memory faster on that
// class, or as fast and faster on one core in cache.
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
                               {"11111111", "22222222"},   // QuantizedFloats8
                               {"11111111", "22222222"},   // QuantizedFloats4
                               {"11111111", "22222222"}};  // Dense

// Figures: bench/README.md, "AVX-512 with AMX (Intel Xeon, 16-core VM)".
constexpr Measured kMeasured[] = {
    // Five runs of each case (four at 6 threads, one on one thread), taking turns within each.
    // avx512_bf16: the integer rows in its own VNNI lanes at every count (one row of 8-bit codes on
    // one core in cache 55-56 against 30-32 GB/s in 32-byte lanes, 26 against 21-22 of 4-bit
    // codes); the float rows in its own at one row and from four on (eight rows of 8-bit codes on
    // one core from memory 4.1 against 3.2 GB/s) but in the AVX2 level's at two and three rows of
    // 4-bit codes and three of 8-bit (two of 4-bit on one core from memory 5.2 against 3.9 GB/s);
    // a bf16 weight's two rows in the AVX2 level's lanes and its eight in avx512's (ahead from
    // memory in 4 and 5 of 5 runs).
    // avx512: up to two rows of 8-bit integer rows in the AVX2 level's lanes (level from memory,
    // 20 against 18.7 GB/s on one core in cache at two rows); the float rows in the AVX2 level's
    // (one row of 8-bit codes on one core in cache 12.5-13 against 10 GB/s, level or ahead from
    // memory); two and three rows of a bf16 weight in the AVX2 level's (three rows on one core from
    // memory 7.9 against 6.9 GB/s, at six threads ahead in 5 of 5 runs).
    {"AVX-512 with AMX (Intel Xeon)",
     [](const ProcessorModel& p) { return p.vendor == Vendor::Intel && p.amx; },
     {{"00111111", "22222222"},    // Integer8
      {"11111111", "22222222"},    // Integer4
      {"00000000", "22022222"},    // QuantizedFloats8
      {"00000000", "20022222"},    // QuantizedFloats4
      {"10011111", "20222221"}}},  // Dense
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
