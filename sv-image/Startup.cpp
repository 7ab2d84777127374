#include "sv-image/Startup.h"

#include "Platform/Logging/DiagnosticWriter.h"
#include "Platform/Serving/QuickExit.h"
#include "Platform/Serving/StandardDescriptors.h"
#include "Platform/System/CommandLine.h"
#include "Platform/System/ProcessInfo.h"
#include "Tensor/Backend/Kernels.h"
#include "sv-image/Channel.h"
#include "sv-image/Engine.h"
#include "sv-image/EngineError.h"
#include "sv-image/FailureText.h"
#include "sv-image/LibraryLog.h"
#include "sv-image/Live.h"
#include "sv-image/RequestLoop.h"
#include "sv-image/StdinReader.h"
#include "sv-image/Usage.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace svimage {

const char* const versionText = "sv-image 1 \u00B7 Veltrane 3.2.0 \u00B7 ernie-image-turbo 0.24.0";

namespace {

[[noreturn]] void refuse(const char* code, const std::string& message, int exitCode) {
  emit({{"event", "error"}, {"code", code}, {"message", message}});
  platform::serving::quickExit(exitCode);
}

}  // namespace

void runImageEngine(int argc, char** argv, const FamilyMakers& makers) {
  // Before anything opens a file, so that none of ours takes a standard descriptor's number.
  platform::serving::reserveStandardDescriptors();
  // For a person at a terminal, before the event channel exists: the usage text is the only output
  // and no configuration is needed. Any other command line starts up exactly as before.
  platform::answerHelp(platform::CommandLine(argc, argv), usageText);
  // 1. From here on only events reach the parent's standard output.
  platform::serving::EventChannel::shared().takePrivateStandardOutput();

  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const auto has = [&](const char* flag) {
    return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
  };

  // 2. Library diagnostics only with --verbose.
  const bool verbose = has("--verbose");
  LibraryLog::setEnabled(verbose);
  // Which instruction sets the kernels and oneDNN run on here, for reports from other machines.
  if (verbose)
    platform::logging::printDiagnostic("[sv-image] kernels %s, oneDNN ISA %s\n", tensor::backend::kernelLevel(),
                                       tensor::backend::isaName());

  // 3. The event keeps its fixed text; standard error says what was wrong and what is taken.
  ConfigNotes notes;
  const auto cfg = parseConfig(arguments, &notes);
  for (const auto& line : notes.unknownKeys) platform::logging::printDiagnostic("[sv-image] %s\n", line.c_str());
  if (!cfg) {
    platform::logging::printDiagnostic("[sv-image] bad configuration: %s (sv-image --help lists the keys%s)\n",
                                       notes.problem.c_str(),
                                       has("--version") ? "; --version too answers only after one" : "");
    refuse("bad_config", "--config needs {\"models_dir\":\"/abs\",\u2026}", 2);
  }

  // 4. Answered before the engine exists, so no model folder is touched.
  if (has("--version")) {
    emit({{"event", "version"}, {"version", versionText}});
    platform::serving::quickExit(0);
  }

  // 5. Requests typed from now on are queued even before the engine exists.
  static RequestStream lines;
  StdinReader::start(lines);

  // 6, 7.
  const auto t0 = std::chrono::steady_clock::now();
  std::unique_ptr<Engine> engine;
  try {
    engine = std::make_unique<Engine>(*cfg, makers);
  } catch (const EngineError& error) {
    if (error.kind() == EngineError::Kind::missing) refuse("missing_models", error.text(), 3);
    refuse("bad_config", error.what(), 2);
  } catch (const std::exception& error) {
    refuse("bad_config", FailureText::of(error, nullptr), 2);
  }

  // 8. The engine lives until the process exits.
  Engine* live = engine.release();
  Live::shared().engine.store(live, std::memory_order_release);
  const auto memory = platform::processMemory();
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  emit({{"event", "ready"}, {"ms", ms}, {"footprint", memory.footprint}, {"peak", memory.peak}});
  RequestLoop::run(lines, *live);
}

}  // namespace svimage
