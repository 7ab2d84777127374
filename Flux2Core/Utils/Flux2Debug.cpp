#include "Flux2Core/Utils/Flux2Debug.h"

#include <cstdio>

namespace flux2 {

std::optional<Flux2Debug::Level> Flux2Debug::levelFromRaw(int raw) {
  if (raw < 0 || raw > 3) return std::nullopt;
  return static_cast<Level>(raw);
}

const char* Flux2Debug::prefix(Level level) {
  switch (level) {
    case Level::verbose:
      return "[Flux2:V]";
    case Level::info:
      return "[Flux2]";
    case Level::warning:
      return "[Flux2:W]";
    case Level::error:
      return "[Flux2:E]";
  }
  return "";
}

bool Flux2Debug::isLoggable(Level level) {
  return enabled.load() && static_cast<uint8_t>(level) >= static_cast<uint8_t>(minLevel.load());
}

void Flux2Debug::log(const std::string& message, Level level) {
  if (!isLoggable(level)) return;
  // One write per line so lines from different threads never interleave.
  std::string line = std::string(prefix(level)) + " " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void Flux2Debug::enableDebugMode() {
  enabled = true;
  minLevel = Level::verbose;
}

void Flux2Debug::setNormalMode() {
  enabled = true;
  minLevel = Level::warning;
}

double Flux2Debug::nowSeconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

void Flux2Debug::logElapsed(const std::string& label, double seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", seconds);
  info(label + ": " + buf + "s");
}

}  // namespace flux2
