#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace platform::serving {

// Where an engine's events go: one JSON object per line in the canonical form of
// platform::JsonWriter, each line written whole under one process-wide lock, so lines from
// different threads never interleave. Writing never fails towards the caller: an event without
// a JSON text is dropped and write errors are ignored.
class EventChannel {
 public:
  static EventChannel& shared();

  // Keeps the events to a private copy of descriptor 1 and points descriptor 1 at standard
  // error, so that whatever any library prints to standard output lands there and only events
  // reach the parent's pipe. Terminates the process when the copy cannot be made. Call once,
  // first thing after reserveStandardDescriptors (which keeps a closed pipe from ending the
  // process).
  void takePrivateStandardOutput();

  void emit(const nlohmann::json& event);

  // Writes a line already in that form (without its "\n"), allocating nothing on the way: for the
  // failure events that must go out when memory is short.
  void emitLine(std::string_view line);

  // Sends every later line (with its "\n") to `sink` instead; an empty function restores the
  // descriptor. For tests that run an engine in-process.
  void setSink(std::function<void(const std::string&)> sink);

 private:
  std::mutex lock_;
  int descriptor_ = 1;
  std::function<void(const std::string&)> sink_;
};

}  // namespace platform::serving
