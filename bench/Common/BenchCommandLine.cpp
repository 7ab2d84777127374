/*
 * Assembles the --help text from the fields a program sets in its Usage, then lets the platform's
 * command line answer --help before the arguments are handed back.
 */
#include "Common/BenchCommandLine.h"

#include "Platform/System/CommandLine.h"

namespace bench {

namespace {

std::string helpText(const Usage& usage) {
  std::string text = std::string("usage: ") + usage.synopsis + "\n\n" + usage.description + "\nEnvironment:\n";
  if (usage.sections)
    text += std::string("  BENCH_ONLY=A,B           only the parts named (all when unset): ") + usage.sections + "\n";
  if (usage.threads)
    text += "  BENCH_THREADS=N          the thread pool's size, for the 1-, 2-, 4- and 8-thread figures\n";
  // The inner parentheses are needed because + binds tighter than ?:. The qualifier appears only
  // for a program that also reads BENCH_THREADS.
  if (usage.kernels)
    text += std::string("  OMP_NUM_THREADS=N        the threads") + (usage.threads ? " without BENCH_THREADS" : "") +
            "; one a processor when unset\n"
            "  OMP_WAIT_POLICY=PASSIVE  OpenMP's idle threads sleep at once: set it on a shared machine\n"
            "  SV_CPU_ISA=LEVEL         the highest kernel level used: avx2, avx512, avx512_bf16 or native\n"
            "                           (the default, the processor's best)\n"
            "  ONEDNN_MAX_CPU_ISA=ISA   oneDNN's own cap (else SV_CPU_ISA's level)\n";
  // Appended as it stands, so it must bring its own indentation and closing line feed.
  if (usage.environment) text += usage.environment;
  // Since threads and kernels default to true, a program must clear both to get this line.
  if (!usage.sections && !usage.threads && !usage.kernels && !usage.environment) text += "  none\n";
  text += "\nThe figures go to standard output; bench/README.md says how to read them.\n";
  return text;
}

}  // namespace

std::vector<std::string> arguments(int argc, char** argv, const Usage& usage) {
  const platform::CommandLine line(argc, argv);
  platform::answerHelp(line, helpText(usage));
  return line.arguments();
}

}  // namespace bench
