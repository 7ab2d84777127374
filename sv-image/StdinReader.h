#pragma once

#include "sv-image/RequestStream.h"

#include <string>

namespace svimage {

// The dedicated thread that reads request lines from standard input. A cancel request is acted
// on at once and never queued: it stops the running generation through Live::shared().engine
// and marks every line read before it (Live::shared().cancelledThrough), so that a generation
// still waiting, even one sent before the engine was ready, ends as cancelled. Every other
// non-empty line is numbered and queued for the request loop.
struct StdinReader {
  // Starts the thread; it lives until end of input, then finishes the stream.
  static void start(RequestStream& stream);

  // Reads lines from the descriptor until its end; the thread's body.
  static void run(int input, RequestStream& stream);

  // Whether the line is a cancel request: it holds the quoted word "cancel" and parses to an
  // object whose op is "cancel".
  static bool isCancelRequest(const std::string& line);
};

}  // namespace svimage
