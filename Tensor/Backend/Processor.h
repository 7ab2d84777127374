#pragma once
// Internal to the backend: the instruction-set levels the kernels are compiled for, what the
// processor supports, and the cap SV_CPU_ISA puts on it.
#include <cstdint>

namespace tensor::backend {

// In order: each level has everything the one before it has.
enum class KernelLevel : uint8_t {
  Avx2,        // AVX2, FMA, F16C (x86-64-v3): the build's baseline
  Avx512,      // AVX-512 F, BW, CD, DQ, VL (x86-64-v4)
  Avx512Bf16,  // Avx512 with BF16, VNNI and VBMI
};
inline constexpr int kKernelLevels = 3;

// "avx2", "avx512", "avx512_bf16": the names SV_CPU_ISA takes.
const char* levelName(KernelLevel level);

// Whether the processor (and the operating system, which must save the wider registers) runs
// code built for x86-64-v3, the build's baseline.
bool processorHasBaseline();
// The highest level the processor supports (Avx2 when it has just the baseline).
KernelLevel processorLevel();

// Who made the processor and which design it is, as cpuid tells: what the choice of a kernel's
// form keys on where two forms run at different speeds on different designs (RowForms.cpp).
enum class Vendor : uint8_t { Other, Intel, Amd };
struct ProcessorModel {
  Vendor vendor = Vendor::Other;
  unsigned family = 0, model = 0;  // with the extended fields added, as the makers number them
  bool amx = false;                // AMX tiles (int8 and bf16) with their state saved by the OS
};
ProcessorModel processorModel();
// The family and model that leaf 1's eax encodes: the base family, plus the extended family when
// it is 15; the base model, plus the extended model times 16 for families 6 and 15 and above.
void familyAndModel(unsigned eax, unsigned& family, unsigned& model);

// The highest level SV_CPU_ISA = text allows: the named level, or the highest there is for null,
// empty and "native". False for any other text.
bool parseLevelCap(const char* text, KernelLevel& cap);

}  // namespace tensor::backend
