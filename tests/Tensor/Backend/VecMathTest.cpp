#include <gtest/gtest.h>

#include "Tensor/Backend/Dispatch.h"
#include "VecMathChecks.h"

namespace tensor::backend {

namespace {

struct LevelChecks {
  KernelLevel level;
  void (*narrowForms)();
  void (*wholeRange)();
  void (*signsAndDenormals)();
};
const LevelChecks kLevels[] = {
    {KernelLevel::Avx2, &avx2::vecMathNarrowForms, &avx2::vecMathWholeRange, &avx2::vecMathSignsAndDenormals},
    {KernelLevel::Avx512, &avx512::vecMathNarrowForms, &avx512::vecMathWholeRange, &avx512::vecMathSignsAndDenormals},
    {KernelLevel::Avx512Bf16, &avx512_bf16::vecMathNarrowForms, &avx512_bf16::vecMathWholeRange,
     &avx512_bf16::vecMathSignsAndDenormals},
};

// Runs one check of every level this process may run (the processor's, under SV_CPU_ISA).
template <class Check>
void forEveryLevel(Check check) {
  for (const auto& l : kLevels) {
    if (!levelTable(l.level)) continue;
    SCOPED_TRACE(levelName(l.level));
    check(l)();
  }
}

}  // namespace

TEST(VecMath, NarrowFormsStayWithinTheirBoundOverTheWholeFloatRange) {
  forEveryLevel([](const LevelChecks& l) { return l.narrowForms; });
}

TEST(VecMath, FunctionsFollowTheCLibraryOverTheWholeFloatRange) {
  forEveryLevel([](const LevelChecks& l) { return l.wholeRange; });
}

// The sign and the smallest values survive: odd functions keep the sign of zero, denormal inputs
// are not flushed, and exp reaches into the denormal results.
TEST(VecMath, KeepSignsAndDenormals) {
  forEveryLevel([](const LevelChecks& l) { return l.signsAndDenormals; });
}

}  // namespace tensor::backend
