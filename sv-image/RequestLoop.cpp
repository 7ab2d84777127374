/*
 * Takes request lines off the stream one by one, parses each as JSON and dispatches on its op;
 * outcomes go out as events. Errors are caught in layers: a load reports its own, and the loop
 * turns a std::exception that still escapes into a failed event before taking the next line. The
 * loop ends by exiting the process, not by returning.
 */
#include "sv-image/RequestLoop.h"

#include "Platform/Json/UnknownKeys.h"
#include "Platform/Logging/DiagnosticWriter.h"
#include "Platform/Serving/QuickExit.h"
#include "Platform/System/ProcessInfo.h"
#include "sv-image/Channel.h"
#include "sv-image/Live.h"

#include <chrono>

namespace svimage {
namespace {

// The keys of the requests; any other is ignored, and named once on standard error.
const platform::UnknownKeys::Known kRequestKeys = {"op",     "id",    "prompt", "out",      "width",
                                                   "height", "steps", "seed",   "guidance", "preview"};

void emitBadRequest(const char* message) { emit({{"event", "error"}, {"code", "bad_request"}, {"message", message}}); }

// Errors of the load itself end here as load_failed. What an emit or the building of the message
// throws passes on to run, which reports it as failed.
void runLoad(Engine& engine) {
  const auto start = std::chrono::steady_clock::now();
  try {
    engine.load();
  } catch (const std::exception& error) {
    emit({{"event", "error"}, {"code", "load_failed"}, {"message", engine.failed(error)}});
    return;
  } catch (...) {
    emit({{"event", "error"}, {"code", "load_failed"}, {"message", "unknown error"}});
    return;
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const auto memory = platform::processMemory();
  emit({{"event", "loaded"}, {"ms", ms}, {"footprint", memory.footprint}, {"peak", memory.peak}});
}

}  // namespace

RequestLoop::Outcome RequestLoop::handle(const RequestLine& line, Engine& engine) {
  // With exceptions off, text that does not parse gives a discarded value, which is no object and
  // so takes the same bad_request path.
  const auto request = nlohmann::json::parse(line.text, nullptr, /*allow_exceptions=*/false);
  if (!request.is_object()) {
    emitBadRequest("not a JSON object");
    return Outcome::next;
  }
  const auto op = request.find("op");
  // A missing op, or one that is not a string, matches no branch below and ends as an unknown op.
  const std::string name = op != request.end() && op->is_string() ? op->get<std::string>() : std::string();
  std::vector<std::string> unknownKeys;
  platform::UnknownKeys::firstMentions(request, "a request", kRequestKeys, &unknownKeys);
  for (const auto& unknown : unknownKeys) platform::logging::printDiagnostic("[sv-image] %s\n", unknown.c_str());
  if (name == "gen") {
    engine.setCancelRequested(false);
    engine.generate(request, line.number <= Live::shared().cancelledThrough.load(std::memory_order_acquire));
  } else if (name == "load") {
    runLoad(engine);
  } else if (name == "quit") {
    return Outcome::quit;
  } else {
    emitBadRequest("unknown op");
  }
  return Outcome::next;
}

void RequestLoop::run(RequestStream& stream, Engine& engine) {
  while (auto line = stream.next()) {
    try {
      if (handle(*line, engine) == Outcome::quit) break;
    } catch (const std::exception& error) {
      // What a request raises outside its own reporting (memory for its clock, its parsing, an
      // event) ends that request, not the engine.
      try {
        emit({{"event", "error"}, {"code", "failed"}, {"message", engine.failed(error)}});
      } catch (...) {
        // Not even the memory for that event: a line that needs none.
        platform::serving::EventChannel::shared().emitLine(
            R"({"code":"failed","event":"error","message":"not enough memory"})");
      }
    }
  }
  // Reached by a quit as well as by the end of the stream; lines queued behind a quit are not
  // handled.
  platform::serving::quickExit(0);
}

}  // namespace svimage
