#pragma once

#include <cstdio>
#include <string>

namespace qwen3tts {

// A number with a fixed count of decimals, as the timing and progress lines show it.
inline std::string fixed(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

}  // namespace qwen3tts
