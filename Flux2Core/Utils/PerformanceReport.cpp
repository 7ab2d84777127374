/*
 * Turns recorded phase durations and denoising step times into one block of text. An active
 * profiling session supplies its own report; otherwise build collects the output as a list of
 * lines and joins them at the end. Phase percentages are shares of the summed phase durations,
 * while the step statistics come from the separate step list and are left out when it is empty.
 */
#include "Flux2Core/Utils/PerformanceReport.h"

#include <cmath>
#include <cstdio>

#include "Platform/Text/UserCharacters.h"

namespace flux2 {

namespace {

std::string format(const char* pattern, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, pattern, value);
  return buf;
}

// The box and bar glyphs take several bytes in UTF-8, so the std::string(count, char) constructor
// cannot repeat them. A count of zero or less gives an empty string.
std::string repeated(const std::string& piece, int64_t count) {
  std::string out;
  for (int64_t i = 0; i < count; ++i) out += piece;
  return out;
}

// Exactly `width` user-perceived characters: cut, or padded with blanks on the right.
std::string fitted(const std::string& text, size_t width) {
  // Counting bytes would misalign the columns for names with accents or emoji and could cut a
  // character in half.
  const auto characters = platform::text::userCharacters(text);
  std::string out;
  for (size_t i = 0; i < characters.size() && i < width; ++i) out += characters[i];
  if (characters.size() < width) out += std::string(width - characters.size(), ' ');
  return out;
}

}  // namespace

std::string PerformanceReport::generate(const mlxprofiler::MLXProfiler& profiler) {
  if (const auto session = profiler.activeSession()) return session->generateReport();
  return build(profiler.getTimings(), profiler.getStepTimes());
}

std::string PerformanceReport::build(const std::vector<mlxprofiler::TimingEntry>& timings,
                                     const std::vector<double>& stepTimes) {
  // The bottleneck search further down reads timings[0], so it relies on this early return.
  if (timings.empty()) return "";
  double total = 0;
  for (const auto& t : timings) total += t.duration;
  // Phases that all took 0 seconds would divide by zero, so they show 0% instead.
  const auto share = [&](double d) { return total > 0 ? d / total * 100 : 0.0; };
  const std::string rule = repeated("\u2500", 64);

  std::vector<std::string> lines;
  lines.push_back("");
  lines.push_back("\u2554" + repeated("\u2550", 62) + "\u2557");
  lines.push_back("\u2551                  FLUX.2 PERFORMANCE REPORT                   \u2551");
  lines.push_back("\u2560" + repeated("\u2550", 62) + "\u2563");
  lines.push_back("\U0001F4CA PHASE TIMINGS:");
  lines.push_back(rule);
  for (const auto& t : timings) {
    const std::string duration =
        t.duration < 0.1 ? format("%5.1fms", t.duration * 1000) : format("%5.2fs ", t.duration);
    const double s = share(t.duration);
    // One block stands for each full 5%, so a share of 62% draws 12 blocks and one of 4% draws
    // none.
    const int64_t bar = std::max<int64_t>(static_cast<int64_t>(s / 5), 0);
    lines.push_back("  " + fitted(t.name, 30) + " " + duration + " " + format("%5.1f%%", s) + " " +
                    repeated("\u2588", bar));
  }
  lines.push_back(rule);
  lines.push_back("  TOTAL" + std::string(30, ' ') + " " + format("%.2fs", total) + "  100.0%");

  // Declared outside the branch because the overhead line needs it too; without step times it
  // stays 0 and the overhead equals the total.
  double stepTotal = 0;
  if (!stepTimes.empty()) {
    double fastest = stepTimes.front(), slowest = stepTimes.front();
    for (double d : stepTimes) {
      stepTotal += d;
      fastest = std::min(fastest, d);
      slowest = std::max(slowest, d);
    }
    const double mean = stepTotal / static_cast<double>(stepTimes.size());
    lines.push_back("");
    lines.push_back("\U0001F4C8 DENOISING STEP STATISTICS:");
    lines.push_back(rule);
    lines.push_back("  Steps:              " + std::to_string(stepTimes.size()));
    lines.push_back("  Total denoising:    " + format("%.2f", stepTotal) + "s");
    lines.push_back("  Average per step:   " + format("%.2f", mean) + "s");
    lines.push_back("  Fastest step:       " + format("%.2f", fastest) + "s");
    lines.push_back("  Slowest step:       " + format("%.2f", slowest) + "s");
    lines.push_back("");
    lines.push_back("  \U0001F4D0 Estimated times for different step counts:");
    for (int k : {10, 20, 28, 50}) {
      // Estimates scale the mean step linearly. A mean of 2.5s at 28 steps is 70s, shown as "1m
      // 10.0s"; at 10 steps it is 25s, shown as "25.00s".
      const double e = mean * k;
      const std::string estimate =
          e >= 60 ? format("%.0f", std::floor(e / 60)) + "m " + format("%.1f", std::fmod(e, 60)) + "s"
                  : format("%.2f", e) + "s";
      lines.push_back("     " + std::to_string(k) + " steps: " + estimate);
    }
  }

  size_t longest = 0;
  for (size_t i = 1; i < timings.size(); ++i) {
    // The strict comparison makes the earliest phase win when several share the longest duration.
    if (timings[i].duration > timings[longest].duration) longest = i;
  }
  lines.push_back("");
  lines.push_back("\U0001F4A1 INSIGHTS:");
  lines.push_back(rule);
  lines.push_back("  Bottleneck: " + timings[longest].name + " (" + format("%.1f", share(timings[longest].duration)) +
                  "% of total)");
  lines.push_back("  Overhead (non-denoising): " + format("%.2f", total - stepTotal) + "s");
  lines.push_back("");
  lines.push_back("\u255A" + repeated("\u2550", 62) + "\u255D");
  lines.push_back("");

  std::string text;
  // The separator goes between lines only, so the empty first and last entries are what make the
  // text begin and end with a newline.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) text += "\n";
    text += lines[i];
  }
  return text;
}

}  // namespace flux2
