/*
 * Sorts the lines of an input descriptor as they arrive: a cancel request changes the shared live
 * state from the reading thread, and other lines are numbered from 1 and pushed to the request
 * stream, which is finished when input ends.
 */
#include "sv-image/StdinReader.h"

#include "sv-image/Engine.h"
#include "sv-image/Live.h"

#include <unistd.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "Platform/Serving/LineReader.h"

namespace svimage {

bool StdinReader::isCancelRequest(const std::string& line) {
  // A cheap test that spares most long prompts the parse; a gen request whose prompt is exactly
  // "cancel" passes it and is turned away by its op.
  if (line.find("\"cancel\"") == std::string::npos) return false;
  const auto request = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!request.is_object()) return false;
  const auto op = request.find("op");
  return op != request.end() && op->is_string() && op->get_ref<const std::string&>() == "cancel";
}

void StdinReader::run(int input, RequestStream& stream) {
  uint64_t read = 0;
  platform::serving::LineReader::run(input, [&](std::string&& line) {
    if (isCancelRequest(line)) {
      // After three queued lines this stores 3, so a fourth line is not covered; the cancel itself
      // takes no number.
      Live::shared().cancelledThrough.store(read, std::memory_order_release);
      if (Engine* engine = Live::shared().engine.load(std::memory_order_acquire)) engine->setCancelRequested(true);
    } else {
      stream.push({++read, std::move(line)});
    }
    return true;
  });
  stream.finish();
}

void StdinReader::start(RequestStream& stream) {
  // The detached thread keeps a reference, so the stream must outlive it.
  std::thread([&stream] { run(STDIN_FILENO, stream); }).detach();
}

}  // namespace svimage
