#pragma once

#include "sv-image/Engine.h"
#include "sv-image/RequestStream.h"

#include <string>

namespace svimage {

// Runs the queued requests strictly one after another.
struct RequestLoop {
  enum class Outcome { next, quit };

  // Handles one request line: gen, load or quit, or a bad_request event.
  static Outcome handle(const RequestLine& line, Engine& engine);

  // Takes lines until a quit or the end of the stream, then exits the process with code 0.
  [[noreturn]] static void run(RequestStream& stream, Engine& engine);
};

}  // namespace svimage
