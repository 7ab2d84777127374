/*
 * Filters leveled messages, writes them through one shared channel and reports elapsed times. A
 * message first passes isLoggable, then gets its prefix and newline. The mode setters write
 * through references into the channel's own fields, so they affect later messages process-wide.
 */
#include "Flux2Core/Utils/Flux2Debug.h"

#include <cstdio>

namespace flux2 {

std::optional<Flux2Debug::Level> Flux2Debug::levelFromRaw(int raw) {
  // The table skips notice and fault, so raw 2 means warning whatever numbering Level itself uses.
  static constexpr Level byRaw[] = {Level::verbose, Level::info, Level::warning, Level::error};
  if (raw < 0 || raw > 3) return std::nullopt;
  return byRaw[raw];
}

const char* Flux2Debug::prefix(Level level) {
  switch (level) {
    case Level::verbose:
      return "[Flux2:V]";
    case Level::info:
    case Level::notice:
      return "[Flux2]";
    case Level::warning:
      return "[Flux2:W]";
    case Level::error:
    case Level::fault:
      return "[Flux2:E]";
  }
  return "";
}

bool Flux2Debug::isLoggable(Level level) { return channel.shows(level); }

void Flux2Debug::log(const std::string& message, Level level) {
  if (!isLoggable(level)) return;
  std::string line = prefix(level);
  line.append(" ").append(message).append("\n");
  channel.write(line);
}

void Flux2Debug::enableDebugMode() {
  enabled = true;
  minLevel = Level::verbose;
}

// Also turns the master switch on, so warnings return after logging was disabled.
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
