#include "FluxTextEncoders/Utils/FluxDebug.h"

#include <cstdio>

namespace fluxtext {

namespace {

void writeLine(const std::string& line) { std::fwrite(line.data(), 1, line.size(), stdout); }

}  // namespace

std::string_view FluxDebug::lastPathComponent(std::string_view file) {
  auto slash = file.rfind('/');
  return slash == std::string_view::npos ? file : file.substr(slash + 1);
}

void FluxDebug::log(std::string_view message, std::string_view file, unsigned line) {
  if (!isEnabled) return;
  writeLine("[" + std::string(lastPathComponent(file)) + ":" + std::to_string(line) + "] " + std::string(message) +
            "\n");
}

void FluxDebug::info(std::string_view message) {
  if (!isEnabled) return;
  writeLine(std::string(message) + "\n");
  std::fflush(stdout);
}

void FluxDebug::error(std::string_view message, std::string_view file, unsigned line) {
  writeLine("[ERROR][" + std::string(lastPathComponent(file)) + ":" + std::to_string(line) + "] " +
            std::string(message) + "\n");
}

}  // namespace fluxtext
