/*
 * Formats diagnostic lines and hands them to one shared channel. Debug and info lines are built
 * only after the channel says their level shows, while error lines skip that question.
 */
#include "FluxTextEncoders/Utils/FluxDebug.h"

#include <string>

namespace fluxtext {

namespace {

using platform::logging::LogLevel;

// The tag goes directly before the bracket: "[ERROR]", "src/A.cpp", 42 and "x" give
// "[ERROR][A.cpp:42] x" and a newline.
std::string locatedLine(std::string_view tag, std::string_view message, std::string_view file, unsigned line) {
  std::string text(tag);
  text.append("[").append(FluxDebug::lastPathComponent(file)).append(":").append(std::to_string(line)).append("] ");
  text.append(message).append("\n");
  return text;
}

}  // namespace

// The result is a view into `file`, so it must not outlive that text.
std::string_view FluxDebug::lastPathComponent(std::string_view file) {
  auto slash = file.rfind('/');
  return slash == std::string_view::npos ? file : file.substr(slash + 1);
}

void FluxDebug::log(std::string_view message, std::string_view file, unsigned line) {
  if (channel.shows(LogLevel::debug)) channel.write(locatedLine("", message, file, line));
}

void FluxDebug::info(std::string_view message) {
  if (!channel.shows(LogLevel::info)) return;
  std::string text(message);
  text.push_back('\n');
  channel.write(text);
}

void FluxDebug::error(std::string_view message, std::string_view file, unsigned line) {
  channel.write(locatedLine("[ERROR]", message, file, line));
}

}  // namespace fluxtext
