#include "sv-image/Channel.h"

#include "Platform/Json/JsonWriter.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace svimage {

Channel::Channel() {
  const int events = dup(STDOUT_FILENO);
  if (events < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) std::abort();
  file = fdopen(events, "w");
  if (file == nullptr) std::abort();
  // A parent that closed its end must not kill the engine mid-request: a failed write is ignored.
  std::signal(SIGPIPE, SIG_IGN);
}

Channel& Channel::shared() {
  static Channel channel;
  return channel;
}

void Channel::writeLine(const std::string& text) {
  std::lock_guard<std::mutex> guard(lock);
  std::fwrite(text.data(), 1, text.size(), file);
  std::fputc('\n', file);
  std::fflush(file);
}

void emit(const nlohmann::json& event) {
  std::string line;
  try {
    line = platform::JsonWriter::write(event);
  } catch (const std::exception&) {
    return;
  }
  Channel::shared().writeLine(line);
}

}  // namespace svimage
