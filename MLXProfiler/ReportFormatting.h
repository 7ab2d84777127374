#pragma once

#include <cstdint>
#include <string>

namespace mlxprofiler {

// A duration in seconds: "%7.1fms" below a second, "%7.2fs " below a minute, else "%dm %04.1fs".
// The form is chosen on the unrounded value, so 59.999 s reads "  60.00s ".
std::string formatDuration(double seconds);

// Microseconds on a session clock as minutes and seconds, "%02d:%06.3f".
std::string formatTimestamp(uint64_t microseconds);

namespace report {

// printf into a string; the C locale's decimal point whatever the user's locale.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

// Cut or padded on the right with spaces to exactly `width` UTF-16 code units (a character
// outside the basic plane counts two and is never split).
std::string padded(const std::string& text, size_t width);

std::string repeated(const std::string& piece, size_t count);

// Two spaces and 66 light horizontal lines, without a line feed.
std::string rule();

}  // namespace report
}  // namespace mlxprofiler
