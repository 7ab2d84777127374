/*
 * Gathers the profiler's timings and the memory counters and renders them as text. The metrics
 * path copies figures the profiler already holds but reads memory at the moment of the call, so
 * the times describe a past run and the memory describes now. Snapshots keep raw bytes and are
 * subtracted in pairs to give deltas, while the metrics keep fractional megabytes. Fractional
 * values are printed through one shared printf-style helper; snapshot and delta texts use integer
 * division instead.
 */
#include "FluxTextEncoders/Generation/GenerationMetrics.h"

#include <cstdarg>
#include <cstdio>
#include <numeric>

#include "MLXProfiler/SystemMetrics.h"

namespace fluxtext {

namespace {

// Bytes per MiB, the unit behind the figures labelled MB.
constexpr double mebibyte = 1048576.0;

// Formats in two passes: the first, with no buffer, only measures the length, the second writes.
// The first pass uses up its argument list, so the second needs the copy made beforehand. A failed
// measurement gives a negative length and so an empty string. The attribute lets the compiler
// check arguments against the pattern.
__attribute__((format(printf, 1, 2))) std::string format(const char* pattern, ...) {
  va_list args;
  va_start(args, pattern);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, pattern, args);
  va_end(args);
  std::string out(size_t(length > 0 ? length : 0), '\0');
  // The extra byte is for the terminator, which lands on the string's own: for "abc" the length is
  // 3 and the limit 4.
  std::vsnprintf(out.data(), out.size() + 1, pattern, again);
  va_end(again);
  return out;
}

}  // namespace

// Arguments bind to the placeholders by position, so a row added to the box needs its value at the
// same place in the list. Times are stored in seconds and multiplied by 1000 for the ms rows. The
// casts make the 64-bit counts match %lld on platforms where int64_t is a plain long.
std::string GenerationMetrics::summary() const {
  return format(
      "╔══════════════════════════════════════════════════════════════╗\n"
      "║                    DETAILED PROFILING                        ║\n"
      "╠══════════════════════════════════════════════════════════════╣\n"
      "║ TOKENIZATION                                                 ║\n"
      "║   Time: %8.2f ms                                       ║\n"
      "╠══════════════════════════════════════════════════════════════╣\n"
      "║ PREFILL (%4lld tokens)                                       ║\n"
      "║   Time: %8.2f ms                                       ║\n"
      "║   Speed: %7.1f tok/s                                    ║\n"
      "╠══════════════════════════════════════════════════════════════╣\n"
      "║ GENERATION (%4lld tokens)                                    ║\n"
      "║   Time: %8.2f ms                                       ║\n"
      "║   Speed: %7.1f tok/s                                    ║\n"
      "╠══════════════════════════════════════════════════════════════╣\n"
      "║ MLX MEMORY                                                   ║\n"
      "║   Active: %7.1f MB                                      ║\n"
      "║   Cache:  %7.1f MB                                      ║\n"
      "║   Peak:   %7.1f MB                                      ║\n"
      "╠══════════════════════════════════════════════════════════════╣\n"
      "║ PROCESS MEMORY                                               ║\n"
      "║   Footprint: %7.1f MB                                   ║\n"
      "╠══════════════════════════════════════════════════════════════╣\n"
      "║ TOTAL: %8.2f ms                                       ║\n"
      "╚══════════════════════════════════════════════════════════════╝",
      tokenizationTime * 1000, (long long)promptTokens, prefillTime * 1000, prefillTokensPerSecond,
      (long long)generatedTokens, generationTime * 1000, generationTokensPerSecond, mlxActiveMemoryMB, mlxCacheMemoryMB,
      mlxPeakMemoryMB, processFootprintMB, totalTime * 1000);
}

// Memory is rounded to the nearest whole number here, so 1535.6 prints as 1536, unlike the
// snapshot text, which truncates.
std::string GenerationMetrics::compactSummary() const {
  return format(
      "Prefill: %.0f tok/s (%lld tok) | Gen: %.1f tok/s (%lld tok) | MLX: %.0fMB active, %.0fMB peak | "
      "Proc: %.0fMB",
      prefillTokensPerSecond, (long long)promptTokens, generationTokensPerSecond, (long long)generatedTokens,
      mlxActiveMemoryMB, mlxPeakMemoryMB, processFootprintMB);
}

// The plus sign follows the byte count, not the printed number: 524288 bytes gives "+0MB", -524288
// gives "0MB" and -1572864 gives "-1MB".
std::string MemoryDelta::text() const {
  return std::string("MLX: ") + (mlxActiveDelta >= 0 ? "+" : "") + std::to_string(mlxActiveDelta / 1048576) +
         "MB active";
}

// The counters are read one after another, so allocations on other threads meanwhile can leave the
// values from slightly different moments.
MemorySnapshot MemorySnapshot::current() {
  MemorySnapshot s;
  s.mlxActive = int64_t(tensor::memory::activeMemory());
  s.mlxCache = int64_t(tensor::memory::cacheMemory());
  s.mlxPeak = int64_t(tensor::memory::peakMemory());
  s.processFootprint = mlxprofiler::SystemMetrics::processFootprint();
  s.timestamp = std::chrono::system_clock::now();
  return s;
}

// Call it on the earlier snapshot: 100 MiB active here and 160 MiB in the later one gives a growth
// of 60 MiB. The values fill MemoryDelta by position, so their order must follow its fields.
MemoryDelta MemorySnapshot::delta(const MemorySnapshot& later) const {
  return {later.mlxActive - mlxActive, later.mlxCache - mlxCache, later.mlxPeak - mlxPeak,
          later.processFootprint - processFootprint,
          std::chrono::duration<double>(later.timestamp - timestamp).count()};
}

// Integer division drops the fraction, so 1572864 bytes prints as 1MB.
std::string MemorySnapshot::text() const {
  return "MLX Active: " + std::to_string(mlxActive / 1048576) + "MB | Cache: " + std::to_string(mlxCache / 1048576) +
         "MB | Peak: " + std::to_string(mlxPeak / 1048576) + "MB";
}

std::string ProfiledStep::text() const { return "[" + name + "] " + format("%.3f", duration) + "s"; }

// The 0.0 start value makes the sum a double; an integer 0 would cut off the fraction at every
// step. Without steps the total is 0, and steps that overlap in time are each counted in full.
double ProfileSummary::totalDuration() const {
  return std::accumulate(steps.begin(), steps.end(), 0.0,
                         [](double sum, const ProfiledStep& step) { return sum + step.duration; });
}

// Lists the steps in stored order with durations only; the snapshots don't appear.
std::string ProfileSummary::text() const {
  std::string out = "PROFILING SUMMARY\nDevice: " + deviceInfo.architecture;
  for (const auto& step : steps) out += "\n" + step.name + ": " + format("%.3f", step.duration) + "s";
  return out + "\nTotal: " + format("%.3f", totalDuration()) + "s";
}

// Total and speeds come from the profiler's own calculations, so they keep its definitions. Call
// this before the profiler is reset, as the timings are read from it, not stored here.
GenerationMetrics getMetrics(const mlxprofiler::MLXProfiler& profiler) {
  const auto llm = profiler.getLLMMetrics();
  GenerationMetrics m;
  m.tokenizationTime = llm.tokenizationTime;
  m.prefillTime = llm.prefillTime;
  m.generationTime = llm.generationTime;
  m.totalTime = llm.totalTime();
  m.promptTokens = llm.promptTokens;
  m.generatedTokens = llm.generatedTokens;
  m.prefillTokensPerSecond = llm.prefillTokensPerSecond();
  m.generationTokensPerSecond = llm.generationTokensPerSecond();
  m.mlxActiveMemoryMB = double(tensor::memory::activeMemory()) / mebibyte;
  m.mlxCacheMemoryMB = double(tensor::memory::cacheMemory()) / mebibyte;
  m.mlxPeakMemoryMB = double(tensor::memory::peakMemory()) / mebibyte;
  m.processFootprintMB = double(mlxprofiler::SystemMetrics::processFootprint()) / mebibyte;
  return m;
}

// Reads nothing from the profiler, hence the unnamed parameter. Using one snapshot for both ends
// makes the memory growth exactly 0, and the empty step list makes the total duration 0.
ProfileSummary summary(const mlxprofiler::MLXProfiler&) {
  const auto snapshot = MemorySnapshot::current();
  return {tensor::memory::deviceInfo(), snapshot, snapshot, {}};
}

}  // namespace fluxtext
