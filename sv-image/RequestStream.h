#pragma once

#include <string>

#include "Platform/Serving/BlockingQueue.h"

namespace svimage {

// The unbounded queue of request lines between the standard-input reader and the request loop;
// finishing it lets the loop run out after the queued lines.
using RequestStream = platform::serving::BlockingQueue<std::string>;

}  // namespace svimage
