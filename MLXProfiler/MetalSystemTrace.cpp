/*
 * Turns tables exported from a system trace into GPU intervals, row counts, a start date and busy
 * time. Rows are matched to a process first and their cells read afterwards, and an interval row
 * without a start or a duration is dropped. Each start stays in trace-clock nanoseconds beside an
 * interval whose startUs is still 0, so the intervals have to be placed on the session clock
 * before unionDuration can tell them apart. No state is kept between calls.
 */
#include "MLXProfiler/MetalSystemTrace.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <ctime>

#include "Platform/Text/UnicodeScalars.h"

namespace mlxprofiler {

std::string GPUKernelInterval::family() const { return MetalSystemTrace::family(label); }

namespace {

// Empty pieces are dropped, so leading, trailing and doubled separators leave no trace: "a::b"
// split at ':' gives "a" and "b". Text made only of separators gives an empty vector, which
// callers must check before using front() or back().
std::vector<std::u32string> split(const std::u32string& text, char32_t separator) {
  std::vector<std::u32string> pieces;
  std::u32string piece;
  for (const char32_t c : text) {
    if (c == separator) {
      if (!piece.empty()) pieces.push_back(piece);
      piece.clear();
    } else {
      piece.push_back(c);
    }
  }
  if (!piece.empty()) pieces.push_back(piece);
  return pieces;
}

// True for any character with a Unicode numeric type, so "½" counts as well as the ASCII digits.
bool isNumeric(char32_t c) { return u_getIntPropertyValue(UChar32(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE; }

}  // namespace

// Keeps what follows the last colon and precedes the first parenthesis, then drops words that are
// hexadecimal or wholly numeric. "Encoder: 12 Sort 0x1f" is cut to " 12 Sort 0x1f" and ends as
// "Sort"; "42" loses its only word and ends as "unnamed".
std::string MetalSystemTrace::family(const std::string& label) {
  std::u32string text = platform::text::scalars(label);
  if (const auto pieces = split(text, U':'); !pieces.empty()) text = pieces.back();
  if (const auto pieces = split(text, U'('); !pieces.empty()) text = pieces.front();
  std::u32string joined;
  for (const auto& word : split(text, U' ')) {
    const bool hex = word.size() >= 2 && word[0] == U'0' && word[1] == U'x';
    // The prefix "0x" alone marks a word as hexadecimal. "3x3" stays, because its x is not
    // numeric.
    if (hex || std::all_of(word.begin(), word.end(), isNumeric)) continue;
    if (!joined.empty()) joined.push_back(U' ');
    joined += word;
  }
  // The split cuts at the plain space only, so tabs and other space separators such as a no-break
  // space can still sit at the ends.
  joined = platform::text::trimmed(
      joined, [](char32_t c) { return c == U'\t' || u_charType(UChar32(c)) == U_SPACE_SEPARATOR; });
  return joined.empty() ? "unnamed" : platform::text::toUtf8(joined);
}

bool MetalSystemTrace::belongsTo(const XCTraceTable& table, const XCTraceRow& row, int32_t pid) {
  const auto* process = table.value("process", row);
  const auto* node = process ? process->firstDescendant("pid") : nullptr;
  const auto value = node ? node->integerValue() : std::nullopt;
  // The range check comes before the narrowing cast; without it 4294967301 would shrink to 5 and
  // match process 5.
  return value && *value >= INT32_MIN && *value <= INT32_MAX && int32_t(*value) == pid;
}

std::vector<std::pair<int64_t, GPUKernelInterval>> MetalSystemTrace::rawGPUIntervals(
    const std::vector<XCTraceTable>& tables, int32_t pid) {
  std::vector<std::pair<int64_t, GPUKernelInterval>> out;
  for (const auto& table : tables) {
    if (table.schema != "metal-gpu-intervals") continue;
    for (const auto& row : table.rows) {
      if (!belongsTo(table, row, pid)) continue;
      const auto* startNode = table.value("start", row);
      const auto* durationNode = table.value("duration", row);
      const auto start = startNode ? startNode->integerValue() : std::nullopt;
      const auto duration = durationNode ? durationNode->integerValue() : std::nullopt;
      if (!start || !duration) continue;
      GPUKernelInterval interval;
      // A negative duration becomes 0 before the unsigned cast, which would otherwise make it
      // huge. The division truncates, so 1999 ns gives 1 us.
      interval.durationUs = uint64_t(std::max<int64_t>(*duration, 0)) / 1000;
      if (const auto* label = table.value("event-label", row); label && label->fmt) interval.label = *label->fmt;
      // The default "unknown" survives only when the row has no channel cell; a cell without
      // formatted text gives its raw text.
      if (const auto* channel = table.value("channel-name", row)) {
        interval.channel = channel->fmt ? *channel->fmt : channel->text;
      }
      if (const auto* buffer = table.value("cmdbuffer-id", row); buffer && buffer->fmt) {
        interval.commandBufferId = *buffer->fmt;
      }
      out.push_back({start.value_or(0), std::move(interval)});
    }
  }
  return out;
}

// Counts matching rows, without looking for repeated buffers among them.
int64_t MetalSystemTrace::commandBufferCount(const std::vector<XCTraceTable>& tables, int32_t pid) {
  int64_t count = 0;
  for (const auto& table : tables) {
    if (table.schema != "metal-application-command-buffer-submissions") continue;
    for (const auto& row : table.rows) count += belongsTo(table, row, pid) ? 1 : 0;
  }
  return count;
}

namespace {

bool digits(const std::string& s, size_t at, size_t count, int& value) {
  // Checked before any character is read, so callers may pass a position past the end and simply
  // get false. After a false result the value is not to be used.
  if (at + count > s.size()) return false;
  value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" as seconds since the Unix epoch.
std::optional<double> internetDateTime(const std::string& s, bool withFraction) {
  int year, month, day, hour, minute, second;
  // The short-circuit order matters: the length test precedes the fixed positions, so the indexes
  // up to 18 are in range when they are read.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) ||
      s[16] != ':' || !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  size_t at = 19;
  double fraction = 0;
  if (withFraction) {
    if (at >= s.size() || s[at] != '.') return std::nullopt;
    // Each digit weighs a tenth of the one before: ".25" gives 2 * 0.1 + 5 * 0.01 = 0.25.
    double scale = 0.1;
    size_t begin = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') fraction += (s[at++] - '0') * scale, scale /= 10;
    if (at == begin) return std::nullopt;
  }
  int offset = 0;
  if (at < s.size() && s[at] == 'Z') {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om)) {
      return std::nullopt;
    }
    // The offset is how far local time runs ahead of UTC, so it is subtracted at the end: 12:00 at
    // "+02:00" has offset 7200 and becomes 10:00 UTC.
    offset = (s[at] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Text left over after the zone is refused. Second 60 is let through for leap seconds, and
  // timegm carries it into the next minute.
  if (at != s.size() || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0. timegm reads the fields as UTC, whatever the
  // local time zone.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return double(timegm(&tm)) - offset + fraction;
}

}  // namespace

std::optional<double> MetalSystemTrace::traceStartDate(const std::string& toc) {
  // A document that does not survive decoding and re-encoding unchanged is refused before any
  // searching.
  if (platform::text::toUtf8(platform::text::scalars(toc)) != toc) return std::nullopt;
  const auto open = toc.find("<start-date>");
  if (open == std::string::npos) return std::nullopt;
  const auto begin = open + std::string("<start-date>").size();
  const auto close = toc.find("</start-date>", begin);
  if (close == std::string::npos) return std::nullopt;
  const std::string text = toc.substr(begin, close - begin);
  // The two forms exclude each other: the first call demands a '.' after the seconds, and the
  // second expects the zone there.
  if (const auto date = internetDateTime(text, true)) return date;
  return internetDateTime(text, false);
}

// Takes its own copy to sort, then sweeps it while growing one run at a time. The spans 0-10, 5-12
// and 20-25 form the runs 0-12 and 20-25, so the result is 12 + 5 = 17.
uint64_t MetalSystemTrace::unionDuration(std::vector<GPUKernelInterval> intervals) {
  if (intervals.empty()) return 0;
  std::stable_sort(intervals.begin(), intervals.end(),
                   [](const GPUKernelInterval& a, const GPUKernelInterval& b) { return a.startUs < b.startUs; });
  uint64_t total = 0;
  uint64_t runStart = intervals.front().startUs, runEnd = intervals.front().endUs();
  for (size_t i = 1; i < intervals.size(); ++i) {
    if (intervals[i].startUs > runEnd) {
      total += runEnd - runStart;
      runStart = intervals[i].startUs;
      runEnd = intervals[i].endUs();
    } else {
      // The maximum matters for nested spans: after 0-100, a span 10-20 must not pull the end of
      // the run back to 20.
      runEnd = std::max(runEnd, intervals[i].endUs());
    }
  }
  // The loop adds a run only when the next one begins, so the last run is added here.
  return total + (runEnd - runStart);
}

}  // namespace mlxprofiler
