#pragma once

#include "sv-image/RequestStream.h"

#include <string>

namespace svimage {

// The dedicated thread that reads request lines from standard input. A cancel request is acted
// on at once, through Live::shared().engine, and never queued; every other non-empty line is
// queued for the request loop.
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
