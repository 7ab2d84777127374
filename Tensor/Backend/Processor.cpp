// What the processor supports, read from cpuid, and the start-up check of every program that links
// the array library. This file is compiled for the plain x86-64 baseline (Tensor/CMakeLists.txt):
// it must run, and say why it stops, on a processor that the rest of the build would crash on.
#include "Tensor/Backend/Processor.h"

#include <cpuid.h>
#include <oneapi/dnnl/dnnl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace tensor::backend {

namespace {

struct Registers {
  unsigned a = 0, b = 0, c = 0, d = 0;
};

Registers cpuid(unsigned leaf, unsigned sub = 0) {
  Registers r;
  if (leaf <= __get_cpuid_max(leaf & 0x80000000u, nullptr)) __cpuid_count(leaf, sub, r.a, r.b, r.c, r.d);
  return r;
}

bool bit(unsigned value, int n) { return (value >> n) & 1u; }

// The register state the operating system saves on a context switch (XCR0).
uint64_t savedState() {
  unsigned lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}

struct Features {
  bool baseline = false, avx512 = false, avx512Bf16 = false;
};

Features readFeatures() {
  Features f;
  const Registers l1 = cpuid(1), l7 = cpuid(7, 0), l71 = cpuid(7, 1), e1 = cpuid(0x80000001u);
  // XSAVE enabled by the OS, and the SSE and AVX register halves saved.
  const bool osAvx = bit(l1.c, 27) && (savedState() & 0x6) == 0x6;
  // x86-64-v2: SSE3, SSSE3, SSE4.1, SSE4.2, POPCNT, CMPXCHG16B, LAHF/SAHF.
  const bool v2 = bit(l1.c, 0) && bit(l1.c, 9) && bit(l1.c, 19) && bit(l1.c, 20) && bit(l1.c, 23) && bit(l1.c, 13) &&
                  bit(e1.c, 0);
  // x86-64-v3: AVX, AVX2, FMA, F16C, BMI1, BMI2, LZCNT, MOVBE.
  f.baseline = osAvx && v2 && bit(l1.c, 28) && bit(l7.b, 5) && bit(l1.c, 12) && bit(l1.c, 29) && bit(l7.b, 3) &&
               bit(l7.b, 8) && bit(e1.c, 5) && bit(l1.c, 22);
  // x86-64-v4: AVX-512 F, BW, CD, DQ, VL, with the mask and upper vector registers saved.
  const bool osAvx512 = osAvx && (savedState() & 0xe0) == 0xe0;
  f.avx512 = f.baseline && osAvx512 && bit(l7.b, 16) && bit(l7.b, 30) && bit(l7.b, 28) && bit(l7.b, 17) &&
             bit(l7.b, 31);
  // BF16 (leaf 7.1), VNNI and VBMI (leaf 7.0).
  f.avx512Bf16 = f.avx512 && bit(l71.a, 5) && bit(l7.c, 11) && bit(l7.c, 1);
  return f;
}

ProcessorModel readModel() {
  ProcessorModel m;
  const Registers l0 = cpuid(0), l1 = cpuid(1), l7 = cpuid(7, 0);
  char name[13] = {};
  std::memcpy(name, &l0.b, 4);
  std::memcpy(name + 4, &l0.d, 4);
  std::memcpy(name + 8, &l0.c, 4);
  m.vendor = std::strcmp(name, "GenuineIntel") == 0   ? Vendor::Intel
             : std::strcmp(name, "AuthenticAMD") == 0 ? Vendor::Amd
                                                      : Vendor::Other;
  familyAndModel(l1.a, m.family, m.model);
  // AMX-TILE, AMX-INT8 and AMX-BF16 (leaf 7.0 edx), with the tile state (XCR0 bits 17-18) saved.
  m.amx = bit(l1.c, 27) && bit(l7.d, 24) && bit(l7.d, 25) && bit(l7.d, 22) && (savedState() & 0x60000) == 0x60000;
  return m;
}

const Features& features() {
  static const Features f = readFeatures();
  return f;
}

void say(const char* text) {
  if (::write(STDERR_FILENO, text, std::strlen(text)) < 0) return;
}

}  // namespace

const char* levelName(KernelLevel level) {
  switch (level) {
    case KernelLevel::Avx2:
      return "avx2";
    case KernelLevel::Avx512:
      return "avx512";
    case KernelLevel::Avx512Bf16:
      return "avx512_bf16";
  }
  return "avx2";
}

void familyAndModel(unsigned eax, unsigned& family, unsigned& model) {
  const unsigned base = (eax >> 8) & 0xf, extended = (eax >> 20) & 0xff;
  family = base == 0xf ? base + extended : base;
  model = (eax >> 4) & 0xf;
  if (base == 0x6 || base == 0xf) model |= ((eax >> 16) & 0xf) << 4;
}

ProcessorModel processorModel() {
  static const ProcessorModel m = readModel();
  return m;
}

bool processorHasBaseline() { return features().baseline; }

KernelLevel processorLevel() {
  const Features& f = features();
  if (f.avx512Bf16) return KernelLevel::Avx512Bf16;
  if (f.avx512) return KernelLevel::Avx512;
  return KernelLevel::Avx2;
}

bool parseLevelCap(const char* text, KernelLevel& cap) {
  if (!text || !*text || std::strcmp(text, "native") == 0) {
    cap = KernelLevel::Avx512Bf16;
    return true;
  }
  for (int i = 0; i < kKernelLevels; ++i) {
    const auto level = static_cast<KernelLevel>(i);
    if (std::strcmp(text, levelName(level)) == 0) {
      cap = level;
      return true;
    }
  }
  return false;
}

}  // namespace tensor::backend

// Before any other constructor of the program (they may already run AVX2 code): a processor
// without the baseline gets a message and an exit instead of an illegal instruction, and so does
// an SV_CPU_ISA the dispatch would not understand. SV_CPU_ISA also caps oneDNN's instruction set to
// the same level unless ONEDNN_MAX_CPU_ISA (or its older name) says otherwise, so that a capped run
// uses exactly what a processor of that level would.
extern "C" __attribute__((constructor(101))) void tensor_backend_check_processor() {
  using namespace tensor::backend;
  if (!processorHasBaseline()) {
    say("this build needs a processor with AVX2, FMA and F16C\n");
    ::_exit(1);
  }
  const char* text = std::getenv("SV_CPU_ISA");
  KernelLevel cap;
  if (!parseLevelCap(text, cap)) {
    say("SV_CPU_ISA must be avx2, avx512, avx512_bf16 or native, not \"");
    say(text);
    say("\"\n");
    ::_exit(1);
  }
  if (text && *text && std::strcmp(text, "native") != 0 && !std::getenv("ONEDNN_MAX_CPU_ISA") &&
      !std::getenv("DNNL_MAX_CPU_ISA")) {
    const dnnl_cpu_isa_t isa = cap == KernelLevel::Avx2     ? dnnl_cpu_isa_avx2
                               : cap == KernelLevel::Avx512 ? dnnl_cpu_isa_avx512_core
                                                            : dnnl_cpu_isa_avx512_core_bf16;
    dnnl_set_max_cpu_isa(isa);
  }
}
