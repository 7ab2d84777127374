#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Tensor/Backend/Dispatch.h"
#include "Tensor/Backend/Kernels.h"

namespace tensor::backend {

namespace {

struct Finished {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string output;
};

// Runs a shell command, standard error folded into the output.
Finished run(const std::string& command) {
  Finished r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buffer;
  for (size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), p)) > 0;) r.output.append(buffer.data(), n);
  const int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

bool onPath(const char* program) { return run(std::string("command -v ") + program).status == 0; }

}  // namespace

TEST(Dispatch, TheCapHoldsTheLevelToTheLowerOfTheTwo) {
  struct Case {
    KernelLevel best;
    const char* cap;
    KernelLevel want;
  };
  const Case cases[] = {
      {KernelLevel::Avx512Bf16, nullptr, KernelLevel::Avx512Bf16},
      {KernelLevel::Avx512Bf16, "", KernelLevel::Avx512Bf16},
      {KernelLevel::Avx512Bf16, "native", KernelLevel::Avx512Bf16},
      {KernelLevel::Avx512Bf16, "avx2", KernelLevel::Avx2},
      {KernelLevel::Avx512Bf16, "avx512", KernelLevel::Avx512},
      {KernelLevel::Avx512, "avx512_bf16", KernelLevel::Avx512},
      {KernelLevel::Avx2, "avx512_bf16", KernelLevel::Avx2},
      {KernelLevel::Avx2, "native", KernelLevel::Avx2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << levelName(c.best) << " capped by " << (c.cap ? c.cap : "(unset)"));
    EXPECT_EQ(cappedLevel(c.best, c.cap), c.want);
  }
  for (const char* bad : {"AVX2", "avx512bf16", "sse4", "avx2 "})
    EXPECT_THROW(cappedLevel(KernelLevel::Avx2, bad), std::invalid_argument) << bad;
}

// The suite runs once at the machine's level and once capped: either way the process runs at the
// processor's level held to the cap, no table above it is handed out, and oneDNN is held to the
// same instruction set.
TEST(Dispatch, TheProcessRunsAtTheProcessorsLevelUnderTheCap) {
  const char* cap = std::getenv("SV_CPU_ISA");
  const KernelLevel want = cappedLevel(processorLevel(), cap);
  EXPECT_EQ(chosenLevel(), want);
  EXPECT_STREQ(kernelLevel(), levelName(want));
  for (int i = 0; i < kKernelLevels; ++i) {
    const auto level = static_cast<KernelLevel>(i);
    EXPECT_EQ(levelTable(level) != nullptr, level <= want) << levelName(level);
  }
  if (cap && std::string(cap) == "avx2") {
    EXPECT_STREQ(isaName(), "avx2");
  }
}

TEST(Dispatch, ALevelChosenForAComparisonRunsUntilTheNextChoice) {
  const KernelLevel chosen = chosenLevel();
  useLevel(KernelLevel::Avx2);
  EXPECT_EQ(activeLevel(), KernelLevel::Avx2);
  EXPECT_STREQ(kernelLevel(), "avx2");
  useLevel(chosen);
  EXPECT_EQ(activeLevel(), chosen);
  if (chosen != KernelLevel::Avx512Bf16) {
    EXPECT_THROW(useLevel(KernelLevel::Avx512Bf16), std::invalid_argument);
  }
}

// cpuid's leaf 1 signature read as the makers number their designs (the extended family added
// from family 15 on, the extended model for families 6 and 15 and above).
TEST(Dispatch, FamilyAndModelAreReadAsTheMakersNumberThem) {
  struct Case {
    unsigned eax, family, model;
    const char* name;
  };
  const Case cases[] = {{0x00A10F11, 0x19, 0x11, "Zen 4 server"},          {0x00A60F12, 0x19, 0x61, "Zen 4 desktop"},
                        {0x00B40F40, 0x1A, 0x44, "Zen 5 desktop"},         {0x00A20F10, 0x19, 0x21, "Zen 3 desktop"},
                        {0x000806F8, 6, 0x8F, "Sapphire Rapids"},          {0x000906EA, 6, 0x9E, "Coffee Lake"},
                        {0x00000F41, 15, 0x04, "family 15, no extension"}, {0x00000543, 5, 0x04, "family 5"}};
  for (const Case& c : cases) {
    unsigned family = 0, model = 0;
    familyAndModel(c.eax, family, model);
    EXPECT_EQ(family, c.family) << c.name;
    EXPECT_EQ(model, c.model) << c.name;
  }
}

// A kernel at some level runs the few-row products in its own form or a narrower level's, never
// a wider one (its processor may lack it), whatever the processor; the AVX2 level always runs its
// own; and the dispatch hands out the table of the level it chose.
TEST(Dispatch, AFewRowProductRunsAFormNoWiderThanItsCaller) {
  std::vector<ProcessorModel> processors = {processorModel(), ProcessorModel{}};
  for (unsigned model : {0x11u, 0x61u}) processors.push_back({Vendor::Amd, 0x19, model, false});
  processors.push_back({Vendor::Amd, 0x1A, 0x44, false});
  processors.push_back({Vendor::Intel, 6, 0x8F, true});
  processors.push_back({Vendor::Intel, 6, 0x55, false});
  for (const ProcessorModel& p : processors)
    for (int k = 0; k < kRowKernels; ++k)
      for (int64_t rows = 0; rows <= kFormRows + 1; ++rows)
        for (int l = 0; l < kKernelLevels; ++l) {
          const auto kernel = static_cast<RowKernel>(k);
          const auto caller = static_cast<KernelLevel>(l);
          const KernelLevel form = formLevel(p, kernel, rows, caller);
          SCOPED_TRACE(testing::Message() << "family " << p.family << " model " << p.model << ", kernel " << k << ", "
                                          << rows << " rows, caller " << levelName(caller));
          EXPECT_LE(form, caller);
          if (caller == KernelLevel::Avx2 || rows < 1 || rows > kFormRows) {
            EXPECT_EQ(form, caller);
          }
        }
  for (int l = 0; l < kKernelLevels; ++l) {
    const auto caller = static_cast<KernelLevel>(l);
    if (!levelTable(caller)) continue;
    for (int k = 0; k < kRowKernels; ++k)
      for (int64_t rows = 1; rows <= kFormRows; ++rows) {
        const auto kernel = static_cast<RowKernel>(k);
        EXPECT_EQ(&rowForm(kernel, rows, caller), &levelTable(formLevel(processorModel(), kernel, rows, caller))->rows)
            << "kernel " << k << ", " << rows << " rows, caller " << levelName(caller);
      }
  }
}

// Checked before anything else runs: not one test is listed.
TEST(Dispatch, AnUnknownCapStopsTheProgramAtStartUp) {
  const Finished r = run("SV_CPU_ISA=avx1024 '" + self() + "' --gtest_list_tests");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "SV_CPU_ISA must be avx2, avx512, avx512_bf16 or native, not \"avx1024\"\n");
}

// A processor without AVX2 (emulated) gets the reason instead of an illegal instruction.
TEST(Dispatch, AProcessorBelowTheBaselineIsToldWhy) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtimes do not start under the emulator";
#endif
  if (!onPath("qemu-x86_64")) GTEST_SKIP() << "needs qemu-user (scripts/setup installs it)";
  const Finished r = run("qemu-x86_64 -cpu Nehalem '" + self() + "' --gtest_list_tests");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "this build needs a processor with AVX2, FMA and F16C\n");
}

}  // namespace tensor::backend
