#include "sv-audio/Engine/Process.h"

#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>

#include "Tensor/Memory.h"
#include "sv-audio/Engine/CancelFlag.h"
#include "sv-audio/Engine/Engine.h"
#include "sv-audio/Engine/Events.h"
#include "sv-audio/Engine/WorkQueue.h"

namespace svaudio {

const char* arg(int argc, char** argv, const char* name) {
  for (int i = 0; i < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return i + 1 < argc ? argv[i + 1] : nullptr;
  return nullptr;
}

int runProcess(int argc, char** argv, const ModelFamilies& families) {
  // Request lines can carry whole recordings; read them without the C stdio round trip.
  std::ios::sync_with_stdio(false);
  for (int i = 0; i < argc; ++i)
    if (std::strcmp(argv[i], "--version") == 0) {
      const std::string line = std::string(kVersion) + "\n";
      if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) return 0;
      return 0;
    }
  const char* configText = arg(argc, argv, "--config");
  std::optional<EngineConfig> config;
  if (configText) config = EngineConfig::decode(configText);
  if (!config) {
    emit({{"event", "error"}, {"code", "bad_config"}});
    return 2;
  }

  // Both live until the process ends; end of input leaves through _exit without unwinding them.
  auto* engine = new Engine(std::move(*config), families);
  auto* work = new WorkQueue();
  // Arrays the models free go back to the system instead of waiting in the cache for reuse.
  tensor::memory::setCacheLimit(0);
  emit({{"event", "ready"}, {"version", kVersion}});

  std::string line;
  while (std::getline(std::cin, line)) {
    std::optional<Request> request = Request::decode(line);
    if (!request) continue;
    if (request->op == "quit") {
      work->drain();
      delete work;
      delete engine;
      return 0;
    }
    if (request->op == "cancel") {
      cancelFlag().set(true);
      continue;
    }
    work->submit([engine, r = std::move(*request)] { engine->handle(r); });
  }
  // End of input: leave at once; a running or queued request is abandoned without its event.
  ::_exit(0);
}

}  // namespace svaudio
