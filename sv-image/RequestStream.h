#pragma once

#include <cstdint>
#include <string>

#include "Platform/Serving/BlockingQueue.h"

namespace svimage {

// One request line and its number in reading order (from 1; cancel lines are not counted).
struct RequestLine {
  uint64_t number = 0;
  std::string text;
};

// The unbounded queue of request lines between the standard-input reader and the request loop;
// finishing it lets the loop run out after the queued lines.
using RequestStream = platform::serving::BlockingQueue<RequestLine>;

}  // namespace svimage
