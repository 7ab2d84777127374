#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace svaudio {

// Writes one event as one compact JSON line to standard output (or the installed sink), whole,
// under one process-wide lock. Never fails toward its caller: an event that cannot be written as
// JSON is dropped.
void emit(const nlohmann::json& event);

// Sends every later event's line (with its "\n") to `sink` instead of standard output; an empty
// function restores standard output. For tests that run the engine in-process.
void setEventSink(std::function<void(const std::string&)> sink);

}  // namespace svaudio
