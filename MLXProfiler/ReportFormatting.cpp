/*
 * Turns times and text into the fixed-width pieces a report is built from. Numbers go through
 * format, which pins the C locale for the calling thread, so the decimal mark is a point whatever
 * locale the host has set.
 */
#include "MLXProfiler/ReportFormatting.h"

#include <clocale>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "Platform/Text/UnicodeScalars.h"

namespace mlxprofiler {

// The first two forms fill nine columns up to 9999.99 s: 0.25 gives "  250.0ms" and 12.5 gives "
// 12.50s ". From a minute on the width varies, as in "1m 05.0s" for 65.
std::string formatDuration(double seconds) {
  if (seconds < 1) return report::format("%7.1fms", seconds * 1000);
  if (seconds < 60) return report::format("%7.2fs ", seconds);
  return report::format("%dm %04.1fs", static_cast<int>(seconds / 60), std::fmod(seconds, 60.0));
}

// 83456000 gives "01:23.456". Minutes are not carried into hours.
std::string formatTimestamp(uint64_t microseconds) {
  const double seconds = static_cast<double>(microseconds) / 1'000'000;
  return report::format("%02d:%06.3f", static_cast<int>(seconds / 60), std::fmod(seconds, 60.0));
}

namespace report {

namespace {

// The library never changes the process locale; a host that does must not change the reports.
locale_t cLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

// The first pass only measures and uses up args, so the second needs its own copy. A formatting
// error gives an empty string.
std::string format(const char* pattern, ...) {
  const locale_t previous = uselocale(cLocale());
  va_list args;
  va_start(args, pattern);
  va_list again;
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, pattern, args);
  va_end(args);
  std::vector<char> buffer(static_cast<size_t>(size > 0 ? size : 0) + 1);
  std::vsnprintf(buffer.data(), buffer.size(), pattern, again);
  va_end(again);
  uselocale(previous);
  return std::string(buffer.data(), static_cast<size_t>(size > 0 ? size : 0));
}

// Width counts UTF-16 units, so a scalar above 0xFFFF costs 2 and is never split: with width 3,
// two letters and an emoji keep the letters and add one space.
std::string padded(const std::string& text, size_t width) {
  std::u32string kept;
  size_t units = 0;
  for (const char32_t c : platform::text::scalars(text)) {
    const size_t cost = c > 0xFFFF ? 2 : 1;
    if (units + cost > width) break;
    kept.push_back(c);
    units += cost;
  }
  return platform::text::toUtf8(kept) + std::string(width - units, ' ');
}

std::string repeated(const std::string& piece, size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (size_t i = 0; i < count; ++i) out += piece;
  return out;
}

std::string rule() { return "  " + repeated("\u2500", 66); }

}  // namespace report
}  // namespace mlxprofiler
