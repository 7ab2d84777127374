#include "sv-audio/Engine/Process.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "AudioCommon/AudioLog.h"
#include "Platform/Logging/DiagnosticWriter.h"
#include "Platform/Logging/ProgressLog.h"
#include "Platform/Media/LibraryLines.h"
#include "Platform/Serving/LineReader.h"
#include "Platform/Serving/QuickExit.h"
#include "Platform/Serving/SerialWorker.h"
#include "Platform/Serving/StandardDescriptors.h"
#include "Platform/System/CommandLine.h"

#include "Tensor/Backend/Kernels.h"
#include "Tensor/Memory.h"
#include "Tensor/Threads.h"
#include "sv-audio/Engine/CancelFlag.h"
#include "sv-audio/Engine/Engine.h"
#include "sv-audio/Engine/EngineLog.h"
#include "sv-audio/Engine/Events.h"
#include "sv-audio/Engine/Usage.h"

namespace svaudio {

const char* arg(int argc, char** argv, const char* name) {
  for (int i = 0; i < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return i + 1 < argc ? argv[i + 1] : nullptr;
  return nullptr;
}

int runProcess(int argc, char** argv, const ModelFamilies& families) {
  // Before anything opens a file, so that none of ours takes a standard descriptor's number.
  platform::serving::reserveStandardDescriptors();
  for (int i = 0; i < argc; ++i)
    if (std::strcmp(argv[i], "--version") == 0) {
      const std::string line = std::string(kVersion) + "\n";
      if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) return 0;
      return 0;
    }
  // After --version, which answers whatever else the command line holds.
  platform::answerHelp(platform::CommandLine(argc, argv), usageText);
  // Without --verbose the libraries' progress and info lines stay off: standard error then holds
  // only what went wrong or was not taken as asked.
  audio::AudioLog::setMinimumLevel(platform::logging::LogLevel::notice);
  // The decoder's lines too: a damaged file gives one per packet; a request says once what was
  // skipped.
  platform::media::showLibraryLines(false);
  for (int i = 0; i < argc; ++i)
    if (std::strcmp(argv[i], "--verbose") == 0) {
      // Which instruction sets the kernels and oneDNN run on here, for reports from other machines.
      platform::logging::printDiagnostic("[sv-audio] kernels %s, oneDNN ISA %s\n", tensor::backend::kernelLevel(),
                                         tensor::backend::isaName());
      platform::logging::ProgressLog::channel.enabled.store(true);
      audio::AudioLog::setMinimumLevel(platform::logging::LogLevel::info);
      platform::media::showLibraryLines(true);
    }
  const char* configText = arg(argc, argv, "--config");
  std::optional<EngineConfig> config;
  std::string problem =
      "no --config; it takes the configuration inline, such as --config "
      "'{\"stt\":[],\"tts\":[]}' (sv-audio --help lists the keys)";
  std::vector<std::string> unknownKeys;
  if (configText) config = EngineConfig::decode(configText, &problem, &unknownKeys);
  for (const auto& line : unknownKeys) engineLog.notice(line);
  if (!config) {
    engineLog.error("bad configuration: " + problem);
    emit({{"event", "error"}, {"code", "bad_config"}});
    return 2;
  }

  // Both live until the process ends; end of input leaves at once without unwinding them.
  auto* engine = new Engine(std::move(*config), families);
  auto* work = new platform::serving::SerialWorker();
  // Arrays the models free go back to the system instead of waiting in the cache for reuse.
  tensor::memory::setCacheLimit(0);
  // Before any request, on the thread that runs them (OpenMP keeps a team per calling thread): a
  // thread that cannot start later, short of memory, would end the process.
  work->submit([] { tensor::startThreads(); });
  work->drain();
  emit({{"event", "ready"}, {"version", kVersion}});

  // Request lines can carry whole recordings; they are read whole.
  const bool ended = platform::serving::LineReader::run(STDIN_FILENO, [&](std::string&& line) {
    std::string skipped;
    std::vector<std::string> unknown;
    std::optional<Request> request = Request::decode(line, &skipped, &unknown);
    for (const auto& note : unknown) engineLog.notice(note);
    if (!request) {
      // A blank line is no mistake; any other line that is not a request is.
      if (line.find_first_not_of(" \t\r") != std::string::npos) engineLog.error("input line skipped: " + skipped);
      return true;
    }
    if (request->op == "quit") return false;
    if (request->op == "cancel")
      cancelFlag().cancel();
    else
      work->submit([engine, r = std::move(*request)] { engine->handle(r); });
    return true;
  });
  if (!ended) {
    work->drain();
    delete work;
    delete engine;
    return 0;
  }
  // End of input: leave at once; a running or queued request is abandoned without its event,
  // and the file it was writing is removed.
  platform::serving::quickExit(0);
}

}  // namespace svaudio
