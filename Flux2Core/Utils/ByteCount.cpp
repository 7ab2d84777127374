/*
 * Formats byte counts as decimal megabytes or gigabytes without trailing zeros.
 */
#include "Flux2Core/Utils/ByteCount.h"

#include <cstdio>

namespace flux2 {

namespace {

std::string trimmed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  std::string s = buf;
  // "12.50" becomes "12.5" and "0.0" becomes "0"; the point check protects whole numbers such as
  // "100".
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

}  // namespace

std::string formatByteCount(int64_t bytes) {
  double b = static_cast<double>(bytes);
  if (b >= 1e9 || b <= -1e9) return trimmed(b / 1e9, 2) + " GB";
  return trimmed(b / 1e6, 1) + " MB";
}

}  // namespace flux2
