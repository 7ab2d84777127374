#pragma once

#include <nlohmann/json.hpp>

#include "Platform/Serving/EventChannel.h"

namespace svimage {

// Writes one event as one line through the process's event channel, which start-up keeps on a
// private copy of the standard output; an event that has no JSON text is dropped.
inline void emit(const nlohmann::json& event) { platform::serving::EventChannel::shared().emit(event); }

}  // namespace svimage
