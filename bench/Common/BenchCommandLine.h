#pragma once
// The command line every benchmark program shares.
#include <string>
#include <vector>

namespace bench {

// What a benchmark says for --help. The environment variables are listed from what it reads:
// BENCH_THREADS through startBenchmark(), BENCH_ONLY through section(), and, in a program that
// links the array library, the variables that set its threads and kernel levels.
struct Usage {
  const char* synopsis;               // "<program> [ARGUMENTS]"
  const char* description;            // what it times and against what, lines ending in a line feed
  const char* sections = nullptr;     // the names BENCH_ONLY takes, when the program reads it
  bool threads = true;                // reads BENCH_THREADS
  bool kernels = true;                // links the array library
  const char* environment = nullptr;  // lines for variables of its own, in the same columns
};

// The arguments after the program's name. With --help among them, prints the usage and the
// environment variables on standard output and exits 0, before the program reads or writes
// anything else.
std::vector<std::string> arguments(int argc, char** argv, const Usage& usage);

}  // namespace bench
